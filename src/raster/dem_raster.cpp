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

[[noreturn]] void stopUnreadableRecord(const RecordFile& file, int64_t r, const std::string& why) {
  stopWithMessage(exitInputOutput, "cannot read record " + std::to_string(r) +
                                       " of DEM sample file '" + file.path() + "': " + why);
}

// Checks that record r exists and holds its demNumCols samples (of a last,
// shorter record only the sample half must be there), whatever part of the
// record is then read: a column read fails exactly where a whole-row read
// would.
void checkRecord(const RecordFile& file, const DemRaster& dem, int64_t r) {
  if (r < 1) stopUnreadableRecord(file, r, "row numbers start at 1");
  const int64_t sampleBytes = 8 * static_cast<int64_t>(dem.demNumCols);
  // Rows held: 1 up to the last whose samples the file holds (whole division,
  // so that no product overflows for any row number asked for).
  const int64_t rowsHeld = file.fileSize() < sampleBytes ? 0 : (file.fileSize() - sampleBytes) / file.recordLength() + 1;
  if (r > rowsHeld) {
    stopUnreadableRecord(file, r,
                         "the file ends before it (" + std::to_string(file.fileSize()) +
                             " bytes, records of " + std::to_string(file.recordLength()) +
                             " bytes)");
  }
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

void readDemHeader(UnitPool& pool, int32_t asciiUnit, std::string_view asciiDemFile,
                   std::string_view directAccessDemFile, DemRaster& dem, int32_t& demUnit) {
  TextInputFile* header = textInput(pool, asciiUnit);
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
  const RecordFile& file = sampleFile(pool, demUnit);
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

namespace {

// The one mapping guarded against SIGBUS. A signal handler can only reach
// process-wide state; these are plain values written before the handler is
// installed and read in it.
struct GuardedMapping {
  std::atomic<std::uintptr_t> begin{0}, end{0};
  std::atomic<std::uintptr_t> firstLost{0};  // lowest faulting offset + 1; 0: none
  struct sigaction previous {};
};
GuardedMapping guarded;

extern "C" void onSampleFileFault(int, siginfo_t* info, void*) {
  const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
  const std::uintptr_t begin = guarded.begin.load(), end = guarded.end.load();
  if (begin == 0 || address < begin || address >= end) {
    // Not ours: with the earlier action back, the faulting read faults
    // again on return and is handled as it would have been without us.
    ::sigaction(SIGBUS, &guarded.previous, nullptr);
    return;
  }
  // The lost page reads as zeros from now on, so the read can go on; the
  // loss is reported when the caller checks.
  const std::uintptr_t pageSize = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const std::uintptr_t page = address & ~(pageSize - 1);
  ::mmap(reinterpret_cast<void*>(page), pageSize, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
  const std::uintptr_t lost = address - begin + 1;
  std::uintptr_t seen = guarded.firstLost.load();
  while ((seen == 0 || lost < seen) && !guarded.firstLost.compare_exchange_weak(seen, lost)) {
  }
}

}  // namespace

DemSampleMap::DemSampleMap(UnitPool& pool, const DemRaster& dem, int32_t demUnit)
    : file_(recordInput(pool, demUnit)), dem_(&dem), demUnit_(demUnit) {
  if (file_ == nullptr || dem.demNumCols <= 0) return;
  recordLength_ = file_->recordLength();
  const int64_t sampleBytes = 8 * static_cast<int64_t>(dem.demNumCols);
  rowsHeld_ = file_->fileSize() < sampleBytes ? 0 : (file_->fileSize() - sampleBytes) / recordLength_ + 1;
  if constexpr (std::endian::native != std::endian::little) return;
  // Records start at multiples of 16 bytes from the page-aligned mapping, so
  // every sample is aligned for a direct load.
  if (recordLength_ % 8 != 0 || file_->fileSize() <= 0 ||
      static_cast<uint64_t>(file_->fileSize()) > std::numeric_limits<std::size_t>::max()) {
    return;
  }
  mappedBytes_ = static_cast<std::size_t>(file_->fileSize());
  void* base = ::mmap(nullptr, mappedBytes_, PROT_READ, MAP_SHARED, file_->fd(), 0);
  if (base == MAP_FAILED) {
    mappedBytes_ = 0;
    return;
  }
  base_ = static_cast<const unsigned char*>(base);
  // One guarded mapping at a time: a second map reads unguarded.
  if (guarded.begin.load() == 0) {
    guarded.firstLost = 0;
    guarded.begin = reinterpret_cast<std::uintptr_t>(base_);
    guarded.end = reinterpret_cast<std::uintptr_t>(base_) + mappedBytes_;
    struct sigaction action {};
    action.sa_sigaction = onSampleFileFault;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGBUS, &action, &guarded.previous);
    guarding_ = true;
  }
}

DemSampleMap::~DemSampleMap() {
  if (guarding_) {
    ::sigaction(SIGBUS, &guarded.previous, nullptr);
    guarded.begin = 0;
    guarded.end = 0;
  }
  if (base_ != nullptr) ::munmap(const_cast<unsigned char*>(base_), mappedBytes_);
}

void DemSampleMap::checkIntact() const {
  if (!guarding_) return;
  const std::uintptr_t lost = guarded.firstLost.load(std::memory_order_relaxed);
  if (lost == 0) return;
  struct stat info {};
  const std::string size =
      ::fstat(file_->fd(), &info) == 0 ? std::to_string(info.st_size) + " bytes" : std::string("?");
  stopUnreadableRecord(*file_, static_cast<int64_t>((lost - 1) / recordLength_ + 1),
                       "the file shrank to " + size + " during the run");
}

void DemSampleMap::checkRows(int64_t rowStart, int64_t rowEnd) const {
  if (rowStart > rowEnd) return;
  if (file_ == nullptr) {
    stopWithMessage(exitInputOutput, "no DEM sample file is open on unit " +
                                         std::to_string(demUnit_));
  }
  // Rows are held from 1 up to rowsHeld_: the first row of the range that
  // readDemRow would refuse is the range's first row or the one after the
  // last held row.
  if (rowStart < 1) checkRecord(*file_, *dem_, rowStart);
  if (rowEnd > rowsHeld_) {
    checkRecord(*file_, *dem_, std::max<int64_t>(rowStart, rowsHeld_ + 1));
  }
}

std::string formatDemHeader(int32_t numCols, int32_t numRows, std::string_view westText,
                            std::string_view southText) {
  std::string text;
  text += "ncols " + formatInteger(numCols, 5) + '\n';
  text += "nrows " + formatInteger(numRows, 5) + '\n';
  text += "xllcorner " + formatText(westText, 10) + '\n';
  text += "yllcorner " + formatText(southText, 9) + '\n';
  // The fixed spacing to the six implied decimals of the field.
  text += "cellsize 0.000093\n";
  text += "NODATA_value " + formatInteger(static_cast<long long>(noDataValue), 5) + '\n';
  return text;
}

void encodeDemRecord(const double* samples, int32_t numCols, char* record) {
  const std::size_t sampleBytes = 8 * static_cast<std::size_t>(std::max(numCols, 0));
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(record, samples, sampleBytes);
  } else {
    for (int32_t c = 0; c < numCols; ++c) {
      const uint64_t bits = __builtin_bswap64(std::bit_cast<uint64_t>(samples[c]));
      std::memcpy(record + 8 * static_cast<std::size_t>(c), &bits, 8);
    }
  }
  std::memset(record + sampleBytes, 0, sampleBytes);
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
