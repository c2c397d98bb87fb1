// Puts the heights of a run (bathy_topo.out) into a grid's fourth column, and
// moves a grid's coordinates.
#pragma once

#include <string>
#include <vector>

#include "tools/common/tool_files.h"

namespace th::tools {

struct UpdateOptions {
  bool feetToMetres = false;  // heights in US survey feet, written in metres
  bool depths = false;        // written positive downward
  bool keepMissing = false;   // nodes without a height (0) keep the grid's value
};

// Refuses heights that do not belong to the grid: another node count, or
// numbers other than 1..N in order, or a grid whose node numbers are not
// 1..N in order (the main program numbers its output by position).
void applyHeights(GridFile& grid, const std::string& gridName,
                  const std::vector<NodeHeight>& heights, const std::string& heightsName,
                  const UpdateOptions& options);

void shiftGrid(GridFile& grid, double dx, double dy);

}  // namespace th::tools
