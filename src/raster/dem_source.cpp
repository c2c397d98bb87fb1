#include "raster/dem_source.h"

#include <algorithm>
#include <string>
#include <utility>

#include "common/process_stop.h"

namespace th {

DemFileSource::DemFileSource(UnitPool& pool, std::string_view asciiDemFile, std::string_view directAccessDemFile,
                             DemAccess access)
    : pool_(pool) {
  openDemFiles(pool, asciiDemFile, directAccessDemFile, raster_, unit_);
  if (access == DemAccess::mapWherePossible) map_ = std::make_unique<DemSampleMap>(pool, raster_, unit_);
  if (!mapped()) map_.reset();
}

DemFileSource::~DemFileSource() {
  map_.reset();
  // A run that stops closes every file of the pool itself: then the unit is
  // no longer this source's to return.
  if (recordInput(pool_, unit_) != nullptr) closeAndReturnUnit(pool_, unit_);
}

SampleRows DemFileSource::rows(int64_t rowStart, int64_t rowEnd, int64_t colStart, int64_t colEnd) {
  if (map_ != nullptr) {
    map_->checkRows(rowStart, rowEnd);
    return SampleRows{map_->row(rowStart) + (colStart - 1), demRecordLength(raster_.demNumCols) / 8,
                      raster_.demNumCols - colEnd};
  }
  // Row by row in order, each record checked as it is read: the first row
  // the file does not hold stops, as it does for the map.
  const int64_t width = colEnd - colStart + 1;
  const auto size = static_cast<std::size_t>((rowEnd - rowStart + 1) * width);
  if (buffer_.size() < size) buffer_.resize(size);
  for (int64_t r = rowStart; r <= rowEnd; ++r) {
    readDemColumns(pool_, raster_, unit_, r, colStart, colEnd, buffer_.data() + (r - rowStart) * width);
  }
  return SampleRows{buffer_.data(), width, 0};
}

void DemFileSource::checkIntact() const {
  if (map_ != nullptr) map_->checkIntact();
}

DemMemorySource::DemMemorySource(const DemRaster& raster, std::vector<double> samples)
    : samples_(std::move(samples)) {
  raster_ = raster;
  rowsHeld_ = raster.demNumCols > 0 ? static_cast<int64_t>(samples_.size()) / raster.demNumCols : 0;
}

SampleRows DemMemorySource::rows(int64_t rowStart, int64_t rowEnd, int64_t colStart, int64_t colEnd) {
  // Checked here, unlike the file, so that a wrong request in a test fails
  // instead of reading beside the samples.
  const int64_t numCols = raster_.demNumCols;
  if (colStart < 1 || colEnd > numCols || colStart > colEnd || rowStart > rowEnd) {
    stopWithMessage(exitInputOutput, "columns " + std::to_string(colStart) + ".." + std::to_string(colEnd) +
                                         " of rows " + std::to_string(rowStart) + ".." + std::to_string(rowEnd) +
                                         " asked of a raster of " + std::to_string(numCols) + " columns");
  }
  if (rowStart < 1 || rowEnd > rowsHeld_) {
    const int64_t missing = rowStart < 1 ? rowStart : std::max(rowStart, rowsHeld_ + 1);
    stopWithMessage(exitInputOutput, "cannot read row " + std::to_string(missing) +
                                         " of the raster in memory: it holds rows 1.." + std::to_string(rowsHeld_));
  }
  return SampleRows{samples_.data() + (rowStart - 1) * numCols + (colStart - 1), numCols, numCols - colEnd};
}

}  // namespace th
