// The program's inputs as the benchmark tools load them: the grid and the
// DEM header through the program's own readers, without the run around them.
#pragma once

#include <cstdint>
#include <string>

#include "mesh/mesh_entities.h"
#include "raster/dem_raster.h"
#include "units/unit_pool.h"

namespace bench {

// Loads the grid at gridPath with the program's grid reader, opening none of
// the run's output files. Returns false, with a message on standard error,
// when the grid cannot be opened or is incomplete.
bool loadBenchGrid(th::UnitPool& pool, const std::string& gridPath, th::MeshState& mesh);

// Reads the DEM header at headerPath and opens samplePath as the sample file
// on demUnit. A tool that needs only the header passes /dev/null as the sample
// file: the header reader opens it but never reads it.
bool readBenchDemHeader(th::UnitPool& pool, const std::string& headerPath, const std::string& samplePath,
                        th::DemRaster& dem, int32_t& demUnit);

}  // namespace bench
