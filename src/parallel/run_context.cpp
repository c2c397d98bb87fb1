#include "terrain/run_context.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace th {

MachineGrouping parseRanksPerMachine(const char* setting) {
  MachineGrouping grouping;
  if (setting == nullptr || *setting == '\0') return grouping;
  char* end = nullptr;
  errno = 0;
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
    MPI_Comm_split(node, nodeRank / ranksPerMachine, rank, &group);
    MPI_Comm_free(&node);
    node = group;
  }
  run.machine = node;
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
  run.numMachines = static_cast<int32_t>(
      std::count_if(run.machineOf.begin(), run.machineOf.end(), [q = 0](int32_t m) mutable { return m == q++; }));
  return run;
}

void freeRunContext(RunContext& run) {
  if (run.machine != MPI_COMM_SELF && run.machine != MPI_COMM_NULL) MPI_Comm_free(&run.machine);
  run.machine = MPI_COMM_SELF;
}

void syncMachine(const RunContext& run) {
  if (!meshIsShared(run)) return;
  // The window's memory model asks for a sync on each side of the barrier.
  MPI_Win_sync(run.meshWindow);
  MPI_Barrier(run.machine);
  MPI_Win_sync(run.meshWindow);
}

}  // namespace th
