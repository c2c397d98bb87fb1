// Tells, before a long run, what the main program will silently do with a
// mesh: elements it cannot use, nodes that stop it, numbering it misreads.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "mesh/mesh_entities.h"
#include "tools/common/sample_coverage.h"
#include "tools/common/tool_files.h"

namespace th::tools {

// The positions of the raster's outer samples, in degrees.
struct RasterExtent {
  double west = 0.0;
  double south = 0.0;
  double east = 0.0;
  double north = 0.0;
};

// One class of finding: how many, and the first few of them.
struct Finding {
  std::string what;
  std::string noun;  // singular; "s" is added for other counts
  int64_t count = 0;
  std::vector<std::string> examples;
};

// The findings in a fixed order; classes without any are left out.
std::vector<Finding> checkGrid(const GridFile& grid, const std::optional<RasterExtent>& raster);

// From the run's own sampling of the mesh (sampleMesh): elements wholly
// inside the raster that still get no usable sample (no data there, or too
// small to hold a sample), and elements whose samples hold implausible
// heights; limitText says what "implausible" meant. Over a tile index cut
// for another mesh (pair->mosaic with omitted blocks), elements with a sample
// position in a left-out tile are a finding of their own, sampled or not
// (the samples there are missing for want of the tile), naming the mesh and
// the first blocks they need.
std::vector<Finding> checkSampling(const MeshState& sampled, const RasterExtent& raster,
                                   const std::vector<ImplausibleSample>& implausible,
                                   const std::string& limitText, const DemPair* pair = nullptr);

// How many elements the run samples: "N of M elements receive samples from
// the raster".
int64_t sampledElementCount(const MeshState& sampled);
std::string coverageLine(int64_t sampled, int64_t total);

// When no element receives a sample, the likely cause, for standard error;
// empty otherwise (and for a mesh without elements).
std::string coverageWarning(const std::string& gridName, const std::string& headerName,
                            const GridFile& grid, const RasterExtent& raster, int64_t sampled);

// "what: 3 elements: 4, 9, 12"
std::string findingLine(const Finding& finding);

}  // namespace th::tools
