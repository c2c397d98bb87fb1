// Puts the heights of a run (bathy_topo.out) into a grid's fourth column, and
// moves a grid's coordinates: by a shift, or into another coordinate system.
#pragma once

#include <string>
#include <vector>

#include "tools/common/dem_sidecar.h"
#include "tools/common/tool_files.h"

namespace th::tools {

struct UpdateOptions {
  // The run's heights are in the DEM samples' unit; they are written in the
  // output unit. Equal factors leave the values exactly as the run wrote them.
  double sampleMetresPerUnit = metresPerUsSurveyFoot;
  double outputMetresPerUnit = 1.0;
  // The grid format's fourth column is a depth, positive downward; heights
  // (positive upward) only when asked for. GRID is always read as depths.
  bool heights = false;
  // Per node line, whether the run gives the node a height (nodeCoverage).
  // A node without one keeps GRID's depth, in the output's unit and sign.
  std::vector<bool> covered;
  // Per node line, a height (in the samples' unit) for a node the run gave
  // none: the bilinear fill, NaN where it found none. Empty: such nodes keep
  // GRID's depth.
  std::vector<double> filled;
  // Without a coverage: a height of exactly 0 is taken for "no samples",
  // which also catches nodes whose true height is 0.
  bool zeroIsMissing = false;
};

// What applyHeights did, for the user.
struct UpdateCounts {
  int64_t updated = 0;  // nodes given the run's height
  int64_t kept = 0;     // nodes that kept GRID's depth
  // Nodes written with a height of exactly 0 when no coverage is known: a
  // true 0 and "no samples" look alike there.
  int64_t zeroHeights = 0;
  int64_t filled = 0;  // nodes the run gave no height, written with the fill's
};

// Refuses heights that do not belong to the grid: another node count, or
// numbers other than 1..N in order, or a grid whose node numbers are not
// 1..N in order (the main program numbers its output by position). Refuses
// a NaN or infinite height, naming its node, and a run that gave no node a
// height, rather than write the grid unchanged.
UpdateCounts applyHeights(GridFile& grid, const std::string& gridName,
                          const std::vector<NodeHeight>& heights, const std::string& heightsName,
                          const UpdateOptions& options);

void shiftGrid(GridFile& grid, double dx, double dy);

// Moves every node from sourceCrs to targetCrs (anything OGR takes: EPSG:4326,
// WKT, PROJ text), x being the easting or the longitude whatever the
// system's own axis order. A system OGR does not know, or a node it cannot
// transform, is a ToolError naming the option or the grid's node line.
void reprojectGrid(GridFile& grid, const std::string& gridName, const std::string& sourceCrs,
                   const std::string& targetCrs);

}  // namespace th::tools
