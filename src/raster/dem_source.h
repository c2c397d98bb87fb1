// Where the element phase gets its samples: the raster as an object asked for
// the samples of a block of rows and columns, whatever holds them (the
// program's sample file, mapped or read; a mosaic of tiles; a raster in
// memory for tests). Rows and columns are global, 1-based, rows from the
// north, in 64-bit arithmetic.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "raster/dem_mosaic.h"
#include "raster/dem_raster.h"
#include "units/unit_pool.h"

namespace th {

// The samples of a block of rows: the sample of the block's k-th row and
// column c at row(k)[c - colStart].
struct SampleRows {
  const double* first = nullptr;  // row rowStart, column colStart
  int64_t stride = 0;             // samples from one row to the next
  // Columns after colEnd that each row may also be read at (the same
  // addresses, the same rows), for reading ahead; 0 when none.
  int64_t columnsAfter = 0;
  const double* row(int64_t k) const { return first + k * stride; }
};

class DemSource {
 public:
  virtual ~DemSource() = default;
  DemSource(const DemSource&) = delete;
  DemSource& operator=(const DemSource&) = delete;

  // The header values: the raster's size and position.
  const DemRaster& raster() const { return raster_; }

  // The samples of rows rowStart..rowEnd and columns colStart..colEnd, both
  // ranges non-empty, the columns within 1..demNumCols. Valid until the next
  // call on this source. A row the source does not hold stops the process
  // (status 4), the first such row of the block, in order.
  virtual SampleRows rows(int64_t rowStart, int64_t rowEnd, int64_t colStart, int64_t colEnd) = 0;

  // The samples of columns colStart..colEnd of row r: rows(r, r, ...).
  const double* rowSamples(int64_t r, int64_t colStart, int64_t colEnd) {
    return rows(r, r, colStart, colEnd).first;
  }

  // Stops the process (status 4) when samples handed out so far may have
  // been lost since (a mapped file cut short during the run reads as
  // zeros): called before what was read is used.
  virtual void checkIntact() const {}

  // A digest of how the samples are laid out beyond raster()'s values (a
  // mosaic's tiles), for ranks to compare what they read; 0 for one file.
  virtual uint64_t layoutFingerprint() const { return 0; }

 protected:
  DemSource() = default;
  DemRaster raster_;
};

// How a file source reads its samples.
enum class DemAccess {
  mapWherePossible,  // mapped where the file and host allow, else read
  read,              // always read through the unit pool
};

// The program's DEM pair: the header read and the sample file opened as
// openDemFiles does (same checks, same stops), the sample file held open on
// a unit of pool until the source is destroyed. Mapped where possible
// (DemSampleMap, with its guard against the file shrinking), else each row
// read through readDemColumns into a buffer of the block.
class DemFileSource final : public DemSource {
 public:
  DemFileSource(UnitPool& pool, std::string_view asciiDemFile, std::string_view directAccessDemFile,
                DemAccess access = DemAccess::mapWherePossible);
  ~DemFileSource() override;

  bool mapped() const { return map_ != nullptr && map_->mapped(); }
  SampleRows rows(int64_t rowStart, int64_t rowEnd, int64_t colStart, int64_t colEnd) override;
  void checkIntact() const override;

 private:
  UnitPool& pool_;
  int32_t unit_ = 0;
  std::unique_ptr<DemSampleMap> map_;  // null or unmapped: read instead
  std::vector<double> buffer_;         // the block's rows, read
};

// A raster in tiles: the mosaic's lattice as raster(), holding every tile's
// samples at their places and noDataValue everywhere else, sample for sample
// what one DEM pair of the lattice holding them all would give. A tile is
// opened when a block first meets it, so tiles no block meets are never
// opened: mapped where possible (DemSampleMap, guarded against the file
// shrinking, its descriptor closed once mapped), else read, each row checked
// as the pair's are. A block within one mapped tile is served in place;
// any other (across tiles or holes, or from read tiles) is assembled in a
// buffer. A tile's rows are its records, named so in its messages.
class DemMosaicSource final : public DemSource {
 public:
  explicit DemMosaicSource(DemMosaic mosaic, DemAccess access = DemAccess::mapWherePossible);
  ~DemMosaicSource() override;

  const DemMosaic& mosaic() const { return mosaic_; }
  // How many tiles have been opened so far.
  int64_t tilesOpened() const { return tilesOpened_; }
  SampleRows rows(int64_t rowStart, int64_t rowEnd, int64_t colStart, int64_t colEnd) override;
  void checkIntact() const override;
  uint64_t layoutFingerprint() const override;

  // Read tiles keep their descriptors up to this many; any further one is
  // opened for each block that reads it.
  static constexpr int maxHeldDescriptors = 64;

 private:
  struct OpenTile {
    std::unique_ptr<DemSampleMap> map;  // mapped
    std::unique_ptr<RecordFile> file;   // read, its descriptor held
  };
  OpenTile& openTile(int32_t k);
  std::unique_ptr<RecordFile> openSampleFile(int32_t k) const;
  bool holdsBlock(int32_t k, int64_t rowStart, int64_t rowEnd, int64_t colStart, int64_t colEnd) const;

  DemMosaic mosaic_;
  DemAccess access_;
  std::vector<std::unique_ptr<OpenTile>> open_;  // by tile, null until first met
  std::vector<int32_t> mappedTiles_;
  int64_t tilesOpened_ = 0;
  int heldDescriptors_ = 0;
  int32_t lastTile_ = -1;  // the tile of the last block: the next is often in it too
  std::vector<int32_t> found_;
  std::vector<std::unique_ptr<RecordFile>> blockFiles_;  // descriptors opened for one block
  std::vector<double> buffer_;
};

// A raster held in memory: samples[(r - 1) * demNumCols + (c - 1)] is the
// sample of row r, column c. It holds the rows its samples fill; asking for
// any other row stops the process (status 4), as a short sample file does.
class DemMemorySource final : public DemSource {
 public:
  DemMemorySource(const DemRaster& raster, std::vector<double> samples);

  SampleRows rows(int64_t rowStart, int64_t rowEnd, int64_t colStart, int64_t colEnd) override;

 private:
  std::vector<double> samples_;
  int64_t rowsHeld_ = 0;
};

}  // namespace th
