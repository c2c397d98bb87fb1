// Contiguous blocks in rank order, larger blocks first, on every rank alike.
#include "terrain/block_partition.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace th {
namespace {

// The table gives only the counts; displacements, first and last are derived from them and checked
// for every rank.
TEST(BlockPartition, Table) {
  struct Row {
    const char* label;
    int32_t n, numRanks;
    std::vector<int32_t> counts;
  };
  // In the 7-rank row, 7 x 306783378 is 2147483646, so one item is left over and goes to rank 0.
  const std::vector<Row> table = {
      {"N=10 over 4: two large blocks first", 10, 4, {3, 3, 2, 2}},
      {"P divides N", 12, 4, {3, 3, 3, 3}},
      {"one rank holds everything", 7, 1, {7}},
      {"more ranks than items", 3, 5, {1, 1, 1, 0, 0}},
      {"no items", 0, 3, {0, 0, 0}},
      {"tens of millions", 50000000, 3, {16666667, 16666667, 16666666}},
      {"largest 4-byte count", 2147483647, 7,
       {306783379, 306783378, 306783378, 306783378, 306783378, 306783378, 306783378}},
      {"largest 4-byte count over 2", 2147483647, 2, {1073741824, 1073741823}},
  };
  for (const Row& row : table) {
    // Displacements are zero-based running sums: counts {3, 3, 2, 2} give {0, 3, 6, 8}.
    std::vector<int32_t> expectedDisplacements(row.numRanks, 0);
    for (int32_t q = 1; q < row.numRanks; ++q) {
      expectedDisplacements[q] = expectedDisplacements[q - 1] + row.counts[q - 1];
    }
    for (int32_t rank = 0; rank < row.numRanks; ++rank) {
      // No expected value is negative, so an entry left unwritten keeps its -7 and fails the
      // comparison.
      std::vector<int32_t> counts(row.numRanks, -7), displacements(row.numRanks, -7);
      int32_t first = -7, last = -7;
      partitionBlocks(row.n, row.numRanks, rank, first, last, counts.data(), displacements.data());
      EXPECT_EQ(counts, row.counts) << row.label << ", rank " << rank;
      EXPECT_EQ(displacements, expectedDisplacements) << row.label << ", rank " << rank;
      // first and last are one-based and inclusive: for N=10 over 4, rank 2 has displacement 6 and
      // count 2, hence 7..8.
      EXPECT_EQ(first, expectedDisplacements[rank] + 1) << row.label << ", rank " << rank;
      EXPECT_EQ(last, expectedDisplacements[rank] + row.counts[rank]) << row.label << ", rank " << rank;
    }
    // The blocks cover 1..N exactly once, the last one ending at N.
    EXPECT_EQ(std::accumulate(row.counts.begin(), row.counts.end(), int64_t{0}), row.n) << row.label;
    int32_t first = 0, last = 0;
    std::vector<int32_t> counts(row.numRanks), displacements(row.numRanks);
    // The last rank must end at N even when its block is empty, as with 3 items over 5 ranks.
    partitionBlocks(row.n, row.numRanks, row.numRanks - 1, first, last, counts.data(), displacements.data());
    EXPECT_EQ(last, row.n) << row.label;
  }
}

TEST(BlockPartition, EmptyBlocksLieJustPastTheEnd) {
  // Ranks without items get first = N + 1, last = N, so their loops run zero times.
  std::vector<int32_t> counts(5), displacements(5);
  int32_t first = 0, last = 0;
  // Ranks 0 to 2 take one item each, so rank 4 has displacement 3 and gets first = 4, last = 3.
  partitionBlocks(3, 5, 4, first, last, counts.data(), displacements.data());
  EXPECT_EQ(first, 4);
  EXPECT_EQ(last, 3);
  EXPECT_EQ(displacements[4], 3);
  // With no items even a middle rank has displacement 0, hence 1..0. The vectors keep their five
  // entries, more than the three ranks need.
  partitionBlocks(0, 3, 1, first, last, counts.data(), displacements.data());
  EXPECT_EQ(first, 1);
  EXPECT_EQ(last, 0);
}

}  // namespace
}  // namespace th
