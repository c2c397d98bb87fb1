// Which elements and nodes of a grid receive samples from a DEM pair, decided
// by the program's own element sampling and node rule, so that "no samples"
// never has to be guessed from a height of 0 (real rasters hold exact zeros).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "mesh/mesh_entities.h"
#include "raster/dem_raster.h"
#include "raster/dem_source.h"
#include "tools/common/tool_files.h"
#include "units/unit_pool.h"

namespace th::tools {

// The pair's files opened again, as the run opens them, as a sample source
// that holds and closes its own unit; an index's tiles as the run reads them.
std::unique_ptr<DemSource> sampleSource(DemPair& pair);

// The mesh as the run builds it from the grid file: nodes by line position,
// and the elements after the first one naming a node outside 1..N left as
// the run leaves them (default records: it stops reading there).
MeshState meshStateFromGrid(const GridFile& grid);

// Every element sampled as the run samples it: numSamples, zMean and
// zStdDev set in mesh.triangles. Sets the processor's floating-point mode
// as the run does, so that every inside decision is the run's.
void sampleMesh(DemPair& pair, MeshState& mesh);

// Per node line: true when the node gets a height from the run, that is when
// the triangles around it that hold samples have a positive total area;
// false where the run writes 0 for want of samples. Needs sampleMesh first.
// A mesh the run would stop on is a ToolError naming gridName.
std::vector<bool> nodeCoverage(MeshState& mesh, const std::string& gridName);

// Samples the run uses that no terrain has: magnitudes at or beyond a
// plausible limit (huge no-data markers such as -3.4e38 among them), and
// no-data look-alikes (within 1 of -9999, -32767, -32768) that the run takes
// for heights because they are not exactly -9999.
struct ImplausibleSample {
  int32_t element = 0;
  double value = 0.0;
};
bool isImplausibleHeight(double value, double limit);
// One entry per element holding any, with the first such value inside it
// (inside by the run's exact rule). limit is in the samples' unit.
std::vector<ImplausibleSample> findImplausibleSamples(DemPair& pair, const MeshState& mesh,
                                                      double limit);

// Where the coverage is written for terrain_plot: a line
// "terrain-heights node coverage N", then one line per node, 1 for a node
// that receives a height and 0 for one that does not.
void writeNodeCoverage(const std::vector<bool>& covered, const std::string& path);

}  // namespace th::tools
