// What the companion programs share: the grid file as a plain record of its
// lines, the node heights file of a run, and the DEM header read the way the
// main program reads it.
#pragma once

#include <array>
#include <optional>
#include <utility>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "raster/dem_mosaic.h"
#include "raster/dem_raster.h"
#include "units/unit_pool.h"

namespace th::tools {

// A failure the user can fix: the text names the file and what is wrong.
struct ToolError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A wrong argument rather than a problem with a file: the tool exits 2.
struct UsageError : ToolError {
  using ToolError::ToolError;
};

struct GridNode {
  int32_t id = 0;
  double x = 0.0;
  double y = 0.0;
  double value = 0.0;  // the fourth column: depth or height
};

struct GridElement {
  int32_t id = 0;
  int32_t vertexCount = 0;
  std::array<int32_t, 3> nodes{};  // node line positions, 1-based, unchecked
};

// A grid file as written: node and element numbers are kept as they stand,
// so that checks can see numbering the main program would misread.
struct GridFile {
  std::string header;
  std::vector<GridNode> nodes;
  std::vector<GridElement> elements;
  // Whatever follows the element lines (boundary sections of other models):
  // the main program never reads it, but a modeller needs it kept.
  std::vector<std::string> trailingLines;
};

// Reads with the main program's free-form rules; a line it could not read
// is an error here rather than a silent default.
GridFile readGridFile(const std::string& path);

// Writes the node and element lines in the main program's own grid layout,
// then the trailing lines unchanged. The file is replaced only once complete.
void writeGridFile(const GridFile& grid, const std::string& path);

struct NodeHeight {
  int32_t node = 0;
  double height = 0.0;
};

// The lines of a bathy_topo.out: node number and height. Accepts any spacing
// and the exponent forms the main program writes; blank lines only at the end.
std::vector<NodeHeight> readHeightsFile(const std::string& path);

// An open raster, opened as the main program opens it, so that tools see
// exactly what a run will see: a DEM pair or, when mosaic is set, a tile
// index (headerPath then names the index, samplesPath is empty).
struct DemPair {
  std::string headerPath;
  std::string samplesPath;
  UnitPool pool;
  DemRaster dem;
  int32_t demUnit = 0;
  std::optional<DemMosaic> mosaic;
};

// Opens both files; a problem with either is a ToolError naming it.
void openDemPair(DemPair& pair, const std::string& headerPath, const std::string& samplesPath);

// Reads a tile index and every tile's header, checked as the run checks
// them; dem is the lattice. A problem is a ToolError naming the index line.
void openDemMosaic(DemPair& pair, const std::string& indexPath);

// Every file of an open raster a tool reads, for refuseOutputClashes: the
// pair's two, or the index and each tile's header and samples.
std::vector<std::pair<std::string, std::string>> demInputFiles(const DemPair& pair);

// The header of a pair, through openDemPair.
DemRaster readDemPair(const std::string& headerPath, const std::string& samplesPath);

// "a, b, c" for the first `limit` items, then ", ..." when there are more.
std::string firstFew(const std::vector<std::string>& items, std::size_t limit = 5);

}  // namespace th::tools
