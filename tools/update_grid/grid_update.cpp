/*
 * Changes a grid in memory: its node values from a run's heights, its node coordinates by a shift
 * or a coordinate transformation. applyHeights first checks that grid, heights, coverage and fill
 * match node for node, then gives a node the run's height, else the fill's, else its own old
 * depth, and counts the outcomes. It reads no coordinates, and the two functions that move nodes
 * leave the fourth column alone. Changes are made in place, so after a throw the grid may be
 * partly changed and the caller must drop it, not write it.
 */
#include "tools/update_grid/grid_update.h"

#include <ogr_spatialref.h>

#include <cmath>
#include <memory>

namespace th::tools {

UpdateCounts applyHeights(GridFile& grid, const std::string& gridName,
                          const std::vector<NodeHeight>& heights, const std::string& heightsName,
                          const UpdateOptions& options) {
  if (heights.size() != grid.nodes.size()) {
    throw ToolError(heightsName + ": holds " + std::to_string(heights.size()) +
                    " node heights, but " + gridName + " has " +
                    std::to_string(grid.nodes.size()) + " nodes: they belong to different grids");
  }
  // These checks finish before the first write to a node. Positions count from 1: heights[0] must
  // name node 1, and grid.nodes[0] must carry the id 1.
  for (std::size_t k = 0; k < heights.size(); ++k) {
    const auto position = static_cast<int64_t>(k) + 1;
    if (heights[k].node != position) {
      throw ToolError(heightsName + ": line " + std::to_string(position) + " gives node " +
                      std::to_string(heights[k].node) + " where the run writes node " +
                      std::to_string(position));
    }
    if (!std::isfinite(heights[k].height)) {
      // A node without samples gets 0 and a NaN sample is skipped, so the
      // run writes no NaN or infinity from a DEM of finite samples.
      throw ToolError(heightsName + ": line " + std::to_string(position) + ": node " +
                      std::to_string(position) + " has the height " +
                      (std::isnan(heights[k].height) ? "NaN"
                       : heights[k].height > 0 ? "Infinity"
                                               : "-Infinity") +
                      ", which no grid can hold: the file was edited or damaged, or the DEM holds "
                      "infinite samples (terrain_check_grid with the DEM pair lists them)");
    }
    if (grid.nodes[k].id != position) {
      throw ToolError(gridName + ": node line " + std::to_string(position) + " is numbered " +
                      std::to_string(grid.nodes[k].id) +
                      "; the run's heights follow node lines 1..N and need that numbering "
                      "(terrain_check_grid lists all such nodes)");
    }
  }
  // Empty means that no coverage is known. Any other size must match, because the loop below
  // indexes the vector by node line.
  if (!options.covered.empty() && options.covered.size() != heights.size()) {
    throw ToolError(gridName + ": the coverage of " + std::to_string(options.covered.size()) +
                    " nodes does not belong to this grid");
  }
  if (!options.filled.empty() && options.filled.size() != heights.size()) {
    throw ToolError(gridName + ": the fill of " + std::to_string(options.filled.size()) +
                    " nodes does not belong to this grid");
  }
  // A value in metres, or in the samples' unit, to the output's unit and
  // sign. Feet to metres is the one product the run's own reports use; equal
  // units leave the value exactly as it is.
  const auto written = [&](double value, double metresPerUnit) {
    // Skipping equal factors avoids a product and a quotient that could change the last digits. A
    // height of 10 US survey feet becomes about 3.048 in metres; a depth of 10 m becomes 10 * 1.0
    // / 0.3048006, about 32.808 feet.
    if (metresPerUnit != options.outputMetresPerUnit) {
      value = options.outputMetresPerUnit == 1.0 ? value * metresPerUnit
                                                 : value * metresPerUnit / options.outputMetresPerUnit;
    }
    return value;
  };
  UpdateCounts counts;
  for (std::size_t k = 0; k < heights.size(); ++k) {
    const double height = heights[k].height;
    const bool zero = height == 0.0;
    // With a coverage a height of 0 may be real, so covered[k] alone decides. Without one, a node
    // is missing only when its height is 0 and zeroIsMissing is set.
    const bool missing = options.covered.empty() ? options.zeroIsMissing && zero : !options.covered[k];
    // A NaN in the fill means that none was found, and the node goes on to the branch that keeps
    // its depth.
    if (missing && !options.filled.empty() && !std::isnan(options.filled[k])) {
      const double value = written(options.filled[k], options.sampleMetresPerUnit);
      // Fills are heights, so depths need the sign turned. Zero is left alone, as negating it
      // would give -0.0.
      grid.nodes[k].value = !options.heights && value != 0.0 ? -value : value;
      ++counts.filled;
      continue;
    }
    if (missing) {
      // GRID's depth (metres, positive downward), kept in the output's terms.
      const double depth = written(grid.nodes[k].value, 1.0);
      // The old value is a depth already, so the sign turns in the opposite case: 10 m deep
      // becomes -10 when heights are written.
      grid.nodes[k].value = options.heights && depth != 0.0 ? -depth : depth;
      ++counts.kept;
      continue;
    }
    if (options.covered.empty() && zero) ++counts.zeroHeights;
    const double value = written(height, options.sampleMetresPerUnit);
    grid.nodes[k].value = !options.heights && value != 0.0 ? -value : value;
    ++counts.updated;
  }
  // Without a coverage, heights of 0 alone cannot tell a run that sampled
  // nothing; with one, the coverage says it.
  const bool nothing = options.covered.empty() ? counts.updated == counts.zeroHeights : counts.updated == 0;
  // Filled nodes are not in updated, so a run that covered no node is refused even if the fill
  // reached them all. An empty grid passes.
  if (!heights.empty() && nothing) {
    throw ToolError(heightsName + ": the run gave no node of " + gridName + " a height (" +
                    (options.covered.empty() ? "every height is 0"
                                             : "no element around any node received a sample") +
                    "): nothing to update; terrain_check_grid with the DEM pair tells why");
  }
  return counts;
}

void shiftGrid(GridFile& grid, double dx, double dy) {
  for (GridNode& node : grid.nodes) {
    node.x += dx;
    node.y += dy;
  }
}

namespace {

// The option's name serves the error text only. The quiet handler is popped before the throw, so
// it does not stay on GDAL's handler stack.
OGRSpatialReference spatialReference(const std::string& text, const std::string& option) {
  OGRSpatialReference srs;
  CPLPushErrorHandler(CPLQuietErrorHandler);
  const OGRErr status = srs.SetFromUserInput(text.c_str());
  CPLPopErrorHandler();
  if (status != OGRERR_NONE) {
    throw ToolError(option + " '" + text + "': not a coordinate system PROJ knows");
  }
  // Longitude (or easting) first, as grid files hold them, whatever order
  // the authority gives the axes.
  srs.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
  return srs;
}

}  // namespace

void reprojectGrid(GridFile& grid, const std::string& gridName, const std::string& sourceCrs,
                   const std::string& targetCrs) {
  const OGRSpatialReference source = spatialReference(sourceCrs, "--s_srs");
  const OGRSpatialReference target = spatialReference(targetCrs, "--t_srs");
  CPLPushErrorHandler(CPLQuietErrorHandler);
  std::unique_ptr<OGRCoordinateTransformation> transform(
      OGRCreateCoordinateTransformation(&source, &target));
  CPLPopErrorHandler();
  if (!transform) {
    throw ToolError("no transformation from --s_srs '" + sourceCrs + "' to --t_srs '" + targetCrs +
                    "'");
  }
  // Nodes go one at a time so that a failure can name its line; the nodes before it have then
  // already moved.
  for (std::size_t k = 0; k < grid.nodes.size(); ++k) {
    GridNode& node = grid.nodes[k];
    // Works on copies, so the error below still shows the node's own coordinates.
    double x = node.x, y = node.y;
    CPLPushErrorHandler(CPLQuietErrorHandler);
    const bool moved = transform->Transform(1, &x, &y) && std::isfinite(x) && std::isfinite(y);
    CPLPopErrorHandler();
    if (!moved) {
      throw ToolError(gridName + ": node line " + std::to_string(k + 1) + " (" +
                      std::to_string(node.x) + ", " + std::to_string(node.y) +
                      "): cannot be transformed from --s_srs to --t_srs");
    }
    node.x = x;
    node.y = y;
  }
}

}  // namespace th::tools
