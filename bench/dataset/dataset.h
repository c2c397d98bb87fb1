// A synthetic benchmark dataset in the program's own input formats: the
// six-line ASCII DEM header, the direct-access sample file and a graded
// triangular grid along a coastline. The same options always give the same
// bytes, so figures measured on different days compare.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace th::bench {

// A long coast on a lattice of tiles rather than one raster: the mesh is a
// band along a shoreline that rises northward from west to east, and tiles
// exist only where the band's shore strip passes, so the lattice (the band's
// bounding box) is mostly holes. Lengths in cells of the lattice.
struct CoastLayout {
  int32_t columns = 0;      // the lattice's, west to east; any number
  int32_t bandRows = 0;     // the band's height, across the shore
  double rise = 0.0;        // rows the band climbs per column
  int32_t tileColumns = 0;  // tiles on a grid of this size from the north-west
  int32_t tileRows = 0;
  double stripHalfWidth = 0.0;  // a tile is written when it holds a sample this near the shoreline
  double meanderLength = 0.0;   // of the shoreline's longer wave
  double meanderAmplitude = 0.0;
  // The lattice's rows: the band's plus its climb.
  int32_t latticeRows() const;
};

struct DatasetSize {
  std::string name;           // "S", "M", "L", "XL", "C" or a caller's label
  int32_t rasterSize = 0;     // columns = rows; 0 for a coast
  int64_t targetElements = 0;
  std::optional<CoastLayout> coast;  // set: tiles and an index, no single raster
};

// The named sizes: S, M, L and XL (XL is the L raster with a finer mesh), and
// C, a sparse coast of about 13 degrees on a lattice of 140,400 columns.
std::optional<DatasetSize> presetSize(std::string_view name);

struct DatasetOptions {
  DatasetSize size;
  uint64_t seed = 20240605;
  int threads = 2;  // for the raster; the bytes do not depend on it
};

struct DatasetSummary {
  int32_t rasterSize = 0;       // a coast: 0
  int64_t latticeColumns = 0;   // the raster's or the lattice's
  int64_t latticeRows = 0;
  int32_t numTiles = 0;         // a coast's; 0 for one raster
  int32_t numNodes = 0;
  int32_t numElements = 0;
  int32_t maxNeighbors = 0;     // over all nodes; the program accepts 15
  double finestSpacing = 0.0;   // node spacing near the coast, raster cells
  double coarsestSpacing = 0.0; // node spacing farthest offshore, raster cells
  int64_t usableSamples = 0;
  int64_t missingSamples = 0;   // -9999.0 patches
  double lowestHeight = 0.0;    // over usable samples, feet
  double highestHeight = 0.0;
  uint64_t sampleFileBytes = 0;  // a coast: of all its tiles
  uint64_t gridFileBytes = 0;
};

// File names inside a dataset directory. The summary file is written last:
// a directory without it holds an interrupted or older generation.
inline constexpr const char* gridFileName = "mesh.grd";
inline constexpr const char* outputGridFileName = "out.grd";
inline constexpr const char* demHeaderFileName = "dem.asc";
inline constexpr const char* sampleFileName = "dem.bin";
inline constexpr const char* namesFileName = "names.txt";
inline constexpr const char* summaryFileName = "dataset.txt";
// A coast's: the index, and the tiles' pairs in tilesDirName, named by their
// place on the tile grid (rRRRcCCC.asc and .bin, counted from 1).
inline constexpr const char* indexFileName = "tiles.idx";
inline constexpr const char* tilesDirName = "tiles";

// Bytes the dataset will take on disk, roughly (the grid is estimated; a
// coast's tiles are bounded from above).
uint64_t estimatedBytes(const DatasetSize& size);

// Writes the dataset into dir (created if needed), replacing what is there.
// Throws std::runtime_error on a failed write or on a mesh that the program
// would reject (a clockwise triangle, more than 15 neighbours of a node).
DatasetSummary writeDataset(const DatasetOptions& options, const std::filesystem::path& dir);

}  // namespace th::bench
