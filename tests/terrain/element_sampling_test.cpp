// The raster window, the inside test, the statistics and the per-triangle
// step on a tiny raster.
#include "terrain/element_sampling.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <iomanip>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "common/process_stop.h"
#include "triangle_fixtures.h"

namespace th {
namespace {

const double nan = std::numeric_limits<double>::quiet_NaN();

// The DEM variables as the header reader derives them.
DemRaster makeDem(int32_t numCols, int32_t numRows, double west, double south) {
  DemRaster dem;
  dem.demNumCols = numCols;
  dem.demNumRows = numRows;
  dem.demWest = west;
  dem.demSouth = south;
  dem.demCellSize = fixedDemCellSize;
  dem.demNorth = static_cast<double>(numRows - 1) * dem.demCellSize + south;
  dem.demEast = static_cast<double>(numCols - 1) * dem.demCellSize + west;
  return dem;
}

// A triangle whose extent is exactly the given box.
TriangleShape boxTriangle(double west, double east, double south, double north) {
  return triangleShape(newPoint(1, west, south, 0.0), newPoint(2, east, south, 0.0), newPoint(3, west, north, 0.0));
}

// A NaN among the first vertex's coordinates makes the extent NaN.
TriangleShape withNaNCorner(TriangleShape t) {
  t.vertexX[0] = nan;
  return t;
}

std::string windowText(const RasterWindow& w) {
  return "rows " + std::to_string(w.rowStart) + ".." + std::to_string(w.rowEnd) + ", cols " +
         std::to_string(w.colStart) + ".." + std::to_string(w.colEnd);
}

// ---- rasterWindow ------------------------------------------------------------

TEST(RasterWindow, HoldsEverySampleOfTheExtentWhateverTheFractions) {
  const DemRaster dem = makeDem(40, 40, -90.5, 29.25);
  const double cell = dem.demCellSize;
  struct Row {
    const char* label;
    double north, south, west, east;  // distances in cells from demNorth and demWest
    RasterWindow expected;
  };
  // Row k lies (k - 1) cells south of demNorth, column k (k - 1) cells east
  // of demWest. A rounded window would lose row 20 and column 20 in the
  // first two rows (and start north-west of the extent).
  const std::vector<Row> table = {
      {"fractions below one half", 9.3, 19.3, 9.3, 19.3, {11, 20, 11, 20}},
      {"fractions at one half", 9.5, 19.5, 9.5, 19.5, {11, 20, 11, 20}},
      {"fractions above one half", 9.8, 19.8, 9.8, 19.8, {11, 20, 11, 20}},
      {"between two rows and two columns: empty", 0.3, 0.7, 0.3, 0.7, {}},
  };
  for (const Row& row : table) {
    const TriangleShape t = boxTriangle(dem.demWest + row.west * cell, dem.demWest + row.east * cell,
                                   dem.demNorth - row.south * cell, dem.demNorth - row.north * cell);
    EXPECT_EQ(windowText(rasterWindow(t, dem)), windowText(row.expected)) << row.label;
  }
}

TEST(RasterWindow, BoundsOnSamplesAndRasterEdges) {
  const DemRaster dem = makeDem(40, 40, -90.5, 29.25);
  const double below = -std::numeric_limits<double>::infinity();
  const double above = std::numeric_limits<double>::infinity();
  struct Row {
    const char* label;
    TriangleShape t;
    RasterWindow expected;
  };
  const std::vector<Row> table = {
      {"extent edges exactly on samples: bounds included",
       boxTriangle(sampleX(dem, 11), sampleX(dem, 21), sampleY(dem, 20), sampleY(dem, 10)), {10, 20, 11, 21}},
      {"touching the north and west edges",
       boxTriangle(dem.demWest, sampleX(dem, 3), sampleY(dem, 3), dem.demNorth), {1, 3, 1, 3}},
      {"crossing the west edge by one ulp",
       boxTriangle(std::nextafter(dem.demWest, below), sampleX(dem, 3), sampleY(dem, 3), dem.demNorth), {}},
      {"crossing the north edge by one ulp",
       boxTriangle(dem.demWest, sampleX(dem, 3), sampleY(dem, 3), std::nextafter(dem.demNorth, above)), {}},
      {"crossing the south edge by one ulp",
       boxTriangle(sampleX(dem, 3), sampleX(dem, 5), std::nextafter(dem.demSouth, below), sampleY(dem, 30)), {}},
      {"crossing the east edge by one ulp",
       boxTriangle(sampleX(dem, 30), std::nextafter(dem.demEast, above), sampleY(dem, 5), sampleY(dem, 3)), {}},
      {"a NaN bound", withNaNCorner(boxTriangle(sampleX(dem, 3), sampleX(dem, 5), sampleY(dem, 5), sampleY(dem, 3))),
       {}},
  };
  for (const Row& row : table) {
    EXPECT_EQ(windowText(rasterWindow(row.t, dem)), windowText(row.expected)) << row.label;
  }
}

// Every window against a brute-force scan of all samples with the very
// position expressions, for extents on, near and between samples, at the
// raster's edges and beyond them.
TEST(RasterWindow, EqualsTheBruteForceRangeOfSamplesInTheExtent) {
  struct Raster {
    int32_t cols, rows;
    double west, south;
  };
  for (const Raster& r : {Raster{23, 17, -90.5, 29.25}, Raster{31, 29, 179.9, -0.001},
                          Raster{12, 40, 0.0, 0.0}}) {
    const DemRaster dem = makeDem(r.cols, r.rows, r.west, r.south);
    std::mt19937_64 random(12345);
    std::uniform_int_distribution<int> kind(0, 3);
    auto coordinate = [&](double base, double step, int32_t count, double sign) {
      std::uniform_real_distribution<double> cells(-1.5, count + 0.5);
      const double d = cells(random);
      switch (kind(random)) {
        case 0: {  // on a sample, by the sample expressions themselves
          const int32_t k = static_cast<int32_t>(std::floor(d)) + 1;
          return base + sign * static_cast<double>(k - 1) * step;
        }
        case 1: {  // one ulp beside a sample
          const double on = base + sign * std::floor(d) * step;
          return std::nextafter(on, (random() & 1) ? -1e300 : 1e300);
        }
        default:
          return base + sign * d * step;
      }
    };
    for (int trial = 0; trial < 20000; ++trial) {
      double x1 = coordinate(dem.demWest, dem.demCellSize, r.cols, 1.0);
      double x2 = coordinate(dem.demWest, dem.demCellSize, r.cols, 1.0);
      double y1 = coordinate(dem.demNorth, dem.demCellSize, r.rows, -1.0);
      double y2 = coordinate(dem.demNorth, dem.demCellSize, r.rows, -1.0);
      const TriangleShape t = boxTriangle(std::min(x1, x2), std::max(x1, x2), std::min(y1, y2), std::max(y1, y2));
      RasterWindow expected;
      const bool inRaster = getSouth(t) >= dem.demSouth && getNorth(t) <= dem.demNorth && getWest(t) >= dem.demWest &&
                            getEast(t) <= dem.demEast;
      if (inRaster) {
        RasterWindow found{r.rows + 1, 0, r.cols + 1, 0};
        for (int32_t row = 1; row <= r.rows; ++row) {
          for (int32_t col = 1; col <= r.cols; ++col) {
            if (extentContainsPoint(t, sampleX(dem, col), sampleY(dem, row))) {
              found.rowStart = std::min(found.rowStart, row);
              found.rowEnd = std::max(found.rowEnd, row);
              found.colStart = std::min(found.colStart, col);
              found.colEnd = std::max(found.colEnd, col);
            }
          }
        }
        if (!found.empty()) expected = found;
      }
      const RasterWindow w = rasterWindow(t, dem);
      ASSERT_EQ(windowText(w), windowText(expected))
          << "raster at " << r.west << ", trial " << trial << std::setprecision(17) << ": west " << getWest(t)
          << " east " << getEast(t) << " south " << getSouth(t) << " north " << getNorth(t);
    }
  }
}

// ---- containsPoint ---------------------------------------------------------------

TEST(ContainsPoint, Table) {
  const TriangleShape right =
      triangleShape(newPoint(1, 0.0, 0.0, 0.0), newPoint(2, 2.0, 0.0, 0.0), newPoint(3, 0.0, 2.0, 0.0));
  const TriangleShape flat =
      triangleShape(newPoint(1, 0.0, 0.0, 0.0), newPoint(2, 1.0, 1.0, 0.0), newPoint(3, 2.0, 2.0, 0.0));
  const TriangleShape dot =
      triangleShape(newPoint(1, 1.0, 1.0, 0.0), newPoint(2, 1.0, 1.0, 0.0), newPoint(3, 1.0, 1.0, 0.0));
  struct Row {
    const char* label;
    const TriangleShape* t;
    double x, y;
    bool inside;
  };
  const std::vector<Row> table = {
      {"interior", &right, 0.5, 0.5, true},
      {"vertex", &right, 0.0, 0.0, true},
      {"other vertex", &right, 2.0, 0.0, true},
      {"edge on the axis", &right, 1.0, 0.0, true},
      {"hypotenuse", &right, 1.0, 1.0, true},
      {"just beyond the hypotenuse", &right, 1.0, 1.0 + 1e-4, false},
      {"within the tolerance beyond the hypotenuse", &right, 1.0, 1.0 + 1e-6, true},
      {"outside, west", &right, -0.1, 0.5, false},
      {"outside, in the extent", &right, 1.5, 1.5, false},
      {"zero area, point on it: 0/0 counts as inside", &flat, 1.5, 1.5, true},
      {"zero area, point off it: infinite quotient", &flat, 1.0, 0.0, false},
      {"a single point, the point itself", &dot, 1.0, 1.0, true},
      // All three sub-triangles have two equal vertices: 0/0 again. Only the
      // extent test, which runs first, keeps such a point out.
      {"a single point, any other point", &dot, 1.0, 2.0, true},
  };
  for (const Row& row : table) {
    EXPECT_EQ(containsPoint(*row.t, row.x, row.y), row.inside) << row.label;
    EXPECT_EQ(containsPoint(*row.t, newPoint(7, row.x, row.y, 0.0)), row.inside) << row.label;
  }
}

// The inside rule is the one of three sub-triangles built as mesh triangles
// are, each area relative to its own extent: checked against literal
// newTriangle construction near edges and vertices at coordinates where the
// subtraction of the extent matters.
TEST(ContainsPoint, AgreesWithSubTrianglesBuiltByNewTriangle) {
  std::mt19937_64 random(777);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  const double cell = fixedDemCellSize;
  int insideCount = 0, outsideCount = 0;
  for (const double baseX : {-90.5, 179.9, 0.0}) {
    for (int trial = 0; trial < 20000; ++trial) {
      Point v[3];
      for (int k = 0; k < 3; ++k) {
        v[k] = newPoint(k + 1, baseX + unit(random) * 5 * cell, 29.25 + unit(random) * 5 * cell, 0.0);
      }
      if (trial % 7 == 0) v[2] = newPoint(3, v[0].x + (v[1].x - v[0].x) * 0.5, v[0].y + (v[1].y - v[0].y) * 0.5, 0.0);
      const TriangleShape t = triangleShape(v[0], v[1], v[2]);
      // A point on an edge (up to rounding), then nudged by a few ulps.
      const double s = unit(random);
      const int edge = trial % 3;
      double x = v[edge].x + (v[(edge + 1) % 3].x - v[edge].x) * s;
      double y = v[edge].y + (v[(edge + 1) % 3].y - v[edge].y) * s;
      for (int ulps = 0; ulps < static_cast<int>(random() % 4); ++ulps) {
        x = std::nextafter(x, (random() & 1) ? -1e300 : 1e300);
        y = std::nextafter(y, (random() & 1) ? -1e300 : 1e300);
      }
      if (trial % 5 == 0) {  // or anywhere around the triangle
        x = getWest(t) + (unit(random) * 1.4 - 0.2) * (getEast(t) - getWest(t));
        y = getSouth(t) + (unit(random) * 1.4 - 0.2) * (getNorth(t) - getSouth(t));
      }
      const Point p = newPoint(9, x, y, 0.0);
      const double sum = (getArea(newTriangle(1, p, v[0], v[1])) + getArea(newTriangle(2, p, v[1], v[2]))) +
                         getArea(newTriangle(3, p, v[2], v[0]));
      const double quotient = std::fabs(sum - t.area) / t.area;
      const bool expected = quotient < 1e-05 || std::isnan(quotient);
      ASSERT_EQ(containsPoint(t, p), expected) << "base " << baseX << ", trial " << trial;
      (expected ? insideCount : outsideCount)++;
    }
  }
  // Both outcomes occur often, so the comparison means something.
  EXPECT_GT(insideCount, 10000);
  EXPECT_GT(outsideCount, 5000);
}

// ---- addSample and finishStatistics -----------------------------------------------------

TEST(FinishStatistics, Table) {
  struct Row {
    const char* label;
    std::vector<double> samples;
    int64_t count;
    double mean, stdDev;
  };
  const std::vector<Row> table = {
      {"no sample", {}, 0, 0.0, 0.0},
      {"one sample: the variance floor", {-9999.5}, 1, -9999.5, 0.0031622776601683794},
      {"equal samples: the floor", {3.0, 3.0, 3.0}, 3, 3.0, 0.0031622776601683794},
      {"1, 2, 3", {1.0, 2.0, 3.0}, 3, 2.0, std::sqrt(14.0 / 3.0 - 4.0)},
      {"variance just above the floor", {0.0, 0.0064}, 2, 0.0032, std::sqrt(0.0064 * 0.0064 / 2.0 - 0.0032 * 0.0032)},
      {"infinite sum of squares: NaN variance floored", {1e200}, 1, 1e200, 0.0031622776601683794},
  };
  for (const Row& row : table) {
    Triangle t;
    for (double z : row.samples) addSample(t, z);
    finishStatistics(t);
    EXPECT_EQ(t.numSamples, row.count) << row.label;
    EXPECT_EQ(t.zMean, row.mean) << row.label;
    EXPECT_EQ(t.zStdDev, row.stdDev) << row.label;
  }
}

// ---- sampleTriangle on a tiny raster ------------------------------------------------------

// A 7 x 7 raster at (-90.5, 29.25), values 10 r + c inside columns and
// rows 2..6 and 1e6 around them, so that a sample taken from the wrong place
// shows in the mean.
std::vector<double> tinyRasterSamples() {
  constexpr int32_t size = 7;
  std::vector<double> values(size * size);
  for (int32_t r = 1; r <= size; ++r) {
    for (int32_t c = 1; c <= size; ++c) {
      const bool inner = r >= 2 && r <= 6 && c >= 2 && c <= 6;
      values[(r - 1) * size + (c - 1)] = inner ? 10.0 * r + c : 1e6;
    }
  }
  auto at = [&](int32_t c, int32_t r) -> double& { return values[(r - 1) * size + (c - 1)]; };
  at(3, 2) = -9999.0;  // no data, upper triangle only
  at(2, 4) = nan;      // no data, lower triangle only
  at(4, 4) = -9999.0;  // no data on the shared edge
  at(5, 3) = -9999.5;  // an ordinary height
  return values;
}

class SampleTriangleTest : public ::testing::Test {
 protected:
  Point sample(int32_t id, int32_t c, int32_t r) const { return newPoint(id, sampleX(dem_, c), sampleY(dem_, r), 0.0); }

  DemMemorySource source_{makeDem(7, 7, -90.5, 29.25), tinyRasterSamples()};
  const DemRaster& dem_ = source_.raster();
};

TEST_F(SampleTriangleTest, CountsUsableSamplesInsideEachTriangle) {
  const Point a = sample(1, 2, 2), b = sample(2, 6, 2), c = sample(3, 6, 6), d = sample(4, 2, 6);
  const double cell = dem_.demCellSize;
  MeshState mesh;
  addTriangle(mesh, 1, a, b, c);  // upper right: samples with column >= row
  addTriangle(mesh, 2, a, c, d);  // lower left: column <= row; the diagonal is shared
  // Crossing the east edge by half a cell: nothing, though samples lie under it.
  addTriangle(mesh, 3, sample(5, 6, 2), newPoint(6, dem_.demEast + 0.5 * cell, sampleY(dem_, 2), 0.0),
              sample(7, 6, 4));
  // Touching the north and west edges: sampled.
  addTriangle(mesh, 4, sample(8, 1, 1), sample(9, 2, 1), sample(10, 1, 2));
  // Between samples: an empty window.
  addTriangle(mesh, 5, newPoint(11, sampleX(dem_, 3) + 0.2 * cell, sampleY(dem_, 3) - 0.2 * cell, 0.0),
              newPoint(12, sampleX(dem_, 3) + 0.8 * cell, sampleY(dem_, 3) - 0.2 * cell, 0.0),
              newPoint(13, sampleX(dem_, 3) + 0.2 * cell, sampleY(dem_, 3) - 0.8 * cell, 0.0));
  ElementPhase phase = makeElementPhase(source_);
  std::ostringstream out;
  for (int32_t e = 1; e <= mesh.numElements; ++e) sampleTriangle(phase, mesh, e, out);
  EXPECT_EQ(out.str(), "");

  struct Expected {
    const char* label;
    std::vector<double> samples;  // north to south, west to east
  };
  const std::vector<Expected> expected = {
      {"upper right", {22, 24, 25, 26, 33, 34, -9999.5, 36, 45, 46, 55, 56, 66}},
      {"lower left", {22, 32, 33, 43, 52, 53, 54, 55, 62, 63, 64, 65, 66}},
      {"crossing the east edge", {}},
      {"touching the north-west corner", {1e6, 1e6, 1e6}},
      {"between samples", {}},
  };
  for (int32_t e = 1; e <= mesh.numElements; ++e) {
    const Expected& x = expected[e - 1];
    Triangle reference;
    for (double z : x.samples) addSample(reference, z);
    finishStatistics(reference);
    const Triangle& t = triangleAt(mesh, e);
    EXPECT_EQ(t.numSamples, static_cast<int64_t>(x.samples.size())) << x.label;
    EXPECT_EQ(t.zMean, reference.zMean) << x.label;
    EXPECT_EQ(t.zStdDev, reference.zStdDev) << x.label;
  }
  EXPECT_DOUBLE_EQ(triangleAt(mesh, 1).zMean, -9531.5 / 13);
  EXPECT_DOUBLE_EQ(triangleAt(mesh, 2).zMean, 664.0 / 13);
}

// Why each element without a usable sample has none, and which elements
// run clockwise, noted alike by the fast step and the reference step.
TEST_F(SampleTriangleTest, ShortfallSaysWhyEachElementGotNoSample) {
  // Offsets in cells east (dc) and south (dr) of a sample.
  auto near = [&](int32_t c, int32_t r, double dc, double dr) {
    return newPoint(0, sampleX(dem_, c) + dc * dem_.demCellSize, sampleY(dem_, r) - dr * dem_.demCellSize, 0.0);
  };
  enum Cause { sampled, outside, between, missing };
  struct Row {
    const char* label;
    Point a, b, c;  // counter-clockwise
    bool clockwise;  // listed a, c, b instead
    Cause cause;
  };
  const Row rows[] = {
      {"sampled", sample(1, 2, 2), sample(2, 2, 6), sample(3, 6, 6), false, sampled},
      {"sampled, clockwise", sample(1, 2, 2), sample(2, 2, 6), sample(3, 6, 6), true, sampled},
      {"across the east edge", sample(1, 6, 2), sample(2, 6, 4), near(7, 2, 0.5, 0.0), false, outside},
      {"west of the raster", near(1, 3, -3, 0), near(1, 3, -3, 1), near(1, 3, -2, 0), false, outside},
      {"between samples, no window", near(3, 3, 0.2, 0.2), near(3, 3, 0.2, 0.8), near(3, 3, 0.8, 0.2), false,
       between},
      // Its extent holds the sample, its hypotenuse passes north-east of it.
      {"a window, but its sample outside", near(5, 5, -0.3, -0.5), near(5, 5, 0.7, 0.5), near(5, 5, 0.7, -0.5),
       false, between},
      {"over a -9999 sample only", near(3, 2, -0.3, -0.3), near(3, 2, -0.3, 0.3), near(3, 2, 0.3, 0.0), false,
       missing},
      {"over a NaN sample only, clockwise", near(2, 4, -0.3, -0.3), near(2, 4, -0.3, 0.3), near(2, 4, 0.3, 0.0),
       true, missing},
  };
  MeshState mesh;
  for (const Row& row : rows) {
    const int32_t e = mesh.numElements + 1;
    if (row.clockwise) {
      addTriangle(mesh, e, row.a, row.c, row.b);
    } else {
      addTriangle(mesh, e, row.a, row.b, row.c);
    }
  }
  for (const bool exact : {false, true}) {
    const std::string step = exact ? "reference step, " : "fast step, ";
    MeshState sampledMesh = mesh;
    ElementPhase phase = makeElementPhase(source_);
    ElementShortfall all;
    std::ostringstream out;
    for (int32_t e = 1; e <= mesh.numElements; ++e) {
      // Each element alone too, so that two causes swapped cannot pass.
      ElementShortfall one;
      phase.shortfall = &one;
      MeshState alone = mesh;
      if (exact) {
        sampleTriangleExact(phase, alone, e, out);
      } else {
        sampleTriangle(phase, alone, e, out);
      }
      const Row& row = rows[e - 1];
      EXPECT_EQ(triangleAt(alone, e).numSamples > 0, row.cause == sampled) << step << row.label;
      EXPECT_EQ(one.outsideRaster, row.cause == outside) << step << row.label;
      EXPECT_EQ(one.betweenSamples, row.cause == between) << step << row.label;
      EXPECT_EQ(one.missingSamples, row.cause == missing) << step << row.label;
      EXPECT_EQ(one.clockwise, row.clockwise) << step << row.label;
      EXPECT_EQ(one.firstClockwise, row.clockwise ? e : 0) << step << row.label;
      phase.shortfall = &all;
      if (exact) {
        sampleTriangleExact(phase, sampledMesh, e, out);
      } else {
        sampleTriangle(phase, sampledMesh, e, out);
      }
    }
    EXPECT_EQ(all.outsideRaster, 2) << step;
    EXPECT_EQ(all.betweenSamples, 2) << step;
    EXPECT_EQ(all.missingSamples, 2) << step;
    EXPECT_EQ(all.withoutSample(), 6) << step;
    EXPECT_EQ(all.clockwise, 2) << step;
    EXPECT_EQ(all.firstClockwise, 2) << step;
  }
}

// Whether a window's sample positions include one inside the triangle: the
// fast spans and the exact rule near the edges must answer as the exact rule
// alone does, over triangles about the size of a cell, slivers among them.
TEST(HoldsSamplePosition, AgreesWithTheExactRuleOverEveryPositionOfTheWindow) {
  const DemRaster dem = makeDem(40, 40, -90.5, 29.25);
  const SampleColumns columns = sampleColumns(dem);
  std::mt19937_64 random(29);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  auto at = [&](double c, double r) {
    return newPoint(0, (c - 1) * dem.demCellSize + dem.demWest, dem.demNorth - (r - 1) * dem.demCellSize, 0.0);
  };
  int64_t holding = 0, notHolding = 0;
  for (int i = 0; i < 20000; ++i) {
    const double size = 0.2 + 2.5 * unit(random);
    const double c0 = 3 + 30 * unit(random), r0 = 3 + 30 * unit(random);
    const Point a = at(c0, r0), b = at(c0 + size * unit(random), r0 + size * unit(random));
    const Point c = i % 4 == 0 ? at(c0 + 0.5 * (b.x - a.x) / dem.demCellSize + 1e-3 * size,
                                    r0 - 0.5 * (b.y - a.y) / dem.demCellSize)  // a sliver
                               : at(c0 + size * unit(random), r0 + size * unit(random));
    const TriangleShape t = triangleShape(a, b, c);
    const RasterWindow w = rasterWindow(t, dem);
    if (w.empty()) continue;
    bool inside = false;
    for (int32_t r = w.rowStart; r <= w.rowEnd && !inside; ++r) {
      for (int32_t col = w.colStart; col <= w.colEnd && !inside; ++col) {
        inside = extentContainsPoint(t, sampleX(dem, col), sampleY(dem, r)) &&
                 containsPoint(t, sampleX(dem, col), sampleY(dem, r));
      }
    }
    ASSERT_EQ(holdsSamplePosition(t, dem, columns, w), inside) << "triangle " << i;
    (inside ? holding : notHolding) += 1;
  }
  // Both answers were asked for often.
  EXPECT_GT(holding, 1000);
  EXPECT_GT(notHolding, 1000);
}

TEST_F(SampleTriangleTest, ReportsEveryThousandthElementWithANonZeroMean) {
  const Point a = sample(1, 2, 2), b = sample(2, 6, 2), c = sample(3, 6, 6);
  const double cell = dem_.demCellSize;
  MeshState mesh;
  const Triangle upper = addTriangle(mesh, 1, a, b, c);
  const Triangle empty = addTriangle(mesh, 2, newPoint(11, sampleX(dem_, 3) + 0.2 * cell, sampleY(dem_, 3) - 0.2 * cell, 0.0),
                                     newPoint(12, sampleX(dem_, 3) + 0.8 * cell, sampleY(dem_, 3) - 0.2 * cell, 0.0),
                                     newPoint(13, sampleX(dem_, 3) + 0.2 * cell, sampleY(dem_, 3) - 0.8 * cell, 0.0));
  mesh.triangles.assign(2000, upper);
  mesh.triangles[1999] = empty;
  mesh.numElements = 2000;
  ElementPhase phase = makeElementPhase(source_);
  for (const int32_t e : {999, 1000, 1999, 2000}) {
    std::ostringstream out;
    sampleTriangle(phase, mesh, e, out);
    if (e == 1000) {
      EXPECT_EQ(out.str(),
                "\n"
                "      13 LiDAR observations fell in element #   1000\n"
                "Average z-value for element #  1000 is  -223.4775 meters\n"
                "and the standard deviation          is   815.3373 meters\n");
    } else {
      EXPECT_EQ(out.str(), "") << "element " << e;
    }
  }
  // Element numbers beyond the 6-column field print as asterisks.
  const std::string report = elementReport(triangleAt(mesh, 1000), 1000000);
  EXPECT_NE(report.find("LiDAR observations fell in element #1000000\n"), std::string::npos) << report;
  EXPECT_NE(report.find("Average z-value for element #****** is "), std::string::npos) << report;
}

// A source that reports its samples lost once any were read, as a mapped
// file cut short does.
class LosingSource : public DemSource {
 public:
  explicit LosingSource(DemSource& inner) : inner_(inner) { raster_ = inner.raster(); }
  SampleRows rows(int64_t rowStart, int64_t rowEnd, int64_t colStart, int64_t colEnd) override {
    read_ = true;
    return inner_.rows(rowStart, rowEnd, colStart, colEnd);
  }
  void checkIntact() const override {
    if (read_) stopWithMessage(exitInputOutput, "samples lost");
  }

 private:
  DemSource& inner_;
  bool read_ = false;
};

// The source's stops stop either step: a row it does not hold (the first of
// the window), and samples lost during the reading, before the fast step
// stores anything from them.
TEST_F(SampleTriangleTest, StopsOfTheSourceStopTheStep) {
  std::vector<double> fiveRows = tinyRasterSamples();
  fiveRows.resize(5 * 7);
  DemMemorySource shortRaster(dem_, fiveRows);
  LosingSource losing(source_);
  struct Case {
    const char* label;
    DemSource* source;
    bool exact;
    std::string says;
  };
  const Case cases[] = {
      {"row 6 of 5, fast", &shortRaster, false, "cannot read row 6 of the raster in memory"},
      {"row 6 of 5, exact", &shortRaster, true, "cannot read row 6 of the raster in memory"},
      {"samples lost, fast", &losing, false, "samples lost"},
      {"samples lost, exact", &losing, true, "samples lost"},
  };
  for (const Case& c : cases) {
    MeshState mesh;
    addTriangle(mesh, 1, sample(1, 2, 2), sample(3, 6, 6), sample(4, 2, 6));  // rows 2..6
    ElementPhase phase = makeElementPhase(*c.source);
    std::ostringstream out;
    try {
      if (c.exact) {
        sampleTriangleExact(phase, mesh, 1, out);
      } else {
        sampleTriangle(phase, mesh, 1, out);
      }
      ADD_FAILURE() << c.label << ": no stop";
    } catch (const ProcessStop& stop) {
      EXPECT_EQ(stop.status, exitInputOutput) << c.label;
      EXPECT_NE(stop.errorText.find(c.says), std::string::npos) << c.label << ": " << stop.errorText;
    }
    if (!c.exact) {
      EXPECT_EQ(triangleAt(mesh, 1).numSamples, 0) << c.label;
      EXPECT_EQ(triangleAt(mesh, 1).zMean, 0.0) << c.label;
    }
  }
}

// ---- The fast step against the reference, on a generated raster ---------------------------

// A 260 x 220 raster of single-precision heights widened to 8 bytes, with
// missing patches and NaNs, and a mesh of every kind of triangle: vertices on
// samples (edges through rows of samples), jittered, clockwise, slivers,
// needles, zero-area, at and across the raster's edges.
TEST(SampleTriangleFast, StatisticsAreBitIdenticalToTheReferenceStep) {
  constexpr int32_t cols = 260, rows = 220;
  std::mt19937_64 random(4242);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::vector<double> samples;
  for (int32_t r = 1; r <= rows; ++r) {
    for (int32_t c = 1; c <= cols; ++c) {
      double v = static_cast<float>(40.0 * std::sin(0.05 * r) * std::cos(0.03 * c) + 3.0 * unit(random) - 10.0);
      if ((r / 15 + c / 20) % 9 == 4) v = -9999.0;
      if (random() % 97 == 0) v = nan;
      samples.push_back(v);
    }
  }
  DemMemorySource source(makeDem(cols, rows, -90.5, 29.25), std::move(samples));
  const DemRaster& dem = source.raster();

  auto at = [&](double c, double r) {  // a position in (fractional) columns and rows
    return newPoint(0, (c - 1) * dem.demCellSize + dem.demWest, dem.demNorth - (r - 1) * dem.demCellSize, 0.0);
  };
  auto onSample = [&](int32_t c, int32_t r) { return newPoint(0, sampleX(dem, c), sampleY(dem, r), 0.0); };
  MeshState mesh;
  auto add = [&](const Point& a, const Point& b, const Point& c) {
    addTriangle(mesh, static_cast<int32_t>(mesh.triangles.size()) + 1, a, b, c);
  };
  // Squares of k cells on samples, split along either diagonal.
  for (int32_t k : {1, 2, 3, 7, 16}) {
    for (int32_t r = 1; r + k <= rows; r += 3 * k + 5) {
      for (int32_t c = 1; c + k <= cols; c += 2 * k + 3) {
        const Point nw = onSample(c, r), ne = onSample(c + k, r), sw = onSample(c, r + k), se = onSample(c + k, r + k);
        add(nw, sw, se);
        add(nw, se, ne);
        add(sw, se, ne);
        add(sw, ne, nw);
      }
    }
  }
  for (int i = 0; i < 3000; ++i) {
    const double size = std::pow(10.0, unit(random) * 1.7 - 0.3);  // 0.5 to 25 cells
    const double c0 = -2.0 + unit(random) * (cols + 2), r0 = -2.0 + unit(random) * (rows + 2);
    const Point a = at(c0, r0), b = at(c0 + size * unit(random), r0 + size * unit(random));
    switch (i % 6) {
      case 0:
      case 1:
        add(a, b, at(c0 + size * unit(random), r0 + size * unit(random)));
        break;
      case 2: {  // a sliver off the line a-b
        const double s = unit(random), lift = std::pow(10.0, -2.0 - 9.0 * unit(random));
        add(a, b, newPoint(0, a.x + s * (b.x - a.x) + lift * (b.y - a.y), a.y + s * (b.y - a.y) - lift * (b.x - a.x), 0.0));
        break;
      }
      case 3:  // a needle
        add(a, at(c0 + 20 * size, r0 + 3 * size), at(c0 + 20 * size, r0 + 3 * size + 1e-6 * size));
        break;
      case 4:  // zero area
        add(a, b, newPoint(0, 0.5 * (a.x + b.x), 0.5 * (a.y + b.y), 0.0));
        break;
      default:  // on samples, with a diagonal through them
        add(onSample(static_cast<int32_t>(c0) + 3, static_cast<int32_t>(r0) + 3),
            onSample(static_cast<int32_t>(c0) + 3 + static_cast<int32_t>(size), static_cast<int32_t>(r0) + 3 + static_cast<int32_t>(size)),
            onSample(static_cast<int32_t>(c0) + 3, static_cast<int32_t>(r0) + 3 + 2 * static_cast<int32_t>(size)));
        break;
    }
  }
  mesh.numElements = static_cast<int32_t>(mesh.triangles.size());

  ElementPhase phase = makeElementPhase(source);

  // Each triangle is sampled as element 1000, which reports, so that the
  // reports are compared too.
  MeshState one;
  one.nodes = mesh.nodes;
  one.triangles.resize(1000);
  one.numElements = 1000;
  int64_t sampled = 0, triangles = 0;
  for (int32_t e = 1; e <= mesh.numElements; ++e) {
    Triangle results[2];
    std::string reports[2];
    for (int k = 0; k < 2; ++k) {
      one.triangles[999] = triangleAt(mesh, e);
      std::ostringstream out;
      if (k == 0) {
        sampleTriangle(phase, one, 1000, out);
      } else {
        sampleTriangleExact(phase, one, 1000, out);
      }
      results[k] = triangleAt(one, 1000);
      reports[k] = out.str();
    }
    ASSERT_EQ(results[0].numSamples, results[1].numSamples) << "element " << e;
    ASSERT_EQ(std::memcmp(&results[0].zMean, &results[1].zMean, 8), 0) << "element " << e;
    ASSERT_EQ(std::memcmp(&results[0].zStdDev, &results[1].zStdDev, 8), 0) << "element " << e;
    ASSERT_EQ(reports[0], reports[1]) << "element " << e;
    sampled += results[1].numSamples;
    triangles += results[1].numSamples > 0;
  }
  EXPECT_GT(sampled, 100000);
  EXPECT_GT(triangles, 2000);
}

}  // namespace
}  // namespace th
