// The division of items 1..n among the ranks: contiguous blocks in rank
// order, the larger blocks on the lowest ranks.
#pragma once

#include <cstdint>

namespace th {

// The block of rank `rank` out of numRanks: items first..last (first =
// last + 1 when empty); counts[q] and displacements[q] give every rank's
// block size and 0-based start, in the form the MPI collectives take. Both
// arrays hold numRanks entries; every entry is written. Needs no MPI.
void partitionBlocks(int32_t n, int32_t numRanks, int32_t rank, int32_t& first, int32_t& last,
                     int32_t* counts, int32_t* displacements);

// The same for the calling process, with the size and rank of MPI_COMM_WORLD.
void partitionBlocks(int32_t n, int32_t& first, int32_t& last, int32_t* counts,
                     int32_t* displacements);

}  // namespace th
