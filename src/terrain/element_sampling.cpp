#include "terrain/element_sampling.h"

#include <algorithm>
#include <cmath>

#include "common/text_format.h"

namespace th {

namespace {

// A first guess of a 1-based sample index from a distance in cells, kept
// within 1..count so that the exact search below starts inside the raster.
int32_t indexGuess(double cells, int32_t count) {
  const double index = std::floor(cells) + 1.0;
  if (!(index >= 1.0)) return 1;
  if (index >= static_cast<double>(count)) return count;
  return static_cast<int32_t>(index);
}

}  // namespace

RasterWindow rasterWindow(const Triangle& t, const DemRaster& dem) {
  const RasterWindow emptyWindow;
  // Written as "all inside" so that an extent with a NaN gets no samples.
  const bool insideRaster = t.south >= dem.demSouth && t.north <= dem.demNorth &&
                            t.west >= dem.demWest && t.east <= dem.demEast;
  if (!insideRaster || dem.demNumCols <= 0 || dem.demNumRows <= 0 || !(dem.demCellSize > 0.0)) {
    return emptyWindow;
  }

  // The guesses from the distances may be a cell off either way; the loops
  // move them to the exact bounds, judged with the very expressions that
  // place the samples. Positions are monotonic in the index, so the samples
  // within the extent form one contiguous range of columns and of rows.
  // (Samples outside the extent would be harmless anyway: extentContainsPoint
  // filters each sample exactly; the tight bounds only spare reading them.)
  RasterWindow w;
  const int32_t numCols = dem.demNumCols, numRows = dem.demNumRows;

  w.colStart = indexGuess((t.west - dem.demWest) / dem.demCellSize, numCols);
  while (w.colStart > 1 && sampleX(dem, w.colStart - 1) >= t.west) --w.colStart;
  while (w.colStart <= numCols && sampleX(dem, w.colStart) < t.west) ++w.colStart;
  w.colEnd = indexGuess((t.east - dem.demWest) / dem.demCellSize, numCols);
  while (w.colEnd < numCols && sampleX(dem, w.colEnd + 1) <= t.east) ++w.colEnd;
  while (w.colEnd >= 1 && sampleX(dem, w.colEnd) > t.east) --w.colEnd;

  w.rowStart = indexGuess((dem.demNorth - t.north) / dem.demCellSize, numRows);
  while (w.rowStart > 1 && sampleY(dem, w.rowStart - 1) <= t.north) --w.rowStart;
  while (w.rowStart <= numRows && sampleY(dem, w.rowStart) > t.north) ++w.rowStart;
  w.rowEnd = indexGuess((dem.demNorth - t.south) / dem.demCellSize, numRows);
  while (w.rowEnd < numRows && sampleY(dem, w.rowEnd + 1) >= t.south) ++w.rowEnd;
  while (w.rowEnd >= 1 && sampleY(dem, w.rowEnd) < t.south) --w.rowEnd;

  // An extent that falls between samples holds none: no row need be read.
  if (w.empty()) return emptyWindow;
  return w;
}

RasterWindow rasterWindow(const MeshState& mesh, const DemRaster& dem, int32_t e) {
  return rasterWindow(triangleAt(mesh, e), dem);
}

// ---- Triangle operations ---------------------------------------------------------

bool extentContainsPoint(const Triangle& t, double x, double y) {
  return t.west <= x && x <= t.east && t.south <= y && y <= t.north;
}

bool extentContainsPoint(const Triangle& t, const Point& p) { return extentContainsPoint(t, p.x, p.y); }

namespace {

// The area newTriangle gives the triangle (p, a, b): relative to the lower-left
// corner of that sub-triangle's own extent. Using each sub-triangle's own
// corner (not the mesh triangle's) is part of the rule: it decides the
// rounding of every difference, and so which samples near an edge count.
double subTriangleArea(double px, double py, double ax, double ay, double bx, double by) {
  const double west = std::min(std::min(px, ax), bx);
  const double south = std::min(std::min(py, ay), by);
  return triangleArea(px, py, ax, ay, bx, by, west, south);
}

}  // namespace

bool containsPoint(const Triangle& t, double x, double y) {
  const double area1 = subTriangleArea(x, y, t.vertexX[0], t.vertexY[0], t.vertexX[1], t.vertexY[1]);
  const double area2 = subTriangleArea(x, y, t.vertexX[1], t.vertexY[1], t.vertexX[2], t.vertexY[2]);
  const double area3 = subTriangleArea(x, y, t.vertexX[2], t.vertexY[2], t.vertexX[0], t.vertexY[0]);
  const double sum = (area1 + area2) + area3;
  const double quotient = std::fabs(sum - t.area) / t.area;
  // 0/0 (a zero-area triangle and a point on it) is NaN and counts as inside;
  // a zero-area triangle with a positive sum gives infinity and rejects.
  return quotient < insideTolerance || std::isnan(quotient);
}

bool containsPoint(const Triangle& t, const Point& p) { return containsPoint(t, p.x, p.y); }

void addSample(Triangle& t, double z) {
  t.zMean = t.zMean + z;
  t.zStdDev = z * z + t.zStdDev;
  t.numSamples = t.numSamples + 1;
}

void finishStatistics(Triangle& t) {
  const int64_t n = t.numSamples;
  if (n <= 0) {
    t.zMean = 0.0;
    t.zStdDev = 0.0;
    return;
  }
  const double count = static_cast<double>(n);
  const double mean = t.zMean / count;
  t.zMean = mean;
  double variance = t.zStdDev / count - mean * mean;
  // "Not greater than" also catches a NaN variance.
  if (!(variance > varianceFloor)) variance = varianceFloor;
  t.zStdDev = std::sqrt(variance);
}

// ---- The per-triangle step ---------------------------------------------------------

ElementPhase makeElementPhase(UnitPool& pool, const DemRaster& dem, int32_t demUnit) {
  ElementPhase phase;
  phase.pool = &pool;
  phase.dem = &dem;
  phase.demUnit = demUnit;
  phase.rowBuffer.assign(static_cast<std::size_t>(std::max(dem.demNumCols, 0)), 0.0);
  return phase;
}

void sampleTriangle(ElementPhase& phase, MeshState& mesh, int32_t e, std::ostream& out) {
  const DemRaster& dem = *phase.dem;
  Triangle& t = triangleAt(mesh, e);
  const RasterWindow w = rasterWindow(t, dem);
  if (!w.empty()) {
    double* row = phase.rowBuffer.data();
    for (int32_t r = w.rowStart; r <= w.rowEnd; ++r) {
      // Only the window's columns are read: the values are those of the
      // whole row at the same places.
      readDemColumns(*phase.pool, dem, phase.demUnit, r, w.colStart, w.colEnd, row);
      const double y = sampleY(dem, r);
      for (int32_t c = w.colStart; c <= w.colEnd; ++c) {
        const double z = row[c - w.colStart];
        if (isMissingSample(z)) continue;
        const double x = sampleX(dem, c);
        if (extentContainsPoint(t, x, y) && containsPoint(t, x, y)) addSample(t, z);
      }
    }
  }
  finishStatistics(t);
  if (e % reportInterval == 0 && t.zMean != 0.0 && !std::isnan(t.zMean)) out << elementReport(t, e);
}

std::string elementReport(const Triangle& t, int32_t e) {
  std::string text = "\n";
  text += formatInteger(getNumSamples(t), 8) + " LiDAR observations fell in element #" +
          formatInteger(e, 7) + "\n";
  text += "Average z-value for element #" + formatInteger(e, 6) + " is " +
          formatFixed(t.zMean * metersPerFoot, 10, 4) + " meters\n";
  text += "and the standard deviation          is " + formatFixed(t.zStdDev * metersPerFoot, 10, 4) +
          " meters\n";
  return text;
}

}  // namespace th
