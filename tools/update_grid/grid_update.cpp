#include "tools/update_grid/grid_update.h"

#include <ogr_spatialref.h>

#include <cmath>
#include <memory>

namespace th::tools {

void applyHeights(GridFile& grid, const std::string& gridName,
                  const std::vector<NodeHeight>& heights, const std::string& heightsName,
                  const UpdateOptions& options) {
  if (heights.size() != grid.nodes.size()) {
    throw ToolError(heightsName + ": holds " + std::to_string(heights.size()) +
                    " node heights, but " + gridName + " has " +
                    std::to_string(grid.nodes.size()) + " nodes: they belong to different grids");
  }
  for (std::size_t k = 0; k < heights.size(); ++k) {
    const auto position = static_cast<int64_t>(k) + 1;
    if (heights[k].node != position) {
      throw ToolError(heightsName + ": line " + std::to_string(position) + " gives node " +
                      std::to_string(heights[k].node) + " where the run writes node " +
                      std::to_string(position));
    }
    if (grid.nodes[k].id != position) {
      throw ToolError(gridName + ": node line " + std::to_string(position) + " is numbered " +
                      std::to_string(grid.nodes[k].id) +
                      "; the run's heights follow node lines 1..N and need that numbering "
                      "(terrain_check_grid lists all such nodes)");
    }
  }
  if (!options.covered.empty() && options.covered.size() != heights.size()) {
    throw ToolError(gridName + ": the coverage of " + std::to_string(options.covered.size()) +
                    " nodes does not belong to this grid");
  }
  const bool convert = options.sampleMetresPerUnit != options.outputMetresPerUnit;
  for (std::size_t k = 0; k < heights.size(); ++k) {
    double value = heights[k].height;
    if (options.keepMissing) {
      const bool missing = options.covered.empty() ? (value == 0.0 || std::isnan(value))
                                                   : !options.covered[k];
      if (missing) continue;
    }
    // Feet to metres is the one product the run's own reports use.
    if (convert) {
      value = options.outputMetresPerUnit == 1.0
                  ? value * options.sampleMetresPerUnit
                  : value * options.sampleMetresPerUnit / options.outputMetresPerUnit;
    }
    if (options.depths) value = value == 0.0 ? 0.0 : -value;
    grid.nodes[k].value = value;
  }
}

void shiftGrid(GridFile& grid, double dx, double dy) {
  for (GridNode& node : grid.nodes) {
    node.x += dx;
    node.y += dy;
  }
}

namespace {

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
  for (std::size_t k = 0; k < grid.nodes.size(); ++k) {
    GridNode& node = grid.nodes[k];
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
