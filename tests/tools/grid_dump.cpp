// Prints what the tools' C++ readers take from a file, one line per item and
// every real in full precision, so that terrain_plot's own Python readers
// can be checked against them on the same files. Also writes a node coverage
// file with the tools' writer, the only C++ side of that format.
//
//   grid_dump grid FILE                   header, node, element, trailing lines
//   grid_dump heights FILE                height lines
//   grid_dump write-coverage FILE BITS    BITS: one 0 or 1 per node
//   grid_dump index FILE                  a tile index: lattice, then each
//                                         tile's line, place, size and files
//
// Exit status: 0 read, 1 a read error (its text on standard error), 2 usage.

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "common/process_stop.h"
#include "raster/dem_mosaic.h"
#include "tools/common/sample_coverage.h"
#include "tools/common/tool_files.h"

namespace {

int dumpGrid(const std::string& path) {
  const th::tools::GridFile grid = th::tools::readGridFile(path);
  std::printf("header %s\n", grid.header.c_str());
  for (const th::tools::GridNode& node : grid.nodes) {
    std::printf("node %d %.17g %.17g %.17g\n", node.id, node.x, node.y, node.value);
  }
  for (const th::tools::GridElement& element : grid.elements) {
    std::printf("element %d %d %d %d %d\n", element.id, element.vertexCount, element.nodes[0],
                element.nodes[1], element.nodes[2]);
  }
  for (const std::string& line : grid.trailingLines) std::printf("trailing %s\n", line.c_str());
  return 0;
}

int dumpHeights(const std::string& path) {
  for (const th::tools::NodeHeight& entry : th::tools::readHeightsFile(path)) {
    std::printf("height %d %.17g\n", entry.node, entry.height);
  }
  return 0;
}

// The lattice as a DEM header of it gives it, and each tile's place.
int dumpIndex(const std::string& path) {
  const th::DemMosaic mosaic = th::readDemMosaic(path);
  const th::DemRaster& lattice = mosaic.lattice();
  std::printf("lattice %.17g %.17g %d %d\n", lattice.demWest, lattice.demSouth, lattice.demNumCols,
              lattice.demNumRows);
  for (const th::DemMosaicTile& tile : mosaic.tiles()) {
    std::printf("tile %d %lld %lld %d %d %s\t%s\n", tile.line, static_cast<long long>(tile.firstColumn),
                static_cast<long long>(tile.firstRow), tile.raster.demNumCols, tile.raster.demNumRows,
                tile.headerFile.c_str(), tile.sampleFile.c_str());
  }
  return 0;
}

int usage() {
  std::fputs("usage: grid_dump grid FILE | heights FILE | write-coverage FILE BITS | index FILE\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  try {
    if (args.size() == 2 && args[0] == "grid") return dumpGrid(argv[2]);
    if (args.size() == 2 && args[0] == "heights") return dumpHeights(argv[2]);
    if (args.size() == 2 && args[0] == "index") return dumpIndex(argv[2]);
    if (args.size() == 3 && args[0] == "write-coverage") {
      std::vector<bool> covered;
      for (const char bit : args[2]) {
        if (bit != '0' && bit != '1') return usage();
        covered.push_back(bit == '1');
      }
      th::tools::writeNodeCoverage(covered, argv[2]);
      return 0;
    }
  } catch (const th::tools::ToolError& error) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  } catch (const th::ProcessStop& stop) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", stop.errorText.c_str());
    return 1;
  }
  return usage();
}
