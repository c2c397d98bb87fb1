// The fast inside decision against the exact area rule, sample by sample:
// every column the row spans call surely inside must be accepted by
// containsPoint, every column they call surely outside rejected. Millions of
// points: random triangles, points on and a few ulps from edges and
// vertices, slivers, zero-area and needle triangles, nearly horizontal
// edges, tiny and huge triangles, at coordinates where the subtraction of an
// extent corner rounds; on sample grids of a cell down to a few dozen ulps,
// so that columns fall on both sides of every margin.
#include "terrain/element_sampling.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#endif

namespace th {
namespace {

constexpr double cell = fixedDemCellSize;

struct Tally {
  int64_t points = 0;         // columns compared
  int64_t surelyInside = 0;   // accepted without the exact rule
  int64_t surelyOutside = 0;  // rejected without it
  int64_t nearEdge = 0;       // left to the exact rule
  int64_t accepted = 0;       // by the exact rule, over all points
  int64_t trusted = 0, untrusted = 0;  // triangles
};

std::string hex(double v) {
  char text[40];
  std::snprintf(text, sizeof text, "%a", v);
  return text;
}

std::string describe(const TriangleShape& t) {
  std::string s;
  for (int k = 0; k < 3; ++k) s += "(" + hex(t.vertexX[k]) + ", " + hex(t.vertexY[k]) + ") ";
  return s;
}

TriangleShape triangle(double x1, double y1, double x2, double y2, double x3, double y3) {
  return triangleShape(newPoint(1, x1, y1, 0.0), newPoint(2, x2, y2, 0.0), newPoint(3, x3, y3, 0.0));
}

// Compares the decision on row y for every column of the grid whose sample
// lies within t's extent, as the raster window's samples do.
void compareRow(const TriangleShape& t, const FastInsideTest& fast, const SampleColumns& columns, double y,
                Tally& tally) {
  if (!(y >= getSouth(t) && y <= getNorth(t))) return;
  auto columnX = [&](int32_t c) { return static_cast<double>(c - 1) * columns.step + columns.west; };
  int32_t colStart = columns.numCols + 1, colEnd = 0;
  for (int32_t c = 1; c <= columns.numCols; ++c) {
    const double x = columnX(c);
    if (x >= getWest(t) && x <= getEast(t)) {
      colStart = std::min(colStart, c);
      colEnd = c;
    }
  }
  if (colStart > colEnd) return;
  const RowSpans s = fast.trusted() ? fast.row(y, colStart, colEnd) : RowSpans{colStart, colEnd + 1, colEnd, colEnd};
  ASSERT_TRUE(s.lo >= colStart && s.hi <= colEnd) << "spans beyond the window: " << describe(t);
  for (int32_t c = colStart; c <= colEnd; ++c) {
    const double x = columnX(c);
    const bool reference = extentContainsPoint(t, x, y) && containsPoint(t, x, y);
    ++tally.points;
    tally.accepted += reference;
    if (c < s.lo || c > s.hi) {
      ++tally.surelyOutside;
      ASSERT_FALSE(reference) << "called outside, accepted by the rule: triangle " << describe(t) << "point ("
                              << hex(x) << ", " << hex(y) << "), column " << c << " of spans " << s.lo << " "
                              << s.accLo << " " << s.accHi << " " << s.hi;
    } else if (c >= s.accLo && c <= s.accHi) {
      ++tally.surelyInside;
      ASSERT_TRUE(reference) << "called inside, rejected by the rule: triangle " << describe(t) << "point ("
                             << hex(x) << ", " << hex(y) << "), column " << c << " of spans " << s.lo << " "
                             << s.accLo << " " << s.accHi << " " << s.hi;
    } else {
      ++tally.nearEdge;
    }
  }
}

double nudge(double v, int ulps) {
  for (; ulps > 0; --ulps) v = std::nextafter(v, 1e308);
  for (; ulps < 0; ++ulps) v = std::nextafter(v, -1e308);
  return v;
}

// Rows through each vertex and a few ulps beside it, and random rows.
std::vector<double> testRows(const TriangleShape& t, std::mt19937_64& random) {
  std::vector<double> rows = {getSouth(t), getNorth(t)};
  for (int k = 0; k < 3; ++k) {
    for (int ulps = -3; ulps <= 3; ++ulps) rows.push_back(nudge(t.vertexY[k], ulps));
  }
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (int i = 0; i < 6; ++i) rows.push_back(getSouth(t) + unit(random) * (getNorth(t) - getSouth(t)));
  return rows;
}

// One triangle: grids of a cell with a random phase over the whole extent,
// and, for each row, finer grids whose first column sits on or a few ulps
// beside an edge's crossing or a vertex, so that columns land on both sides
// of the margins.
void checkTriangle(const TriangleShape& t, std::mt19937_64& random, Tally& tally) {
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  const std::vector<double> rows = testRows(t, random);

  const double width = getEast(t) - getWest(t);
  const int32_t coarseCols = static_cast<int32_t>(std::min(width / cell, 3000.0)) + 3;
  const SampleColumns coarse = sampleColumns(getWest(t) - unit(random) * cell, cell, coarseCols);
  const FastInsideTest coarseTest(t, coarse);
  (coarseTest.trusted() ? tally.trusted : tally.untrusted)++;
  for (double y : rows) {
    compareRow(t, coarseTest, coarse, y, tally);
    if (::testing::Test::HasFatalFailure()) return;
  }

  for (double y : rows) {
    if (!(y >= getSouth(t) && y <= getNorth(t))) continue;
    std::vector<double> targets;
    for (int k = 0; k < 3; ++k) {
      const double xa = t.vertexX[k], ya = t.vertexY[k];
      const double xb = t.vertexX[(k + 1) % 3], yb = t.vertexY[(k + 1) % 3];
      if (ya != yb) {
        const double crossing = xa + (y - ya) * ((xb - xa) / (yb - ya));
        // Where the rule's tolerance ends on either side of the edge.
        const double beyond = insideTolerance * t.area / std::fabs(yb - ya);
        targets.insert(targets.end(), {crossing, crossing - beyond, crossing + beyond});
      }
      targets.push_back(xa);
    }
    {
      const double target = targets[random() % targets.size()];
      if (!std::isfinite(target)) continue;
      const int ulps = static_cast<int>(random() % 9) - 4;
      const double west = nudge(target, ulps);
      // From a tenth of a cell down to a few dozen ulps of the coordinate.
      const double ulp = std::max(std::fabs(std::nextafter(west, 1e308) - west), 1e-300);
      const double steps[] = {0.1 * cell, 1e-4 * cell, 1e-7 * cell, 48 * ulp, 12 * ulp};
      const double step = steps[random() % 5];
      // The grid reaches from west of the target across it.
      const int32_t count = 120;
      const SampleColumns fine = sampleColumns(west - (count / 2) * step, step, count);
      compareRow(t, FastInsideTest(t, fine), fine, y, tally);
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
}

// The families of triangles, around one base point.
void checkFamilies(double baseX, double baseY, uint64_t seed, int rounds, Tally& tally) {
  std::mt19937_64 random(seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  auto point = [&](double size) {
    return std::pair<double, double>(baseX + unit(random) * size, baseY + unit(random) * size);
  };
  for (int round = 0; round < rounds; ++round) {
    const double size = cell * std::pow(10.0, unit(random) * 2.5 - 0.5);  // 0.3 to 600 cells
    std::vector<TriangleShape> family;
    // Random triangles, either orientation.
    {
      const auto [x1, y1] = point(size);
      const auto [x2, y2] = point(size);
      const auto [x3, y3] = point(size);
      family.push_back(triangle(x1, y1, x2, y2, x3, y3));
    }
    // Right triangles with a horizontal and a vertical edge, vertices on a
    // cell grid: edges through many samples.
    {
      const double x0 = baseX + std::floor(unit(random) * 20) * cell;
      const double y0 = baseY + std::floor(unit(random) * 20) * cell;
      const double a = std::ceil(unit(random) * 12) * cell, b = std::ceil(unit(random) * 12) * cell;
      family.push_back(triangle(x0, y0, x0 + a, y0, x0, y0 + b));
      family.push_back(triangle(x0 + a, y0 + b, x0, y0 + b, x0 + a, y0));
    }
    // Slivers: the third vertex near the line through the other two.
    {
      const auto [x1, y1] = point(size);
      const auto [x2, y2] = point(size);
      const double s = unit(random);
      const double lift = size * std::pow(10.0, -1.0 - unit(random) * 10.0);
      family.push_back(triangle(x1, y1, x2, y2, x1 + s * (x2 - x1) - lift * (y2 - y1) / size,
                                y1 + s * (y2 - y1) + lift * (x2 - x1) / size));
    }
    // Zero area: a vertex repeated, or the third on the line (as rounding
    // leaves it).
    {
      const auto [x1, y1] = point(size);
      const auto [x2, y2] = point(size);
      family.push_back(triangle(x1, y1, x2, y2, x1, y1));
      family.push_back(triangle(x1, y1, x2, y2, 0.5 * (x1 + x2), 0.5 * (y1 + y2)));
      family.push_back(triangle(x1, y1, x1, y1, x1, y1));
    }
    // Needles: long and thin, in any direction.
    {
      const auto [x1, y1] = point(size);
      const double angle = unit(random) * 6.283185307179586;
      const double length = size * 10, thin = length * std::pow(10.0, -2.0 - unit(random) * 8.0);
      const double dx = std::cos(angle), dy = std::sin(angle);
      family.push_back(triangle(x1, y1, x1 + length * dx + thin * dy, y1 + length * dy - thin * dx,
                                x1 + length * dx - thin * dy, y1 + length * dy + thin * dx));
    }
    // Nearly horizontal edges: a rise of a few ulps or a tiny fraction.
    {
      const auto [x1, y1] = point(size);
      const double run = size * (0.5 + unit(random));
      const double rise = (random() & 1) ? nudge(y1, 1 + static_cast<int>(random() % 3)) - y1
                                         : size * std::pow(10.0, -8.0 - unit(random) * 8.0);
      family.push_back(triangle(x1, y1, x1 + run, y1 + rise, x1 + 0.3 * run, y1 + size));
    }
    // Tiny: from a few ulps to a few thousand across.
    {
      const double x1 = nudge(baseX, static_cast<int>(random() % 50));
      const double y1 = nudge(baseY, static_cast<int>(random() % 50));
      const int across = 5 + static_cast<int>(random() % 3000);
      family.push_back(triangle(x1, y1, nudge(x1, across), nudge(y1, static_cast<int>(random() % 7)),
                                nudge(x1, static_cast<int>(random() % across)), nudge(y1, across)));
    }
    for (const TriangleShape& t : family) {
      checkTriangle(t, random, tally);
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
}

class FastInsideGuard : public ::testing::TestWithParam<bool> {
 protected:
  // The run flushes subnormals to zero; the decision must hold in both modes.
  void SetUp() override {
#if defined(__x86_64__) || defined(__i386__)
    savedMode_ = _mm_getcsr();
    if (GetParam()) _mm_setcsr(savedMode_ | 0x8040);
#else
    if (GetParam()) GTEST_SKIP() << "no flush-to-zero control on this host";
#endif
  }
  void TearDown() override {
#if defined(__x86_64__) || defined(__i386__)
    _mm_setcsr(savedMode_);
#endif
  }
  unsigned savedMode_ = 0;
};

TEST_P(FastInsideGuard, AgreesWithTheExactRuleAtEveryPoint) {
  struct Base {
    double x, y;
  };
  // Where the subtraction of an extent corner rounds (-90.5, 179.9), across
  // zero, and at small and large magnitudes.
  const Base bases[] = {{-90.5, 29.25}, {179.9, -0.001}, {0.0, 0.0}, {-3.0e-4, 45.0}, {1e-3, 1e-3},
                        {-94.0, 29.0},  {123456.789, -65432.1}};
  Tally tally;
  uint64_t seed = GetParam() ? 1000 : 1;
  for (const Base& base : bases) {
    checkFamilies(base.x, base.y, seed++, 160, tally);
    if (HasFatalFailure()) return;
  }
  // The comparison covers millions of points, and all three outcomes often.
  EXPECT_GT(tally.points, 3000000);
  EXPECT_GT(tally.surelyInside, 500000);
  EXPECT_GT(tally.surelyOutside, 500000);
  EXPECT_GT(tally.nearEdge, 100000);
  EXPECT_GT(tally.trusted, 5000);
  EXPECT_GT(tally.untrusted, 2000);
}

INSTANTIATE_TEST_SUITE_P(FloatingPointModes, FastInsideGuard, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "FlushToZero" : "Ieee";
                         });

// Which triangles the fast decision trusts: the margins rely on a bounded
// ratio of extent to area, moderate coordinates and edges that rise.
TEST(FastInsideTest, TrustsOnlyTrianglesItsBoundsCover) {
  const SampleColumns columns = sampleColumns(-94.0, cell, 10800);
  struct Row {
    const char* label;
    TriangleShape t;
    bool trusted;
  };
  const double x = -90.5, y = 29.25, d = 10 * cell;
  const std::vector<Row> table = {
      {"well shaped", triangle(x, y, x + d, y, x, y + d), true},
      {"clockwise", triangle(x, y, x, y + d, x + d, y), true},
      {"zero area: collinear", triangle(x, y, x + d, y + d, x + 2 * d, y + 2 * d), false},
      {"zero area: one point", triangle(x, y, x, y, x, y), false},
      {"sliver beyond the extent-to-area bound", triangle(x, y, x + d, y + d, x + 0.5 * d, y + 0.5 * d + 1e-7 * d),
       false},
      {"nearly horizontal edge", triangle(x, y, x + d, nudge(y, 1), x, y + 100 * d), false},
      {"huge coordinates", triangle(1e120, 1e120, 1.5e120, 1e120, 1e120, 1.5e120), false},
      {"NaN vertex", triangle(x, y, std::nan(""), y, x, y + d), false},
  };
  for (const Row& row : table) {
    EXPECT_EQ(FastInsideTest(row.t, columns).trusted(), row.trusted) << row.label;
  }
  const TriangleShape well = table[0].t;
  EXPECT_FALSE(FastInsideTest(well, sampleColumns(-94.0, 0.0, 10800)).trusted()) << "no spacing";
  EXPECT_FALSE(FastInsideTest(well, sampleColumns(-94.0, 1e-300, 10800)).trusted()) << "spacing below ulps";
}

}  // namespace
}  // namespace th
