// The grid file: loadGrid reads it into the mesh state and opens the run's two
// output files; dumpGrid writes a mesh back in the same layout.
#pragma once

#include <cstdint>
#include <string_view>

#include "mesh/mesh_entities.h"
#include "units/unit_pool.h"

namespace th {

// The fixed unit and name of the node-height output file.
constexpr int32_t bathyTopoUnit = 25;
constexpr const char* bathyTopoFile = "bathy_topo.out";

// Reads the grid from gridUnit (open for reading, at its start) into mesh,
// reporting read failures on standard output and going on; then opens the
// output grid on a pool unit (not emptied) and bathy_topo.out on unit 25.
void loadGrid(UnitPool& pool, int32_t gridUnit, std::string_view outputGridFile, MeshState& mesh);

// Writes the mesh in the grid file's layout to a unit open for writing.
void dumpGrid(UnitPool& pool, int32_t unit, const MeshState& mesh);

}  // namespace th
