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

struct DatasetSize {
  std::string name;           // "S", "M", "L", "XL" or a caller's label
  int32_t rasterSize = 0;     // columns = rows
  int64_t targetElements = 0;
};

// The named sizes: S, M, L and XL (XL is the L raster with a finer mesh).
std::optional<DatasetSize> presetSize(std::string_view name);

struct DatasetOptions {
  DatasetSize size;
  uint64_t seed = 20240605;
  int threads = 2;  // for the raster; the bytes do not depend on it
};

struct DatasetSummary {
  int32_t rasterSize = 0;
  int32_t numNodes = 0;
  int32_t numElements = 0;
  int32_t maxNeighbors = 0;     // over all nodes; the program accepts 15
  double finestSpacing = 0.0;   // node spacing near the coast, raster cells
  double coarsestSpacing = 0.0; // node spacing farthest offshore, raster cells
  int64_t usableSamples = 0;
  int64_t missingSamples = 0;   // -9999.0 patches
  double lowestHeight = 0.0;    // over usable samples, feet
  double highestHeight = 0.0;
  uint64_t sampleFileBytes = 0;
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

// Bytes the dataset will take on disk, roughly (the grid is estimated).
uint64_t estimatedBytes(const DatasetSize& size);

// Writes the dataset into dir (created if needed), replacing what is there.
// Throws std::runtime_error on a failed write or on a mesh that the program
// would reject (a clockwise triangle, more than 15 neighbours of a node).
DatasetSummary writeDataset(const DatasetOptions& options, const std::filesystem::path& dir);

}  // namespace th::bench
