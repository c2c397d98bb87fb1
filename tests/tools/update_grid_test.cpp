#include "tools/update_grid/grid_update.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <sstream>

#include "common/text_format.h"
#include "tests/tools/tool_test_support.h"
#include "tools/common/tool_files.h"

namespace th::tools {
namespace {

using testing::ScratchDir;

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
const std::vector<std::pair<int, double>> runHeights = {{1, 17.5}, {2, 0.0}, {3, -3.25}, {4, 0.05}};

std::vector<double> fourthColumn(const std::string& path) {
  const auto lines = testing::readLines(path);
  std::vector<double> values;
  for (std::size_t k = 2; k < 6; ++k) {
    std::istringstream fields(lines.at(k));
    double id, x, y, value;
    fields >> id >> x >> y >> value;
    values.push_back(value);
  }
  return values;
}

TEST(UpdateGridTest, WritesTheHeightsInTheGridLayoutAndKeepsTheRest) {
  ScratchDir dir;
  testing::writeFile(dir.file("mesh.grd"), gridText);
  testing::writeFile(dir.file("bathy_topo.out"), heightsText(runHeights));
  GridFile grid = readGridFile(dir.file("mesh.grd"));
  applyHeights(grid, "mesh.grd", readHeightsFile(dir.file("bathy_topo.out")), "bathy_topo.out", {});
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

TEST(UpdateGridTest, OptionsConvertFlipAndKeepTheGridsValueWhereNothingWasComputed) {
  struct Case {
    const char* label;
    UpdateOptions options;
    std::vector<double> expected;
  };
  const double f = metresPerFoot;
  const Case cases[] = {
      {"feet to metres", {true, false, false}, {17.5 * f, 0.0, -3.25 * f, 0.05 * f}},
      {"depths", {false, true, false}, {-17.5, 0.0, 3.25, -0.05}},
      {"keep missing", {false, false, true}, {17.5, -2.0, -3.25, 0.05}},
      {"all three", {true, true, true}, {-17.5 * f, -2.0, 3.25 * f, -0.05 * f}},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    testing::writeFile(dir.file("mesh.grd"), gridText);
    testing::writeFile(dir.file("bathy_topo.out"), heightsText(runHeights));
    GridFile grid = readGridFile(dir.file("mesh.grd"));
    applyHeights(grid, "mesh.grd", readHeightsFile(dir.file("bathy_topo.out")), "bathy_topo.out",
                 c.options);
    writeGridFile(grid, dir.file("new.grd"));
    const std::vector<double> values = fourthColumn(dir.file("new.grd"));
    for (std::size_t k = 0; k < 4; ++k) {
      EXPECT_NEAR(values[k], c.expected[k], 1e-10) << c.label << ", node " << k + 1;
    }
    if (c.expected[1] == 0.0) {
      // A depth of 0 is written without a minus sign.
      EXPECT_EQ(testing::readLines(dir.file("new.grd"))[3].substr(49), "   0.0000000000") << c.label;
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
  EXPECT_DOUBLE_EQ(grid.nodes[1].x, -93.99 - 11.37);
  EXPECT_DOUBLE_EQ(grid.nodes[1].y, 29.0 + 2.6);
  EXPECT_EQ(grid.nodes[1].value, -2.0);
  EXPECT_EQ(grid.elements[1].nodes, (std::array<int32_t, 3>{1, 3, 4}));
}

}  // namespace
}  // namespace th::tools
