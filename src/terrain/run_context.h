// What the modules of a run share: who this rank is among the others (and
// the communicator they meet on), the unit pool and the stream that takes
// the run's reports. The driver makes one and passes it by reference, so
// that no module reaches for MPI_COMM_WORLD, a process-wide pool or
// std::cout; a test makes its own over MPI_COMM_SELF and a string stream.
#pragma once

#include <mpi.h>

#include <cstdint>
#include <ostream>

#include "units/unit_pool.h"

namespace th {

struct RunContext {
  MPI_Comm world = MPI_COMM_WORLD;  // every rank of the job
  int32_t rank = 0;                 // this rank in world
  int32_t numRanks = 1;
  UnitPool* units = nullptr;        // the run's open files
  std::ostream* report = nullptr;   // reports and timing lines
};

// The context of this rank in world (MPI must be initialized).
RunContext makeRunContext(MPI_Comm world, UnitPool& units, std::ostream& report);

}  // namespace th
