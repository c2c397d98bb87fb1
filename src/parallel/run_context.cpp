/*
 * Finds out where a rank stands in the job and owns the MPI objects that follow from it: the
 * machine's communicator and the shared-memory windows. makeRunContext splits world by shared
 * memory, cuts the result into groups if asked, and names a machine by the world rank of its first
 * rank. Communicator and SharedWindow release what they hold through mpiRunning, so a destructor
 * that runs after MPI_Finalize makes no MPI call. Windows are written between calls of
 * syncMachine, which the ranks of a machine make together.
 */
#include "parallel/run_context.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <utility>

namespace th {

// MPI lets both questions be asked before MPI_Init and after MPI_Finalize, so destructors can call
// this at any moment.
bool mpiRunning() {
  int initialized = 0, finalized = 0;
  MPI_Initialized(&initialized);
  MPI_Finalized(&finalized);
  return initialized != 0 && finalized == 0;
}

MpiSession::MpiSession(int& argc, char**& argv) { MPI_Init(&argc, &argv); }

MpiSession::~MpiSession() {
  if (mpiRunning()) MPI_Finalize();
}

// The source is left standing for MPI_COMM_SELF and not owned, so its destructor frees nothing and
// the handle keeps a single owner.
Communicator::Communicator(Communicator&& other) noexcept
    : comm_(std::exchange(other.comm_, MPI_COMM_SELF)), owned_(std::exchange(other.owned_, false)) {}

Communicator& Communicator::operator=(Communicator&& other) noexcept {
  if (this != &other) {
    // The handle held so far goes first. Where it is owned, that makes the assignment collective
    // over the old communicator.
    free();
    comm_ = std::exchange(other.comm_, MPI_COMM_SELF);
    owned_ = std::exchange(other.owned_, false);
  }
  return *this;
}

void Communicator::free() {
  if (owned_ && comm_ != MPI_COMM_NULL && mpiRunning()) MPI_Comm_free(&comm_);
  comm_ = MPI_COMM_SELF;
  owned_ = false;
}

SharedWindow::SharedWindow(MPI_Comm machine, std::size_t bytes, bool holdsMemory) {
  void* ownBase = nullptr;
  // A rank that holds no memory still takes part, with 0 bytes, because the allocation is
  // collective.
  const int allocated = MPI_Win_allocate_shared(static_cast<MPI_Aint>(holdsMemory ? bytes : 0), 1, MPI_INFO_NULL,
                                                machine, &ownBase, &window_);
  if (allocated != MPI_SUCCESS) throw std::bad_alloc();
  MPI_Aint size = 0;
  int unit = 0;
  void* base = nullptr;
  // Every rank's view of the memory the first rank holds.
  MPI_Win_shared_query(window_, 0, &size, &unit, &base);
  base_ = static_cast<char*>(base);
  size_ = static_cast<std::size_t>(size);
  MPI_Win_lock_all(MPI_MODE_NOCHECK, window_);
}

SharedWindow::~SharedWindow() {
  if (window_ == MPI_WIN_NULL || !mpiRunning()) return;
  // The epoch opened by lock_all has to end before the window may be freed.
  MPI_Win_unlock_all(window_);
  MPI_Win_free(&window_);
}

void SharedWindow::sync() const { MPI_Win_sync(window_); }

bool SharedWindow::commit(std::size_t offset, std::size_t bytes) const {
  if (bytes == 0 || offset >= size_) return true;
  bytes = std::min(bytes, size_ - offset);
  const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  // madvise needs a start on a page boundary, so the range grows outwards to whole pages. With
  // pages of 4096 bytes, addresses 5000..5099 become 4096..8191, one page.
  const uintptr_t first = reinterpret_cast<uintptr_t>(base_ + offset) & ~(page - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(base_ + offset + bytes) + page - 1) & ~(page - 1);
#ifdef MADV_POPULATE_WRITE
  // The kernel allocates every page as a write would, and reports what a
  // write would have met as SIGBUS as a failure instead.
  if (::madvise(reinterpret_cast<void*>(first), end - first, MADV_POPULATE_WRITE) == 0) return true;
  return errno == EINVAL;  // a kernel that cannot populate ahead: as before, pages come at first use
#else
  (void)first;
  (void)end;
  return true;
#endif
}

MachineGrouping parseRanksPerMachine(const char* setting) {
  MachineGrouping grouping;
  if (setting == nullptr || *setting == '\0') return grouping;
  char* end = nullptr;
  errno = 0;
  // strtol stops at the first character it cannot use, so "4x" leaves end at the x and is refused
  // below.
  const long value = std::strtol(setting, &end, 10);
  if (errno != 0 || *end != '\0' || value < 1 || value > 1000000) {
    grouping.error = std::string(ranksPerMachineSetting) + " must be a whole number of ranks, 1 or more, not '" +
                     setting + "'";
    return grouping;
  }
  grouping.ranksPerMachine = static_cast<int32_t>(value);
  return grouping;
}

RunContext makeRunContext(MPI_Comm world, UnitPool& units, std::ostream& report, int32_t ranksPerMachine) {
  RunContext run;
  run.world = world;
  int rank = 0, numRanks = 1;
  MPI_Comm_rank(world, &rank);
  MPI_Comm_size(world, &numRanks);
  run.rank = rank;
  run.numRanks = numRanks;
  run.units = &units;
  run.report = &report;

  MPI_Comm node = MPI_COMM_NULL;
  MPI_Comm_split_type(world, MPI_COMM_TYPE_SHARED, rank, MPI_INFO_NULL, &node);
  int nodeRank = 0;
  MPI_Comm_rank(node, &nodeRank);
  if (ranksPerMachine > 0) {
    MPI_Comm group = MPI_COMM_NULL;
    // With ranksPerMachine 2, node ranks 0..4 get the colours 0, 0, 1, 1, 2, so the last group may
    // be smaller. World rank as the key keeps world order inside a group.
    MPI_Comm_split(node, nodeRank / ranksPerMachine, rank, &group);
    MPI_Comm_free(&node);
    node = group;
  }
  run.machine = Communicator(node, /*owned=*/true);
  int machineRank = 0, machineRanks = 1;
  MPI_Comm_rank(node, &machineRank);
  MPI_Comm_size(node, &machineRanks);
  run.machineRank = machineRank;
  run.machineRanks = machineRanks;

  // The machine's name is the world rank of its first rank.
  int32_t first = rank;
  MPI_Bcast(&first, 1, MPI_INT32_T, 0, node);
  run.machineOf.assign(static_cast<std::size_t>(numRanks), 0);
  MPI_Allgather(&first, 1, MPI_INT32_T, run.machineOf.data(), 1, MPI_INT32_T, world);
  // A rank that is the first of its machine finds its own number in its entry: machineOf {0, 0, 2,
  // 2} matches at 0 and 2, two machines.
  run.numMachines = static_cast<int32_t>(
      std::count_if(run.machineOf.begin(), run.machineOf.end(), [q = 0](int32_t m) mutable { return m == q++; }));
  return run;
}

void freeRunContext(RunContext& run) {
  run.meshWindow.reset();
  run.machine.free();
}

void syncMachine(const RunContext& run) {
  if (meshIsShared(run)) syncMachine(run, *run.meshWindow);
}

void syncMachine(const RunContext& run, const SharedWindow& window) {
  // The window's memory model asks for a sync on each side of the barrier.
  window.sync();
  MPI_Barrier(run.machine);
  window.sync();
}

double wallTime() { return MPI_Wtime(); }

void abortJob(const RunContext& run, int status) {
  MPI_Abort(run.world, status);
  std::exit(status);  // not reached: MPI_Abort ends the process
}

}  // namespace th
