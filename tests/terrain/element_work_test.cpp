// The element phase's work as the balanced blocks estimate it, on a tiny
// raster: window samples, a share per window row and per element.
#include <gtest/gtest.h>

#include <array>
#include <limits>
#include <vector>

#include "terrain/element_sampling.h"
#include "triangle_fixtures.h"

namespace th {
namespace {

// Checks the running sums that cumulativeElementWork returns for a mesh over a raster. The raster
// and right triangles are built from plain numbers, so each element's window of samples can be
// counted by hand. One table of triangles is used twice: first as a single mesh, for the
// accumulation, then one mesh per triangle.
DemRaster makeDem(int32_t numCols, int32_t numRows, double west, double south) {
  DemRaster dem;
  dem.demNumCols = numCols;
  dem.demNumRows = numRows;
  dem.demWest = west;
  dem.demSouth = south;
  dem.demCellSize = fixedDemCellSize;
  // The edges lie on the outermost samples, so 40 columns span 39 cells.
  dem.demNorth = static_cast<double>(numRows - 1) * dem.demCellSize + south;
  dem.demEast = static_cast<double>(numCols - 1) * dem.demCellSize + west;
  return dem;
}

// The corners of a triangle whose extent is exactly the given box.
std::array<Point, 3> boxTriangle(double west, double east, double south, double north) {
  // The triangle fills half of its box, yet the work expected below counts the samples of the
  // whole box.
  return {newPoint(1, west, south, 0.0), newPoint(2, east, south, 0.0), newPoint(3, west, north, 0.0)};
}

TEST(ElementWork, WindowSamplesPlusRowAndElementShares) {
  const DemRaster dem = makeDem(40, 30, -90.5, 29.25);
  const double cell = dem.demCellSize, west = dem.demWest, north = dem.demNorth;
  struct Row {
    const char* label;
    std::array<Point, 3> t;
    int64_t work;
  };
  // Offsets are in cells from the west and north edges. In the first row, 2.5 to 5.5 encloses
  // zero-based columns 3, 4 and 5, labelled 4..6; 2.2 to 2.8 encloses none, so its rows add no
  // share either.
  const std::vector<Row> table = {
      {"columns 4..6, rows 3..4: 6 samples in 2 rows",
       boxTriangle(west + 2.5 * cell, west + 5.5 * cell, north - 3.5 * cell, north - 1.5 * cell),
       6 + 2 * rowFixedWork + elementFixedWork},
      {"the whole raster, edges touched: 40 x 30 samples in 30 rows",
       boxTriangle(dem.demWest, dem.demEast, dem.demSouth, dem.demNorth), 1200 + 30 * rowFixedWork + elementFixedWork},
      {"crossing the west edge: no window", boxTriangle(west - 0.5 * cell, west + 5.5 * cell, dem.demSouth, north),
       elementFixedWork},
      {"between samples: an empty window",
       boxTriangle(west + 2.2 * cell, west + 2.8 * cell, north - 3.5 * cell, north - 1.5 * cell), elementFixedWork},
      {"a NaN corner: no window",
       boxTriangle(std::numeric_limits<double>::quiet_NaN(), west + 5.5 * cell, dem.demSouth, north),
       elementFixedWork},
  };
  MeshState mesh;
  // The sums start with 0, so entry e is the total of the first e elements and the list is one
  // longer than the table.
  std::vector<int64_t> expected = {0};
  for (const Row& row : table) {
    addTriangle(mesh, 1, row.t[0], row.t[1], row.t[2]);
    expected.push_back(expected.back() + row.work);
  }
  mesh.numElements = static_cast<int32_t>(mesh.triangles.size());
  EXPECT_EQ(cumulativeElementWork(mesh, dem), expected);

  // One element at a time, so that a wrong entry names its row.
  for (const Row& row : table) {
    MeshState single;
    addTriangle(single, 1, row.t[0], row.t[1], row.t[2]);
    EXPECT_EQ(cumulativeElementWork(single, dem), (std::vector<int64_t>{0, row.work})) << row.label;
  }
}

TEST(ElementWork, NoElementsGiveTheSingleZero) {
  const MeshState mesh;
  // The leading zero stays even without elements, so the result is not an empty list.
  EXPECT_EQ(cumulativeElementWork(mesh, makeDem(4, 4, 0.0, 0.0)), std::vector<int64_t>{0});
}

}  // namespace
}  // namespace th
