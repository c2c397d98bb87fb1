#include "raster/dem_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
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

// ---- A raster in tiles -------------------------------------------------------

DemMosaicSource::DemMosaicSource(DemMosaic mosaic, DemAccess access)
    : mosaic_(std::move(mosaic)), access_(access), open_(mosaic_.tiles().size()) {
  raster_ = mosaic_.lattice();
}

DemMosaicSource::~DemMosaicSource() = default;

std::unique_ptr<RecordFile> DemMosaicSource::openSampleFile(int32_t k) const {
  const DemMosaicTile& tile = mosaic_.tiles()[k];
  // Not waiting on a FIFO put in the file's place since the index was read.
  const int fd = ::open(tile.sampleFile.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  struct stat info {};
  std::string reason;
  if (fd < 0 || ::fstat(fd, &info) != 0) {
    reason = std::strerror(errno);
  } else if (!S_ISREG(info.st_mode)) {
    reason = "it is not a regular file";
  }
  if (!reason.empty()) {
    if (fd >= 0) ::close(fd);
    stopWithMessage(exitInputOutput, "cannot open DEM sample file '" + tile.sampleFile + "': " + reason);
  }
  return std::make_unique<RecordFile>(fd, tile.sampleFile, demRecordLength(tile.raster.demNumCols),
                                      static_cast<int64_t>(info.st_size));
}

DemMosaicSource::OpenTile& DemMosaicSource::openTile(int32_t k) {
  if (open_[k] != nullptr) return *open_[k];
  auto tile = std::make_unique<OpenTile>();
  std::unique_ptr<RecordFile> file = openSampleFile(k);
  if (access_ == DemAccess::mapWherePossible) {
    tile->map = std::make_unique<DemSampleMap>(*file, mosaic_.tiles()[k].raster);
    if (!tile->map->mapped()) tile->map.reset();
  }
  if (tile->map != nullptr) {
    mappedTiles_.push_back(k);  // and the descriptor closes with file
  } else if (heldDescriptors_ < maxHeldDescriptors) {
    tile->file = std::move(file);
    ++heldDescriptors_;
  }
  ++tilesOpened_;
  open_[k] = std::move(tile);
  return *open_[k];
}

bool DemMosaicSource::holdsBlock(int32_t k, int64_t rowStart, int64_t rowEnd, int64_t colStart,
                                 int64_t colEnd) const {
  const DemMosaicTile& tile = mosaic_.tiles()[k];
  return tile.firstRow <= rowStart && rowEnd <= tile.lastRow() && tile.firstColumn <= colStart &&
         colEnd <= tile.lastColumn();
}

SampleRows DemMosaicSource::rows(int64_t rowStart, int64_t rowEnd, int64_t colStart, int64_t colEnd) {
  // Checked, as the raster in memory does: the lattice has no file whose
  // records could be missing, only a request beside it.
  if (rowStart < 1 || rowEnd > raster_.demNumRows || colStart < 1 || colEnd > raster_.demNumCols ||
      rowStart > rowEnd || colStart > colEnd) {
    stopWithMessage(exitInputOutput, "rows " + std::to_string(rowStart) + ".." + std::to_string(rowEnd) +
                                         ", columns " + std::to_string(colStart) + ".." + std::to_string(colEnd) +
                                         " asked of the lattice of tile index '" + mosaic_.indexFile() + "' (" +
                                         std::to_string(raster_.demNumRows) + " rows, " +
                                         std::to_string(raster_.demNumCols) + " columns)");
  }
  bool oneTile = lastTile_ >= 0 && holdsBlock(lastTile_, rowStart, rowEnd, colStart, colEnd);
  if (oneTile) {
    found_.assign(1, lastTile_);
  } else {
    mosaic_.tilesMeeting(rowStart, rowEnd, colStart, colEnd, found_);
    oneTile = found_.size() == 1 && holdsBlock(found_[0], rowStart, rowEnd, colStart, colEnd);
    if (oneTile) lastTile_ = found_[0];
  }
  const std::vector<DemMosaicTile>& tiles = mosaic_.tiles();
  if (oneTile) {
    const DemMosaicTile& tile = tiles[lastTile_];
    OpenTile& open = openTile(lastTile_);
    if (open.map != nullptr) {
      open.map->checkRows(rowStart - tile.firstRow + 1, rowEnd - tile.firstRow + 1);
      return SampleRows{open.map->row(rowStart - tile.firstRow + 1) + (colStart - tile.firstColumn),
                        demRecordLength(tile.raster.demNumCols) / 8, tile.lastColumn() - colEnd};
    }
  }

  // Assembled: holes stay missing; the rows in order, each west to east, so
  // that the first row a tile's file does not hold is the one that stops.
  const int64_t width = colEnd - colStart + 1;
  const auto size = static_cast<std::size_t>((rowEnd - rowStart + 1) * width);
  if (buffer_.size() < size) buffer_.resize(size);
  std::fill(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(size), noDataValue);
  blockFiles_.resize(found_.size());
  for (std::size_t i = 0; i < found_.size(); ++i) {
    blockFiles_[i].reset();
    const OpenTile& open = openTile(found_[i]);
    if (open.map == nullptr && open.file == nullptr) blockFiles_[i] = openSampleFile(found_[i]);
  }
  for (int64_t r = rowStart; r <= rowEnd; ++r) {
    double* row = buffer_.data() + (r - rowStart) * width;
    for (std::size_t i = 0; i < found_.size(); ++i) {
      const DemMosaicTile& tile = tiles[found_[i]];
      if (r < tile.firstRow || r > tile.lastRow()) continue;
      const int64_t first = std::max(colStart, tile.firstColumn), last = std::min(colEnd, tile.lastColumn());
      const int64_t tileRow = r - tile.firstRow + 1;
      const int64_t tileColumn = first - tile.firstColumn + 1;
      double* destination = row + (first - colStart);
      const OpenTile& open = *open_[found_[i]];
      if (open.map != nullptr) {
        open.map->checkRows(tileRow, tileRow);
        std::copy_n(open.map->row(tileRow) + (tileColumn - 1), last - first + 1, destination);
      } else {
        const RecordFile& file = open.file != nullptr ? *open.file : *blockFiles_[i];
        readDemColumns(file, tile.raster, tileRow, tileColumn, tileColumn + (last - first), destination);
      }
    }
  }
  for (std::unique_ptr<RecordFile>& file : blockFiles_) file.reset();
  return SampleRows{buffer_.data(), width, 0};
}

void DemMosaicSource::checkIntact() const {
  // One flag for the process: the many maps are looked at only after a loss.
  if (!DemSampleMap::anyPagesLost()) return;
  for (int32_t k : mappedTiles_) open_[k]->map->checkIntact();
}

uint64_t DemMosaicSource::layoutFingerprint() const {
  uint64_t h = 0xcbf29ce484222325ULL;
  auto mix = [&](uint64_t word) { h = (h ^ word) * 0x100000001b3ULL + (h >> 29); };
  mix(mosaic_.tiles().size());
  // The spacing is the lattice's own, beyond the values ranks compare.
  mix(std::bit_cast<uint64_t>(raster_.demCellSize));
  for (const DemMosaicTile& tile : mosaic_.tiles()) {
    mix(static_cast<uint64_t>(tile.firstColumn));
    mix(static_cast<uint64_t>(tile.firstRow));
    mix(static_cast<uint32_t>(tile.raster.demNumCols));
    mix(static_cast<uint32_t>(tile.raster.demNumRows));
  }
  // What a cut index left out changes what its warnings say; an uncut one
  // keeps its digest.
  for (const char c : mosaic_.cutForMesh()) mix(static_cast<unsigned char>(c));
  for (const DemMosaicOmission& block : mosaic_.omitted()) {
    mix(static_cast<uint64_t>(block.firstColumn));
    mix(static_cast<uint64_t>(block.firstRow));
    mix(static_cast<uint64_t>(block.lastColumn));
    mix(static_cast<uint64_t>(block.lastRow));
  }
  return h;
}

// ---- A raster in memory ----------------------------------------------------------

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
