// The element phase: for each triangle of the rank's block, the usable DEM
// samples inside it, turned into their count, mean and standard deviation.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "mesh/mesh_entities.h"
#include "raster/dem_raster.h"
#include "units/unit_pool.h"

namespace th {

// A sample is inside a triangle when its three sub-triangle areas add up to
// the triangle's area within this relative tolerance.
constexpr double insideTolerance = 1e-05;
// The smallest variance a sampled triangle reports, so that its standard
// deviation is never 0 (one sample, or all samples equal).
constexpr double varianceFloor = 1e-05;
// Meters per US survey foot: the console reports show heights in meters.
constexpr double metersPerFoot = 0.3048006096012192;
// Elements and nodes whose numbers are multiples of this are reported.
constexpr int32_t reportInterval = 1000;

// The rows and columns of raster samples a triangle's sampling examines.
// Empty: rowStart 0, rowEnd -1, colStart 0, colEnd -1.
struct RasterWindow {
  int32_t rowStart = 0;
  int32_t rowEnd = -1;
  int32_t colStart = 0;
  int32_t colEnd = -1;
  bool empty() const { return rowStart > rowEnd || colStart > colEnd; }
};

// Position of the sample of column c and of row r (1-based, rows from the
// north), in 8-byte arithmetic with the product first.
inline double sampleX(const DemRaster& dem, int32_t c) {
  return static_cast<double>(c - 1) * dem.demCellSize + dem.demWest;
}
inline double sampleY(const DemRaster& dem, int32_t r) {
  return dem.demNorth - static_cast<double>(r - 1) * dem.demCellSize;
}

// Every sample with west <= x <= east and south <= y <= north of the
// triangle's extent, and no other; empty when the extent is not wholly inside
// the raster's extent (touching its edge is allowed).
RasterWindow rasterWindow(const Triangle& t, const DemRaster& dem);
RasterWindow rasterWindow(const MeshState& mesh, const DemRaster& dem, int32_t e);

// ---- Triangle operations of the sampling -------------------------------------

// west <= x <= east and south <= y <= north, bounds included.
bool extentContainsPoint(const Triangle& t, double x, double y);
bool extentContainsPoint(const Triangle& t, const Point& p);

// The exact area rule: inside (or on the boundary) when the three
// sub-triangles (p, v1, v2), (p, v2, v3), (p, v3, v1), each with the area of a
// triangle built by newTriangle, add up to t's area within insideTolerance.
// A NaN quotient (zero-area triangle, zero sum) counts as inside. This is the
// reference any faster inside test must agree with, sample for sample.
bool containsPoint(const Triangle& t, double x, double y);
bool containsPoint(const Triangle& t, const Point& p);

// Accumulates z: zMean holds the running sum, zStdDev the sum of squares.
void addSample(Triangle& t, double z);

// Turns the sums into the mean and the standard deviation (variance floored
// at varianceFloor); a triangle without samples gets 0 and 0.
void finishStatistics(Triangle& t);

// ---- The per-triangle step -----------------------------------------------------

// Work storage of the element phase, allocated once and reused for every
// triangle: one row of the current window at a time.
struct ElementPhase {
  UnitPool* pool = nullptr;
  const DemRaster* dem = nullptr;
  int32_t demUnit = 0;
  std::vector<double> rowBuffer;  // the window's columns of one raster row
};

ElementPhase makeElementPhase(UnitPool& pool, const DemRaster& dem, int32_t demUnit);

// Samples triangle e: each row of its window read once, north to south, each
// usable sample tested west to east as it is read (this order fixes the order
// of the sums), then finishStatistics and, for every reportInterval-th
// element with a mean other than 0 and NaN, the element report on out.
void sampleTriangle(ElementPhase& phase, MeshState& mesh, int32_t e, std::ostream& out);

// The four lines of the element report, each with its line end.
std::string elementReport(const Triangle& t, int32_t e);

}  // namespace th
