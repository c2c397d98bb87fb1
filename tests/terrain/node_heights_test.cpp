// Node heights from the triangles around each node, the node loop's reports
// and datum offset, and the lines of "bathy_topo.out" and of the console.
#include "terrain/node_heights.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "common/process_stop.h"
#include "mesh/grid_file.h"
#include "terrain/terrain_heights.h"

namespace th {
namespace {

namespace fs = std::filesystem;

// Stands in as the mean of triangle 9 below. NaN compares unequal even to itself, so the height it
// leads to is checked with std::isnan and not with EXPECT_EQ.
const double nan = std::numeric_limits<double>::quiet_NaN();

// Sets the area, sample count and mean directly, so a test can combine values freely, such as
// samples on a triangle of zero area. The remaining fields keep their defaults.
Triangle statTriangle(int32_t id, double area, int64_t numSamples, double mean) {
  Triangle t;
  t.id = id;
  t.area = area;
  t.numSamples = numSamples;
  t.zMean = mean;
  return t;
}

// Triangles 1..8; nodes whose shape lists name them.
MeshState meshWithShapes(const std::vector<std::vector<int32_t>>& shapeLists) {
  // The lists are flattened into one array: node n owns the entries of shapes from shapeStart[n -
  // 1] up to, not including, shapeStart[n]. Lists {1, 3}, {}, {0, 0, 0} give the starts 0, 2, 2,
  // 5, so an empty list is two equal starts.
  MeshState mesh;
  // Kept in order of id, with triangle k at index k - 1. A test that adds a triangle must append
  // it with the next id and raise numElements.
  mesh.triangles = {
      statTriangle(1, 1.0, 4, 10.0),
      statTriangle(2, 3.0, 9, 20.0),
      statTriangle(3, 5.0, 0, 0.0),     // no samples: no weight
      statTriangle(4, 0.0, 2, 30.0),    // sampled, but zero area
      statTriangle(5, 2.0, 1, -5.0),    // cancels triangle 1
      statTriangle(6, 1.0, 1, 1e16),    // 6, 7, 8: the sum's order shows
      statTriangle(7, 1.0, 1, 1.0),
      statTriangle(8, 1.0, 1, -1e16),
  };
  mesh.numElements = 8;
  // The lists of a block of every node.
  mesh.neighbors.first = 1;
  mesh.neighbors.last = static_cast<int32_t>(shapeLists.size());
  mesh.neighbors.shapeStart = {0};
  for (std::size_t i = 0; i < shapeLists.size(); ++i) {
    mesh.nodes.push_back(newPoint(static_cast<int32_t>(i + 1), 0.0, 0.0, 0.0));
    const std::vector<int32_t>& shapes = shapeLists[i];
    mesh.neighbors.shapes.insert(mesh.neighbors.shapes.end(), shapes.begin(), shapes.end());
    mesh.neighbors.shapeStart.push_back(static_cast<int32_t>(mesh.neighbors.shapes.size()));
  }
  mesh.numNodes = static_cast<int32_t>(mesh.nodes.size());
  // Zero depths and heights are only a starting point; tests overwrite them where the depth or the
  // stored height matters.
  mesh.nodeDepths.assign(mesh.numNodes, 0.0);
  mesh.nodeHeights.assign(mesh.numNodes, 0.0);
  return mesh;
}

// Why a node gets no height, from its lists alone, and the node loop's
// count of each cause over its block.
TEST(WhyNoHeight, CausesAndTheirCountsInTheNodeLoop) {
  struct Row {
    const char* label;
    std::vector<int32_t> shapes;
    bool received;
    MissingHeight cause;
  };
  // Row k becomes node k + 1. The mixed lists fix which cause wins: {3, 0, 3} counts as unsampled
  // despite its empty gap, and {0, 4, 3} as lacking area, because triangle 4 has samples even
  // though triangle 3 has none.
  const std::vector<Row> table = {
      {"sampled triangles", {1, 3}, true, {}},
      {"in no element", {}, false, MissingHeight::inNoElement},
      {"neighbours but every gap empty: clockwise triangles", {0, 0, 0}, false, MissingHeight::noGapFilled},
      {"only triangles without samples", {3, 0, 3}, false, MissingHeight::noSampledElement},
      {"a sampled triangle of zero area", {0, 4, 3}, false, MissingHeight::noArea},
      {"one empty gap beside a sampled triangle", {0, 2}, true, {}},
  };
  std::vector<std::vector<int32_t>> lists;
  for (const Row& row : table) lists.push_back(row.shapes);
  MeshState mesh = meshWithShapes(lists);
  // Tallied from the table, so a new row adjusts these counts by itself. The total of 4 and the
  // block of nodes 3 to 4 further down are fixed numbers and depend on the rows and their order.
  NodeShortfall expected;
  for (std::size_t k = 0; k < table.size(); ++k) {
    const Row& row = table[k];
    const auto n = static_cast<int32_t>(k + 1);
    // Fatal on a mismatch, so whyNoHeight is asked only about nodes that really get no height. The
    // cause in a received row is a mere placeholder and is not compared.
    ASSERT_EQ(nodeReceivesHeight(mesh, n), row.received) << row.label;
    if (row.received) continue;
    EXPECT_EQ(whyNoHeight(mesh, n), row.cause) << row.label;
    switch (row.cause) {
      case MissingHeight::inNoElement: ++expected.inNoElement; break;
      case MissingHeight::noGapFilled: ++expected.noGapFilled; break;
      case MissingHeight::noSampledElement: ++expected.noSampledElement; break;
      case MissingHeight::noArea: ++expected.noArea; break;
    }
  }
  std::ostringstream out;
  const NodeShortfall all = runNodeLoop(mesh, 1, mesh.numNodes, out).shortfall;
  EXPECT_EQ(all.inNoElement, expected.inNoElement);
  EXPECT_EQ(all.noGapFilled, expected.noGapFilled);
  EXPECT_EQ(all.noSampledElement, expected.noSampledElement);
  EXPECT_EQ(all.noArea, expected.noArea);
  EXPECT_EQ(all.withoutHeight(), 4);
  // A block counts its own nodes only.
  const NodeShortfall block = runNodeLoop(mesh, 3, 4, out).shortfall;
  // Nodes 3 and 4 are the rows with only empty gaps and with only unsampled triangles, hence one
  // of each.
  EXPECT_EQ(block.noGapFilled, 1);
  EXPECT_EQ(block.noSampledElement, 1);
  EXPECT_EQ(block.withoutHeight(), 2);
}

TEST(ComputeNodeHeight, Table) {
  struct Row {
    const char* label;
    std::vector<int32_t> shapes;
    double height;
  };
  // The height is the sum of area times mean over the sum of areas, taken over sampled triangles:
  // (1 * 10 + 3 * 20) / (1 + 3) = 17.5. In {3, 1}, counting the area 5 of triangle 3 would give 10
  // / 6 instead of 10. In {5, 1} the terms are -10 and 10. Doubles near 1e16 lie 2 apart, which is
  // why adding 1 there is lost.
  const std::vector<Row> table = {
      {"areas 1 and 3, means 10 and 20", {1, 2}, 17.5},
      {"a triangle without samples does not lower the height", {3, 1}, 10.0},
      {"an empty slot (0) is skipped", {0, 2}, 20.0},
      {"no triangle at all", {}, 0.0},
      {"only triangles without samples", {3, 3}, 0.0},
      {"only a zero-area triangle: no positive weight", {4}, 0.0},
      {"means cancelling: 0 from non-zero data", {5, 1}, 0.0},
      // Summed in list order: 1 is lost against 1e16 before -1e16 comes...
      {"list order 1e16, 1, -1e16", {6, 7, 8}, 0.0},
      // ...and kept when the large terms cancel first.
      {"list order 1e16, -1e16, 1", {6, 8, 7}, 1.0 / 3.0},
  };
  std::vector<std::vector<int32_t>> lists;
  for (const Row& row : table) lists.push_back(row.shapes);
  const MeshState mesh = meshWithShapes(lists);
  for (std::size_t i = 0; i < table.size(); ++i) {
    // Compared exactly, without a tolerance, so a change in the order of summation fails here.
    EXPECT_EQ(computeNodeHeight(mesh, static_cast<int32_t>(i + 1)), table[i].height) << table[i].label;
  }
}

TEST(RunNodeLoop, ReportsLandPointsAtMultiplesOf1000AndSumsTheDatumOffset) {
  // Nodes 1..3001: node 1000 with a height, 2000 and 2999 with heights, 3000
  // without a sampled triangle; node 3001 gets NaN from a NaN mean.
  std::vector<std::vector<int32_t>> lists(3001);
  lists[1000 - 1] = {1, 2};
  lists[2999 - 1] = {2};
  lists[3000 - 1] = {3};
  lists[3001 - 1] = {9};
  MeshState mesh = meshWithShapes(lists);
  // Node 3001 already names triangle 9, so it has to be appended before the loop runs.
  mesh.triangles.push_back(statTriangle(9, 1.0, 1, nan));
  mesh.numElements = 9;
  mesh.nodeDepths[1000 - 1] = 7.5;
  mesh.nodeDepths[2999 - 1] = -1.0;

  std::ostringstream out;
  const NodeLoopResult result = runNodeLoop(mesh, 1, 3001, out);
  // 17.5 feet times 0.3048 is 5.3340 metres. Node 2999 has a height but is no multiple of 1000;
  // nodes 2000 and 3000 are multiples but get no height, so neither prints a line.
  EXPECT_EQ(out.str(), "Area-weighted terrain height at node #   1000 is     5.3340 meters\n");
  EXPECT_EQ(result.landCount, 2);
  // Each land node subtracts its depth, then adds its height: -7.5 + 17.5 for node 1000 and 1 + 20
  // for node 2999, 31 in all. The NaN node is neither counted nor summed, or the total would be
  // NaN.
  EXPECT_EQ(result.datumOffsetSum, ((0.0 - 7.5) + 17.5 - -1.0) + 20.0);
  EXPECT_EQ(mesh.nodeHeights[1000 - 1], 17.5);
  EXPECT_EQ(mesh.nodeHeights[3000 - 1], 0.0);
  EXPECT_TRUE(std::isnan(mesh.nodeHeights[3001 - 1]));

  // Only the block first..last is touched.
  MeshState other = meshWithShapes(lists);
  // A value the loop would not leave behind: a visited node ends with its height, or 0 without
  // one, so a surviving -1 shows it was not touched.
  other.nodeHeights.assign(other.numNodes, -1.0);
  std::ostringstream none;
  // With first greater than last the block is empty, as for a rank that has no nodes.
  const NodeLoopResult empty = runNodeLoop(other, 1001, 1000, none);
  EXPECT_EQ(empty.landCount, 0);
  EXPECT_EQ(none.str(), "");
  EXPECT_EQ(other.nodeHeights[999], -1.0);
}

TEST(OutputLines, Layouts) {
  struct Row {
    const char* label;
    std::string actual, expected;
  };
  // The node number fills 12 columns and the height 24. 17.5 is written in fixed form with five
  // trailing blanks, while 0, 0.05 and 1e15 take an exponent of three digits. A number too wide
  // for its field becomes asterisks: 1234567 needs 7 columns where 6 are given. Timing labels are
  // right-aligned in 21 columns, the length of the longest one.
  const std::vector<Row> table = {
      {"bathy_topo line, fixed form", bathyTopoLine(1, 17.5), "           1   17.5000000000000     "},
      {"bathy_topo line, zero", bathyTopoLine(7, 0.0), "           7  0.000000000000000E+000"},
      {"bathy_topo line, small", bathyTopoLine(12, 0.05), "          12  5.000000000000000E-002"},
      {"bathy_topo line, negative", bathyTopoLine(123456, -3.25), "      123456  -3.25000000000000     "},
      {"bathy_topo line, large", bathyTopoLine(2, 1e15), "           2  1.000000000000000E+015"},
      {"node report", nodeReportLine(3000, -10.0), "Area-weighted terrain height at node #   3000 is    -3.0480 meters"},
      {"datum offset", datumOffsetLine(800, 0.0),
       "Average z datum offset over    800 land points is     0.0000 feet or     0.0000 meters"},
      {"datum offset, too wide", datumOffsetLine(1234567, 1e7),
       "Average z datum offset over ****** land points is ********** feet or ********** meters"},
      {"elementLoopTime", timingLine(0, "elementLoopTime", 1.234),
       "rank=    0       elementLoopTime =            1.23 seconds"},
      {"exchangeTrianglesTime", timingLine(12, "exchangeTrianglesTime", 0.0),
       "rank=   12 exchangeTrianglesTime =            0.00 seconds"},
      {"nodeLoopTime", timingLine(3, "nodeLoopTime", 61.005), "rank=    3          nodeLoopTime =           61.01 seconds"},
      {"gathervTime", timingLine(1, "gathervTime", 0.5), "rank=    1           gathervTime =            0.50 seconds"},
  };
  for (const Row& row : table) EXPECT_EQ(row.actual, row.expected) << row.label;
  // 12 + 24 columns, counting the trailing blanks but no line end.
  EXPECT_EQ(bathyTopoLine(1, 17.5).size(), 36u);
}

class BathyTopoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place; dir_ is copied from it
    // only afterwards.
    char pattern[] = "/tmp/node_heights_test.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    pool_.verbose = false;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string path() const { return dir_ + "/" + bathyTopoFile; }
  std::string read() const {
    std::ifstream in(path(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::string dir_;
  // Each test gets a fresh fixture and so a fresh pool, which is why no unit is open in the test
  // that expects a stop.
  UnitPool pool_;
};

TEST_F(BathyTopoTest, ALongerOldFileIsLeftWithExactlyTheNewLines) {
  // The temporary stream closes at the end of this statement, so the old content is on disk before
  // the unit is opened. It is far longer than the three new lines of 37 bytes, so any remainder
  // would show up in read().
  std::ofstream(path()) << std::string(5000, 'x') << "\n";
  ASSERT_TRUE(openTextOutput(pool_, bathyTopoUnit, path(), 0, true));
  MeshState mesh = meshWithShapes({{}, {}, {}});
  // Set by hand: the writer takes the stored heights and does not work them out again from the
  // empty lists.
  mesh.nodeHeights = {17.5, 0.0, -3.25};
  writeBathyTopo(pool_, mesh);
  // The pool is still alive here, so the lines must have reached the file by the time
  // writeBathyTopo returns.
  EXPECT_EQ(read(),
            "           1   17.5000000000000     \n"
            "           2  0.000000000000000E+000\n"
            "           3  -3.25000000000000     \n");
}

TEST_F(BathyTopoTest, UnitNotOpenStopsWithStatus4) {
  MeshState mesh = meshWithShapes({{}});
  try {
    writeBathyTopo(pool_, mesh);
    // Reached only if the call returns normally; without it, a missing stop would let the test
    // pass.
    ADD_FAILURE() << "no stop";
  } catch (const ProcessStop& stop) {
    EXPECT_EQ(stop.status, exitInputOutput);
    // rfind with position 0 matches only at the start of the text. Whatever follows the colon is
    // left open.
    EXPECT_EQ(stop.errorText.rfind("terrain_heights: cannot write 'bathy_topo.out': ", 0), 0u) << stop.errorText;
  }
}

}  // namespace
}  // namespace th
