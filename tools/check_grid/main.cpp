// terrain_check_grid: lists what the main program would silently do with a
// mesh, before a long run.
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "tools/check_grid/grid_check.h"
#include "tools/common/tool_files.h"

namespace {

constexpr const char* usage =
    "usage: terrain_check_grid GRID [DEM_HEADER DEM_SAMPLES]\n"
    "\n"
    "Checks a grid file for what terrain_heights cannot use or stops on:\n"
    "clockwise and zero-area elements, nodes with more than 15 neighbours,\n"
    "neighbouring nodes at one position, node numbers not 1..N in order,\n"
    "element lines naming nodes out of range and, with the DEM pair, elements\n"
    "outside or crossing the raster. One line per kind of finding.\n"
    "\n"
    "exit status: 0 no findings, 1 findings, 2 the check could not be made\n";

}  // namespace

int main(int argc, char** argv) {
  using namespace th::tools;
  std::vector<std::string> names;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::cout << usage;
      return 0;
    }
    names.push_back(arg);
  }
  if (names.size() != 1 && names.size() != 3) {
    std::cerr << "terrain_check_grid: needs GRID, or GRID DEM_HEADER DEM_SAMPLES\n\n" << usage;
    return 2;
  }
  try {
    const GridFile grid = readGridFile(names[0]);
    std::optional<RasterExtent> raster;
    if (names.size() == 3) {
      const th::DemRaster dem = readDemPair(names[1], names[2]);
      raster = RasterExtent{dem.demWest, dem.demSouth, dem.demEast, dem.demNorth};
    }
    const std::vector<Finding> findings = checkGrid(grid, raster);
    const auto counted = [](std::size_t n, const std::string& noun) {
      return std::to_string(n) + " " + noun + (n == 1 ? "" : "s");
    };
    std::cout << names[0] << ": " << counted(grid.nodes.size(), "node") << ", "
              << counted(grid.elements.size(), "element") << (raster ? ", over the raster of " + names[1] : std::string())
              << (findings.empty() ? ": no findings" : "") << '\n';
    for (const Finding& finding : findings) std::cout << findingLine(finding) << '\n';
    return findings.empty() ? 0 : 1;
  } catch (const ToolError& error) {
    std::cerr << "terrain_check_grid: " << error.what() << '\n';
    return 2;
  }
}
