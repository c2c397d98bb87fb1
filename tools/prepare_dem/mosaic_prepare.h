// A tile mosaic from several GDAL sources: their heights, in a priority
// order, on one lattice of the DEM's spacing, cut into tiles that are each an
// ordinary DEM pair, with the tile index and one sidecar.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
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
  // The lattice's spacing in degrees; with nativeSpacing, the finest
  // source's own spacing instead.
  double spacing = fixedDemCellSize;
  bool nativeSpacing = false;
};

// --spacing's value: arc-seconds, as a positive number ("1", "0.5") or a
// fraction of whole numbers ("1/9", "1/27"), made degrees as ARCSEC / 3600
// rounded once (a fraction A/B as A / (B * 3600)); one third of an
// arc-second, however written as a fraction, is the program's fixed spacing
// exactly. "native" sets nativeSpacing. Throws OptionError naming the value.
void parseMosaicSpacing(const std::string& text, MosaicOptions& options);

// "9.2592592409346249e-05 degrees (1/3 arc-second)": the spacing for notes
// and summaries.
std::string spacingText(double spacing);

struct MosaicReport {
  double west = 0.0, south = 0.0;  // the lattice's south-west sample
  double spacing = fixedDemCellSize;
  int64_t numCols = 0, numRows = 0;
  std::string tilesFolder;      // the folder of this run's tiles
  int64_t tilesInSources = 0;   // tiles of the lattice that meet some source
  int64_t tilesOutsideMesh = 0; // of those, met by no element's window
  int64_t tilesEmpty = 0;       // prepared, every sample missing: not written
  int64_t tilesWritten = 0;
  int64_t missingSamples = 0;   // in the tiles written
  // With a mesh, the tiles met by no element's window, as blocks of whole
  // tiles (lattice columns and rows).
  std::vector<DemMosaicOmission> omitted;
};

// The mesh an index is cut for, as its sidecar records it: the name as
// given, its size and a 64-bit FNV-1a digest of the grid file's bytes.
struct MeshRecord {
  std::string name;
  int64_t nodes = 0, elements = 0, bytes = 0;
  uint64_t digest = 0;
};
// The digest of the file's bytes; a ToolError naming it when unreadable.
MeshRecord meshRecord(const std::string& path, int64_t nodes, int64_t elements);

// Tiles (tile column, tile row, 0-based, in increasing row then column
// order) gathered into blocks: runs along a row, runs of equal columns on
// consecutive rows merged; in lattice columns and rows for tiles of size
// samples on a lattice of numCols x numRows.
std::vector<DemMosaicOmission> tileBlocks(const std::vector<std::pair<int64_t, int64_t>>& tiles, int64_t size,
                                          int64_t numCols, int64_t numRows);

// The folder of the tiles: INDEX.tiles beside the index, holding one folder
// set-XXXXXX per version of the index; the tiles in it are cC_rR.asc and
// cC_rR.bin, C and R the lattice column and row of their north-west sample.
std::string tilesFolderFor(const std::string& indexPath);

// The arguments alone: throws OptionError, or UsageError for an output that
// is an input.
void checkMosaicOptions(const MosaicOptions& options);

// Writes the tiles into a new set folder, then the index and the sidecar
// INDEX.json aside, puts the index in place, then the sidecar (a reader may
// meet the new tiles with the earlier sidecar for that moment, never the
// earlier tiles with the new sidecar), and removes the earlier versions'
// sets. A failure is a ToolError naming the file; the index, the sidecar
// and the tiles are then as they were (an index put in place is put back),
// and the folders the run made are gone.
MosaicReport prepareMosaic(const MosaicOptions& options);

}  // namespace th::tools
