// How the blocks the ranks computed become visible where they are needed,
// whatever holds the mesh: one window for the whole job, a window per
// machine, or a copy per rank. The phases hand over values and say how to
// compute, pack, store or format them; which ranks compute, send, receive or
// store what is decided here, from the run context, and nowhere else.
//
// Every function here is collective over the job (world) or over the
// rank's machine, as its comment says: every rank calls it, in the same
// order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "parallel/block_partition.h"
#include "parallel/run_context.h"

namespace th {

// The share of 1..count this rank takes when the ranks of its machine divide
// a piece of work among themselves (shareOf). Plain arithmetic.
Share machineShare(const RunContext& run, int64_t count);

// Each rank of the machine backs its share of the window's bytes with
// memory now (SharedWindow::commit); whether every rank could. Collective
// over the machine: where it is false, the window must not be written.
bool commitInMachineShares(const RunContext& run, const SharedWindow& window);

// The running sums of the values of items 1..count: entry i is the sum of
// the values of items 1..i, entry 0 is 0. Where the machine's ranks share
// the mesh, one copy serves the machine, in a window its ranks share: each
// computes the values of its machine share and sums them after the sum of
// the shares before it. A rank with its own copy of the mesh (or whose
// machine cannot hold the window) computes and sums all, in its own array.
// compute(first, last, out) writes the values of items first..last to
// out[0..last-first]. The values must be integers whose total stays below
// 2^63: any order of adding them gives the same sums. Making it and freeing
// it are collective over the machine.
class MachineRunningSums {
 public:
  MachineRunningSums(const RunContext& run, int64_t count,
                     const std::function<void(int32_t first, int32_t last, int64_t* out)>& compute);
  std::span<const int64_t> sums() const { return sums_; }

 private:
  std::unique_ptr<SharedWindow> window_;
  std::vector<int64_t> own_;
  std::span<int64_t> sums_;
};

// The blocks of a division of records 1..numRecords among the job's ranks:
// rank q's block holds counts[q] records from displacements[q] (0-based),
// this rank's is first..last. Each rank has written its own block into the
// mesh it reads.
struct RecordBlocks {
  int64_t numRecords = 0;
  int32_t first = 1;
  int32_t last = 0;
  const int32_t* counts = nullptr;
  const int32_t* displacements = nullptr;
};

// Makes every rank's mesh hold every block of records. Where one mesh serves
// the whole job, or one rank holds every record, nothing travels. Otherwise
// each rank's values travel in arrays the phase keeps: the phase sets them
// for its own block, they are shared among all ranks (share, once per array,
// in the same order on every rank), and each rank stores the records it must
// rewrite: a share of them where its machine shares a window, every record
// outside its own block where it has its own copy.
class RecordBlockSharing {
 public:
  RecordBlockSharing(const RunContext& run, const RecordBlocks& blocks) : run_(run), blocks_(blocks) {}

  // Whether the values travel at all; when not, nothing else but finish()
  // is called.
  bool valuesTravel() const;
  // The record ranges (first, last; 1-based) that no rank's block covers:
  // the phase gives them their preset values.
  std::vector<std::pair<int64_t, int64_t>> uncoveredRecords() const;
  // Every rank's block of the array, written in place by its owner, copied
  // to every rank (collective over the job).
  template <class T>
  void share(T* values) const;
  // The records (first, last; 1-based) this rank rewrites from the arrays.
  std::vector<std::pair<int64_t, int64_t>> recordsToStore() const;
  // The ranks of a machine meet, so that what each stored is seen by all.
  void finish() const;

 private:
  const RunContext& run_;
  RecordBlocks blocks_;
};

// Rank 0's values hold every block: rank q's block (counts[q] values from
// displacements[q]) comes from rank q, unless rank 0 sees it in a window
// already. Collective over the job.
void collectBlocksOnFirstRank(const RunContext& run, double* values, const int32_t* counts,
                              const int32_t* displacements, int32_t first, int32_t last);

// Rank 0 writes every block's text in rank order: it formats a block itself
// where it sees the block's values (its own, or another machine's once
// collected), and a rank whose values rank 0 sees only in their shared
// window formats its own block and sends the text (formatting costs more
// than writing), into room for about bytesPerItem bytes an item.
// format(first, last, put) hands the text of items
// first..last to put in pieces; write receives rank 0's pieces in order.
// Collective over the job; only rank 0 calls write.
void writeBlocksOnFirstRank(const RunContext& run, const int32_t* counts, const int32_t* displacements,
                            std::size_t bytesPerItem,
                            const std::function<void(int32_t first, int32_t last,
                                                     const std::function<void(std::string_view)>& put)>& format,
                            const std::function<void(std::string_view)>& write);

}  // namespace th
