// Heights for the nodes a run left without one: the bilinear value of the
// raster's lattice at the node, where the four samples around it hold
// heights. The run's own answer (area-weighted triangle means) always wins;
// this only fills where no element around a node caught a sample, as happens
// when elements are smaller than the sample spacing.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "raster/dem_source.h"
#include "tools/common/tool_files.h"

namespace th::tools {

// The four lattice samples around a point and the point's place between
// them: row and column of the north-west one (rows from the north), and the
// fractions of a spacing east (fx) and south (fy) of it, each in [0, 1].
struct LatticeCell {
  int64_t row = 0, col = 0;
  double fx = 0.0, fy = 0.0;
};

// The cell of the lattice holding (x, y), edges included; false when the
// point lies outside the lattice or the lattice is a single row or column.
bool latticeCellAt(const DemRaster& dem, double x, double y, LatticeCell& cell);

// The bilinear value of the four samples z (north-west, north-east,
// south-west, south-east) at fractions fx, fy:
// (zNW (1 - fx) + zNE fx) (1 - fy) + (zSW (1 - fx) + zSE fx) fy.
double bilinearValue(const std::array<double, 4>& z, double fx, double fy);

// What the fill found for one node.
struct NodeFill {
  bool filled = false;  // the four samples hold heights
  double value = 0.0;   // in the samples' unit
  LatticeCell cell;     // where they lie, when filled
};

// For each grid node whose covered entry is false, the bilinear value of
// source's lattice at the node; nodes covered by the run are left unfilled.
// A sample that is missing (no data, or not a number) leaves the node
// unfilled: a height is never made from a no-data value.
std::vector<NodeFill> fillUncoveredNodes(DemSource& source, const GridFile& grid, const std::vector<bool>& covered);

}  // namespace th::tools
