#include "terrain/element_sampling.h"

#include <algorithm>
#include <numeric>
#include <cmath>
#include <limits>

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

bool extentInsideRaster(const TriangleShape& t, const DemRaster& dem) {
  // Written as "all inside" so that an extent with a NaN gets no samples.
  return getSouth(t) >= dem.demSouth && getNorth(t) <= dem.demNorth && getWest(t) >= dem.demWest &&
         getEast(t) <= dem.demEast;
}

RasterWindow rasterWindow(const TriangleShape& t, const DemRaster& dem) {
  const RasterWindow emptyWindow;
  const double north = getNorth(t), south = getSouth(t), east = getEast(t), west = getWest(t);
  if (!extentInsideRaster(t, dem) || dem.demNumCols <= 0 || dem.demNumRows <= 0 || !(dem.demCellSize > 0.0)) {
    return emptyWindow;
  }

  // The guesses from the distances may be a cell off either way; the loops
  // move them to the exact bounds, judged with the very expressions that
  // place the samples. Positions are monotonic in the index, so the samples
  // within the extent form one contiguous range of columns and of rows.
  // (Samples outside the extent would be harmless anyway: extentContainsPoint
  // filters each sample exactly; the tight bounds only spare reading them.)
  // 64-bit while searching: a start may pass one beyond the last row or
  // column, which on a lattice of 2^31 - 1 would not fit 32 bits.
  const int64_t numCols = dem.demNumCols, numRows = dem.demNumRows;

  const double cellsPerUnit = 1.0 / dem.demCellSize;  // the guesses need not be exact
  int64_t colStart = indexGuess((west - dem.demWest) * cellsPerUnit, dem.demNumCols);
  while (colStart > 1 && sampleX(dem, colStart - 1) >= west) --colStart;
  while (colStart <= numCols && sampleX(dem, colStart) < west) ++colStart;
  int64_t colEnd = indexGuess((east - dem.demWest) * cellsPerUnit, dem.demNumCols);
  while (colEnd < numCols && sampleX(dem, colEnd + 1) <= east) ++colEnd;
  while (colEnd >= 1 && sampleX(dem, colEnd) > east) --colEnd;

  int64_t rowStart = indexGuess((dem.demNorth - north) * cellsPerUnit, dem.demNumRows);
  while (rowStart > 1 && sampleY(dem, rowStart - 1) <= north) --rowStart;
  while (rowStart <= numRows && sampleY(dem, rowStart) > north) ++rowStart;
  int64_t rowEnd = indexGuess((dem.demNorth - south) * cellsPerUnit, dem.demNumRows);
  while (rowEnd < numRows && sampleY(dem, rowEnd + 1) >= south) ++rowEnd;
  while (rowEnd >= 1 && sampleY(dem, rowEnd) < south) --rowEnd;

  // An extent that falls between samples holds none: no row need be read.
  if (rowStart > rowEnd || colStart > colEnd) return emptyWindow;
  RasterWindow w;
  w.rowStart = static_cast<int32_t>(rowStart);
  w.rowEnd = static_cast<int32_t>(rowEnd);
  w.colStart = static_cast<int32_t>(colStart);
  w.colEnd = static_cast<int32_t>(colEnd);
  return w;
}

RasterWindow rasterWindow(const MeshState& mesh, const DemRaster& dem, int32_t e) {
  return rasterWindow(triangleShape(mesh, e), dem);
}

bool anyElementInsideRaster(const MeshState& mesh, const DemRaster& dem) {
  for (const Triangle& t : mesh.triangles) {
    if (!rasterWindow(triangleShape(mesh, t), dem).empty()) return true;
  }
  return false;
}

// ---- Triangle operations ---------------------------------------------------------

bool extentContainsPoint(const TriangleShape& t, double x, double y) {
  return getWest(t) <= x && x <= getEast(t) && getSouth(t) <= y && y <= getNorth(t);
}

bool extentContainsPoint(const TriangleShape& t, const Point& p) { return extentContainsPoint(t, p.x, p.y); }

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

bool containsPoint(const TriangleShape& t, double x, double y) {
  const double area1 = subTriangleArea(x, y, t.vertexX[0], t.vertexY[0], t.vertexX[1], t.vertexY[1]);
  const double area2 = subTriangleArea(x, y, t.vertexX[1], t.vertexY[1], t.vertexX[2], t.vertexY[2]);
  const double area3 = subTriangleArea(x, y, t.vertexX[2], t.vertexY[2], t.vertexX[0], t.vertexY[0]);
  const double sum = (area1 + area2) + area3;
  const double quotient = std::fabs(sum - t.area) / t.area;
  // 0/0 (a zero-area triangle and a point on it) is NaN and counts as inside;
  // a zero-area triangle with a positive sum gives infinity and rejects.
  return quotient < insideTolerance || std::isnan(quotient);
}

bool containsPoint(const TriangleShape& t, const Point& p) { return containsPoint(t, p.x, p.y); }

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

// ---- The fast inside decision ------------------------------------------------------
//
// Why the spans are safe. For a triangle of area A (as newTriangle computes
// it) and a sample p, the edge function of edge a->b is
// g(p) = o * ((xb - xa) * (y - ya) - (yb - ya) * (x - xa)), o the orientation
// sign, so that g >= 0 on the inside of the edge; the exact sub-areas sum to
// A* + (the sum of |g| over the edges with g < 0), A* the exact area. With p
// inside the triangle's extent (D by H), every area the rule computes is
// within 8 u D H of its exact value (u = 2^-53): the coordinates relative to
// an extent corner, their differences and the products each add a few u of
// D or H. So where D H <= 1e6 A:
// - a sample with g >= 0 for all three edges has a sum within 27 u D H of A*
//   and A within 8 u D H of it: a quotient below 4e-9, accepted;
// - a sample with g <= -1.0005e-5 A for one edge has a sum exceeding A by
//   more than 1.0001e-5 A: rejected. The reject margin asks for twice that.
// On a row y, g of a non-horizontal edge is |yb - ya| times the distance in x
// from the edge's crossing of the row. The crossing is computed in columns
// within 12 u of the magnitudes involved (at most nine roundings), and a
// sample's x within positionSlack columns of (c - 1) step + west. A
// horizontal edge bounds the extent itself, so every row of the extent lies
// on its inside. Samples between the two margins, a tiny fraction of a cell
// wide, go to the exact rule.

namespace {

constexpr double unitRoundoff = 0x1p-53;
// g <= -rejectFactor * A on one edge surely rejects (twice what is needed).
constexpr double rejectFactor = 2 * insideTolerance;
// Added to every margin, in columns: covers the roundings of the margins
// themselves and results flushed to zero.
constexpr double columnSlack = 1e-9;
// Beyond these the bounds are not trusted and the exact rule decides.
constexpr double maxExtentOverArea = 1e6;  // slivers and flat triangles
constexpr double maxCoordinate = 1e100;    // no overflow in any product
constexpr double minCoordinate = 1e-150;   // nonzero coordinates: no underflow in differences
constexpr double minExtent = 1e-100;
constexpr double minEdgeRise = 1e-12;      // nearly horizontal edges, relative to the height
constexpr double maxColumnOffset = 1e15;   // column offsets stay exact-ish and fit 64 bits

bool usableCoordinate(double v) {
  const double m = std::fabs(v);
  return v == 0.0 || (m >= minCoordinate && m <= maxCoordinate);
}

}  // namespace

SampleColumns sampleColumns(double west, double step, int32_t numCols) {
  SampleColumns columns;
  columns.west = west;
  columns.step = step;
  columns.numCols = numCols;
  columns.positionSlack = std::numeric_limits<double>::infinity();
  if (!(step >= minExtent && step <= maxCoordinate && std::fabs(west) <= maxCoordinate) || numCols < 1) {
    return columns;
  }
  columns.inverseStep = 1.0 / step;
  // x(c) = fl(fl((c - 1) step) + west): two roundings, each within u of at
  // most |west| + numCols step.
  const double span = std::fabs(west) + (static_cast<double>(numCols) + 1.0) * step;
  const double slack = 2.2 * unitRoundoff * span / step + 1e-200;
  if (slack < 0.25) columns.positionSlack = slack;
  return columns;
}

SampleColumns sampleColumns(const DemRaster& dem) {
  return sampleColumns(dem.demWest, dem.demCellSize, dem.demNumCols);
}

FastInsideTest::FastInsideTest(const TriangleShape& t, const SampleColumns& columns) {
  if (!(columns.positionSlack < 0.25)) return;
  for (int k = 0; k < 3; ++k) {
    if (!usableCoordinate(t.vertexX[k]) || !usableCoordinate(t.vertexY[k])) return;
  }
  const double area = t.area;
  const double west = getWest(t), south = getSouth(t);
  const double width = getEast(t) - west, height = getNorth(t) - south;
  if (!(area > 0.0) || !(width >= minExtent && height >= minExtent)) return;
  if (!(width * height <= maxExtentOverArea * area)) return;

  // The orientation, from the very expression of the area: with the bound
  // above its error is far below |det| = 2 A, so the sign is exact.
  const double orientation = signedDoubleArea(t) > 0.0 ? 1.0 : -1.0;

  for (int k = 0; k < 3; ++k) {
    const double xa = t.vertexX[k], ya = t.vertexY[k];
    const double xb = t.vertexX[(k + 1) % 3], yb = t.vertexY[(k + 1) % 3];
    if (ya == yb) continue;  // horizontal: the whole extent is on its inside
    const double rise = yb - ya;
    if (!(std::fabs(rise) >= minEdgeRise * height)) return;
    const double inverseRise = 1.0 / rise;
    Edge edge;
    edge.startColumn = (xa - columns.west) * columns.inverseStep;
    edge.startY = ya;
    edge.columnsPerY = ((xb - xa) * inverseRise) * columns.inverseStep;
    // Bounds over every row of the extent: |y - ya| <= height.
    const double magnitude = std::fabs(edge.startColumn) + 1.01 * height * std::fabs(edge.columnsPerY);
    const double crossingError = 12 * unitRoundoff * magnitude;
    const double gap = rejectFactor * area * std::fabs(inverseRise) * columns.inverseStep;
    edge.acceptMargin = crossingError + columns.positionSlack + columnSlack;
    edge.rejectMargin = crossingError + columns.positionSlack + gap + columnSlack;
    if (!(magnitude + edge.rejectMargin <= maxColumnOffset)) return;
    if (orientation * rise < 0.0) {
      if (numLeft_ == 2) return;
      left_[numLeft_++] = edge;
    } else {
      if (numRight_ == 2) return;
      right_[numRight_++] = edge;
    }
  }
  trusted_ = numLeft_ >= 1 && numRight_ >= 1;
}

// ---- The per-triangle step ---------------------------------------------------------

ElementPhase makeElementPhase(DemSource& source) {
  ElementPhase phase;
  phase.source = &source;
  phase.dem = &source.raster();
  phase.columns = sampleColumns(source.raster());
  if (const auto* tiles = dynamic_cast<const DemMosaicSource*>(&source)) phase.mosaic = &tiles->mosaic();
  return phase;
}

namespace {

// The running sums of addSample, kept in registers for one triangle.
struct Sums {
  double sum, sumOfSquares;
  int64_t count;
  void add(double z) {
    sum = sum + z;
    sumOfSquares = z * z + sumOfSquares;
    count = count + 1;
  }
};

void finishTriangle(Triangle& t, int32_t e, std::ostream& out) {
  finishStatistics(t);
  if (e % reportInterval == 0 && t.zMean != 0.0 && !std::isnan(t.zMean)) out << elementReport(t, e);
}

bool insideByExactRule(const TriangleShape& t, double x, double y) {
  return extentContainsPoint(t, x, y) && containsPoint(t, x, y);
}

}  // namespace

bool holdsSamplePosition(const TriangleShape& t, const DemRaster& dem, const SampleColumns& columns,
                         const RasterWindow& w) {
  const FastInsideTest fast(t, columns);
  for (int64_t r = w.rowStart; r <= w.rowEnd; ++r) {
    const double y = sampleY(dem, r);
    RowSpans s{w.colStart, w.colEnd + 1, w.colEnd, w.colEnd};  // all to the exact rule
    if (fast.trusted()) {
      s = fast.row(y, w.colStart, w.colEnd);
      if (s.accLo <= s.accHi) return true;
    }
    for (int64_t c = s.lo; c <= s.hi; ++c) {
      if (c >= s.accLo && c <= s.accHi) continue;
      if (insideByExactRule(t, sampleX(dem, c), y)) return true;
    }
  }
  return false;
}

bool holdsSamplePositionIn(const TriangleShape& t, const DemRaster& dem, const SampleColumns& columns,
                           const RasterWindow& w, const DemMosaicOmission& block) {
  RasterWindow part = w;
  part.rowStart = static_cast<int32_t>(std::max<int64_t>(w.rowStart, block.firstRow));
  part.rowEnd = static_cast<int32_t>(std::min<int64_t>(w.rowEnd, block.lastRow));
  part.colStart = static_cast<int32_t>(std::max<int64_t>(w.colStart, block.firstColumn));
  part.colEnd = static_cast<int32_t>(std::min<int64_t>(w.colEnd, block.lastColumn));
  return !w.empty() && !part.empty() && holdsSamplePosition(t, dem, columns, part);
}

void noteShortfall(ElementShortfall& shortfall, const DemRaster& dem, const SampleColumns& columns,
                   const TriangleShape& t, const RasterWindow& w, const Triangle& record, int32_t e,
                   const DemMosaic* mosaic) {
  if (isClockwise(t) && shortfall.clockwise++ == 0) shortfall.firstClockwise = e;
  if (record.numSamples > 0) return;
  const auto inOmittedTiles = [&] {
    if (mosaic == nullptr || mosaic->omitted().empty() || w.empty()) return false;
    std::vector<int32_t> found;
    mosaic->omittedMeeting(w.rowStart, w.rowEnd, w.colStart, w.colEnd, found);
    return std::any_of(found.begin(), found.end(), [&](int32_t k) {
      return holdsSamplePositionIn(t, dem, columns, w, mosaic->omitted()[k]);
    });
  };
  if (!extentInsideRaster(t, dem)) {
    ++shortfall.outsideRaster;
  } else if (inOmittedTiles()) {
    ++shortfall.omittedTiles;
  } else if (w.empty() || !holdsSamplePosition(t, dem, columns, w)) {
    ++shortfall.betweenSamples;
  } else {
    ++shortfall.missingSamples;
  }
}

void sampleTriangle(ElementPhase& phase, MeshState& mesh, int32_t e, std::ostream& out) {
  const DemRaster& dem = *phase.dem;
  Triangle& record = triangleAt(mesh, e);
  const TriangleShape t = triangleShape(mesh, record);
  const RasterWindow w = rasterWindow(t, dem);
  if (!w.empty()) {
    const FastInsideTest fast(t, phase.columns);
    DemSource& source = *phase.source;
    constexpr int64_t lookAhead = 17;  // columns beyond the window
    Sums sums{record.zMean, record.zStdDev, record.numSamples};
    // Rows in batches: the spans of a batch are computed together, where
    // their arithmetic overlaps, and the samples the batch will read are
    // asked for from memory ahead of the sums. Indices are 64-bit: a batch
    // or a loop may step one past the raster's last row or column.
    constexpr int64_t batchRows = 32;
    const int64_t colStart = w.colStart, colEnd = w.colEnd;
    RowSpans spans[batchRows];
    for (int64_t batchStart = w.rowStart; batchStart <= w.rowEnd; batchStart += batchRows) {
      const int64_t batchEnd = std::min<int64_t>(w.rowEnd, batchStart + batchRows - 1);
      // values(r)[c - colStart] is the sample of row r, column c.
      const SampleRows block = source.rows(batchStart, batchEnd, colStart, colEnd);
      auto values = [&](int64_t r) { return block.row(r - batchStart); };
      const bool readAhead = block.columnsAfter >= lookAhead;
      for (int64_t r = batchStart; r <= batchEnd; ++r) {
        RowSpans& s = spans[r - batchStart];
        if (fast.trusted()) {
          s = fast.row(sampleY(dem, r), w.colStart, w.colEnd);
        } else {
          s = RowSpans{colStart, colEnd + 1, colEnd, colEnd};  // all to the exact rule
        }
        if (readAhead) {
          // Elements numbered along a strip of the mesh read on eastward in
          // these rows: ask for those samples early.
          __builtin_prefetch(values(r) + (colEnd - colStart + lookAhead));
        }
      }
      for (int64_t r = batchStart; r <= batchEnd; ++r) {
        const double* row = values(r);
        const double y = sampleY(dem, r);
        const RowSpans& s = spans[r - batchStart];
        // West to east: near the west edge, surely inside, near the east edge.
        auto addIfInside = [&](int64_t first, int64_t last) {
          for (int64_t c = first; c <= last; ++c) {
            const double z = row[c - colStart];
            if (isMissingSample(z)) continue;
            const double x = sampleX(dem, c);
            if (extentContainsPoint(t, x, y) && containsPoint(t, x, y)) sums.add(z);
          }
        };
        addIfInside(s.lo, s.accLo - 1);
        const double* inside = row + (s.accLo - colStart);
        const int64_t count = s.accHi - s.accLo + 1;
        for (int64_t k = 0; k < count; ++k) {
          const double z = inside[k];
          if (!isMissingSample(z)) sums.add(z);
        }
        addIfInside(s.accHi + 1, s.hi);
      }
    }
    // A sample file cut short during the run gave zeros in place of the
    // lost samples: stop before they count for anything.
    source.checkIntact();
    record.zMean = sums.sum;
    record.zStdDev = sums.sumOfSquares;
    record.numSamples = sums.count;
  }
  finishTriangle(record, e, out);
  if (phase.shortfall != nullptr) {
    noteShortfall(*phase.shortfall, dem, phase.columns, t, w, record, e, phase.mosaic);
  }
}

void sampleTriangleExact(ElementPhase& phase, MeshState& mesh, int32_t e, std::ostream& out) {
  const DemRaster& dem = *phase.dem;
  Triangle& record = triangleAt(mesh, e);
  const TriangleShape t = triangleShape(mesh, record);
  const RasterWindow w = rasterWindow(t, dem);
  if (!w.empty()) {
    for (int64_t r = w.rowStart; r <= w.rowEnd; ++r) {
      const double* row = phase.source->rowSamples(r, w.colStart, w.colEnd);
      const double y = sampleY(dem, r);
      for (int64_t c = w.colStart; c <= w.colEnd; ++c) {
        const double z = row[c - w.colStart];
        if (isMissingSample(z)) continue;
        const double x = sampleX(dem, c);
        if (extentContainsPoint(t, x, y) && containsPoint(t, x, y)) addSample(record, z);
      }
    }
    phase.source->checkIntact();
  }
  finishTriangle(record, e, out);
  if (phase.shortfall != nullptr) {
    noteShortfall(*phase.shortfall, dem, phase.columns, t, w, record, e, phase.mosaic);
  }
}

void elementWork(const MeshState& mesh, const DemRaster& dem, int32_t first, int32_t last, int64_t* sums) {
  const int64_t numElements = std::max(mesh.numElements, 0);
  const int64_t cap = ((int64_t{1} << 62) - 1) / std::max<int64_t>(numElements, 1);
  for (int32_t e = std::max(first, 1); e <= last && e <= numElements; ++e) {
    const RasterWindow w = rasterWindow(triangleShape(mesh, e), dem);
    int64_t work = elementFixedWork;
    if (!w.empty()) {
      const int64_t rows = int64_t{w.rowEnd} - w.rowStart + 1;
      work += rows * (int64_t{w.colEnd} - w.colStart + 1) + rows * rowFixedWork;
    }
    sums[e] = std::min(work, cap);
  }
}

std::vector<int64_t> cumulativeElementWork(const MeshState& mesh, const DemRaster& dem) {
  const int32_t numElements = std::max(mesh.numElements, 0);
  std::vector<int64_t> sums(static_cast<std::size_t>(numElements) + 1, 0);
  elementWork(mesh, dem, 1, numElements, sums.data());
  std::partial_sum(sums.begin(), sums.end(), sums.begin());
  return sums;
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
