// A raster in tiles: a text index that names a global sample lattice and the
// DEM pairs placed on it, read and checked in one place for the program and
// its tools, and written here too.
//
//   # comment
//   lattice WEST SOUTH COLUMNS ROWS [SPACING]
//   tile FIRST_COLUMN FIRST_ROW HEADER_FILE SAMPLE_FILE
//   mesh NAME
//   omitted FIRST_COLUMN FIRST_ROW COLUMNS ROWS
//
// WEST and SOUTH place the lattice's south-west sample (reals at full
// precision); the lattice holds COLUMNS x ROWS samples SPACING degrees apart
// (a positive real at full precision; without it, the fixed spacing), row 1
// the northern-most, column 1 the western-most, exactly as one DEM header of
// that size and corner places them, with SPACING in place of the fixed
// spacing. Each tile is an ordinary DEM pair whose north-west sample lies at
// lattice column FIRST_COLUMN, row FIRST_ROW; its samples lie at the
// lattice's spacing, whatever its header's reader fixes. Its file names are
// relative to the index's folder, in double quotes when they hold a blank (a
// quote inside is doubled).
//
// An index cut for one mesh (terrain_prepare_dem --mosaic --mesh) names it
// on one mesh line, as the tool was given it, and lists on omitted lines the
// blocks of the lattice whose tiles it left out although sources cover them:
// COLUMNS x ROWS samples from column FIRST_COLUMN, row FIRST_ROW. They hold
// no tile and read as missing samples, as any hole does; the lines only let
// a run or a check over another mesh say why. Omitted blocks lie inside the
// lattice and meet no tile; omitted lines need the mesh line, and both come
// after the lattice line. Readers older than these lines refuse them as
// unknown keywords rather than take the holes for missing data.
//
// The second half of each sample record of a tile, which the run never
// reads, may hold per sample the source it came from: see
// DemSourceNumberReader.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "raster/dem_raster.h"
#include "units/unit_pool.h"

namespace th {

// One tile: a DEM pair and its place on the lattice.
struct DemMosaicTile {
  int32_t line = 0;         // of the index
  int64_t firstColumn = 0;  // the lattice column of its west-most samples
  int64_t firstRow = 0;     // the lattice row of its north-most samples
  DemRaster raster;         // its header's size and place, the lattice's spacing
  std::string headerFile;   // the index's folder and the name given
  std::string sampleFile;
  int64_t lastColumn() const { return firstColumn + raster.demNumCols - 1; }
  int64_t lastRow() const { return firstRow + raster.demNumRows - 1; }
};

// A block of the lattice whose tiles were left out of an index cut for a
// mesh: lattice columns and rows, first and last included.
struct DemMosaicOmission {
  int32_t line = 0;  // of the index; 0 for one not read from a file
  int64_t firstColumn = 0, firstRow = 0, lastColumn = 0, lastRow = 0;
};

// "columns 2701..5400, rows 1..2700"
std::string omissionText(const DemMosaicOmission& block);

class DemMosaic {
 public:
  DemMosaic() = default;

  const std::string& indexFile() const { return indexFile_; }
  // The one raster the mosaic stands for: its size and place, the values a
  // DEM header of the lattice would give.
  const DemRaster& lattice() const { return lattice_; }
  const std::vector<DemMosaicTile>& tiles() const { return tiles_; }

  // found := the positions in tiles() of the tiles that hold samples of
  // rows rowStart..rowEnd and columns colStart..colEnd of the lattice, west
  // to east (tiles do not overlap, so no two share a column of one row).
  void tilesMeeting(int64_t rowStart, int64_t rowEnd, int64_t colStart, int64_t colEnd,
                    std::vector<int32_t>& found) const;

  // The mesh the index was cut for, as its mesh line names it; empty for an
  // index of every tile that holds a height.
  const std::string& cutForMesh() const { return cutForMesh_; }
  // The blocks whose tiles were left out, in the order of their lines.
  const std::vector<DemMosaicOmission>& omitted() const { return omitted_; }
  // found := the positions in omitted() of the blocks that meet rows
  // rowStart..rowEnd and columns colStart..colEnd.
  void omittedMeeting(int64_t rowStart, int64_t rowEnd, int64_t colStart, int64_t colEnd,
                      std::vector<int32_t>& found) const;

 private:
  friend DemMosaic readDemMosaic(std::string_view indexFile);
  void buildTileGrid();
  // The buckets from..to (0-based) that lattice indices first..last fall in.
  void bucketRange(int64_t first, int64_t last, int64_t size, int64_t count, int64_t& from, int64_t& to) const;

  std::string indexFile_;
  DemRaster lattice_;
  std::vector<DemMosaicTile> tiles_;
  std::string cutForMesh_;
  std::vector<DemMosaicOmission> omitted_;
  // The lattice cut into equal buckets, each listing the tiles that meet it,
  // so that the few tiles near a block are found without a search of all.
  int64_t bucketRows_ = 1, bucketColumns_ = 1;   // lattice rows and columns per bucket
  int64_t numBucketRows_ = 0, numBucketColumns_ = 0;
  std::vector<int64_t> bucketStart_;  // bucket b lists bucketTiles_[bucketStart_[b] .. bucketStart_[b + 1] - 1]
  std::vector<int32_t> bucketTiles_;
};

// Whether the file at path (trailing blanks are not part of it) is a tile
// index rather than a DEM header: a regular file whose first word, past blank
// lines and comments, is "lattice" (no DEM header starts so: its first line
// holds the column count). When not, why (if given) says what the file is.
bool isDemMosaicIndex(std::string_view path, std::string* why = nullptr);

// Reads the index and every tile's header, and checks the whole mosaic
// before any sample is read: every line well formed, the lattice first and
// once, at least one tile; each tile inside the lattice, its header's
// south-west sample within half a cell of the place its line and size give
// it, its sample file a regular file holding every row; no two tiles
// overlapping. Any failure stops (status 4) naming the index file and line.
// A name in the index is taken relative to the folder of the index file,
// found through the index's name when that is a symbolic link.
DemMosaic readDemMosaic(std::string_view indexFile);

// The text of an index: the lattice line (WEST, SOUTH and SPACING to full
// precision; SPACING only when it is not the fixed spacing, so that such an
// index reads as indexes always did), the mesh and omitted lines of an index
// cut for a mesh (none without one: such an index is as it always was) and
// one line per tile, names quoted where they must be.
struct DemMosaicEntry {
  int64_t firstColumn = 0, firstRow = 0;
  std::string headerName, sampleName;  // relative to the index's folder
};
struct DemMosaicCut {
  std::string meshName;                    // empty: not cut for a mesh
  std::vector<DemMosaicOmission> omitted;  // line unused
};
std::string formatDemMosaicIndex(double west, double south, int64_t numCols, int64_t numRows,
                                 const std::vector<DemMosaicEntry>& tiles, double spacing = fixedDemCellSize,
                                 const DemMosaicCut& cut = {});

// Which source gave each sample of a mosaic, as terrain_prepare_dem --mosaic
// records it in the second half of each sample record of a tile: the
// source's 1-based place in the list it was given, a little-endian 8-byte
// integer per sample, 0 where the sample is missing. A file written before
// this was recorded holds zeros there: 0 reads as "unknown". The run never
// reads this half; only tools that report where heights came from do.
class DemSourceNumberReader {
 public:
  // The mosaic must outlive the reader, which keeps a few tiles' files open.
  explicit DemSourceNumberReader(const DemMosaic& mosaic);
  ~DemSourceNumberReader();
  DemSourceNumberReader(const DemSourceNumberReader&) = delete;
  DemSourceNumberReader& operator=(const DemSourceNumberReader&) = delete;

  // destination[0 .. colEnd - colStart] := the source numbers of lattice row
  // r, columns colStart..colEnd: 0 between tiles and wherever no source is
  // recorded (a last record holding only its samples included). A tile's
  // file that cannot be opened or read stops (status 4) naming it, as the
  // samples' readers do. Rows and columns outside the lattice read as 0.
  void read(int64_t r, int64_t colStart, int64_t colEnd, int64_t* destination);

 private:
  static constexpr int maxHeldFiles = 64;
  const DemMosaic& mosaic_;
  std::vector<std::unique_ptr<RecordFile>> files_;  // by tile, held once read
  int heldFiles_ = 0;
  std::vector<int32_t> found_;
};

}  // namespace th
