// What the modules of a run share: who this rank is among the others (and
// the communicators they meet on), the machine it shares its memory and its
// mesh with, the unit pool and the stream that takes the run's reports. The
// driver makes one and passes it by reference, so that no module reaches for
// MPI_COMM_WORLD, a process-wide pool or std::cout; a test makes its own over
// MPI_COMM_SELF and a string stream.
//
// The MPI objects a run creates are owned here: the machine communicator and
// the shared window are freed by their owners' destructors, on every path
// that ends the job in order (the window first, as it lives on the machine
// communicator), and never after MPI_Finalize.
#pragma once

#include <mpi.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "common/phase_log.h"
#include "units/unit_pool.h"

namespace th {

// The environment setting that groups the ranks of one machine as if they
// ran on machines of at most this many ranks each, so that the path between
// machines runs where there is only one.
constexpr const char* ranksPerMachineSetting = "TERRAIN_HEIGHTS_RANKS_PER_MACHINE";

// Whether MPI is initialized and not yet finalized: MPI objects can be
// freed and collectives called.
bool mpiRunning();

// MPI for the life of the program: initialized by the constructor and
// finalized by the destructor, after every object declared later is gone.
class MpiSession {
 public:
  MpiSession(int& argc, char**& argv);
  ~MpiSession();
  MpiSession(const MpiSession&) = delete;
  MpiSession& operator=(const MpiSession&) = delete;
};

// A communicator the run created, freed by its destructor; the predefined
// ones (MPI_COMM_SELF, MPI_COMM_WORLD) are only referred to.
class Communicator {
 public:
  Communicator() = default;
  explicit Communicator(MPI_Comm comm, bool owned) : comm_(comm), owned_(owned) {}
  ~Communicator() { free(); }
  Communicator(Communicator&& other) noexcept;
  Communicator& operator=(Communicator&& other) noexcept;
  Communicator(const Communicator&) = delete;
  Communicator& operator=(const Communicator&) = delete;
  operator MPI_Comm() const { return comm_; }
  // Collective over the communicator; afterwards it stands for MPI_COMM_SELF.
  void free();

 private:
  MPI_Comm comm_ = MPI_COMM_SELF;
  bool owned_ = false;
};

// The shared-memory window that holds one machine's mesh: its first rank
// holds all of it, every rank sees it at its own address. One passive epoch
// (lock_all) covers its whole life; syncMachine is where the ranks meet.
// Creating and destroying it are collective over the machine.
// Arrays placed one after another in a window each start on their own
// cache line, so that no two share one: the bytes an array of this size
// takes there.
constexpr std::size_t windowArrayAlignment = 64;
constexpr std::size_t windowArrayBytes(std::size_t bytes) {
  return (bytes + windowArrayAlignment - 1) & ~(windowArrayAlignment - 1);
}

class SharedWindow {
 public:
  // Throws std::bad_alloc when the MPI library cannot allocate it.
  SharedWindow(MPI_Comm machine, std::size_t bytes, bool holdsMemory);
  ~SharedWindow();
  SharedWindow(const SharedWindow&) = delete;
  SharedWindow& operator=(const SharedWindow&) = delete;
  char* base() const { return base_; }
  std::size_t size() const { return size_; }
  // Makes this rank's stores visible and others' visible to it.
  void sync() const;
  // Backs the bytes offset..offset+bytes-1 with memory now, so that no
  // later store into them can fault for want of room (SIGBUS where the
  // shared memory's file system is full). False when the system cannot give
  // the memory; true also where it cannot commit pages ahead of use at all.
  bool commit(std::size_t offset, std::size_t bytes) const;

 private:
  MPI_Win window_ = MPI_WIN_NULL;
  char* base_ = nullptr;
  std::size_t size_ = 0;
};

struct RunContext {
  MPI_Comm world = MPI_COMM_WORLD;  // every rank of the job
  int32_t rank = 0;                 // this rank in world
  int32_t numRanks = 1;
  // The ranks that share this rank's memory, and with it one copy of the
  // mesh; MPI_COMM_SELF when the rank is alone on its machine.
  Communicator machine;
  int32_t machineRank = 0;
  int32_t machineRanks = 1;
  int32_t numMachines = 1;
  // For each rank of world, the world rank of the first rank of its machine.
  std::vector<int32_t> machineOf{0};
  // The shared mesh's window, once the mesh lives in one (machineRanks > 1).
  // Declared after machine, so that it is freed first.
  std::unique_ptr<SharedWindow> meshWindow;
  UnitPool* units = nullptr;        // the run's open files
  std::ostream* report = nullptr;   // reports and timing lines
  // Where the phases' times go when the run keeps a phase log; null when it
  // keeps none (the usual case).
  PhaseLog* phaseLog = nullptr;
};

// The ranks-per-machine setting's value: empty for none (the ranks of a
// machine are one group); a message when it is not a whole number >= 1.
struct MachineGrouping {
  int32_t ranksPerMachine = 0;  // 0: no limit
  std::string error;
};
MachineGrouping parseRanksPerMachine(const char* setting);

// The context of this rank in world (MPI must be initialized), its machine
// found by MPI_Comm_split_type and cut into groups of ranksPerMachine (0: no
// limit). Collective over world.
RunContext makeRunContext(MPI_Comm world, UnitPool& units, std::ostream& report, int32_t ranksPerMachine = 0);

// Frees the mesh window and the machine communicator now, rather than with
// the context (collective over world).
void freeRunContext(RunContext& run);

// Where the ranks of a machine meet: what each wrote to the shared mesh
// before is seen by all after. A no-op where the mesh is not shared.
void syncMachine(const RunContext& run);

// The same for another window of the machine (a table its ranks build
// together).
void syncMachine(const RunContext& run, const SharedWindow& window);

// Whether this rank's mesh lives in the window its machine's ranks share
// (a machine whose shared memory cannot hold it keeps a copy per rank).
inline bool meshIsShared(const RunContext& run) { return run.meshWindow != nullptr; }

// Whether every rank of the job reads the one mesh this rank reads.
inline bool oneMeshForTheJob(const RunContext& run) { return meshIsShared(run) && run.numMachines == 1; }

// Seconds on the job's wall clock.
double wallTime();

// Ends every rank of the job at once with this status: for a stop on some
// ranks while others may wait in a collective for them.
[[noreturn]] void abortJob(const RunContext& run, int status);

}  // namespace th
