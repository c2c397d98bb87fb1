// Feeds arbitrary bytes to the grid reader as a grid file. Any outcome but a
// crash, a sanitizer report or a stop other than the program's own is fine.
#include <cstddef>
#include <cstdint>
#include <iostream>

#include "common/process_stop.h"
#include "fuzz_support.h"
#include "mesh/grid_file.h"
#include "mesh/node_neighbors.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace th;
  const std::string path = fuzzing::writeScratchFile("grid.grd", data, size);
  UnitPool pool;
  MeshState mesh;
  try {
    const int32_t unit = checkOutUnit(pool);
    if (!openForReading(pool, unit, path)) return 0;
    loadGrid(pool, unit, "/dev/null", mesh);
    closeAndReturnUnit(pool, unit);
    // Whatever was read must also be safe to take through the neighbour finder.
    buildNodeNeighbors(mesh);
  } catch (const ProcessStop& stop) {
    if (stop.status != exitInputOutput && stop.status != exitFatalMesh) std::abort();
  }
  std::cout.clear();
  return 0;
}
