// Contiguous blocks in rank order, on every rank alike: by count, larger
// blocks first; and by work, the busiest block as light as it can be.
#include "parallel/block_partition.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace th {
namespace {

// Runs two partitioners once per rank inside a single process and compares what each call writes:
// the rank's own 1-based first and last, plus counts and displacements for all ranks. Count blocks
// are held against exact tables. Work blocks take cumulative sums, pass through a shared helper
// that checks ranks agree and blocks join up, and are then measured against exact tables, an
// exhaustive search or a bound near the mean. The closing test covers sums that must be refused.
TEST(BlockPartition, Table) {
  struct Row {
    const char* label;
    int32_t n, numRanks;
    std::vector<int32_t> counts;
  };
  // Counts differ by at most one, the remainder going to the lowest ranks: 2147483647 = 7 *
  // 306783378 + 1, so only rank 0 gets 306783379.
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
    // Displacements are 0-based running sums of the counts: {3, 3, 2, 2} gives {0, 3, 6, 8}.
    std::vector<int32_t> expectedDisplacements(row.numRanks, 0);
    for (int32_t q = 1; q < row.numRanks; ++q) {
      expectedDisplacements[q] = expectedDisplacements[q - 1] + row.counts[q - 1];
    }
    for (int32_t rank = 0; rank < row.numRanks; ++rank) {
      // No count, displacement or bound can be -7, so an entry the call leaves unwritten fails the
      // comparisons below.
      std::vector<int32_t> counts(row.numRanks, -7), displacements(row.numRanks, -7);
      int32_t first = -7, last = -7;
      partitionBlocks(row.n, row.numRanks, rank, first, last, counts.data(), displacements.data());
      EXPECT_EQ(counts, row.counts) << row.label << ", rank " << rank;
      EXPECT_EQ(displacements, expectedDisplacements) << row.label << ", rank " << rank;
      // First and last are 1-based and inclusive while displacements are 0-based: rank 2 of 10
      // over 4 has displacement 6 and count 2, hence items 7 to 8.
      EXPECT_EQ(first, expectedDisplacements[rank] + 1) << row.label << ", rank " << rank;
      EXPECT_EQ(last, expectedDisplacements[rank] + row.counts[rank]) << row.label << ", rank " << rank;
    }
    // The blocks cover 1..N exactly once, the last one ending at N.
    EXPECT_EQ(std::accumulate(row.counts.begin(), row.counts.end(), int64_t{0}), row.n) << row.label;
    int32_t first = 0, last = 0;
    std::vector<int32_t> counts(row.numRanks), displacements(row.numRanks);
    // The last rank must end at N even when its block is empty, as for 3 items over 5 ranks.
    partitionBlocks(row.n, row.numRanks, row.numRanks - 1, first, last, counts.data(), displacements.data());
    EXPECT_EQ(last, row.n) << row.label;
  }
}

TEST(BlockPartition, EmptyBlocksLieJustPastTheEnd) {
  // Ranks without items get first = N + 1, last = N, so their loops run zero times.
  std::vector<int32_t> counts(5), displacements(5);
  int32_t first = 0, last = 0;
  partitionBlocks(3, 5, 4, first, last, counts.data(), displacements.data());
  EXPECT_EQ(first, 4);
  EXPECT_EQ(last, 3);
  EXPECT_EQ(displacements[4], 3);
  partitionBlocks(0, 3, 1, first, last, counts.data(), displacements.data());
  EXPECT_EQ(first, 1);
  EXPECT_EQ(last, 0);
}

// ---- Blocks balanced by work -----------------------------------------------------

std::vector<int64_t> cumulative(const std::vector<int64_t>& work) {
  // One entry more than there are items, so the work of items b + 1 to e is sums[e] - sums[b].
  // Work {8, 4, 2, 1, 1} gives {0, 8, 12, 14, 15, 16}, and no items give {0}.
  std::vector<int64_t> sums(work.size() + 1, 0);
  for (std::size_t i = 0; i < work.size(); ++i) sums[i + 1] = sums[i] + work[i];
  return sums;
}

struct WorkBlocks {
  std::vector<int32_t> counts, displacements;
};

// Partitions on every rank, checks that each rank's own block is the one the
// arrays give it and that the arrays are the same on every rank, and returns
// them.
WorkBlocks partitionOnEveryRank(const std::vector<int64_t>& sums, int32_t numRanks, const std::string& label) {
  WorkBlocks seen;
  for (int32_t rank = 0; rank < numRanks; ++rank) {
    WorkBlocks blocks{std::vector<int32_t>(numRanks, -7), std::vector<int32_t>(numRanks, -7)};
    int32_t first = -7, last = -7;
    partitionBlocksByWork(sums, numRanks, rank, first, last, blocks.counts.data(), blocks.displacements.data());
    EXPECT_EQ(first, blocks.displacements[rank] + 1) << label << ", rank " << rank;
    EXPECT_EQ(last, blocks.displacements[rank] + blocks.counts[rank]) << label << ", rank " << rank;
    if (rank == 0) {
      // Rank 0's arrays are the reference for the other ranks and the result returned, so numRanks
      // must be at least 1.
      seen = blocks;
    } else {
      EXPECT_EQ(blocks.counts, seen.counts) << label << ", rank " << rank;
      EXPECT_EQ(blocks.displacements, seen.displacements) << label << ", rank " << rank;
    }
  }
  // Contiguous, in rank order, covering 1..N once; empty only at the end.
  int64_t next = 0;
  for (int32_t q = 0; q < numRanks; ++q) {
    EXPECT_GE(seen.counts[q], 0) << label;
    // Comparing neighbours is enough: after the first empty block each later one must be empty
    // too.
    if (q > 0 && seen.counts[q - 1] == 0) {
      EXPECT_EQ(seen.counts[q], 0) << label << ", rank " << q;
    }
    EXPECT_EQ(seen.displacements[q], next) << label << ", rank " << q;
    next += seen.counts[q];
  }
  // The sums hold N + 1 entries. The size is made signed before 1 is taken off, so the subtraction
  // cannot wrap.
  EXPECT_EQ(next, static_cast<int64_t>(sums.size()) - 1) << label;
  return seen;
}

int64_t busiest(const std::vector<int64_t>& sums, const WorkBlocks& blocks) {
  int64_t most = 0;
  for (std::size_t q = 0; q < blocks.counts.size(); ++q) {
    const int32_t begin = blocks.displacements[q];
    // An empty block adds 0. For work {8, 4, 2, 1, 1} in counts {1, 4} the blocks weigh 8 - 0 and
    // 16 - 8, so the result is 8.
    most = std::max(most, sums[begin + blocks.counts[q]] - sums[begin]);
  }
  return most;
}

// The least busiest-block work of any contiguous division, by trying every
// division (dynamic programming over the ends).
int64_t bestBusiest(const std::vector<int64_t>& sums, int32_t numRanks) {
  // The sums need at least their leading 0, or this subtraction would wrap.
  const std::size_t n = sums.size() - 1;
  const int64_t none = std::numeric_limits<int64_t>::max();
  std::vector<int64_t> best(n + 1, none);  // items 1..i in q blocks
  // Zero blocks can hold only zero items; every other prefix stays unreachable until a block is
  // added.
  best[0] = 0;
  for (int32_t q = 1; q <= numRanks; ++q) {
    std::vector<int64_t> next(n + 1, none);
    for (std::size_t i = 0; i <= n; ++i) {
      for (std::size_t j = 0; j <= i; ++j) {
        // The last block holds items j + 1 to i, and j == i leaves it empty, so ranks may go
        // without items. For {8, 4, 2, 1, 1} in two blocks, j = 1 gives max(8, 8) = 8, while j = 2
        // gives max(12, 4) = 12.
        if (best[j] != none) next[i] = std::min(next[i], std::max(best[j], sums[i] - sums[j]));
      }
    }
    // Each round reads only the previous round's results, so it adds exactly one block.
    best = next;
  }
  return best[n];
}

TEST(BlockPartitionByWork, Table) {
  struct Row {
    const char* label;
    std::vector<int64_t> work;
    int32_t numRanks;
    std::vector<int32_t> counts;
  };
  // Exact counts also pin the choice between equally good divisions. In {0, 0, 4, 0, 0, 4, 0, 0} a
  // cut after item 3, 4 or 5 leaves 4 on each side, and the row expects 5. The row near the limit
  // totals 2^62 - 2.
  const std::vector<Row> table = {
      {"equal work, P divides N", std::vector<int64_t>(12, 5), 4, {3, 3, 3, 3}},
      {"equal work, N = 10 over 4: ends nearest 2.5, 5, 7.5, the lower on a tie", std::vector<int64_t>(10, 7), 4,
       {2, 3, 2, 3}},
      {"one rank holds everything", {4, 0, 9}, 1, {3}},
      {"work falling along the items", {8, 4, 2, 1, 1}, 2, {1, 4}},
      {"work rising along the items", {1, 1, 1, 1, 2, 2, 8, 8}, 3, {6, 1, 1}},
      {"a single huge element takes a block of its own", {1, 1, 1, 1000, 1, 1, 1}, 3, {3, 1, 3}},
      {"a huge first element", {1000, 1, 1, 1, 1}, 4, {1, 1, 1, 2}},
      {"more ranks than items: the last ranks go without", {5, 5, 5}, 5, {1, 1, 1, 0, 0}},
      {"items without work between heavy ones", {0, 0, 4, 0, 0, 4, 0, 0}, 2, {5, 3}},
      {"no work at all: the count blocks", {0, 0, 0, 0, 0}, 2, {3, 2}},
      {"no items", {}, 3, {0, 0, 0}},
      {"work near the limit of 2^62 in all", {(int64_t{1} << 61) - 1, (int64_t{1} << 61) - 1}, 2, {1, 1}},
  };
  for (const Row& row : table) {
    const std::vector<int64_t> sums = cumulative(row.work);
    const WorkBlocks blocks = partitionOnEveryRank(sums, row.numRanks, row.label);
    EXPECT_EQ(blocks.counts, row.counts) << row.label;
  }
}

TEST(BlockPartitionByWork, BusiestBlockIsTheLeastPossibleAndEqualWorkSplitsEvenly) {
  // The fixed seed repeats the same trials on every run, so a trial number in a failure label
  // identifies its input.
  std::mt19937_64 random(20240605);
  for (int trial = 0; trial < 300; ++trial) {
    // From 0 to 59 items over 1 to 12 ranks, which admits empty input and more ranks than items,
    // and keeps the exhaustive search cheap.
    const int32_t n = static_cast<int32_t>(random() % 60);
    const int32_t numRanks = static_cast<int32_t>(1 + random() % 12);
    // Skewed: mostly light items, a few up to a thousand times heavier,
    // some without work, as graded meshes give.
    std::vector<int64_t> work(n);
    for (int64_t& w : work) {
      const uint64_t kind = random() % 10;
      // Kind 0 has no work, kinds 1 to 7 give 1 to 10, and kinds 8 and 9 give 0 to 9999.
      w = kind == 0 ? 0 : kind < 8 ? static_cast<int64_t>(1 + random() % 10) : static_cast<int64_t>(random() % 10000);
    }
    const std::string label = "trial " + std::to_string(trial) + ": " + std::to_string(n) + " items over " +
                              std::to_string(numRanks);
    const std::vector<int64_t> sums = cumulative(work);
    const WorkBlocks blocks = partitionOnEveryRank(sums, numRanks, label);
    if (sums.back() > 0) {
      // Only the heaviest block is compared, since different divisions can share the same least
      // maximum.
      EXPECT_EQ(busiest(sums, blocks), bestBusiest(sums, numRanks)) << label;
    }

    // With equal work, the counts must differ by at most one, ranks without items included.
    const WorkBlocks even = partitionOnEveryRank(cumulative(std::vector<int64_t>(n, 3)), numRanks, label + ", equal");
    const auto [fewest, most] = std::minmax_element(even.counts.begin(), even.counts.end());
    EXPECT_LE(*most - *fewest, 1) << label << ", equal work";
  }
}

TEST(BlockPartitionByWork, LargeMeshSplitsWithinOneItemOfTheMean) {
  // A million items graded as a coastal mesh numbered from the shore: the
  // count blocks are far apart, the work blocks within one item of the mean.
  const int32_t n = 1000000;
  std::vector<int64_t> work(n);
  // Work climbs from 10 to 1009 in steps of 1000 items, 509500000 in all. Halved by count, the two
  // blocks would weigh 129750000 and 379750000.
  for (int32_t i = 0; i < n; ++i) work[i] = 10 + i / 1000;
  const std::vector<int64_t> sums = cumulative(work);
  for (const int32_t numRanks : {2, 7, 64}) {
    const WorkBlocks blocks = partitionOnEveryRank(sums, numRanks, std::to_string(numRanks) + " ranks");
    const int64_t mean = sums.back() / numRanks;
    // Trying every division would be far too slow for a million items, so a bound stands in. The
    // last item is the heaviest, 1009; over 64 ranks the limit is 7960937 + 1009.
    EXPECT_LE(busiest(sums, blocks), mean + work.back()) << numRanks << " ranks";
  }
}

TEST(BlockPartitionByWork, RefusesWorkThatBreaksTheRules) {
  struct Row {
    const char* label;
    std::vector<int64_t> sums;
  };
  // Each row breaks one rule. An empty vector is refused, whereas {0} is the valid form for no
  // items.
  const std::vector<Row> table = {
      {"no entry at all", {}},
      {"a first entry other than 0", {1, 2}},
      {"a decreasing sum (negative work)", {0, 5, 4}},
      {"a total of 2^62", {0, int64_t{1} << 61, int64_t{1} << 62}},
  };
  for (const Row& row : table) {
    std::vector<int32_t> counts(2), displacements(2);
    int32_t first = 0, last = 0;
    // The rank, rank count and output arrays are valid here, leaving the sums as the only reason
    // to throw.
    EXPECT_THROW(partitionBlocksByWork(row.sums, 2, 0, first, last, counts.data(), displacements.data()),
                 std::invalid_argument)
        << row.label;
  }
}

}  // namespace
}  // namespace th
