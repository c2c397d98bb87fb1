// The division of items 1..n among the ranks: contiguous blocks in rank
// order, the larger blocks on the lowest ranks.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace th {

// The one split rule, for every division of work among ranks: part `part`
// (0-based) of `parts` takes items first..last of 1..count (first = last + 1
// when empty), contiguous in part order, the first count % parts parts one
// item more than the others. Plain arithmetic, never collective: every rank
// computes any part's share alike.
struct Share {
  int64_t first = 1;
  int64_t last = 0;
};
Share shareOf(int64_t count, int32_t parts, int32_t part);

// The block of rank `rank` out of numRanks: items first..last (first =
// last + 1 when empty); counts[q] and displacements[q] give every rank's
// block size and 0-based start, in the form the MPI collectives take; the
// blocks are those of shareOf. Both
// arrays hold numRanks entries; every entry is written. Needs no MPI.
void partitionBlocks(int32_t n, int32_t numRanks, int32_t rank, int32_t& first, int32_t& last,
                     int32_t* counts, int32_t* displacements);

// Contiguous blocks in rank order, balanced by work instead of by count.
// cumulativeWork has n + 1 entries: entry i is the total estimated work of
// items 1..i (entry 0 is 0, the entries never decrease, the last at most
// 2^62). The busiest block carries the least work any contiguous division
// can give it; within that bound each boundary lies as near as it can to
// (q + 1) / numRanks of the total work (the lower item on a tie), so that
// equal work gives block sizes that differ by at most 1; a block is empty
// only when the blocks before it hold every item. With no work at all the
// blocks are those of partitionBlocks. Outputs as for partitionBlocks;
// integer arithmetic only, so every rank given the same work computes the
// same blocks. Throws std::invalid_argument for entries that break the rules.
void partitionBlocksByWork(std::span<const int64_t> cumulativeWork, int32_t numRanks, int32_t rank,
                           int32_t& first, int32_t& last, int32_t* counts, int32_t* displacements);

}  // namespace th
