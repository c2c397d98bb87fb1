#include "bench_inputs.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

#include "mesh/grid_file.h"

namespace bench {

bool loadBenchGrid(th::UnitPool& pool, const std::string& gridPath, th::MeshState& mesh) {
  const int32_t unit = th::checkOutUnit(pool);
  if (!th::openForReading(pool, unit, gridPath)) {
    std::fprintf(stderr, "cannot open grid '%s'\n", gridPath.c_str());
    return false;
  }
  std::string scratch = "/tmp/bench-grid-XXXXXX";
  std::vector<char> name(scratch.begin(), scratch.end());
  name.push_back('\0');
  if (::mkdtemp(name.data()) == nullptr) {
    std::perror("cannot make a scratch folder in /tmp");
    return false;
  }
  scratch = name.data();
  const std::string outputGrid = scratch + "/out.grd";
  th::loadGrid(pool, unit, outputGrid, mesh);
  th::closeAndReturnUnit(pool, unit);
  // The output grid's unit stays open to the end of the process, as in a
  // run; its name is gone once the folder is.
  ::unlink(outputGrid.c_str());
  ::rmdir(scratch.c_str());
  if (mesh.gridIncomplete) {
    std::fprintf(stderr, "the grid '%s' could not be read completely\n", gridPath.c_str());
    return false;
  }
  return true;
}

bool readBenchDemHeader(th::UnitPool& pool, const std::string& headerPath, const std::string& samplePath,
                        th::DemRaster& dem, int32_t& demUnit) {
  const int32_t unit = th::checkOutUnit(pool);
  if (!th::openForReading(pool, unit, headerPath)) {
    std::fprintf(stderr, "cannot open DEM header '%s'\n", headerPath.c_str());
    return false;
  }
  th::readDemHeader(pool, unit, headerPath, samplePath, dem, demUnit);
  th::closeAndReturnUnit(pool, unit);
  return true;
}

}  // namespace bench
