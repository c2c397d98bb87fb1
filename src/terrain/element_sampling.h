// The element phase: for each triangle of the rank's block, the usable DEM
// samples inside it, turned into their count, mean and standard deviation.
#pragma once

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "mesh/mesh_entities.h"
#include "raster/dem_raster.h"
#include "raster/dem_source.h"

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
// north), in 8-byte arithmetic with the product first. 64-bit indices, so
// that c - 1 and the loops' one-past-the-end stay exact on a lattice of
// 2^31 - 1 columns.
inline double sampleX(const DemRaster& dem, int64_t c) {
  return static_cast<double>(c - 1) * dem.demCellSize + dem.demWest;
}
inline double sampleY(const DemRaster& dem, int64_t r) {
  return dem.demNorth - static_cast<double>(r - 1) * dem.demCellSize;
}

// Whether the triangle's extent lies wholly inside the raster's (touching
// its edge is allowed): only such a triangle is sampled.
bool extentInsideRaster(const TriangleShape& t, const DemRaster& dem);

// Every sample with west <= x <= east and south <= y <= north of the
// triangle's extent, and no other; empty when the extent is not wholly inside
// the raster's extent (touching its edge is allowed).
RasterWindow rasterWindow(const TriangleShape& t, const DemRaster& dem);
RasterWindow rasterWindow(const MeshState& mesh, const DemRaster& dem, int32_t e);

// Whether any element's window holds a sample. False nearly always means a
// mesh in another coordinate system than the raster's: every height is 0.
bool anyElementInsideRaster(const MeshState& mesh, const DemRaster& dem);

// ---- Triangle operations of the sampling -------------------------------------

// west <= x <= east and south <= y <= north, bounds included.
bool extentContainsPoint(const TriangleShape& t, double x, double y);
bool extentContainsPoint(const TriangleShape& t, const Point& p);

// The exact area rule: inside (or on the boundary) when the three
// sub-triangles (p, v1, v2), (p, v2, v3), (p, v3, v1), each with the area of a
// triangle built by newTriangle, add up to t's area within insideTolerance.
// A NaN quotient (zero-area triangle, zero sum) counts as inside. This is the
// reference any faster inside test must agree with, sample for sample.
bool containsPoint(const TriangleShape& t, double x, double y);
bool containsPoint(const TriangleShape& t, const Point& p);

// Accumulates z: zMean holds the running sum, zStdDev the sum of squares.
void addSample(Triangle& t, double z);

// Turns the sums into the mean and the standard deviation (variance floored
// at varianceFloor); a triangle without samples gets 0 and 0.
void finishStatistics(Triangle& t);

// ---- The fast inside decision ------------------------------------------------------

// The columns 1..numCols of a raster row: column c lies at
// x = (c - 1) * step + west, computed as sampleX computes it.
struct SampleColumns {
  double west = 0.0;
  double step = 0.0;
  int32_t numCols = 0;
  double inverseStep = 0.0;
  // In columns: bounds the distance of each position from the exact
  // (c - 1) * step + west. Infinite when the geometry is unusable for the
  // fast decision.
  double positionSlack = 0.0;
};
SampleColumns sampleColumns(double west, double step, int32_t numCols);
SampleColumns sampleColumns(const DemRaster& dem);

// The columns of one row of a window, as the fast decision splits them:
// samples of lo..hi that lie near an edge (lo..accLo-1 and accHi+1..hi) go to
// the exact rule; those of accLo..accHi are inside; all others are outside.
// 64-bit: a span may end one column past the raster's last.
struct RowSpans {
  int64_t lo = 0, accLo = 0, accHi = -1, hi = -1;
};

// For one triangle and each row of its window, where the edges cross the
// row, widened by bounds on every rounding involved, so that a sample it calls
// inside or outside gets the same answer from containsPoint. Triangles for
// which such bounds cannot be trusted (zero area, slivers, needles, huge or
// tiny coordinates, nearly horizontal edges) are not trusted: every sample of
// theirs goes to the exact rule.
class FastInsideTest {
 public:
  FastInsideTest(const TriangleShape& t, const SampleColumns& columns);
  bool trusted() const { return trusted_; }

  // Only for rows within the triangle's extent and columns colStart..colEnd
  // whose samples lie within it, as the raster window's are.
  [[gnu::always_inline]] RowSpans row(double y, int32_t colStart, int32_t colEnd) const {
    // Column offsets c - 1 of the crossings, moved outward (reject) or
    // inward (accept) by the edge's bounds.
    double acceptWest = -1e300, rejectWest = -1e300;
    double acceptEast = 1e300, rejectEast = 1e300;
    for (int k = 0; k < numLeft_; ++k) {
      const Edge& edge = left_[k];
      const double crossing = edge.startColumn + (y - edge.startY) * edge.columnsPerY;
      acceptWest = std::max(acceptWest, crossing + edge.acceptMargin);
      rejectWest = std::max(rejectWest, crossing - edge.rejectMargin);
    }
    for (int k = 0; k < numRight_; ++k) {
      const Edge& edge = right_[k];
      const double crossing = edge.startColumn + (y - edge.startY) * edge.columnsPerY;
      acceptEast = std::min(acceptEast, crossing - edge.acceptMargin);
      rejectEast = std::min(rejectEast, crossing + edge.rejectMargin);
    }
    // Crossings far off the window give indices far off it: each is kept
    // within one column beyond the window.
    const int64_t first = colStart, last = colEnd;
    const int64_t lo = std::min(std::max(first, floorIndex(rejectWest) + 2), last + 1);
    const int64_t hi = std::max(std::min(last, ceilIndex(rejectEast)), first - 1);
    RowSpans spans;
    spans.lo = lo;
    spans.hi = hi;
    spans.accLo = std::min(std::max(lo, ceilIndex(acceptWest) + 1), last + 1);
    spans.accHi = std::max(std::min(hi, floorIndex(acceptEast) + 1), first - 1);
    if (spans.accLo > spans.accHi) {  // nothing surely inside: lo..hi all near an edge
      spans.accLo = spans.hi + 1;
      spans.accHi = spans.hi;
    }
    return spans;
  }

 private:
  struct Edge {
    double startColumn;   // (xa - west) / step of the edge's start vertex
    double startY;        // ya
    double columnsPerY;   // slope dx/dy, in columns
    double acceptMargin;  // in columns: beyond it, surely on the inside of the edge
    double rejectMargin;  // in columns: beyond it, surely rejected
  };
  static int64_t floorIndex(double v) {
    const int64_t i = static_cast<int64_t>(v);
    return i > v ? i - 1 : i;
  }
  static int64_t ceilIndex(double v) {
    const int64_t i = static_cast<int64_t>(v);
    return i < v ? i + 1 : i;
  }

  Edge left_[2], right_[2];  // edges that bound a row on the west and on the east
  int numLeft_ = 0, numRight_ = 0;
  bool trusted_ = false;
};

// ---- The per-triangle step -----------------------------------------------------

// What the run could not do with the elements a rank sampled: why those
// without a usable sample have none, and which elements run clockwise.
// Counts over any division of the elements add up to those over all.
struct ElementShortfall {
  int64_t outsideRaster = 0;   // extent not wholly inside the raster
  int64_t betweenSamples = 0;  // inside it, but no sample position falls in the element
  int64_t missingSamples = 0;  // sample positions inside, every one missing
  int64_t clockwise = 0;       // isClockwise, sampled or not
  int32_t firstClockwise = 0;  // the position of the first of them in the grid, 0 for none
  // Inside the raster, a sample position inside it in a block whose tiles
  // were left out of an index cut for another mesh.
  int64_t omittedTiles = 0;
  int64_t withoutSample() const { return outsideRaster + betweenSamples + missingSamples + omittedTiles; }
};

// What the element phase keeps from triangle to triangle: the source of the
// samples and the raster's columns.
struct ElementPhase {
  DemSource* source = nullptr;
  const DemRaster* dem = nullptr;  // the source's header values
  SampleColumns columns;           // of the raster, for the fast inside decision
  // Where the steps note each triangle's shortfall, when set; the triangles
  // must then be sampled in increasing order for firstClockwise.
  ElementShortfall* shortfall = nullptr;
  // The index the samples come from, when they do: its left-out tiles are a
  // cause of their own.
  const DemMosaic* mosaic = nullptr;
};

// Notes triangle e, sampled into record (its shape t, its window w), in
// shortfall. Only triangles without a sample cost more than the orientation:
// their window is searched for a sample position inside them, without
// reading the raster.
// With mosaic, an element whose window holds a sample position inside it in a
// block of mosaic->omitted() counts as omittedTiles.
void noteShortfall(ElementShortfall& shortfall, const DemRaster& dem, const SampleColumns& columns,
                   const TriangleShape& t, const RasterWindow& w, const Triangle& record, int32_t e,
                   const DemMosaic* mosaic = nullptr);

// Whether a sample position inside the triangle by the exact rule lies in
// the block of the lattice, within the window.
bool holdsSamplePositionIn(const TriangleShape& t, const DemRaster& dem, const SampleColumns& columns,
                           const RasterWindow& w, const DemMosaicOmission& block);

// Whether any sample position of the window (missing or not) lies inside the
// triangle by the exact rule.
bool holdsSamplePosition(const TriangleShape& t, const DemRaster& dem, const SampleColumns& columns,
                         const RasterWindow& w);

ElementPhase makeElementPhase(DemSource& source);

// Samples triangle e: the rows of its window north to south, each usable
// sample west to east (this order fixes the order of the sums), the inside
// decision by FastInsideTest with containsPoint near the edges; then
// finishStatistics and, for every reportInterval-th element with a mean other
// than 0 and NaN, the element report on out.
void sampleTriangle(ElementPhase& phase, MeshState& mesh, int32_t e, std::ostream& out);

// The same step done plainly: every row asked of the source on its own, every
// usable sample tested with extentContainsPoint and containsPoint. The
// reference sampleTriangle must agree with bit for bit.
void sampleTriangleExact(ElementPhase& phase, MeshState& mesh, int32_t e, std::ostream& out);

// The four lines of the element report, each with its line end.
std::string elementReport(const Triangle& t, int32_t e);

// ---- The work of the phase, for balancing the element blocks ------------------

// What sampling an element costs beyond its window's samples, in the time of
// one window sample: per window row (the row's spans and its start in the
// samples) and per element (the window and the inside decision's set-up).
// Fitted to the phase's time on runs of elements of the benchmark datasets
// (element_bench --fit: rows 35 to 43, elements 155 to 170, on M and L); a
// model without the row term leaves errors five times as large.
constexpr int64_t rowFixedWork = 40;
constexpr int64_t elementFixedWork = 160;

// The estimated work of elements 1..e at entry e (entry 0 is 0): each
// element's window samples (rows x columns of rasterWindow, none when its
// extent is not inside the raster) plus rowFixedWork per window row plus
// elementFixedWork. Integers from the mesh and the DEM header alone, the same
// on every rank; each element's work is capped so that the total stays below
// 2^62.
std::vector<int64_t> cumulativeElementWork(const MeshState& mesh, const DemRaster& dem);

// The capped work of elements first..last alone, at entries first..last of
// sums (as cumulativeElementWork adds them up), for ranks that estimate a
// share each.
void elementWork(const MeshState& mesh, const DemRaster& dem, int32_t first, int32_t last, int64_t* sums);

}  // namespace th
