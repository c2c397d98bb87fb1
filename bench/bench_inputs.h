// The program's inputs as the benchmark tools load them: the grid and the
// DEM header through the program's own readers, without the run around them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "mesh/mesh_entities.h"
#include "raster/dem_raster.h"
#include "raster/dem_source.h"
#include "units/unit_pool.h"

namespace bench {

// Loads the grid at gridPath with the program's grid reader, opening none of
// the run's output files. Returns false, with a message on standard error,
// when the grid cannot be opened or is incomplete.
bool loadBenchGrid(th::UnitPool& pool, const std::string& gridPath, th::MeshState& mesh);

// The DEM pair as the program opens it: the header at headerPath, samplePath
// as the sample source. Null, with the message on standard error, when the
// pair cannot be opened. A tool that needs only the header passes /dev/null
// as the sample file: it is opened but never read.
std::unique_ptr<th::DemFileSource> openBenchDem(th::UnitPool& pool, const std::string& headerPath,
                                                const std::string& samplePath);

}  // namespace bench
