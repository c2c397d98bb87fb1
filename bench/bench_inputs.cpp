/*
 * Turns the readers' two ways of failing, a flag left in the mesh and a thrown ProcessStop, into
 * return values a benchmark tool can test.
 */
#include "bench_inputs.h"

#include <cstdio>
#include <iostream>

#include "common/process_stop.h"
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
  // Both calls read on through the same open file, so the head must come first.
  th::readGridHead(grid, mesh, std::cout);
  th::readGridRecords(grid, mesh, std::cout);
  // Done before the flag is tested, so an incomplete grid gives its unit back too.
  th::closeAndReturnUnit(pool, unit);
  if (mesh.gridIncomplete) {
    std::fprintf(stderr, "the grid '%s' could not be read completely\n", gridPath.c_str());
    return false;
  }
  return true;
}

std::unique_ptr<th::DemFileSource> openBenchDem(th::UnitPool& pool, const std::string& headerPath,
                                                const std::string& samplePath) {
  // Only ProcessStop becomes null; another exception, such as std::bad_alloc, passes to the
  // caller.
  try {
    return std::make_unique<th::DemFileSource>(pool, headerPath, samplePath);
  } catch (const th::ProcessStop& stop) {
    std::fprintf(stderr, "%s\n", stop.errorText.c_str());
    return nullptr;
  }
}

}  // namespace bench
