/*
 * Tests how the heights a run computed get into a mesh grid file, from single functions up to the
 * finished program. Tests lay small files in a scratch folder, read the grid and the heights,
 * apply one to the other, and compare values, counts, written text or the wording of the
 * ToolError. applyHeights changes the grid in place, so each row of a table of cases starts from a
 * grid read afresh. The fill for uncovered nodes is tested on samples in memory, and the last test
 * runs the program on a DEM pair and on tiles cut from it.
 */
#include "tools/update_grid/grid_update.h"
#include "tools/update_grid/node_fill.h"
#include "tools/update_grid/node_provenance.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <optional>

#include "common/text_format.h"
#include "tests/tools/tool_test_support.h"
#include "tools/common/dem_sidecar.h"
#include "tools/common/tool_files.h"

namespace th::tools {
namespace {

using testing::ScratchDir;

// The US survey foot, 1200/3937 m. It differs from the international foot of 0.3048 m by two parts
// in a million, which the exact comparisons below can tell apart.
constexpr double metresPerFoot = 0.3048006096012192;

// Four nodes, two elements, CRLF line ends, a boundary section after the
// elements as other models keep there.
const char* const gridText =
    "Pass and barrier island   \r\n"
    "2 4\r\n"
    "1 -94.0 29.0 1.5\r\n"
    "2 -93.99 29.0 -2.0\r\n"
    "3 -93.99 29.01 3.0D0\r\n"
    "4, -94.0, 29.01, 0.25\r\n"
    "1 3 1 2 3\r\n"
    "2 3 1 3 4\r\n"
    "1 = Number of open boundaries\r\n";

// Heights as the main program writes them: 17.5 and -3.25 in fixed form,
// 0 and 0.05 in exponent form.
std::string heightsText(const std::vector<std::pair<int, double>>& lines) {
  std::string text;
  for (const auto& [node, height] : lines) text += listInteger(node) + listReal(height) + "\n";
  return text;
}
// No height equals the depth gridText holds for its node, with either sign, so a kept depth cannot
// pass for an updated one.
const std::vector<std::pair<int, double>> runHeights = {{1, 17.5}, {2, 0.0}, {3, -3.25}, {4, 0.05}};

TEST(UpdateGridTest, WritesTheHeightsInTheGridLayoutAndKeepsTheRest) {
  ScratchDir dir;
  testing::writeFile(dir.file("mesh.grd"), gridText);
  testing::writeFile(dir.file("bathy_topo.out"), heightsText(runHeights));
  GridFile grid = readGridFile(dir.file("mesh.grd"));
  UpdateOptions unchanged;
  // Equal units make the factor 1 and heights keeps the sign, so the file shows the run's own
  // numbers: -3.25 stays -3.25 and is not turned into a depth.
  unchanged.outputMetresPerUnit = unchanged.sampleMetresPerUnit;
  unchanged.heights = true;
  applyHeights(grid, "mesh.grd", readHeightsFile(dir.file("bathy_topo.out")), "bathy_topo.out",
               unchanged);
  writeGridFile(grid, dir.file("new.grd"));
  EXPECT_EQ(testing::readFile(dir.file("new.grd")),
            "Pass and barrier island\n"
            "     2       4\n"
            "         1     -94.0000000000      29.0000000000   17.5000000000\n"
            "         2     -93.9900000000      29.0000000000    0.0000000000\n"
            "         3     -93.9900000000      29.0100000000   -3.2500000000\n"
            "         4     -94.0000000000      29.0100000000    0.0500000000\n"
            "     1    3      1      2      3\n"
            "     2    3      1      3      4\n"
            "1 = Number of open boundaries\n");
}

TEST(UpdateGridTest, DepthsInMetresByDefaultAndNodesWithoutSamplesKeepTheirDepth) {
  struct Case {
    const char* label;
    UpdateOptions options;
    std::vector<double> expected;
    // In the order updated, kept, zeroHeights, filled. zeroHeights counts a 0 only where nothing
    // tells whether it is real, without a coverage and with zeroIsMissing off, so node 2's 0 gives
    // 1 in the first four rows and 0 in the others.
    UpdateCounts counts;
  };
  const double f = metresPerFoot;
  // An empty covered means that no coverage is known, which is not the same as a list of false:
  // that would leave no node to update.
  const auto options = [](double samples, double output, bool heights, std::vector<bool> covered = {},
                          bool zeroIsMissing = false) {
    UpdateOptions o;
    o.sampleMetresPerUnit = samples;
    o.outputMetresPerUnit = output;
    o.heights = heights;
    o.covered = std::move(covered);
    o.zeroIsMissing = zeroIsMissing;
    return o;
  };
  // filled has one entry per node in the samples' unit, NaN where there is no value. It counts for
  // uncovered nodes alone: node 1 has 0.0 in it and still becomes -17.5 * f.
  const auto fillOptions = [&](double samples, std::vector<bool> covered, std::vector<double> filled) {
    UpdateOptions o = options(samples, 1.0, false, std::move(covered));
    o.filled = std::move(filled);
    return o;
  };
  // GRID holds depths 1.5, -2.0, 3.0 and 0.25 m. Node 2's height is 0: a
  // true 0 where the coverage says it was sampled, and unknown without one.
  const Case cases[] = {
      {"US feet to depths in metres (the default)", UpdateOptions{}, {-17.5 * f, 0.0, 3.25 * f, -0.05 * f},
       {4, 0, 1}},
      {"metres stay metres, as heights", options(1.0, 1.0, true), {17.5, 0.0, -3.25, 0.05}, {4, 0, 1}},
      {"metres to US feet, as heights", options(1.0, f, true), {17.5 / f, 0.0, -3.25 / f, 0.05 / f}, {4, 0, 1}},
      {"feet stay feet, as depths", options(f, f, false), {-17.5, 0.0, 3.25, -0.05}, {4, 0, 1}},
      {"0 as the marker without a coverage", options(1.0, 1.0, false, {}, true), {-17.5, -2.0, 3.25, -0.05},
       {3, 1, 0}},
      {"by coverage: the depth is kept exactly", options(f, 1.0, false, {true, true, true, false}),
       {-17.5 * f, 0.0, 3.25 * f, 0.25}, {3, 1, 0}},
      // The kept depth of 3 m becomes a height in US feet, like the others.
      {"by coverage, as heights in feet", options(f, f, true, {true, true, false, true}), {17.5, 0.0, -(3.0 / f), 0.05},
       {3, 1, 0}},
      // Node 3 has the fill's 2 ft (a depth in metres like the run's), node 4
      // none (NaN) and keeps its depth.
      {"by coverage with a fill", fillOptions(f, {true, true, false, false}, {0.0, 0.0, 2.0, std::nan("")}),
       {-17.5 * f, 0.0, -2.0 * f, 0.25}, {2, 1, 0, 1}},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    testing::writeFile(dir.file("mesh.grd"), gridText);
    testing::writeFile(dir.file("bathy_topo.out"), heightsText(runHeights));
    GridFile grid = readGridFile(dir.file("mesh.grd"));
    const UpdateCounts counts = applyHeights(grid, "mesh.grd", readHeightsFile(dir.file("bathy_topo.out")),
                                             "bathy_topo.out", c.options);
    // Exactly the run's own product for feet to metres, and no rounding at all
    // where the units agree.
    for (std::size_t k = 0; k < 4; ++k) {
      EXPECT_EQ(grid.nodes[k].value, c.expected[k]) << c.label << ", node " << k + 1;
    }
    EXPECT_EQ(counts.updated, c.counts.updated) << c.label;
    EXPECT_EQ(counts.kept, c.counts.kept) << c.label;
    EXPECT_EQ(counts.zeroHeights, c.counts.zeroHeights) << c.label;
    EXPECT_EQ(counts.filled, c.counts.filled) << c.label;
    writeGridFile(grid, dir.file("new.grd"));
    // 0.0 equals -0.0, so the comparison above passes for a negated zero and only the text shows
    // the sign. Index 3 is node 2, after title, counts and node 1; the 49 characters skipped are
    // its number (10), x and y (19 each) and a blank.
    if (c.expected[1] == 0.0) {
      // A depth of 0 is written without a minus sign.
      EXPECT_EQ(testing::readLines(dir.file("new.grd"))[3].substr(49), "   0.0000000000") << c.label;
    }
  }
}

// The fill over a 4 x 3 lattice whose samples lie on the plane
// z = 10 c + r (column c, row r): bilinear interpolation gives that plane
// anywhere between samples, which tells a wrong corner or a swapped fraction.
TEST(NodeFillTest, BilinearValueOfTheFourSamplesAroundEachUncoveredNode) {
  // Samples lie at x = 10, 10.5, 11 and 11.5 and, from row 1 in the north, at y = 21, 20.5 and 20.
  // A point is at column (x - 10) / 0.5 + 1 and row (21 - y) / 0.5 + 1, so (10.625, 20.125) is
  // column 2.25, row 2.75.
  DemRaster dem;
  dem.demNumCols = 4;
  dem.demNumRows = 3;
  dem.demCellSize = 0.5;
  dem.demWest = 10.0;
  dem.demSouth = 20.0;
  dem.demEast = 11.5;
  dem.demNorth = 21.0;
  // The unequal weights make a swap visible: column 2.25, row 2.75 gives 25.25, and 29.75 with the
  // two exchanged.
  const auto plane = [](double c, double r) { return 10.0 * c + r; };
  // Row by row from the north, west to east: row r, column c is at index (r - 1) * 4 + c - 1.
  std::vector<double> samples;
  for (int r = 1; r <= 3; ++r) {
    for (int c = 1; c <= 4; ++c) samples.push_back(plane(c, r));
  }
  // Column 4 of row 1 holds no data, column 4 of row 2 no number.
  samples[3] = noDataValue;
  // One unusable corner is enough to leave a node unfilled. The node at (11.25, 20.75), column 3.5
  // and row 1.5, has both holes among its corners; the one at (11.25, 20.25), row 2.5, touches the
  // NaN alone.
  samples[7] = std::nan("");
  DemMemorySource source(dem, samples);
  struct Case {
    const char* label;
    double x, y;
    bool covered;
    bool filled;
    double c, r;  // where the node lies on the lattice, when filled
  };
  // Points on the south and west edges count as inside, though no samples follow beyond them,
  // while 0.01 outside gives nothing. The last point equals the second and could be filled by its
  // position; its coverage alone prevents that.
  const Case cases[] = {
      {"on a sample", 10.5, 20.5, false, true, 2, 2},
      {"middle of a cell", 10.25, 20.75, false, true, 1.5, 1.5},
      {"a quarter east, three quarters south", 10.625, 20.125, false, true, 2.25, 2.75},
      {"south-west corner sample", 10.0, 20.0, false, true, 1, 3},
      {"on the south row, between samples", 10.75, 20.0, false, true, 2.5, 3},
      {"next to a no-data sample", 11.25, 20.75, false, false, 0, 0},
      {"next to a sample that is no number", 11.25, 20.25, false, false, 0, 0},
      {"west of the lattice", 9.99, 20.5, false, false, 0, 0},
      {"north of the lattice", 10.5, 21.01, false, false, 0, 0},
      {"covered by the run", 10.25, 20.75, true, false, 0, 0},
  };
  GridFile grid;
  std::vector<bool> covered;
  for (const Case& c : cases) {
    grid.nodes.push_back({static_cast<int32_t>(grid.nodes.size() + 1), c.x, c.y, 0.0});
    covered.push_back(c.covered);
  }
  const std::vector<NodeFill> fills = fillUncoveredNodes(source, grid, covered);
  ASSERT_EQ(fills.size(), std::size(cases));
  for (std::size_t k = 0; k < fills.size(); ++k) {
    const Case& c = cases[k];
    EXPECT_EQ(fills[k].filled, c.filled) << c.label;
    if (c.filled) EXPECT_NEAR(fills[k].value, plane(c.c, c.r), 1e-12) << c.label;
  }
  // The method each node is given from the fill, and from no fill at all.
  MeshState mesh;
  // Coverage is all false here and the mesh empty, so the fills alone decide, even for the node
  // marked covered above. Without any fills a node is kept; with fills that hold no value for it,
  // it is none. A node exactly on a sample still counts 4 samples.
  const std::vector<NodeProvenance> withFill = nodeProvenance(mesh, std::vector<bool>(covered.size()), fills);
  const std::vector<NodeProvenance> kept = nodeProvenance(mesh, std::vector<bool>(covered.size()), {});
  for (std::size_t k = 0; k < fills.size(); ++k) {
    EXPECT_EQ(withFill[k].method, fills[k].filled ? NodeMethod::interpolated : NodeMethod::none) << cases[k].label;
    EXPECT_EQ(withFill[k].samples, fills[k].filled ? 4 : 0) << cases[k].label;
    EXPECT_EQ(kept[k].method, NodeMethod::kept) << cases[k].label;
  }
}

// Without a coverage, heights that are all 0 are refused whichever way zeroIsMissing is set; with
// one, a run that covered no node is refused although its heights are not 0. Accepted, the first
// case would flatten the grid to 0 and the others would return it unchanged.
TEST(UpdateGridTest, RunThatGaveNoNodeAHeightIsRefused) {
  struct Case {
    const char* label;
    std::vector<std::pair<int, double>> heights;
    std::vector<bool> covered;
    bool zeroIsMissing;
    std::string says;
  };
  const std::vector<std::pair<int, double>> zeros = {{1, 0.0}, {2, 0.0}, {3, 0.0}, {4, 0.0}};
  const Case cases[] = {
      {"every height 0", zeros, {}, false, "the run gave no node of mesh.grd a height (every height is 0)"},
      {"every height 0, kept", zeros, {}, true, "(every height is 0)"},
      {"no node covered", runHeights, {false, false, false, false}, false,
       "(no element around any node received a sample)"},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    testing::writeFile(dir.file("mesh.grd"), gridText);
    testing::writeFile(dir.file("bathy_topo.out"), heightsText(c.heights));
    GridFile grid = readGridFile(dir.file("mesh.grd"));
    UpdateOptions options;
    options.covered = c.covered;
    options.zeroIsMissing = c.zeroIsMissing;
    try {
      applyHeights(grid, "mesh.grd", readHeightsFile(dir.file("bathy_topo.out")), "bathy_topo.out", options);
      ADD_FAILURE() << c.label << ": no error";
    } catch (const ToolError& error) {
      EXPECT_NE(std::string(error.what()).find(c.says), std::string::npos) << c.label << ": " << error.what();
    }
  }
}

// The run writes finite heights from finite samples; a NaN or infinity in
// bathy_topo.out was once written into the grid, or silently replaced by
// the grid's depth when 0 marked missing nodes.
TEST(UpdateGridTest, NonFiniteHeightIsRefusedNamingItsNodeAndFile) {
  const double nan = std::nan(""), inf = HUGE_VAL;
  struct Case {
    const char* label;
    std::vector<std::pair<int, double>> heights;
    std::vector<bool> covered;
    bool zeroIsMissing;
    std::string says;
  };
  // Neither option excuses such a value: a NaN does not pass for a missing height, and node 4's
  // minus infinity is refused although the node is uncovered and would keep its depth.
  const Case cases[] = {
      {"NaN", {{1, 17.5}, {2, nan}, {3, 2.0}, {4, 1.0}}, {}, false, "line 2: node 2 has the height NaN"},
      {"NaN where 0 marks missing nodes", {{1, 17.5}, {2, nan}, {3, 2.0}, {4, 1.0}}, {}, true,
       "line 2: node 2 has the height NaN"},
      {"infinity at a covered node", {{1, 17.5}, {2, 1.0}, {3, inf}, {4, 1.0}}, {true, true, true, true},
       false, "line 3: node 3 has the height Infinity"},
      {"minus infinity at a node without samples", {{1, 17.5}, {2, 1.0}, {3, 2.0}, {4, -inf}},
       {true, true, true, false}, false, "line 4: node 4 has the height -Infinity"},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    testing::writeFile(dir.file("mesh.grd"), gridText);
    testing::writeFile(dir.file("bathy_topo.out"), heightsText(c.heights));
    GridFile grid = readGridFile(dir.file("mesh.grd"));
    UpdateOptions options;
    options.covered = c.covered;
    options.zeroIsMissing = c.zeroIsMissing;
    try {
      applyHeights(grid, "mesh.grd", readHeightsFile(dir.file("bathy_topo.out")), "bathy_topo.out", options);
      ADD_FAILURE() << c.label << ": no error";
    } catch (const ToolError& error) {
      EXPECT_NE(std::string(error.what()).find("bathy_topo.out: " + c.says), std::string::npos)
          << c.label << ": " << error.what();
    }
  }
}

TEST(UpdateGridTest, RefusesHeightsThatDoNotBelongToTheGrid) {
  struct Case {
    const char* label;
    std::string grid;
    std::string heights;
    std::string says;  // with the name of the file at fault
  };
  std::string renumbered = gridText;
  renumbered.replace(renumbered.find("3 -93.99"), 1, "7");
  const Case cases[] = {
      {"one node short", gridText, heightsText({{1, 1.0}, {2, 2.0}, {3, 3.0}}),
       "bathy_topo.out: holds 3 node heights, but mesh.grd has 4 nodes"},
      {"out of order", gridText, heightsText({{1, 1.0}, {2, 2.0}, {4, 3.0}, {3, 4.0}}),
       "bathy_topo.out: line 3 gives node 4"},
      {"grid numbered otherwise", renumbered, heightsText(runHeights),
       "mesh.grd: node line 3 is numbered 7"},
      {"height not a number", gridText, "           1                17.5\n           2   abc\n",
       "bathy_topo.out: line 2: the height is not a number"},
      {"blank line inside", gridText, "           1  1.0\n\n           2  2.0\n",
       "bathy_topo.out: line 3: node line after the blank line 2"},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    testing::writeFile(dir.file("mesh.grd"), c.grid);
    testing::writeFile(dir.file("bathy_topo.out"), c.heights);
    try {
      // Reading stands inside the try because a refusal may come from a reader as well as from
      // applyHeights. The name passed here is a full path, so the expected text is looked for as a
      // part of the message.
      GridFile grid = readGridFile(dir.file("mesh.grd"));
      applyHeights(grid, "mesh.grd", readHeightsFile(dir.file("bathy_topo.out")),
                   dir.file("bathy_topo.out"), {});
      ADD_FAILURE() << c.label << ": no error";
    } catch (const ToolError& error) {
      EXPECT_NE(std::string(error.what()).find(c.says), std::string::npos)
          << c.label << ": " << error.what();
    }
  }
}

// Heights must come back exactly, so no tolerance is allowed. NaN is read without complaint;
// applyHeights is what refuses it. 1.5D+01 is 15. Blank lines may end the file, whereas a node
// line after one is an error.
TEST(UpdateGridTest, HeightsFileAcceptsEveryFormTheRunWrites) {
  ScratchDir dir;
  testing::writeFile(dir.file("bathy_topo.out"),
                     heightsText({{1, 1e15}, {2, -0.0025}, {3, 123456789012345.0}}) +
                         "           4                     NaN\n"
                         "           5  1.5D+01\n\n\n");
  const std::vector<NodeHeight> heights = readHeightsFile(dir.file("bathy_topo.out"));
  ASSERT_EQ(heights.size(), 5u);
  EXPECT_EQ(heights[0].height, 1e15);
  EXPECT_EQ(heights[1].height, -0.0025);
  EXPECT_EQ(heights[2].height, 123456789012345.0);
  EXPECT_TRUE(std::isnan(heights[3].height));
  EXPECT_EQ(heights[4].height, 15.0);
  EXPECT_EQ(heights[4].node, 5);
}

TEST(GridFileTest, UnreadableLinesAreNamedByLineAndRecord) {
  struct Case {
    const char* label;
    std::string text;
    std::string says;
  };
  const Case cases[] = {
      {"empty", "", "mesh.grd: the file is empty"},
      {"bad count", "h\n2 four\n", "mesh.grd: line 2: cannot read the count line"},
      {"bad node", "h\n1 3\n1 0 0 0\n2 0 x 0\n", "mesh.grd: line 4: cannot read node line 2 of 3"},
      {"ends early", "h\n1 3\n1 0 0 0\n2 1 0 0\n3 0 1 0\n",
       "mesh.grd: the file ends after line 5, before element line 1 of 1"},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    testing::writeFile(dir.file("mesh.grd"), c.text);
    try {
      readGridFile(dir.file("mesh.grd"));
      ADD_FAILURE() << c.label << ": no error";
    } catch (const ToolError& error) {
      EXPECT_NE(std::string(error.what()).find(c.says), std::string::npos)
          << c.label << ": " << error.what();
    }
  }
}

TEST(UpdateGridTest, ShiftMovesEveryNodeAndNothingElse) {
  ScratchDir dir;
  testing::writeFile(dir.file("mesh.grd"), gridText);
  GridFile grid = readGridFile(dir.file("mesh.grd"));
  shiftGrid(grid, -11.37, 2.6);
  ASSERT_EQ(grid.nodes.size(), 4u);
  // Coordinates are sums and may differ in the last places; the depth is not computed and must be
  // identical. Elements name nodes by number, so a shift leaves them alone.
  EXPECT_DOUBLE_EQ(grid.nodes[1].x, -93.99 - 11.37);
  EXPECT_DOUBLE_EQ(grid.nodes[1].y, 29.0 + 2.6);
  EXPECT_EQ(grid.nodes[1].value, -2.0);
  EXPECT_EQ(grid.elements[1].nodes, (std::array<int32_t, 3>{1, 3, 4}));
}

TEST(UpdateGridTest, ReprojectionKeepsLongitudeFirstAndComesBack) {
  ScratchDir dir;
  testing::writeFile(dir.file("mesh.grd"), gridText);
  GridFile grid = readGridFile(dir.file("mesh.grd"));
  // EPSG:4326 names latitude first; grid files hold longitude first.
  reprojectGrid(grid, "mesh.grd", "EPSG:4326", "EPSG:32615");
  // -93.99 is 0.99 degrees west of zone 15's central meridian: about 96.5 km.
  EXPECT_NEAR(grid.nodes[1].x, 500000 - 96500, 1000);
  // Northing counts from the equator: 29 degrees of about 110.66 km, times UTM's scale of 0.9996,
  // is about 3208 km.
  EXPECT_NEAR(grid.nodes[1].y, 3208000, 2000);
  reprojectGrid(grid, "mesh.grd", "EPSG:32615", "EPSG:4326");
  EXPECT_NEAR(grid.nodes[1].x, -93.99, 1e-9);
  EXPECT_NEAR(grid.nodes[1].y, 29.0, 1e-9);
  EXPECT_EQ(grid.nodes[1].value, -2.0);

  try {
    // The grid is back in longitude and latitude, so the unknown target is all there is to refuse.
    // The message names it by its command-line option, which tells the user which word to correct.
    reprojectGrid(grid, "mesh.grd", "EPSG:4326", "no such system");
    ADD_FAILURE() << "no error for an unknown system";
  } catch (const ToolError& error) {
    EXPECT_NE(std::string(error.what()).find("--t_srs 'no such system'"), std::string::npos)
        << error.what();
  }
}

TEST(DemSidecarTest, GivesTheSamplesUnitAndRefusesWhatIsNotASidecar) {
  struct Case {
    const char* label;
    std::string text;
    double metresPerUnit;  // 0: refused
    std::string says;
  };
  const std::string head = R"({"format": "terrain-heights DEM sidecar", "version": 1, )";
  const Case cases[] = {
      {"US survey feet", head + R"("vertical_unit": "US survey foot"})", metresPerFoot, ""},
      {"metres", head + R"("vertical_unit": "metre"})", 1.0, ""},
      {"international feet", head + R"("vertical_unit": "foot"})", 0.3048, ""},
      {"unknown unit", head + R"("vertical_unit": "fathom"})", 0, "unknown \"vertical_unit\" \"fathom\""},
      // Once taken silently as US survey feet.
      {"no unit", head + R"("vertical_crs": "unknown"})", 0, "no \"vertical_unit\""},
      {"another JSON file", R"({"format": "GeoJSON"})", 0, "not a DEM sidecar"},
      {"not JSON", "vertical_unit = metre", 0, "not a JSON file"},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    testing::writeFile(dir.file("dem.asc.json"), c.text);
    try {
      const std::optional<DemSidecar> sidecar = findDemSidecar(dir.file("dem.asc"));
      ASSERT_TRUE(sidecar.has_value()) << c.label;
      // metresPerUnit decides both ways: a row marked 0 that is accepted fails here, and a valid
      // row that throws fails in the catch below.
      EXPECT_EQ(sidecar->metresPerUnit, c.metresPerUnit) << c.label;
    } catch (const ToolError& error) {
      EXPECT_EQ(c.metresPerUnit, 0) << c.label << ": " << error.what();
      const std::string text = error.what();
      EXPECT_NE(text.find("dem.asc.json: "), std::string::npos) << c.label << ": " << text;
      EXPECT_NE(text.find(c.says), std::string::npos) << c.label << ": " << text;
    }
  }
  // A missing sidecar is no error but an empty result; one that exists and cannot be used throws.
  ScratchDir empty;
  EXPECT_FALSE(findDemSidecar(empty.file("dem.asc")).has_value());
}

// terrain_update_grid --dem INDEX on an index cut from the pair gives the
// grid --dem HEADER SAMPLES gives, byte for byte, with the same notes: nodes
// over the no-data corner keep their depth, and the sidecar comes from
// INDEX.json as from HEADER.json. No tile may be the new grid.
TEST(UpdateGridTest, TileIndexGivesThePairsGrid) {
  ScratchDir dir;
  const double u = testing_support::cellSize;
  // The tiles are 5 and 7 columns wide and 3, 5 and 4 rows high. The hole, rows 1 to 4 of columns
  // 9 to 12, crosses the seam between rows 3 and 4.
  testing::writePairAndTiles(
      dir, 12, 12, [](int r, int c) { return c > 8 && r < 5 ? -9999.0 : 0.5 * c - 0.25 * r; }, {1, 6}, {1, 4, 9});
  GridFile grid;
  grid.header = "lattice over tiles";
  for (int j = 0; j < 4; ++j) {
    // In cells from the south-west sample the nodes stand at 0.5, 4, 7.5 and 11 both ways, the
    // last exactly on the edge, since 12 samples span 11 cells. Numbers grow eastward, then
    // northward, so node 16 lies in the north-east corner, over the hole.
    for (int i = 0; i < 4; ++i) grid.nodes.push_back({1 + i + 4 * j, (0.5 + 3.5 * i) * u, (0.5 + 3.5 * j) * u, 2.0});
  }
  std::string heights;
  int32_t id = 1;
  for (int j = 0; j < 3; ++j) {
    for (int i = 0; i < 3; ++i) {
      // The south-west node of a square that is split along the diagonal to n + 5: n = 1 gives 1,
      // 2, 6 and 1, 6, 5, both counterclockwise.
      const int32_t n = 1 + i + 4 * j;
      grid.elements.push_back({id++, 3, {n, n + 1, n + 5}});
      grid.elements.push_back({id++, 3, {n, n + 5, n + 4}});
    }
  }
  for (int n = 1; n <= 16; ++n) heights += listInteger(n) + listReal(n == 16 ? 0.0 : 0.5 * n) + "\n";
  writeGridFile(grid, dir.file("mesh.grd"));
  testing::writeFile(dir.file("bathy_topo.out"), heights);
  // The notes name the DEM, so the pair's are rewritten before they are compared; dem.asc.json
  // becomes tiles.idx.json the same way. The loop ends because the replacement does not contain
  // the name searched for.
  const auto named = [](std::string text) {
    for (std::size_t at; (at = text.find("dem.asc")) != std::string::npos;) text.replace(at, 7, "tiles.idx");
    return text;
  };
  const std::string metres = R"({"format": "terrain-heights DEM sidecar", "vertical_unit": "metre"})";
  // The round without sidecars must come first, as the files written in the second stay in the
  // folder. The refusals at the end also use tiles.idx.json from it.
  for (const bool withSidecar : {false, true}) {
    if (withSidecar) {
      testing::writeFile(dir.file("dem.asc.json"), metres);
      testing::writeFile(dir.file("tiles.idx.json"), metres);
    }
    // --dem takes two words for a pair and one for an index, so the program has to tell them
    // apart. The option also stands before the grid in one run and after it in the other.
    const testing::ProgramRun byPair = testing::runProgram(
        UPDATE_GRID_PATH, dir, {"--dem", "dem.asc", "dem.bin", "mesh.grd", "bathy_topo.out", "pair.grd"});
    const testing::ProgramRun byIndex = testing::runProgram(
        UPDATE_GRID_PATH, dir, {"mesh.grd", "--dem", "tiles.idx", "bathy_topo.out", "index.grd"});
    ASSERT_EQ(byPair.status, 0) << byPair.err;
    EXPECT_EQ(byIndex.status, 0) << byIndex.err;
    // Some nodes lie over the hole of no data and keep their depth.
    EXPECT_NE(byPair.err.find("received no height from the run"), std::string::npos) << byPair.err;
    EXPECT_EQ(byIndex.err, named(byPair.err)) << withSidecar;
    EXPECT_EQ(testing::readFile(dir.file("index.grd")), testing::readFile(dir.file("pair.grd"))) << withSidecar;
  }
  // Inputs the command line does not name itself: a tile's samples, a tile's header and the
  // index's sidecar. Writing the new grid to one of them would destroy it.
  for (const char* input : {"tile 6_9.bin", "tile 1_4.asc", "tiles.idx.json"}) {
    const testing::ProgramRun run =
        testing::runProgram(UPDATE_GRID_PATH, dir, {"--dem", "tiles.idx", "mesh.grd", "bathy_topo.out", input});
    EXPECT_EQ(run.status, 2) << input;
    EXPECT_NE(run.err.find("'" + std::string(input) + "'"), std::string::npos) << run.err;
  }
}

}  // namespace
}  // namespace th::tools
