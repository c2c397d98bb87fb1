// A tile mosaic from several GDAL sources: their heights, in a priority
// order, on one lattice of the DEM's spacing, cut into tiles that are each an
// ordinary DEM pair, with the tile index and one sidecar.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/prepare_dem/dem_prepare.h"

namespace th::tools {

// Samples per tile side by default: a quarter of a degree, 2700 x 2700
// samples, 117 MB of sample file.
constexpr int32_t defaultTileSize = 2700;

struct MosaicOptions {
  // What every source shares (CRS, unit, no-data values, resampling, extent,
  // warp arguments) and the progress, notes and warnings; its source,
  // headerPath and samplesPath are not used.
  PrepareOptions prepare;
  // The first wins: a sample missing in one is taken from the next.
  std::vector<std::string> sources;
  std::string indexPath;
  int32_t tileSize = defaultTileSize;
  std::string meshPath;  // empty: every tile that holds a sample
  int jobs = 1;          // processes preparing tiles
};

struct MosaicReport {
  double west = 0.0, south = 0.0;  // the lattice's south-west sample
  int64_t numCols = 0, numRows = 0;
  std::string tilesFolder;      // the folder of this run's tiles
  int64_t tilesInSources = 0;   // tiles of the lattice that meet some source
  int64_t tilesOutsideMesh = 0; // of those, met by no element's window
  int64_t tilesEmpty = 0;       // prepared, every sample missing: not written
  int64_t tilesWritten = 0;
  int64_t missingSamples = 0;   // in the tiles written
};

// The folder of the tiles: INDEX.tiles beside the index, holding one folder
// set-XXXXXX per version of the index; the tiles in it are cC_rR.asc and
// cC_rR.bin, C and R the lattice column and row of their north-west sample.
std::string tilesFolderFor(const std::string& indexPath);

// The arguments alone: throws OptionError, or UsageError for an output that
// is an input.
void checkMosaicOptions(const MosaicOptions& options);

// Writes the tiles into a new set folder, then the sidecar INDEX.json, then
// the index, then removes the earlier versions' sets. A failure is a
// ToolError naming the file; the index, an earlier one included, and its
// tiles are then as they were.
MosaicReport prepareMosaic(const MosaicOptions& options);

}  // namespace th::tools
