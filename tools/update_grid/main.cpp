// terrain_update_grid: writes a grid with the heights of a run in its fourth
// column, or with its coordinates moved.
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/text_format.h"
#include "tools/common/tool_files.h"
#include "tools/update_grid/grid_update.h"

namespace {

constexpr const char* usage =
    "usage: terrain_update_grid [options] GRID BATHY_TOPO NEW_GRID\n"
    "       terrain_update_grid --shift DX DY GRID NEW_GRID\n"
    "\n"
    "Writes NEW_GRID: GRID's nodes and elements, in the layout terrain_heights\n"
    "writes grids, with the fourth column taken from BATHY_TOPO (the node heights\n"
    "of a run over GRID). Lines after the elements are copied unchanged.\n"
    "\n"
    "options:\n"
    "  --feet-to-metres   the heights are in US survey feet: write metres\n"
    "  --depths           write depths, positive downward\n"
    "  --keep-missing     nodes that received no height (0) keep GRID's value\n"
    "  --shift DX DY      add DX to every x and DY to every y (degrees)\n";

[[noreturn]] void usageError(const std::string& text) {
  std::cerr << "terrain_update_grid: " << text << "\n\n" << usage;
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace th::tools;
  UpdateOptions options;
  std::optional<std::pair<double, double>> shift;
  std::vector<std::string> names;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::cout << usage;
      return 0;
    } else if (arg == "--feet-to-metres") {
      options.feetToMetres = true;
    } else if (arg == "--depths") {
      options.depths = true;
    } else if (arg == "--keep-missing") {
      options.keepMissing = true;
    } else if (arg == "--shift") {
      double dx = 0, dy = 0;
      if (i + 2 >= argc || !th::parseFreeFormReal(argv[i + 1], dx) ||
          !th::parseFreeFormReal(argv[i + 2], dy)) {
        usageError("--shift needs two numbers, DX and DY");
      }
      shift.emplace(dx, dy);
      i += 2;
    } else if (arg.size() > 1 && arg[0] == '-') {
      usageError("unknown option " + arg);
    } else {
      names.push_back(arg);
    }
  }
  const bool withHeights = names.size() == 3;
  if (!withHeights && !(names.size() == 2 && shift)) {
    usageError("needs GRID, BATHY_TOPO and NEW_GRID (or GRID and NEW_GRID with --shift)");
  }
  if (!withHeights && (options.feetToMetres || options.depths || options.keepMissing)) {
    usageError("--feet-to-metres, --depths and --keep-missing need a BATHY_TOPO");
  }

  try {
    const std::string& gridName = names.front();
    GridFile grid = readGridFile(gridName);
    if (withHeights) applyHeights(grid, gridName, readHeightsFile(names[1]), names[1], options);
    if (shift) shiftGrid(grid, shift->first, shift->second);
    writeGridFile(grid, names.back());
    return 0;
  } catch (const ToolError& error) {
    std::cerr << "terrain_update_grid: " << error.what() << '\n';
    return 1;
  }
}
