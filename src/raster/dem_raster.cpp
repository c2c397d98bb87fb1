#include "raster/dem_raster.h"

#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

#include "common/file_io.h"
#include "common/process_stop.h"
#include "common/text_format.h"

namespace th {

static_assert(sizeof(double) == 8, "samples are 8-byte reals");

namespace {

// One fixed-column field of the ASCII header.
struct HeaderField {
  int firstColumn;  // 1-based
  int width;
  bool isReal;
  const char* what;  // names the line in messages
};

constexpr HeaderField headerFields[6] = {
    {7, 5, false, "columns"},      // demNumCols
    {7, 5, false, "rows"},         // demNumRows
    {11, 10, true, "west"},        // demWest
    {11, 9, true, "south"},        // demSouth
    {10, 8, true, "cell size"},    // read, then replaced by fixedDemCellSize
    {14, 5, false, "no-data value"},  // demNoData
};

constexpr int impliedDecimals = 6;

// The field's characters without blanks. A line that ends early reads as if
// padded with blanks, so only the characters present are taken.
std::string fieldText(std::string_view line, const HeaderField& field) {
  std::string text;
  const std::size_t begin = static_cast<std::size_t>(field.firstColumn - 1);
  for (std::size_t i = begin; i < begin + field.width && i < line.size(); ++i) {
    if (line[i] != ' ') text.push_back(line[i]);
  }
  return text;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Optional sign and digits; all blank reads as zero.
bool parseIntegerField(const std::string& text, int32_t& value) {
  if (text.empty()) {
    value = 0;
    return true;
  }
  std::size_t i = 0;
  bool negative = false;
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    i = 1;
  }
  if (i == text.size()) return false;
  int64_t magnitude = 0;
  for (; i < text.size(); ++i) {
    if (!isDigit(text[i])) return false;
    magnitude = magnitude * 10 + (text[i] - '0');  // at most five characters: no overflow
  }
  value = static_cast<int32_t>(negative ? -magnitude : magnitude);
  return true;
}

// Optional sign, digits with an optional point, optional exponent (E or D and
// an optionally signed integer). Without a point the last impliedDecimals
// digits are the fraction. The value is rebuilt as a decimal text and
// converted once, so it is the correctly rounded nearest double.
bool parseRealField(const std::string& text, double& value) {
  if (text.empty()) {
    value = 0.0;
    return true;
  }
  std::size_t i = 0;
  std::string decimal;
  if (text[0] == '+' || text[0] == '-') {
    if (text[0] == '-') decimal.push_back('-');
    i = 1;
  }
  std::string mantissa;
  bool point = false;
  int digits = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (isDigit(c)) {
      ++digits;
      mantissa.push_back(c);
    } else if (c == '.' && !point) {
      point = true;
      mantissa.push_back(c);
    } else {
      break;
    }
  }
  if (digits == 0) return false;
  long long exponent = 0;
  if (i < text.size()) {
    const char e = text[i];
    if (e != 'E' && e != 'e' && e != 'D' && e != 'd') return false;
    ++i;
    bool negativeExponent = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
      negativeExponent = text[i] == '-';
      ++i;
    }
    if (i == text.size()) return false;
    for (; i < text.size(); ++i) {
      if (!isDigit(text[i])) return false;
      if (exponent < 100000) exponent = exponent * 10 + (text[i] - '0');
    }
    if (negativeExponent) exponent = -exponent;
  }
  if (!point) exponent -= impliedDecimals;  // a point overrides the implied decimals
  decimal += mantissa;
  decimal += 'e';
  decimal += std::to_string(exponent);
  double parsed = 0.0;
  const auto [end, ec] = std::from_chars(decimal.data(), decimal.data() + decimal.size(), parsed);
  if (end != decimal.data() + decimal.size()) return false;
  if (ec == std::errc::result_out_of_range) {
    // Overflow reads as infinity, underflow as zero, each with its sign.
    parsed = std::strtod(decimal.c_str(), nullptr);
  } else if (ec != std::errc()) {
    return false;
  }
  value = parsed;
  return true;
}

[[noreturn]] void stopUnreadableHeaderLine(int lineNumber, std::string_view asciiDemFile) {
  stopWithMessage(exitInputOutput, "cannot read line " + std::to_string(lineNumber) +
                                       " (" + headerFields[lineNumber - 1].what +
                                       ") of DEM header '" + trimmedName(asciiDemFile) + "'");
}

const RecordFile& sampleFile(UnitPool& pool, int32_t demUnit) {
  const RecordFile* file = recordInput(pool, demUnit);
  if (file == nullptr) {
    stopWithMessage(exitInputOutput, "no DEM sample file is open on unit " +
                                         std::to_string(demUnit));
  }
  return *file;
}

[[noreturn]] void stopUnreadableRecord(const std::string& path, int64_t r, const std::string& why) {
  stopWithMessage(exitInputOutput, "cannot read record " + std::to_string(r) +
                                       " of DEM sample file '" + path + "': " + why);
}

[[noreturn]] void stopUnreadableRecord(const RecordFile& file, int64_t r, const std::string& why) {
  stopUnreadableRecord(file.path(), r, why);
}

// Checks that record r exists and holds its numCols samples (of a last,
// shorter record only the sample half must be there), whatever part of the
// record is then read: a column read fails exactly where a whole-row read
// would.
void checkRecord(const std::string& path, int64_t fileSize, int64_t recordLength, int32_t numCols, int64_t r) {
  if (r < 1) stopUnreadableRecord(path, r, "row numbers start at 1");
  if (r > demRowsHeld(fileSize, numCols)) {
    stopUnreadableRecord(path, r,
                         "the file ends before it (" + std::to_string(fileSize) + " bytes, records of " +
                             std::to_string(recordLength) + " bytes)");
  }
}

void checkRecord(const RecordFile& file, const DemRaster& dem, int64_t r) {
  checkRecord(file.path(), file.fileSize(), file.recordLength(), dem.demNumCols, r);
}

// Samples are stored little-endian; on a big-endian host each is swapped.
void samplesToHost(double* values, int64_t count) {
  if constexpr (std::endian::native == std::endian::big) {
    for (int64_t i = 0; i < count; ++i) {
      uint64_t bits;
      std::memcpy(&bits, values + i, 8);
      bits = __builtin_bswap64(bits);
      std::memcpy(values + i, &bits, 8);
    }
  }
}

void readBytes(const RecordFile& file, int64_t r, int64_t offset, int64_t byteCount,
               void* destination) {
  switch (readWholeAt(file.fd(), destination, static_cast<std::size_t>(byteCount), offset)) {
    case ReadOutcome::whole: return;
    case ReadOutcome::endOfFile: stopUnreadableRecord(file, r, "the file ends inside it");
    case ReadOutcome::failed: stopUnreadableRecord(file, r, std::strerror(errno));
  }
}

}  // namespace

namespace {

// header may be missing: line 1 is then unreadable.
void readHeaderLines(LineSource* header, std::string_view asciiDemFile, DemRaster& dem) {
  double cellSizeField = 0.0;  // read for the record, never used
  for (int lineNumber = 1; lineNumber <= 6; ++lineNumber) {
    const HeaderField& field = headerFields[lineNumber - 1];
    std::string_view line;
    const int status = header == nullptr ? readError : header->readLine(line);
    bool ok = status == readOk;
    if (ok) {
      const std::string text = fieldText(line, field);
      switch (lineNumber) {
        case 1: ok = parseIntegerField(text, dem.demNumCols); break;
        case 2: ok = parseIntegerField(text, dem.demNumRows); break;
        case 3: ok = parseRealField(text, dem.demWest); break;
        case 4: ok = parseRealField(text, dem.demSouth); break;
        case 5: ok = parseRealField(text, cellSizeField); break;
        default: ok = parseIntegerField(text, dem.demNoData); break;
      }
    }
    // The raster's size and position cannot be guessed: without them the
    // run would sample nothing and still end as a success. Lines 5 and 6
    // are not used by any computation and keep the Part's ignore rule.
    if (!ok && lineNumber <= 4) stopUnreadableHeaderLine(lineNumber, asciiDemFile);
  }

  dem.demCellSize = fixedDemCellSize;
  dem.demNorth = static_cast<double>(static_cast<int64_t>(dem.demNumRows) - 1) * dem.demCellSize +
                 dem.demSouth;
  dem.demEast = static_cast<double>(static_cast<int64_t>(dem.demNumCols) - 1) * dem.demCellSize +
                dem.demWest;
}

}  // namespace

void readDemHeaderLines(LineSource& header, std::string_view asciiDemFile, DemRaster& dem) {
  readHeaderLines(&header, asciiDemFile, dem);
}

void readDemHeader(UnitPool& pool, int32_t asciiUnit, std::string_view asciiDemFile,
                   std::string_view directAccessDemFile, DemRaster& dem, int32_t& demUnit) {
  readHeaderLines(textInput(pool, asciiUnit), asciiDemFile, dem);

  demUnit = checkOutUnit(pool);
  const std::string name = trimmedName(directAccessDemFile);
  if (dem.demNumCols <= 0) {
    stopWithMessage(exitInputOutput, "cannot open DEM sample file '" + name +
                                         "': the header gives " + std::to_string(dem.demNumCols) +
                                         " columns, so its records would have no length");
  }
  // Without a row no element can get a sample: the run would give every
  // node 0 and end as a success.
  if (dem.demNumRows <= 0) {
    stopWithMessage(exitInputOutput, "cannot use DEM header '" + trimmedName(asciiDemFile) +
                                         "': it gives " + std::to_string(dem.demNumRows) +
                                         " rows, so the raster holds no sample");
  }
  if (!openRecordInput(pool, demUnit, name, 16 * static_cast<int64_t>(dem.demNumCols))) {
    stopWithMessage(exitInputOutput,
                    "cannot open DEM sample file '" + name + "': " +
                        std::strerror(errno));
  }
}

void readDemRow(UnitPool& pool, const DemRaster& dem, int32_t demUnit, int64_t r,
                double* rowBuffer) {
  const RecordFile& file = sampleFile(pool, demUnit);
  checkRecord(file, dem, r);
  if (dem.demNumCols <= 0) return;
  const int64_t offset = (r - 1) * file.recordLength();
  readBytes(file, r, offset, 8 * static_cast<int64_t>(dem.demNumCols), rowBuffer);
  samplesToHost(rowBuffer, dem.demNumCols);
}

void readDemColumns(UnitPool& pool, const DemRaster& dem, int32_t demUnit, int64_t r,
                    int64_t colStart, int64_t colEnd, double* destination) {
  readDemColumns(sampleFile(pool, demUnit), dem, r, colStart, colEnd, destination);
}

void readDemColumns(const RecordFile& file, const DemRaster& dem, int64_t r, int64_t colStart, int64_t colEnd,
                    double* destination) {
  checkRecord(file, dem, r);
  if (colStart < 1 || colEnd > dem.demNumCols || colStart > colEnd) return;
  const int64_t count = colEnd - colStart + 1;
  const int64_t offset = (r - 1) * file.recordLength() + 8 * (colStart - 1);
  readBytes(file, r, offset, 8 * count, destination);
  samplesToHost(destination, count);
}

bool demExtentFinite(const DemRaster& dem) {
  return std::isfinite(dem.demWest) && std::isfinite(dem.demSouth) && std::isfinite(dem.demEast) &&
         std::isfinite(dem.demNorth);
}

// One guarded mapping: its address range and the first byte lost, in a list
// that the SIGBUS handler walks. The list changes only on the thread that
// reads the mappings and never during such a read, so a fault (which comes
// from a read) never meets it half changed; a SIGBUS sent by a process is no
// fault and is never matched against it.
struct SampleMapGuard {
  std::uintptr_t begin = 0, end = 0;
  std::atomic<std::uintptr_t> firstLost{0};  // lowest faulting offset + 1; 0: none
  std::atomic<SampleMapGuard*> next{nullptr};
  SampleMapGuard* previous = nullptr;
};

namespace {

// A signal handler can only reach process-wide state: the guards' list and
// the action the handler replaced while any guard exists.
struct SampleMapGuards {
  std::atomic<SampleMapGuard*> first{nullptr};
  int count = 0;
  struct sigaction previous {};
  std::atomic<bool> anyLost{false};
};
SampleMapGuards guards;

extern "C" void onSampleFileFault(int, siginfo_t* info, void*) {
  // si_code > 0: raised by the kernel for a read of this process.
  if (info->si_code > 0) {
    const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
    for (SampleMapGuard* guard = guards.first.load(); guard != nullptr; guard = guard->next.load()) {
      if (address < guard->begin || address >= guard->end) continue;
      // The lost page reads as zeros from now on, so the read can go on;
      // the loss is reported when the caller checks.
      const std::uintptr_t pageSize = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
      const std::uintptr_t page = address & ~(pageSize - 1);
      ::mmap(reinterpret_cast<void*>(page), pageSize, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
      const std::uintptr_t lost = address - guard->begin + 1;
      std::uintptr_t seen = guard->firstLost.load();
      while ((seen == 0 || lost < seen) && !guard->firstLost.compare_exchange_weak(seen, lost)) {
      }
      guards.anyLost = true;
      return;
    }
  }
  // Not ours: with the earlier action back, a faulting read faults again on
  // return, and a signal sent is raised again (it is held until the handler
  // returns), each handled as it would have been without us.
  ::sigaction(SIGBUS, &guards.previous, nullptr);
  if (info->si_code <= 0) ::raise(SIGBUS);
}

void addGuard(SampleMapGuard* guard) {
  guard->next = guards.first.load();
  if (SampleMapGuard* second = guard->next.load()) second->previous = guard;
  guards.first = guard;
  if (guards.count++ == 0) {
    struct sigaction action {};
    action.sa_sigaction = onSampleFileFault;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGBUS, &action, &guards.previous);
  }
}

void removeGuard(SampleMapGuard* guard) {
  SampleMapGuard* next = guard->next.load();
  if (next != nullptr) next->previous = guard->previous;
  if (guard->previous != nullptr) {
    guard->previous->next = next;
  } else {
    guards.first = next;
  }
  if (--guards.count == 0) {
    ::sigaction(SIGBUS, &guards.previous, nullptr);
    guards.anyLost = false;
  }
}

}  // namespace

DemSampleMap::DemSampleMap(UnitPool& pool, const DemRaster& dem, int32_t demUnit) : demUnit_(demUnit) {
  const RecordFile* file = recordInput(pool, demUnit);
  if (file == nullptr) return;
  hasFile_ = true;
  path_ = file->path();
  numCols_ = dem.demNumCols;
  fileSize_ = file->fileSize();
  recordLength_ = file->recordLength();
  if (dem.demNumCols > 0) map(file->fd());
}

DemSampleMap::DemSampleMap(const RecordFile& file, const DemRaster& dem)
    : hasFile_(true),
      path_(file.path()),
      numCols_(dem.demNumCols),
      fileSize_(file.fileSize()),
      recordLength_(file.recordLength()) {
  if (dem.demNumCols > 0) map(file.fd());
}

void DemSampleMap::map(int fd) {
  rowsHeld_ = demRowsHeld(fileSize_, numCols_);
  if constexpr (std::endian::native != std::endian::little) return;
  // Records start at multiples of 16 bytes from the page-aligned mapping, so
  // every sample is aligned for a direct load.
  if (recordLength_ % 8 != 0 || fileSize_ <= 0 ||
      static_cast<uint64_t>(fileSize_) > std::numeric_limits<std::size_t>::max()) {
    return;
  }
  mappedBytes_ = static_cast<std::size_t>(fileSize_);
  void* base = ::mmap(nullptr, mappedBytes_, PROT_READ, MAP_SHARED, fd, 0);
  if (base == MAP_FAILED) {
    mappedBytes_ = 0;
    return;
  }
  base_ = static_cast<const unsigned char*>(base);
  guard_ = std::make_unique<SampleMapGuard>();
  guard_->begin = reinterpret_cast<std::uintptr_t>(base_);
  guard_->end = guard_->begin + mappedBytes_;
  addGuard(guard_.get());
}

DemSampleMap::~DemSampleMap() {
  if (guard_ != nullptr) removeGuard(guard_.get());
  if (base_ != nullptr) ::munmap(const_cast<unsigned char*>(base_), mappedBytes_);
}

bool DemSampleMap::anyPagesLost() { return guards.anyLost.load(std::memory_order_relaxed); }

void DemSampleMap::checkIntact() const {
  if (guard_ == nullptr) return;
  const std::uintptr_t lost = guard_->firstLost.load(std::memory_order_relaxed);
  if (lost == 0) return;
  // The map keeps no descriptor: the size is the name's, which is the file
  // cut short (a file replaced by another name would not have faulted).
  struct stat info {};
  const std::string size =
      ::stat(path_.c_str(), &info) == 0 ? std::to_string(info.st_size) + " bytes" : std::string("?");
  stopUnreadableRecord(path_, static_cast<int64_t>((lost - 1) / recordLength_ + 1),
                       "the file shrank to " + size + " during the run");
}

void DemSampleMap::checkRows(int64_t rowStart, int64_t rowEnd) const {
  if (rowStart > rowEnd) return;
  if (!hasFile_) {
    stopWithMessage(exitInputOutput, "no DEM sample file is open on unit " +
                                         std::to_string(demUnit_));
  }
  // Rows are held from 1 up to rowsHeld_: the first row of the range that
  // readDemRow would refuse is the range's first row or the one after the
  // last held row.
  if (rowStart < 1) checkRecord(path_, fileSize_, recordLength_, numCols_, rowStart);
  if (rowEnd > rowsHeld_) {
    checkRecord(path_, fileSize_, recordLength_, numCols_, std::max<int64_t>(rowStart, rowsHeld_ + 1));
  }
}

std::string formatDemHeader(int32_t numCols, int32_t numRows, std::string_view westText,
                            std::string_view southText, double cellSize) {
  std::string text;
  text += "ncols " + formatInteger(numCols, 5) + '\n';
  text += "nrows " + formatInteger(numRows, 5) + '\n';
  text += "xllcorner " + formatText(westText, 10) + '\n';
  text += "yllcorner " + formatText(southText, 9) + '\n';
  // The spacing to the six implied decimals of the field (fewer for a
  // spacing too wide to fit them): 0.000093 for the fixed one.
  char cell[48] = "0.000093";
  if (cellSize != fixedDemCellSize) {
    for (int decimals = 6; decimals >= 0; --decimals) {
      if (std::snprintf(cell, sizeof cell, "%.*f", decimals, cellSize) <= 8) break;
    }
  }
  text += std::string("cellsize ") + cell + "\n";
  text += "NODATA_value " + formatInteger(static_cast<long long>(noDataValue), 5) + '\n';
  return text;
}

void encodeDemRecord(const double* samples, int32_t numCols, char* record) {
  encodeDemRecord(samples, nullptr, numCols, record);
}

void encodeDemRecord(const double* samples, const int64_t* sourceNumbers, int32_t numCols, char* record) {
  const std::size_t sampleBytes = 8 * static_cast<std::size_t>(std::max(numCols, 0));
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(record, samples, sampleBytes);
    if (sourceNumbers != nullptr) std::memcpy(record + sampleBytes, sourceNumbers, sampleBytes);
  } else {
    for (int32_t c = 0; c < numCols; ++c) {
      const uint64_t bits = __builtin_bswap64(std::bit_cast<uint64_t>(samples[c]));
      std::memcpy(record + 8 * static_cast<std::size_t>(c), &bits, 8);
      if (sourceNumbers != nullptr) {
        const uint64_t number = __builtin_bswap64(static_cast<uint64_t>(sourceNumbers[c]));
        std::memcpy(record + sampleBytes + 8 * static_cast<std::size_t>(c), &number, 8);
      }
    }
  }
  if (sourceNumbers == nullptr) std::memset(record + sampleBytes, 0, sampleBytes);
}

void readDemSourceNumbers(const RecordFile& file, const DemRaster& dem, int64_t r, int64_t colStart,
                          int64_t colEnd, int64_t* destination) {
  checkRecord(file, dem, r);
  if (colStart < 1 || colEnd > dem.demNumCols || colStart > colEnd) return;
  const int64_t count = colEnd - colStart + 1;
  const int64_t offset = (r - 1) * file.recordLength() + 8 * (int64_t{dem.demNumCols} + colStart - 1);
  // Only the last record can lack its second half (checkRecord saw its
  // samples): what the file does not hold of it is "unknown".
  const int64_t held = std::clamp<int64_t>((file.fileSize() - offset) / 8, 0, count);
  std::fill(destination + held, destination + count, int64_t{0});
  if (held == 0) return;
  readBytes(file, r, offset, 8 * held, destination);
  if constexpr (std::endian::native == std::endian::big) {
    for (int64_t i = 0; i < held; ++i) {
      destination[i] = static_cast<int64_t>(__builtin_bswap64(static_cast<uint64_t>(destination[i])));
    }
  }
}

void openDemFiles(UnitPool& pool, std::string_view asciiDemFile, std::string_view directAccessDemFile,
                  DemRaster& dem, int32_t& demUnit) {
  const int32_t unit = checkOutUnit(pool);
  if (!openForReading(pool, unit, asciiDemFile)) {
    const std::string reason = std::strerror(errno);
    closeAndReturnUnit(pool, unit);
    stopWithMessage(exitInputOutput, "cannot open ASCII DEM '" + trimmedName(asciiDemFile) + "': " + reason);
  }
  readDemHeader(pool, unit, trimmedName(asciiDemFile), directAccessDemFile, dem, demUnit);
  closeAndReturnUnit(pool, unit);
}

}  // namespace th
