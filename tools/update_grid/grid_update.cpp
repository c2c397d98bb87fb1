#include "tools/update_grid/grid_update.h"

#include <cmath>

#include "terrain/element_sampling.h"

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
  for (std::size_t k = 0; k < heights.size(); ++k) {
    double value = heights[k].height;
    // A node none of whose elements held a sample gets exactly 0.
    if (options.keepMissing && (value == 0.0 || std::isnan(value))) continue;
    if (options.feetToMetres) value *= metersPerFoot;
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

}  // namespace th::tools
