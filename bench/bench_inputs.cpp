#include "bench_inputs.h"

#include <cstdio>
#include <iostream>

#include "mesh/grid_file.h"

namespace bench {

bool loadBenchGrid(th::UnitPool& pool, const std::string& gridPath, th::MeshState& mesh) {
  const int32_t unit = th::checkOutUnit(pool);
  if (!th::openForReading(pool, unit, gridPath)) {
    std::fprintf(stderr, "cannot open grid '%s'\n", gridPath.c_str());
    return false;
  }
  // The grid alone: a benchmark writes neither an output grid nor heights.
  th::TextInputFile& grid = *th::textInput(pool, unit);
  th::readGridHead(grid, mesh, std::cout);
  th::readGridRecords(grid, mesh, std::cout);
  th::closeAndReturnUnit(pool, unit);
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
