// Whole runs whose results are derived by hand, on 1 to 4 ranks: the output
// file must be byte-identical whatever the number of ranks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <regex>
#include <string>
#include <vector>

#include "common/text_format.h"
#include "fixtures.h"
#include "mesh/mesh_entities.h"
#include "program_runner.h"

namespace th::testing_support {
namespace {

namespace fs = std::filesystem;

constexpr double metersPerFoot = 0.3048006096012192;

std::string datumLine(int landCount, double offset) {
  return "Average z datum offset over " + formatInteger(landCount, 6) + " land points is " +
         formatFixed(offset, 10, 4) + " feet or " + formatFixed(offset * metersPerFoot, 10, 4) + " meters";
}

class BowtieRanks : public testing::TestWithParam<int> {};

TEST_P(BowtieRanks, AreaWeightedHeightsAndDatumOffsetPerRank) {
  const int ranks = GetParam();
  ScratchDir dir("bowtie");
  const std::string names = writeBowtieInputs(dir.path());
  // An earlier, longer result is replaced by exactly the new lines.
  std::string earlier;
  for (int i = 0; i < 100; ++i) earlier += "earlier line " + std::to_string(i) + "\n";
  writeFile(dir.file("bathy_topo.out"), earlier);

  const ProgramResult run = runProgram(dir.path(), ranks, names);
  ASSERT_EQ(run.exitStatus, 0) << run.out << run.err;
  EXPECT_EQ(readFile(dir.file("bathy_topo.out")), bowtieHeights());
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    EXPECT_NE(entry.path().filename().string().rfind(".bathy_topo.out.", 0), 0u)
        << "temporary file left: " << entry.path();
  }

  // Offsets height - depth by node: 1, 0, 0, 0, 0; each rank averages its
  // own block of nodes (larger blocks first).
  std::vector<std::string> expected;
  switch (ranks) {
    case 1: expected = {datumLine(5, 0.2)}; break;
    case 2: expected = {datumLine(3, 1.0 / 3.0), datumLine(2, 0.0)}; break;
    case 3: expected = {datumLine(2, 0.5), datumLine(2, 0.0), datumLine(1, 0.0)}; break;
    default: expected = {datumLine(2, 0.5), datumLine(1, 0.0), datumLine(1, 0.0), datumLine(1, 0.0)}; break;
  }
  int datumLines = 0;
  for (const std::string& line : linesOf(run.out)) datumLines += line.rfind("Average z datum", 0) == 0;
  EXPECT_EQ(datumLines, ranks);
  for (const std::string& line : expected) {
    EXPECT_EQ(countLines(run.out, line), static_cast<int>(std::count(expected.begin(), expected.end(), line)))
        << line << "\n" << run.out;
  }

  // Every rank times every phase, an empty block of elements included.
  for (const char* phase : {"elementLoopTime", "exchangeTrianglesTime", "nodeLoopTime", "gathervTime"}) {
    const std::regex timing(std::string(R"(rank= {1,4}\d+ +)") + phase + R"( = [ \d]{11}\d\.\d\d seconds)");
    int lines = 0;
    for (const std::string& line : linesOf(run.out)) {
      if (std::regex_match(line, timing)) {
        ++lines;
        EXPECT_EQ(line.size(), 58u) << line;
      }
    }
    EXPECT_EQ(lines, ranks) << phase;
  }
}

INSTANTIATE_TEST_SUITE_P(OneToFourRanks, BowtieRanks, testing::Values(1, 2, 3, 4));

// A 5 x 5 block of samples split along its diagonal into A (south-east) and
// B (north-west), a triangle D touching the raster's south-west corner, and a
// triangle C crossing its east edge, over an 8 x 8 raster at (0, 0).
//  - the diagonal's samples (3) are counted in both A and B;
//  - in A, -9999.0 and NaN are skipped and -9999.5 is a height:
//    A = (5 x 3 + 7 x 1 - 9999.5) / 13 = -767.5, B = (5 x 3 + 10 x 1) / 15;
//  - D, touching the raster's edges, gets its samples (5);
//  - C gets none, so its nodes are 0.
TEST(SampleRules, NoDataSharedEdgesAndRasterEdges) {
  const double c = cellSize;
  const std::vector<GridNode> nodes = {
      {1, 1 * c, 2 * c, 0}, {2, 5 * c, 2 * c, 0}, {3, 5 * c, 6 * c, 0},   {4, 1 * c, 6 * c, 0},
      {5, 0 * c, 0 * c, 0}, {6, 2 * c, 0 * c, 0}, {7, 0 * c, 2 * c, 0},   {8, 6 * c, 5 * c, 0},
      {9, 8 * c, 5 * c, 0}, {10, 6 * c, 6.5 * c, 0}};
  const std::vector<GridElement> elements = {{1, 1, 2, 3}, {2, 1, 3, 4}, {3, 5, 6, 7}, {4, 8, 9, 10}};
  auto sample = [](int r, int col) {
    const int i = col - 2, j = 6 - r;  // offsets in the block from its south-west sample
    if ((col - 1) + (8 - r) <= 2) return 5.0;
    if (i == j && i >= 0 && i <= 4) return 3.0;
    if (i == 2 && j == 1) return -9999.0;
    if (i == 3 && j == 1) return std::numeric_limits<double>::quiet_NaN();
    if (i == 3 && j == 2) return -9999.5;
    return 1.0;
  };

  // The expected heights, with the program's own area rule.
  auto area = [&](int a, int b, int d) {
    const GridNode &p = nodes[a - 1], &q = nodes[b - 1], &s = nodes[d - 1];
    return triangleArea(p.x, p.y, q.x, q.y, s.x, s.y, std::min({p.x, q.x, s.x}), std::min({p.y, q.y, s.y}));
  };
  const double meanA = -767.5, meanB = 25.0 / 15.0;
  const double areaA = area(1, 2, 3), areaB = area(1, 3, 4);
  const double shared = (meanA * areaA + meanB * areaB) / (areaA + areaB);
  const double heights[] = {shared, meanA, shared, meanB, 5, 5, 5, 0, 0, 0};
  std::string expected;
  for (int n = 1; n <= 10; ++n) expected += listInteger(n) + listReal(heights[n - 1]) + "\n";

  std::string reference;
  for (int ranks = 1; ranks <= 4; ++ranks) {
    ScratchDir dir("samples");
    writeFile(dir.file("mesh.grd"), gridText("sample rules", nodes, elements));
    writeFile(dir.file("dem.asc"), demHeaderText(8, 8, "0.000000", "0.000000"));
    writeFile(dir.file("dem.bin"), sampleRecords(8, 8, sample));
    const ProgramResult run =
        runProgram(dir.path(), ranks, namesText("mesh.grd", "out.grd", "dem.asc", "dem.bin"));
    ASSERT_EQ(run.exitStatus, 0) << run.out << run.err;
    EXPECT_EQ(readFile(dir.file("bathy_topo.out")), expected) << ranks << " ranks";
  }
}

// The bundled example (3042 elements, 1600 nodes): element and node reports
// at multiples of 1000, consistent with the output file, and the same output
// on 1 to 4 ranks.
TEST(ExampleRun, ReportsAndIdenticalOutputOnOneToFourRanks) {
  const std::string example = std::string(PROJECT_SOURCE_DIR) + "/examples/small";
  std::string reference;
  std::vector<std::string> referenceReports;
  for (int ranks = 1; ranks <= 4; ++ranks) {
    ScratchDir dir("example");
    for (const char* name : {"mesh.grd", "dem.asc", "dem.bin"}) {
      fs::copy_file(example + "/" + name, dir.file(name));
    }
    const ProgramResult run =
        runProgram(dir.path(), ranks, namesText("mesh.grd", "out.grd", "dem.asc", "dem.bin"));
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    const std::string heights = readFile(dir.file("bathy_topo.out"));
    const std::vector<std::string> lines = linesOf(heights);
    ASSERT_EQ(lines.size(), 1600u);

    std::vector<std::string> reports;
    const std::regex count(R"([ \d]{7}\d LiDAR observations fell in element # {1,3}(\d{4}))");
    const std::regex mean(R"(Average z-value for element # {1,2}\d{4} is [ \-\d]{4}\d\.\d{4} meters)");
    const std::regex deviation(R"(and the standard deviation {10}is [ \d]{4}\d\.\d{4} meters)");
    const std::vector<std::string> out = linesOf(run.out);
    for (std::size_t i = 0; i < out.size(); ++i) {
      std::smatch match;
      if (!std::regex_match(out[i], match, count)) continue;
      reports.push_back(out[i]);
      ASSERT_LT(i + 2, out.size());
      EXPECT_EQ(out[i - 1], "");
      EXPECT_TRUE(std::regex_match(out[i + 1], mean)) << out[i + 1];
      EXPECT_TRUE(std::regex_match(out[i + 2], deviation)) << out[i + 2];
      reports.push_back(out[i + 1]);
      reports.push_back(out[i + 2]);
    }
    EXPECT_EQ(reports.size(), 9u) << "elements 1000, 2000 and 3000";
    // Node 1000's report shows the height written for it, in meters.
    const double h = std::stod(lines[999].substr(12));
    const std::string nodeReport =
        "Area-weighted terrain height at node #   1000 is " + formatFixed(h * metersPerFoot, 10, 4) + " meters";
    EXPECT_EQ(countLines(run.out, nodeReport), 1) << nodeReport;
    reports.push_back(nodeReport);
    std::sort(reports.begin(), reports.end());

    if (ranks == 1) {
      reference = heights;
      referenceReports = reports;
    } else {
      EXPECT_EQ(heights, reference) << ranks << " ranks";
      EXPECT_EQ(reports, referenceReports) << ranks << " ranks";
    }
  }
}

}  // namespace
}  // namespace th::testing_support
