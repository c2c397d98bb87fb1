#include "parallel/block_sharing.h"

#include <algorithm>
#include <string>

#include "parallel/collectives.h"

namespace th {

namespace {

// Whether the mesh this rank reads lives in a window its machine shares.
bool meshInWindow(const RunContext& run) { return run.meshWindow != nullptr; }

// Whether one window serves every rank of the job.
bool oneWindowForTheJob(const RunContext& run) { return meshInWindow(run) && run.numMachines == 1; }

// Whether world rank q reads the mesh this rank reads (the decision to share
// is the same on all ranks of a machine).
bool seesMeshOf(const RunContext& run, int32_t q) {
  return meshInWindow(run) &&
         run.machineOf[static_cast<std::size_t>(q)] == run.machineOf[static_cast<std::size_t>(run.rank)];
}

// The text of a rank's block sent to rank 0.
constexpr int blockTextTag = 25;

}  // namespace

Share machineShare(const RunContext& run, int64_t count) { return shareOf(count, run.machineRanks, run.machineRank); }

bool commitInMachineShares(const RunContext& run, const SharedWindow& window) {
  const Share bytes = machineShare(run, static_cast<int64_t>(window.size()));
  const bool committed = window.commit(static_cast<std::size_t>(bytes.first - 1),
                                       static_cast<std::size_t>(bytes.last - bytes.first + 1));
  return onEveryRank(run.machine, committed);
}

MachineRunningSums::MachineRunningSums(const RunContext& run, int64_t count,
                                       const std::function<void(int32_t first, int32_t last, int64_t* out)>& compute) {
  const auto entries = static_cast<std::size_t>(std::max<int64_t>(count, 0)) + 1;
  if (meshInWindow(run)) {
    window_ = std::make_unique<SharedWindow>(run.machine, entries * sizeof(int64_t), run.machineRank == 0);
    if (!commitInMachineShares(run, *window_)) window_.reset();
  }
  if (window_ == nullptr) {
    own_.assign(entries, 0);
    sums_ = own_;
    compute(1, static_cast<int32_t>(count), own_.data() + 1);
    for (std::size_t i = 1; i < entries; ++i) own_[i] += own_[i - 1];
    return;
  }
  sums_ = std::span<int64_t>(reinterpret_cast<int64_t*>(window_->base()), entries);
  const Share own = machineShare(run, count);
  if (run.machineRank == 0) sums_[0] = 0;
  compute(static_cast<int32_t>(own.first), static_cast<int32_t>(own.last), sums_.data() + own.first);
  int64_t sum = 0;
  for (int64_t i = own.first; i <= own.last; ++i) sum += sums_[static_cast<std::size_t>(i)];
  sumOverEarlierRanks(run.machine, &sum, 1);
  for (int64_t i = own.first; i <= own.last; ++i) {
    sum += sums_[static_cast<std::size_t>(i)];
    sums_[static_cast<std::size_t>(i)] = sum;
  }
  syncMachine(run, *window_);
}

bool RecordBlockSharing::valuesTravel() const {
  // A rank alone whose block holds every record has nothing to send, receive
  // or preset: on L that saves a 1-rank run 0.14 s of arrays that come back
  // as they went.
  if (run_.numRanks == 1 && blocks_.first <= 1 && blocks_.last >= blocks_.numRecords) return false;
  return !oneWindowForTheJob(run_);
}

std::vector<std::pair<int64_t, int64_t>> RecordBlockSharing::uncoveredRecords() const {
  std::vector<std::pair<int64_t, int64_t>> blocks;  // begin, end (0-based, exclusive) of every block
  for (int32_t q = 0; q < run_.numRanks; ++q) {
    if (blocks_.counts[q] > 0) {
      blocks.emplace_back(blocks_.displacements[q], int64_t{blocks_.displacements[q]} + blocks_.counts[q]);
    }
  }
  std::sort(blocks.begin(), blocks.end());
  std::vector<std::pair<int64_t, int64_t>> uncovered;
  auto add = [&](int64_t begin, int64_t end) {
    begin = std::max<int64_t>(begin, 0);
    end = std::min(end, blocks_.numRecords);
    if (begin < end) uncovered.emplace_back(begin + 1, end);
  };
  int64_t covered = 0;
  for (const auto& [begin, end] : blocks) {
    add(covered, begin);
    covered = std::max(covered, end);
  }
  add(covered, blocks_.numRecords);
  return uncovered;
}

template <class T>
void RecordBlockSharing::share(T* values) const {
  shareBlocks(run_.world, values, blocks_.counts, blocks_.displacements);
}
template void RecordBlockSharing::share<int32_t>(int32_t*) const;
template void RecordBlockSharing::share<double>(double*) const;

std::vector<std::pair<int64_t, int64_t>> RecordBlockSharing::recordsToStore() const {
  if (meshInWindow(run_)) {
    // The machine's ranks share the records: each stores a share of them
    // (the machine's own blocks again, with the values they hold).
    const Share share = machineShare(run_, blocks_.numRecords);
    if (share.first > share.last) return {};
    return {{share.first, share.last}};
  }
  // The own block stands already; an empty one has first = last + 1.
  std::vector<std::pair<int64_t, int64_t>> ranges;
  const int64_t beforeLast = std::min<int64_t>(blocks_.first - 1, blocks_.numRecords);
  if (beforeLast >= 1) ranges.emplace_back(1, beforeLast);
  const int64_t afterFirst = std::max<int64_t>(blocks_.last + 1, 1);
  if (afterFirst <= blocks_.numRecords) ranges.emplace_back(afterFirst, blocks_.numRecords);
  return ranges;
}

void RecordBlockSharing::finish() const { syncMachine(run_); }

void collectBlocksOnFirstRank(const RunContext& run, double* values, const int32_t* counts,
                              const int32_t* displacements, int32_t first, int32_t last) {
  // The values of the ranks that share rank 0's window are in place once
  // they meet; only other machines' blocks travel.
  syncMachine(run);
  if (oneWindowForTheJob(run)) return;
  // What rank 0 receives: nothing from the ranks that share its window, and
  // its own block already lies at its place (displacement 0, first = 1).
  std::vector<int32_t> sent(counts, counts + run.numRanks);
  for (int32_t q = 1; q < run.numRanks; ++q) {
    if (seesMeshOf(run, q)) sent[static_cast<std::size_t>(q)] = 0;
  }
  const int32_t count = run.rank == 0 || seesMeshOf(run, 0) ? 0 : last - first + 1;
  const double* block = count > 0 ? values + (first - 1) : values;
  gatherBlocksToFirst(run.world, run.rank, values, sent.data(), displacements, block, count);
}

void writeBlocksOnFirstRank(const RunContext& run, const int32_t* counts, const int32_t* displacements,
                            std::size_t bytesPerItem,
                            const std::function<void(int32_t first, int32_t last,
                                                     const std::function<void(std::string_view)>& put)>& format,
                            const std::function<void(std::string_view)>& write) {
  auto blockOf = [&](int32_t q) {
    return std::pair<int32_t, int32_t>(displacements[q] + 1, displacements[q] + counts[q]);
  };
  if (run.rank != 0 && seesMeshOf(run, 0)) {
    // Rank 0 sees these values only in the window: this rank formats them
    // while rank 0 formats its own.
    std::string text;
    text.reserve(static_cast<std::size_t>(std::max(counts[run.rank], 0)) * bytesPerItem);
    const auto [first, last] = blockOf(run.rank);
    format(first, last, [&text](std::string_view piece) { text.append(piece); });
    sendText(run.world, 0, blockTextTag, text);
    return;
  }
  if (run.rank != 0) return;
  // The blocks follow each other in rank order.
  for (int32_t q = 0; q < run.numRanks; ++q) {
    if (q == 0 || !seesMeshOf(run, q)) {
      const auto [first, last] = blockOf(q);
      format(first, last, write);
    } else {
      receiveText(run.world, q, blockTextTag, write);
    }
  }
}

}  // namespace th
