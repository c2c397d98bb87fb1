/*
 * Computes one rank's item range in closed form and every rank's count and start by a running sum;
 * the MPI overload only looks up size and rank, then delegates.
 */
#include "terrain/block_partition.h"

#include <mpi.h>

#include <algorithm>

namespace th {

void partitionBlocks(int32_t n, int32_t numRanks, int32_t rank, int32_t& first, int32_t& last,
                     int32_t* counts, int32_t* displacements) {
  // 64-bit intermediates: k x largeBlock may pass 2^31 when n is close to it.
  const int64_t largeBlock = (static_cast<int64_t>(n) + numRanks - 1) / numRanks;
  const int64_t smallBlock = n / numRanks;
  const int32_t numLargeBlocks = n % numRanks;

  // k counts the large blocks on ranks 0..rank: for n = 10 on 4 ranks, rank 2 has k = 2, lastItem
  // = 2 * 3 + 1 * 2 = 8 and items 7..8.
  const int64_t k = std::min(rank + 1, numLargeBlocks);
  const int64_t lastItem = k * largeBlock + (rank + 1 - k) * smallBlock;
  const int64_t size = rank < numLargeBlocks ? largeBlock : smallBlock;
  last = static_cast<int32_t>(lastItem);
  first = static_cast<int32_t>(lastItem - size + 1);

  for (int32_t q = 0; q < numRanks; ++q) {
    counts[q] = static_cast<int32_t>(q < numLargeBlocks ? largeBlock : smallBlock);
  }
  displacements[0] = 0;
  for (int32_t q = 1; q < numRanks; ++q) displacements[q] = displacements[q - 1] + counts[q - 1];
}

void partitionBlocks(int32_t n, int32_t& first, int32_t& last, int32_t* counts,
                     int32_t* displacements) {
  int numRanks = 1, rank = 0;
  // MPI must already be initialized here.
  MPI_Comm_size(MPI_COMM_WORLD, &numRanks);
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  partitionBlocks(n, numRanks, rank, first, last, counts, displacements);
}

}  // namespace th
