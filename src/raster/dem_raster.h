// The DEM: its six-line ASCII header and the direct-access sample file of
// one fixed-length record per raster row, read by row number.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "units/unit_pool.h"

namespace th {

// One third of an arc-second: the single-precision value nearest 1/10800,
// widened exactly. The header's own cell size is never used.
constexpr double fixedDemCellSize = 9.259259240934625e-05;

// The DEM variables, one instance per process, zero until the header is read.
struct DemRaster {
  int32_t demNumCols = 0;
  int32_t demNumRows = 0;
  double demWest = 0.0;
  double demSouth = 0.0;
  double demEast = 0.0;
  double demNorth = 0.0;
  double demCellSize = 0.0;
  int32_t demNoData = 0;
};

// Reads the header from asciiUnit, derives the extent and opens the sample
// file on a pool unit, returned in demUnit. asciiDemFile names the header in
// messages.
void readDemHeader(UnitPool& pool, int32_t asciiUnit, std::string_view asciiDemFile,
                   std::string_view directAccessDemFile, DemRaster& dem, int32_t& demUnit);

// What readDemHeader reads before it opens the sample file: lines 1 to 6
// into dem (an unreadable line 1 to 4 stops, naming asciiDemFile), the fixed
// cell size, north and east. For headers whose sample files are opened
// later, or never (the tiles of a mosaic); the size is not checked here.
void readDemHeaderLines(LineSource& header, std::string_view asciiDemFile, DemRaster& dem);

// The one way a DEM pair is opened, by the program, its tools and the
// benchmarks: the header opened on a pool unit, read by readDemHeader and
// closed again, the sample file left open on demUnit. A header that cannot be
// opened stops with status 4, naming it.
void openDemFiles(UnitPool& pool, std::string_view asciiDemFile, std::string_view directAccessDemFile,
                  DemRaster& dem, int32_t& demUnit);

// rowBuffer[0..demNumCols-1] := the samples of raster row r (1-based, from
// the north). A record the file does not hold stops the process.
void readDemRow(UnitPool& pool, const DemRaster& dem, int32_t demUnit, int64_t r, double* rowBuffer);

// destination[0..colEnd-colStart] := the samples of columns colStart..colEnd
// of row r, the same values readDemRow would give at those columns. The
// record is checked exactly as readDemRow checks it, so a row the file does
// not hold stops the process whatever columns are asked for. An empty or
// out-of-raster column range stores nothing.
void readDemColumns(UnitPool& pool, const DemRaster& dem, int32_t demUnit, int64_t r,
                    int64_t colStart, int64_t colEnd, double* destination);
// The same from a sample file opened outside the pool (records of
// demRecordLength(dem.demNumCols) bytes), with the same checks and stops.
void readDemColumns(const RecordFile& file, const DemRaster& dem, int64_t r, int64_t colStart, int64_t colEnd,
                    double* destination);

// The guard of one mapped sample file against SIGBUS (dem_raster.cpp).
struct SampleMapGuard;

// The sample file seen in place: mapped read-only once, so that a window's
// samples are read where they lie instead of being copied row by row. The
// mapped pages belong to the page cache and add no private memory. Where the
// file cannot be mapped (or the host is big-endian, so that every sample must
// be swapped) mapped() is false and the caller reads through readDemColumns.
// Any number of maps may live at once (a mosaic maps one per tile), each
// guarded against its file shrinking.
class DemSampleMap {
 public:
  // The sample file open on demUnit.
  DemSampleMap(UnitPool& pool, const DemRaster& dem, int32_t demUnit);
  // A sample file opened outside the pool; the map needs neither file nor
  // descriptor once made, so the caller may close it.
  DemSampleMap(const RecordFile& file, const DemRaster& dem);
  ~DemSampleMap();
  DemSampleMap(const DemSampleMap&) = delete;
  DemSampleMap& operator=(const DemSampleMap&) = delete;

  bool mapped() const { return base_ != nullptr; }
  // Stops exactly as readDemRow stops on the first of rows rowStart..rowEnd,
  // in that order, that the file does not hold; nothing for an empty range.
  void checkRows(int64_t rowStart, int64_t rowEnd) const;
  // A file that shrinks while it is mapped would kill the process with
  // SIGBUS on the first read past its new end. While a map exists, such a
  // fault in its range is caught, the lost pages read as zeros, and
  // checkIntact() stops the process (status 4) with the usual message naming
  // the file and the first record lost; the caller checks before it uses
  // what it read.
  void checkIntact() const;
  // Whether any map of the process has lost pages since it was made: one
  // cheap test before checking each of many maps.
  static bool anyPagesLost();
  // The samples of row r, column c at [c - 1]; only when mapped() and only
  // for a row checkRows accepted.
  const double* row(int64_t r) const {
    return reinterpret_cast<const double*>(base_ + (r - 1) * recordLength_);
  }

 private:
  void map(int fd);
  bool hasFile_ = false;  // false: no sample file was open on demUnit_
  int32_t demUnit_ = 0;
  std::string path_;
  int32_t numCols_ = 0;
  int64_t fileSize_ = 0;
  const unsigned char* base_ = nullptr;
  std::size_t mappedBytes_ = 0;
  int64_t recordLength_ = 0;
  int64_t rowsHeld_ = 0;  // records 1..rowsHeld_ hold their samples
  std::unique_ptr<SampleMapGuard> guard_;  // set while mapped
};

// False when the header's values put the raster nowhere (a corner such as
// 1.0E+300 or 9.9E+99999): no element can then lie inside it.
bool demExtentFinite(const DemRaster& dem);

// The sample value that marks a missing height. The header's own no-data
// field plays no part.
constexpr double noDataValue = -9999.0;

// A missing sample: exactly noDataValue, or not a number (-9999.5 is a height).
inline bool isMissingSample(double v) { return v == noDataValue || v != v; }

// ---- Writing the pair ---------------------------------------------------
// Every program, benchmark and test that writes a DEM goes through these two,
// so that the layout the reader above takes is written in one place.

// The six header lines, each keyword with its one blank filling exactly the
// columns before its field. westText and southText are the values exactly as
// they are to be read back (with their decimal point, at most 10 and 9
// characters); the caller rounds them. The cell size and no-data lines are
// for other readers of the header: this program's reader uses neither. The
// cell size line shows cellSize (a tile of a finer lattice gives its own) to
// the six decimals of the field, 0.000093 for the fixed spacing.
std::string formatDemHeader(int32_t numCols, int32_t numRows, std::string_view westText,
                            std::string_view southText, double cellSize = fixedDemCellSize);

// The length in bytes of one sample-file record.
inline int64_t demRecordLength(int32_t numCols) { return 16 * static_cast<int64_t>(numCols); }

// N, when rows 1..N of numCols samples are what a sample file of fileSize
// bytes holds: of a last, shorter record only the sample half must be there.
// Whole division, so that no product overflows.
inline int64_t demRowsHeld(int64_t fileSize, int32_t numCols) {
  const int64_t sampleBytes = 8 * static_cast<int64_t>(numCols);
  if (numCols <= 0 || fileSize < sampleBytes) return 0;
  return (fileSize - sampleBytes) / demRecordLength(numCols) + 1;
}

// record[0 .. demRecordLength(numCols) - 1] := the record of one raster row:
// its numCols samples as little-endian 8-byte reals, then zeros in the half
// that is never read (so the same samples always give the same bytes).
void encodeDemRecord(const double* samples, int32_t numCols, char* record);
// The same with, in that second half, sourceNumbers[0..numCols-1] as
// little-endian 8-byte integers: which source gave each sample (see
// DemSourceNumberReader in dem_mosaic.h). The run reads only the first half,
// so these never change a result.
void encodeDemRecord(const double* samples, const int64_t* sourceNumbers, int32_t numCols, char* record);

// destination[0 .. colEnd - colStart] := the source numbers that the second
// half of record r holds for columns colStart..colEnd (0: none recorded).
// Record r is checked as readDemColumns checks it and stops the same way; a
// last record that holds only its samples, as a sample file may end, reads
// as 0. An empty or out-of-raster column range stores nothing.
void readDemSourceNumbers(const RecordFile& file, const DemRaster& dem, int64_t r, int64_t colStart,
                          int64_t colEnd, int64_t* destination);

}  // namespace th
