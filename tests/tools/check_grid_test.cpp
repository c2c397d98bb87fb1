#include "tools/check_grid/grid_check.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <optional>
#include <utility>

#include "fixtures.h"
#include "tests/tools/tool_test_support.h"
#include "tools/common/sample_coverage.h"

namespace th::tools {
namespace {

// Nodes on a 3 x 3 lattice 0.001 degrees apart, numbered row by row from
// the south-west; each cell split into two counter-clockwise elements,
// numbered cell by cell.
GridFile lattice() {
  GridFile grid;
  grid.header = "lattice";
  for (int j = 0; j < 3; ++j) {
    for (int i = 0; i < 3; ++i) {
      grid.nodes.push_back({1 + i + 3 * j, -94.0 + 0.001 * i, 29.0 + 0.001 * j, 1.0});
    }
  }
  int32_t id = 1;
  for (int j = 0; j < 2; ++j) {
    for (int i = 0; i < 2; ++i) {
      const int32_t n = 1 + i + 3 * j;
      grid.elements.push_back({id++, 3, {n, n + 1, n + 4}});
      grid.elements.push_back({id++, 3, {n, n + 4, n + 3}});
    }
  }
  return grid;
}

// A centre node with 16 neighbours around it.
GridFile fan() {
  GridFile grid;
  grid.nodes.push_back({1, 0.0, 0.0, 0.0});
  for (int k = 0; k < 16; ++k) {
    const double angle = 2 * M_PI * k / 16;
    grid.nodes.push_back({2 + k, std::cos(angle), std::sin(angle), 0.0});
  }
  for (int k = 0; k < 16; ++k) grid.elements.push_back({1 + k, 3, {1, 2 + k, 2 + (k + 1) % 16}});
  return grid;
}

TEST(CheckGridTest, EachKindOfFindingIsOneLineWithCountAndFirstNumbers) {
  struct Case {
    const char* label;
    std::function<GridFile()> mesh;
    std::optional<RasterExtent> raster;
    std::vector<std::string> lines;
  };
  const auto changed = [](std::function<void(GridFile&)> change) {
    return [change] {
      GridFile grid = lattice();
      change(grid);
      return grid;
    };
  };
  const Case cases[] = {
      {"clean", lattice, std::nullopt, {}},
      {"one clockwise", changed([](GridFile& g) { std::swap(g.elements[2].nodes[1], g.elements[2].nodes[2]); }),
       std::nullopt,
       {"clockwise elements (they fill no gap: their samples reach no node): 1 element: 3"}},
      {"all clockwise",
       changed([](GridFile& g) {
         for (GridElement& e : g.elements) std::swap(e.nodes[1], e.nodes[2]);
       }),
       std::nullopt,
       {"clockwise elements (they fill no gap: their samples reach no node): 8 elements: 1, 2, 3, 4, 5, ..."}},
      {"renumbered node", changed([](GridFile& g) { g.nodes[4].id = 50; }), std::nullopt,
       {"node numbers not 1..N in order: 1 node line: 5 (numbered 50)"}},
      {"nodes out of range",
       changed([](GridFile& g) {
         g.elements[1].nodes[2] = 10;
         g.elements[5].nodes[0] = 0;
       }),
       std::nullopt, {"elements naming nodes outside 1..9: 2 elements: 2, 6"}},
      {"neighbours at one position",
       changed([](GridFile& g) {
         g.nodes[8].x = g.nodes[7].x;
         g.nodes[8].y = g.nodes[7].y;
       }),
       std::nullopt,
       {"elements of zero area (they add nothing to any node): 1 element: 8",
        "neighbouring nodes at the same position (the main program stops): 1 pair: 8 and 9"}},
      {"node named twice", changed([](GridFile& g) { g.elements[0].nodes = {1, 1, 5}; }), std::nullopt,
       {"elements of zero area (they add nothing to any node): 1 element: 1",
        "neighbouring nodes at the same position (the main program stops): 1 pair: 1 and 1"}},
      {"sixteen neighbours", fan, std::nullopt,
       {"nodes with more than 15 neighbours (the main program stops): 1 node: 1 (16 neighbours)"}},
      // The raster covers the west half of the lattice's first column of
      // cells and all of its rows.
      {"raster", lattice, RasterExtent{-94.0005, 28.9995, -93.99957, 29.002185},
       {"elements outside the raster (they get no samples): 4 elements: 3, 4, 7, 8",
        "elements crossing the raster's edge (they get no samples: only elements wholly inside are "
        "sampled): 4 elements: 1, 2, 5, 6"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> lines;
    for (const Finding& f : checkGrid(c.mesh(), c.raster)) lines.push_back(findingLine(f));
    EXPECT_EQ(lines, c.lines) << c.label;
  }
}

// A 20 x 20 raster from (0, 0) under a 5 x 5 lattice of nodes 4.5 samples
// apart (half a sample off the raster's grid, so no sample lies on a node):
// true zeros in the west columns, no data north-east of (9.5, 9.5) samples,
// and two implausible samples inside elements 5 and 18.
class SampledLatticeTest : public ::testing::Test {
 protected:
  static constexpr double u = testing_support::cellSize;

  void SetUp() override {
    // The same samples cut into six tiles, that elements cross.
    testing::writePairAndTiles(dir, 20, 20, sample, {1, 8, 15}, {1, 11});
    for (int j = 0; j < 5; ++j) {
      for (int i = 0; i < 5; ++i) {
        grid.nodes.push_back({1 + i + 5 * j, (0.5 + 4.5 * i) * u, (0.5 + 4.5 * j) * u, 7.0});
      }
    }
    int32_t id = 1;
    for (int j = 0; j < 4; ++j) {
      for (int i = 0; i < 4; ++i) {
        const int32_t n = 1 + i + 5 * j;
        grid.elements.push_back({id++, 3, {n, n + 1, n + 6}});
        grid.elements.push_back({id++, 3, {n, n + 6, n + 5}});
      }
    }
    openDemPair(pair, dir.file("dem.asc"), dir.file("dem.bin"));
  }

  static double sample(int r, int c) {
    const int x = c - 1, y = 20 - r;  // in samples from the south-west one
    if (x == 12 && y == 2) return -3.4e38;
    if (x == 2 && y == 12) return -9999.5;
    if (x > 9.5 && y > 9.5) return -9999.0;
    return x <= 5 ? 0.0 : 5.0;
  }

  testing::ScratchDir dir;
  GridFile grid;
  DemPair pair;
};

// The program on a tile index cut from the pair: the same report, notes and
// coverage file, the index named where the header was; its sidecar found as
// INDEX.json. Every tile file is an input the coverage file may not be.
TEST_F(SampledLatticeTest, TileIndexGivesThePairsReport) {
  writeGridFile(grid, dir.file("mesh.grd"));
  const auto named = [](std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at; (at = text.find(from)) != std::string::npos;) text.replace(at, from.size(), to);
    return text;
  };
  const std::string metres = R"({"format": "terrain-heights DEM sidecar", "vertical_unit": "metre"})";
  for (const bool withSidecar : {false, true}) {
    for (const char* mode : {"--write-coverage", "--coverage-only"}) {
      std::filesystem::remove(dir.file("dem.asc.json"));
      std::filesystem::remove(dir.file("tiles.idx.json"));
      if (withSidecar) {
        testing::writeFile(dir.file("dem.asc.json"), metres);
        testing::writeFile(dir.file("tiles.idx.json"), metres);
      }
      std::vector<std::string> pairArgs{mode}, indexArgs{mode};
      if (std::string(mode) == "--write-coverage") {
        pairArgs.push_back("pair.cov");
        indexArgs.push_back("index.cov");
      }
      pairArgs.insert(pairArgs.end(), {"mesh.grd", "dem.asc", "dem.bin"});
      indexArgs.insert(indexArgs.end(), {"mesh.grd", "tiles.idx"});
      const testing::ProgramRun byPair = testing::runProgram(CHECK_GRID_PATH, dir, pairArgs);
      const testing::ProgramRun byIndex = testing::runProgram(CHECK_GRID_PATH, dir, indexArgs);
      const std::string label = std::string(mode) + (withSidecar ? " with sidecar" : " without sidecar");
      EXPECT_EQ(byPair.status, std::string(mode) == "--coverage-only" ? 0 : 1) << label << byPair.err;
      EXPECT_EQ(byIndex.status, byPair.status) << label;
      if (std::string(mode) == "--write-coverage") {
        EXPECT_NE(byPair.out.find("implausible heights"), std::string::npos) << label << byPair.out;
      }
      EXPECT_EQ(byIndex.out, named(byPair.out, "dem.asc", "tiles.idx")) << label;
      EXPECT_EQ(byIndex.err, named(byPair.err, "dem.asc", "tiles.idx")) << label;
      EXPECT_EQ(testing::readFile(dir.file("index.cov")), testing::readFile(dir.file("pair.cov"))) << label;
    }
  }
  ASSERT_NE(testing::readFile(dir.file("pair.cov")), "");

  for (const char* input : {"tiles.idx", "tile 8_11.bin", "tile 1_1.asc", "tiles.idx.json"}) {
    const testing::ProgramRun run =
        testing::runProgram(CHECK_GRID_PATH, dir, {"--write-coverage", input, "mesh.grd", "tiles.idx"});
    EXPECT_EQ(run.status, 2) << input;
    EXPECT_NE(run.err.find("'" + std::string(input) + "'"), std::string::npos) << run.err;
  }
  // One raster name that is not an index is a usage error, not a pair.
  const testing::ProgramRun one = testing::runProgram(CHECK_GRID_PATH, dir, {"mesh.grd", "dem.asc"});
  EXPECT_EQ(one.status, 2);
  EXPECT_NE(one.err.find("dem.asc is not a tile index"), std::string::npos) << one.err;
}

// A lattice of a quarter of the fixed spacing under the same mesh made a
// quarter of the size (both exact in binary, so every decision of the
// sampling is the same): the same report and coverage as the pair, the
// spacing named in the first line. On the fixed lattice that small mesh
// falls between the samples.
TEST_F(SampledLatticeTest, LatticeOfItsOwnSpacingIsSampledAtIt) {
  testing::ScratchDir fine;
  testing::writePairAndTiles(fine, 20, 20, sample, {1}, {1});
  const double spacing = u / 4;
  testing::writeFile(fine.file("fine.idx"),
                     formatDemMosaicIndex(0.0, 0.0, 20, 20, {{1, 1, "tile 1_1.asc", "tile 1_1.bin"}}, spacing));
  const auto writeMesh = [&](const std::string& name, double scale) {
    std::string text =
        "lattice\n" + std::to_string(grid.elements.size()) + " " + std::to_string(grid.nodes.size()) + "\n";
    char line[128];
    for (const GridNode& node : grid.nodes) {
      std::snprintf(line, sizeof line, "%d %.17g %.17g 7.0\n", node.id, node.x * scale, node.y * scale);
      text += line;
    }
    for (const GridElement& e : grid.elements) {
      text += std::to_string(e.id) + " 3 " + std::to_string(e.nodes[0]) + " " + std::to_string(e.nodes[1]) + " " +
              std::to_string(e.nodes[2]) + "\n";
    }
    testing::writeFile(fine.file(name), text);
  };
  writeMesh("whole.grd", 1.0);
  writeMesh("small.grd", 0.25);
  const testing::ProgramRun byPair =
      testing::runProgram(CHECK_GRID_PATH, fine, {"--write-coverage", "pair.cov", "whole.grd", "dem.asc", "dem.bin"});
  const testing::ProgramRun byIndex =
      testing::runProgram(CHECK_GRID_PATH, fine, {"--write-coverage", "index.cov", "small.grd", "fine.idx"});
  const testing::ProgramRun fixed =
      testing::runProgram(CHECK_GRID_PATH, fine, {"--write-coverage", "fixed.cov", "small.grd", "tiles.idx"});
  EXPECT_EQ(byIndex.status, byPair.status) << byIndex.err;
  std::string expected = byPair.out;
  const std::string pairName = "whole.grd: ", over = "over the raster of dem.asc";
  ASSERT_EQ(expected.rfind(pairName, 0), 0u) << expected;
  expected.replace(0, pairName.size(), "small.grd: ");
  ASSERT_NE(expected.find(over), std::string::npos) << expected;
  expected.replace(expected.find(over), over.size(),
                   "over the raster of fine.idx (a lattice 2.3148148102336563e-05 degrees apart)");
  EXPECT_EQ(byIndex.out, expected);
  EXPECT_EQ(testing::readFile(fine.file("index.cov")), testing::readFile(fine.file("pair.cov")));
  EXPECT_NE(byPair.out.find("receive samples"), std::string::npos) << byPair.out;
  // The fixed lattice: no spacing named, and a coverage of its own.
  EXPECT_EQ(fixed.out.find("degrees apart"), std::string::npos) << fixed.out;
  EXPECT_NE(testing::readFile(fine.file("fixed.cov")), testing::readFile(fine.file("pair.cov")));
}

TEST_F(SampledLatticeTest, CoverageComesFromTheSamplingNotFromHeightsOfZero) {
  MeshState mesh = meshStateFromGrid(grid);
  sampleMesh(pair, mesh);
  EXPECT_EQ(coverageLine(sampledElementCount(mesh), mesh.numElements),
            "24 of 32 elements receive samples from the raster");
  const std::vector<bool> covered = nodeCoverage(mesh, "lattice.grd");
  std::vector<int> uncovered;
  for (std::size_t k = 0; k < covered.size(); ++k) {
    if (!covered[k]) uncovered.push_back(static_cast<int>(k) + 1);
  }
  // Only the nodes all of whose elements lie in the no-data corner; the
  // west nodes, whose samples are all exactly 0, do receive a height.
  EXPECT_EQ(uncovered, (std::vector<int>{19, 20, 24, 25}));
  EXPECT_TRUE(covered[0] && covered[5] && covered[20]);

  const RasterExtent raster{pair.dem.demWest, pair.dem.demSouth, pair.dem.demEast, pair.dem.demNorth};
  std::vector<std::string> lines;
  for (const Finding& f : checkSampling(mesh, raster, findImplausibleSamples(pair, mesh, 36000.0), "limit")) {
    lines.push_back(findingLine(f));
  }
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "elements inside the raster without a usable sample (no data there, or between "
                       "samples): 8 elements: 21, 22, 23, 24, 29, ...",
                       "elements whose samples hold implausible heights (limit; the run averages them "
                       "in): 2 elements: 5 (-3.4e+38), 18 (-9999.5)"}));
}

TEST_F(SampledLatticeTest, CoverageFileHoldsOneLinePerNode) {
  MeshState mesh = meshStateFromGrid(grid);
  sampleMesh(pair, mesh);
  writeNodeCoverage(nodeCoverage(mesh, "lattice.grd"), dir.file("coverage"));
  const std::vector<std::string> lines = testing::readLines(dir.file("coverage"));
  ASSERT_EQ(lines.size(), 26u);
  EXPECT_EQ(lines[0], "terrain-heights node coverage 25");
  EXPECT_EQ(lines[1] + lines[19] + lines[25], "100");
}

TEST_F(SampledLatticeTest, WarningNamesTheLikelyCauseWhenNoElementIsSampled) {
  const RasterExtent raster{pair.dem.demWest, pair.dem.demSouth, pair.dem.demEast, pair.dem.demNorth};
  struct Case {
    const char* label;
    double dx, dy;
    std::vector<std::string> says;  // empty: no warning
  };
  const Case cases[] = {
      {"over the raster", 0, 0, {}},
      {"elsewhere in degrees", 10, 0,
       {"no element of 'mesh.grd' lies inside the raster of 'dem.asc' (raster 0..0.00175926, "
        "0..0.00175926; mesh 10..10.0017, 4.62963e-05..0.00171296): is the mesh in another "
        "coordinate system? every height will be 0"}},
      {"in metres", 400000, 3000000,
       {"is the mesh in another coordinate system (its coordinates are not longitude and latitude "
        "in degrees)? every height will be 0"}},
  };
  for (const Case& c : cases) {
    GridFile moved = grid;
    for (GridNode& node : moved.nodes) {
      node.x += c.dx;
      node.y += c.dy;
    }
    MeshState mesh = meshStateFromGrid(moved);
    sampleMesh(pair, mesh);
    const std::string warning = coverageWarning("mesh.grd", "dem.asc", moved, raster, sampledElementCount(mesh));
    if (c.says.empty()) {
      EXPECT_EQ(warning, "") << c.label;
    }
    for (const std::string& part : c.says) {
      EXPECT_NE(warning.find(part), std::string::npos) << c.label << ": " << warning;
    }
  }
  // Over the raster, but only over its no-data corner.
  GridFile corner = grid;
  corner.elements = {{1, 3, {19, 20, 25}}};
  MeshState mesh = meshStateFromGrid(corner);
  sampleMesh(pair, mesh);
  EXPECT_NE(coverageWarning("mesh.grd", "dem.asc", corner, raster, sampledElementCount(mesh))
                .find("receives a usable sample from 'dem.asc'"),
            std::string::npos);
}

}  // namespace
}  // namespace th::tools
