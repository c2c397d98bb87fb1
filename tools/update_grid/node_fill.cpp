/*
 * Interpolates a height for each node that the coverage flags leave out. latticeCellAt turns the
 * node's position into a lattice cell, fillUncoveredNodes reads the cell's four samples and
 * bilinearValue blends them. Results share the index of the grid's nodes, and an entry keeps its
 * unfilled default when the node is covered, lies outside the lattice or meets an unusable sample.
 */
#include "tools/update_grid/node_fill.h"

#include <algorithm>
#include <cmath>

#include "terrain/element_sampling.h"

namespace th::tools {

bool latticeCellAt(const DemRaster& dem, double x, double y, LatticeCell& cell) {
  if (dem.demNumCols < 2 || dem.demNumRows < 2 || !(dem.demCellSize > 0.0)) return false;
  // Negated so that a NaN coordinate fails here and never reaches the integer casts below.
  if (!(x >= dem.demWest && x <= dem.demEast && y >= dem.demSouth && y <= dem.demNorth)) return false;
  // The sample positions are the run's (sampleX, sampleY); the guess from the
  // division is corrected against them, so that a node on a sample line
  // belongs to the cell the positions say, whatever the division rounds to.
  int64_t c = static_cast<int64_t>(std::floor((x - dem.demWest) / dem.demCellSize)) + 1;
  int64_t r = static_cast<int64_t>(std::floor((dem.demNorth - y) / dem.demCellSize)) + 1;
  const int64_t lastCol = dem.demNumCols - 1, lastRow = dem.demNumRows - 1;
  // A point on the east edge guesses one column too far: with 5 columns spaced 10 from west 0, x =
  // 40 gives 5, cut to 4 so that column c + 1 exists, and fx becomes 1.
  c = std::clamp<int64_t>(c, 1, lastCol);
  r = std::clamp<int64_t>(r, 1, lastRow);
  while (c > 1 && sampleX(dem, c) > x) --c;
  while (c < lastCol && sampleX(dem, c + 1) <= x) ++c;
  while (r > 1 && sampleY(dem, r) < y) --r;
  while (r < lastRow && sampleY(dem, r + 1) >= y) ++r;
  cell.row = r;
  cell.col = c;
  cell.fx = std::clamp((x - sampleX(dem, c)) / dem.demCellSize, 0.0, 1.0);
  cell.fy = std::clamp((sampleY(dem, r) - y) / dem.demCellSize, 0.0, 1.0);
  return true;
}

double bilinearValue(const std::array<double, 4>& z, double fx, double fy) {
  return (z[0] * (1.0 - fx) + z[1] * fx) * (1.0 - fy) + (z[2] * (1.0 - fx) + z[3] * fx) * fy;
}

std::vector<NodeFill> fillUncoveredNodes(DemSource& source, const GridFile& grid, const std::vector<bool>& covered) {
  const DemRaster& dem = source.raster();
  std::vector<NodeFill> fills(grid.nodes.size());
  for (std::size_t k = 0; k < grid.nodes.size(); ++k) {
    if (k < covered.size() && covered[k]) continue;
    LatticeCell cell;
    if (!latticeCellAt(dem, grid.nodes[k].x, grid.nodes[k].y, cell)) continue;
    const SampleRows rows = source.rows(cell.row, cell.row + 1, cell.col, cell.col + 1);
    const std::array<double, 4> z{rows.row(0)[0], rows.row(0)[1], rows.row(1)[0], rows.row(1)[1]};
    bool usable = true;
    // One bad sample rejects the cell even at zero weight, since zero times NaN is still NaN.
    for (const double v : z) usable = usable && !isMissingSample(v) && std::isfinite(v);
    if (!usable) continue;
    fills[k] = {true, bilinearValue(z, cell.fx, cell.fy), cell};
  }
  source.checkIntact();
  return fills;
}

}  // namespace th::tools
