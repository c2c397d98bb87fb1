// Where the element phase gets its samples: the raster as an object asked for
// the samples of a block of rows and columns, whatever holds them (the
// program's sample file, mapped or read; a raster in memory for tests; a
// mosaic of tiles later). Rows and columns are global, 1-based, rows from the
// north, in 64-bit arithmetic.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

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
