/*
 * Fills a run's context from MPI's answers about the given communicator.
 */
#include "terrain/run_context.h"

namespace th {

RunContext makeRunContext(MPI_Comm world, UnitPool& units, std::ostream& report) {
  RunContext run;
  run.world = world;
  int rank = 0, numRanks = 1;
  MPI_Comm_rank(world, &rank);
  MPI_Comm_size(world, &numRanks);
  run.rank = rank;
  run.numRanks = numRanks;
  // Only addresses are kept, so pool and stream must outlive the context.
  run.units = &units;
  run.report = &report;
  return run;
}

}  // namespace th
