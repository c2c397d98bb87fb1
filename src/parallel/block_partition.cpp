#include "parallel/block_partition.h"

#include <algorithm>
#include <stdexcept>

namespace th {

Share shareOf(int64_t count, int32_t parts, int32_t part) {
  const int64_t n = std::max<int64_t>(count, 0);
  const int64_t largeBlock = (n + parts - 1) / parts;
  const int64_t smallBlock = n / parts;
  const int64_t numLargeBlocks = n % parts;
  const int64_t k = std::min<int64_t>(part + 1, numLargeBlocks);
  const int64_t last = k * largeBlock + (part + 1 - k) * smallBlock;
  const int64_t size = part < numLargeBlocks ? largeBlock : smallBlock;
  return Share{last - size + 1, last};
}

void partitionBlocks(int32_t n, int32_t numRanks, int32_t rank, int32_t& first, int32_t& last,
                     int32_t* counts, int32_t* displacements) {
  const Share own = shareOf(n, numRanks, rank);
  first = static_cast<int32_t>(own.first);
  last = static_cast<int32_t>(own.last);
  for (int32_t q = 0; q < numRanks; ++q) {
    const Share block = shareOf(n, numRanks, q);
    counts[q] = static_cast<int32_t>(block.last - block.first + 1);
  }
  displacements[0] = 0;
  for (int32_t q = 1; q < numRanks; ++q) displacements[q] = displacements[q - 1] + counts[q - 1];
}

namespace {

// numRanks x a total of work below 2^62 needs more than 64 bits.
using WideWork = __int128;

// The largest end j >= from with cumulativeWork[j] <= limit (there is one:
// cumulativeWork[from] <= limit).
int64_t lastEndAtMost(std::span<const int64_t> cumulativeWork, int64_t from, int64_t limit) {
  return std::upper_bound(cumulativeWork.begin() + from, cumulativeWork.end(), limit) - cumulativeWork.begin() - 1;
}

// Whether blocks of at most `bound` work each, filled greedily, cover every
// item with numRanks blocks or fewer. Needs bound >= the largest item's work.
bool boundFits(std::span<const int64_t> cumulativeWork, int32_t numRanks, int64_t bound) {
  const int64_t n = static_cast<int64_t>(cumulativeWork.size()) - 1;
  int64_t end = 0;
  for (int32_t q = 0; q < numRanks && end < n; ++q) {
    end = lastEndAtMost(cumulativeWork, end, cumulativeWork[end] + bound);
  }
  return end == n;
}

}  // namespace

void partitionBlocksByWork(std::span<const int64_t> cumulativeWork, int32_t numRanks, int32_t rank,
                           int32_t& first, int32_t& last, int32_t* counts, int32_t* displacements) {
  const std::span<const int64_t> sums = cumulativeWork;
  if (sums.empty() || sums.size() - 1 > static_cast<std::size_t>(INT32_MAX) || sums[0] != 0) {
    throw std::invalid_argument("partitionBlocksByWork: the cumulative work needs 1 to 2^31 entries, the first 0");
  }
  const int64_t n = static_cast<int64_t>(sums.size()) - 1;
  int64_t largestItem = 0;
  for (int64_t i = 1; i <= n; ++i) {
    if (sums[i] < sums[i - 1]) throw std::invalid_argument("partitionBlocksByWork: the cumulative work decreases");
    largestItem = std::max(largestItem, sums[i] - sums[i - 1]);
  }
  const int64_t total = sums[n];
  // Below 2^62, so that an end's sum plus a bound never overflows.
  if (total >= (int64_t{1} << 62)) throw std::invalid_argument("partitionBlocksByWork: the total work is 2^62 or more");
  if (total == 0) {
    partitionBlocks(static_cast<int32_t>(n), numRanks, rank, first, last, counts, displacements);
    return;
  }

  // The least work of the busiest block: bisection over the bounds, each
  // tried by filling the blocks greedily (which needs the fewest blocks).
  int64_t low = std::max(largestItem, (total + numRanks - 1) / numRanks), high = total;
  while (low < high) {
    const int64_t middle = low + (high - low) / 2;
    if (boundFits(sums, numRanks, middle)) {
      high = middle;
    } else {
      low = middle + 1;
    }
  }
  const int64_t bound = low;

  // lowestEnd[q]: the smallest end of block q that leaves the items after it
  // to blocks q + 1..numRanks - 1 within the bound (filled greedily from the
  // back).
  std::vector<int64_t> lowestEnd(numRanks);
  lowestEnd[numRanks - 1] = n;
  for (int32_t q = numRanks - 2; q >= 0; --q) {
    const int64_t next = lowestEnd[q + 1];
    lowestEnd[q] = std::lower_bound(sums.begin(), sums.begin() + next + 1, sums[next] - bound) - sums.begin();
  }

  // Each block ends at the item boundary nearest its share of the total,
  // moved as little as needed to keep this block within the bound, the rest
  // coverable and the block not empty: that range is never empty, since the
  // items after the previous end fit the remaining blocks.
  std::vector<int64_t> ends(numRanks, n);
  int64_t start = 0;
  for (int32_t q = 0; q + 1 < numRanks; ++q) {
    const WideWork goal = static_cast<WideWork>(total) * (q + 1);  // against numRanks x the sums
    auto scaled = [&](int64_t j) { return static_cast<WideWork>(sums[j]) * numRanks; };
    int64_t nearest = std::upper_bound(sums.begin(), sums.end(), goal,
                                       [&](WideWork g, int64_t sum) { return g < static_cast<WideWork>(sum) * numRanks; }) -
                      sums.begin() - 1;
    if (nearest < n && scaled(nearest + 1) - goal < goal - scaled(nearest)) ++nearest;
    // At least one item while any is left, so that only the last blocks
    // can be empty: the bound always admits one item.
    const int64_t lowest = std::max(lowestEnd[q], start < n ? start + 1 : start);
    const int64_t highest = lastEndAtMost(sums, start, sums[start] + bound);
    ends[q] = std::clamp(nearest, lowest, highest);
    start = ends[q];
  }

  int64_t previous = 0;
  for (int32_t q = 0; q < numRanks; ++q) {
    counts[q] = static_cast<int32_t>(ends[q] - previous);
    displacements[q] = static_cast<int32_t>(previous);
    previous = ends[q];
  }
  first = displacements[rank] + 1;
  last = displacements[rank] + counts[rank];
}

}  // namespace th
