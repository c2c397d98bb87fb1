#include "tools/check_grid/grid_check.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <optional>
#include <utility>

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
        "elements crossing the raster's edge (only partly sampled): 4 elements: 1, 2, 5, 6"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> lines;
    for (const Finding& f : checkGrid(c.mesh(), c.raster)) lines.push_back(findingLine(f));
    EXPECT_EQ(lines, c.lines) << c.label;
  }
}

}  // namespace
}  // namespace th::tools
