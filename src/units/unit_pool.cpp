#include "units/unit_pool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>

#include "common/process_stop.h"
#include "common/text_format.h"

namespace th {

namespace {

constexpr std::size_t inputChunk = 1 << 20;
constexpr std::size_t outputChunk = 1 << 20;

}  // namespace

// ---- TextInputFile ----------------------------------------------------------

TextInputFile::TextInputFile(int fd, std::string path)
    : fd_(fd), path_(std::move(path)), buffer_(inputChunk) {}

TextInputFile::~TextInputFile() { ::close(fd_); }

bool TextInputFile::refill() {
  if (endOfFile_ || errno_ != 0) return false;
  // Keep the unfinished line at the front; grow for lines longer than a chunk.
  if (begin_ > 0) {
    std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    bufferOffset_ += static_cast<int64_t>(begin_);
    begin_ = 0;
  }
  if (end_ == buffer_.size()) buffer_.resize(buffer_.size() * 2);
  for (;;) {
    const ssize_t n = ::read(fd_, buffer_.data() + end_, buffer_.size() - end_);
    if (n < 0) {
      if (errno == EINTR) continue;
      errno_ = errno;
      return false;
    }
    if (n == 0) {
      endOfFile_ = true;
      return false;
    }
    end_ += static_cast<std::size_t>(n);
    return true;
  }
}

int TextInputFile::refuseOverlongLine() {
  errno_ = EFBIG;
  begin_ = end_ = 0;  // nothing more is read from this file
  return readError;
}

int TextInputFile::readLine(std::string_view& line) {
  std::size_t scanFrom = begin_;
  for (;;) {
    const char* start = buffer_.data() + scanFrom;
    const void* newline = std::memchr(start, '\n', end_ - scanFrom);
    if (newline != nullptr) {
      const std::size_t lineEnd = static_cast<const char*>(newline) - buffer_.data();
      std::size_t contentEnd = lineEnd;
      if (contentEnd > begin_ && buffer_[contentEnd - 1] == '\r') --contentEnd;
      if (contentEnd - begin_ > maxLineLength) return refuseOverlongLine();
      line = std::string_view(buffer_.data() + begin_, contentEnd - begin_);
      begin_ = lineEnd + 1;
      return readOk;
    }
    const std::size_t scanned = end_ - begin_;
    if (scanned > maxLineLength) return refuseOverlongLine();
    if (!refill()) {
      if (errno_ != 0) return readError;
      if (begin_ == end_) return readEndOfFile;
      if (end_ - begin_ > maxLineLength) return refuseOverlongLine();
      // A last line without a line feed is still a line.
      std::size_t contentEnd = end_;
      if (contentEnd > begin_ && buffer_[contentEnd - 1] == '\r') --contentEnd;
      line = std::string_view(buffer_.data() + begin_, contentEnd - begin_);
      begin_ = end_;
      return readOk;
    }
    scanFrom = begin_ + scanned;
  }
}

// ---- TextOutputFile -----------------------------------------------------------

TextOutputFile::TextOutputFile(int fd, std::string path, Mode mode, bool namedTemporary,
                               int32_t recordLength)
    : fd_(fd), path_(std::move(path)), mode_(mode),
      replacement_(path_, namedTemporary ? FileReplacement::Temporary::named
                                         : FileReplacement::Temporary::unnamedWherePossible),
      recordLength_(recordLength) {}

// An uncommitted replacement leaves the file at the name untouched: the
// replacement's own destructor drops the temporary file.
TextOutputFile::~TextOutputFile() {
  if (mode_ == Mode::inPlace) {
    flushBuffer();
    ::close(fd_);
  }
}

bool TextOutputFile::flushBuffer() {
  if (buffer_.empty()) return true;
  const bool ok = mode_ == Mode::inPlace ? writeWhole(fd_, buffer_.data(), buffer_.size())
                                         : replacement_.write(buffer_.data(), buffer_.size());
  buffer_.clear();
#ifdef SYNC_FILE_RANGE_WRITE
  // A replacement is made durable before it is put in place: the disk
  // starts on what is written now, while the rest is being formatted, so
  // that the final fsync finds little left to wait for.
  if (ok && mode_ == Mode::replaceOnCommit) ::sync_file_range(replacement_.fd(), 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
  return ok;
}

bool TextOutputFile::writeText(std::string_view text) {
  if (!written_) {
    // The first write replaces whatever the file held.
    if (mode_ == Mode::inPlace && ::ftruncate(fd_, 0) != 0) return false;
    if (mode_ == Mode::replaceOnCommit && !replacement_.create()) return false;
    written_ = true;
  }
  buffer_.append(text);
  if (buffer_.size() >= outputChunk) return flushBuffer();
  return true;
}

bool TextOutputFile::writeLine(std::string_view line) {
  if (recordLength_ > 0 && static_cast<int64_t>(line.size()) > recordLength_) {
    errno = EFBIG;
    return false;
  }
  if (!writeText(line)) return false;
  buffer_.push_back('\n');
  return true;
}

bool TextOutputFile::commit() {
  if (mode_ == Mode::inPlace) return flushBuffer();
  if (replacement_.committed()) return true;
  // An empty result is a result too: it replaces an earlier file.
  if (!written_ && !writeText(std::string_view())) return false;
  return flushBuffer() && replacement_.commit();
}

// ---- RecordFile -----------------------------------------------------------------

RecordFile::RecordFile(int fd, std::string path, int64_t recordLength, int64_t fileSize)
    : fd_(fd), path_(std::move(path)), recordLength_(recordLength), fileSize_(fileSize) {}

RecordFile::~RecordFile() { ::close(fd_); }

int RecordFile::readRecord(int64_t r, void* destination, int64_t byteCount) const {
  if (r < 1 || byteCount > recordLength_) return readError;
  const int64_t offset = (r - 1) * recordLength_;
  // The record must be in the file; of a last, shorter record only the bytes
  // actually asked for must be there.
  if (offset + byteCount > fileSize_) return readEndOfFile;
  if (byteCount <= 0) return readOk;
  switch (readWholeAt(fd_, destination, static_cast<std::size_t>(byteCount), offset)) {
    case ReadOutcome::whole: return readOk;
    case ReadOutcome::endOfFile: return readEndOfFile;
    case ReadOutcome::failed: break;
  }
  return readError;
}

// ---- Table of open files -------------------------------------------------------

bool isUnitOpen(const UnitPool& pool, int32_t unit) { return pool.openFiles.count(unit) != 0; }

namespace {

// Opens a file for reading and refuses directories, which the kernel would
// open but no read could use.
int openReadable(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat info {};
  if (::fstat(fd, &info) != 0 || S_ISDIR(info.st_mode)) {
    const int error = S_ISDIR(info.st_mode) ? EISDIR : errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

}  // namespace

bool openTextInput(UnitPool& pool, int32_t unit, const std::string& path) {
  if (isUnitOpen(pool, unit) || path.empty()) {
    errno = path.empty() ? ENOENT : EBUSY;
    return false;
  }
  const int fd = openReadable(path);
  if (fd < 0) return false;
  pool.openFiles[unit].input = std::make_unique<TextInputFile>(fd, path);
  return true;
}

namespace {

// A plain output file: an existing regular file (or a link to one) is opened
// as it stands; an absent one is created, never through a symbolic link;
// anything else is refused before it is opened. EINVAL stands for "not a
// regular file"; outputOpenFailure tells the cases apart.
int openPlainOutput(const std::string& path) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0) {
      if (S_ISDIR(info.st_mode)) {
        errno = EISDIR;
        return -1;
      }
      if (!S_ISREG(info.st_mode)) {
        errno = EINVAL;
        return -1;
      }
      // O_NONBLOCK: should a FIFO have taken the file's place meanwhile,
      // the open does not wait for a reader; fstat then refuses it.
      const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
      if (fd < 0) {
        if (errno == ENOENT) continue;  // removed meanwhile: create it
        if (errno == ENXIO) errno = EINVAL;
        return -1;
      }
      struct stat opened {};
      if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
        ::close(fd);
        errno = EINVAL;
        return -1;
      }
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
      return fd;
    }
    if (errno != ENOENT) return -1;
    // Absent, or a symbolic link to nothing: O_EXCL creates a new file and
    // never follows a link, so no file appears at a link's target.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0 || errno != EEXIST) return fd;
    struct stat link {};
    if (::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) return -1;  // EEXIST: a dangling link
  }
  return -1;
}

}  // namespace

bool openTextOutput(UnitPool& pool, int32_t unit, const std::string& path, int32_t recordLength,
                    bool replaceOnCommit) {
  if (isUnitOpen(pool, unit) || path.empty()) {
    errno = path.empty() ? ENOENT : EBUSY;
    return false;
  }
  int fd = -1;
  if (replaceOnCommit) {
    if (!replacementPossible(path)) return false;
  } else {
    fd = openPlainOutput(path);
    if (fd < 0) return false;
  }
  pool.openFiles[unit].output = std::make_unique<TextOutputFile>(
      fd, path, replaceOnCommit ? TextOutputFile::Mode::replaceOnCommit : TextOutputFile::Mode::inPlace,
      pool.namedTemporaryFiles, recordLength);
  return true;
}

bool openRecordInput(UnitPool& pool, int32_t unit, const std::string& path, int64_t recordLength) {
  if (isUnitOpen(pool, unit) || path.empty()) {
    errno = path.empty() ? ENOENT : EBUSY;
    return false;
  }
  if (recordLength <= 0) {
    errno = EINVAL;
    return false;
  }
  const int fd = openReadable(path);
  if (fd < 0) return false;
  struct stat info {};
  ::fstat(fd, &info);
  pool.openFiles[unit].records =
      std::make_unique<RecordFile>(fd, path, recordLength, static_cast<int64_t>(info.st_size));
  return true;
}

TextInputFile* textInput(UnitPool& pool, int32_t unit) {
  auto it = pool.openFiles.find(unit);
  return it == pool.openFiles.end() ? nullptr : it->second.input.get();
}

TextOutputFile* textOutput(UnitPool& pool, int32_t unit) {
  auto it = pool.openFiles.find(unit);
  return it == pool.openFiles.end() ? nullptr : it->second.output.get();
}

RecordFile* recordInput(UnitPool& pool, int32_t unit) {
  auto it = pool.openFiles.find(unit);
  return it == pool.openFiles.end() ? nullptr : it->second.records.get();
}

// ---- The pool -------------------------------------------------------------------

void setVerbose(UnitPool& pool, bool flag) { pool.verbose = flag; }
bool isVerbose(const UnitPool& pool) { return pool.verbose; }

void setVerbosityLevel(UnitPool& pool, int32_t level) {
  pool.verbosityLevel = level <= 1 ? 1 : (level >= 4 ? 4 : level);
}

int32_t getVerbosityLevel(const UnitPool& pool) { return pool.verbosityLevel; }

int32_t checkOutUnit(UnitPool& pool) {
  if (!pool.poolInitialized) {
    createStack(pool.unitPool, 90);
    pushRange(pool.unitPool, 99, 10);
    pool.poolInitialized = true;
  }
  int32_t unit = 0;
  do {
    unit = pop(pool.unitPool);  // a number found open is dropped for good
  } while (isUnitOpen(pool, unit));
  if (pool.verbose && pool.verbosityLevel == 1 && pool.report != nullptr) {
    *pool.report << "INFO: Checked out logical unit #" << formatInteger(unit, 3) << '\n';
  }
  return unit;
}

void returnUnit(UnitPool& pool, int32_t unit) {
  if (isUnitOpen(pool, unit)) return;
  push(pool.unitPool, unit);
  if (pool.verbose && pool.verbosityLevel == 1 && pool.report != nullptr) {
    *pool.report << "INFO: Returned    logical unit #" << formatInteger(unit, 3) << '\n';
  }
}

void closeUnit(UnitPool& pool, int32_t unit) {
  auto it = pool.openFiles.find(unit);
  if (it == pool.openFiles.end()) return;
  TextOutputFile* output = it->second.output.get();
  // A plain output file keeps what was written, and a failed flush is fatal;
  // an uncommitted replacement is dropped and the file at its name stays.
  if (output != nullptr && !output->replacesOnCommit() && !output->commit()) {
    const std::string message = "cannot write '" + output->path() + "': " + std::strerror(errno);
    pool.openFiles.erase(it);
    stopWithMessage(exitInputOutput, message);
  }
  pool.openFiles.erase(it);
}

void closeAndReturnUnit(UnitPool& pool, int32_t unit) {
  closeUnit(pool, unit);
  returnUnit(pool, unit);
}

std::string trimmedName(std::string_view name) {
  const auto last = name.find_last_not_of(' ');
  if (last == std::string_view::npos) return std::string();
  return std::string(name.substr(0, last + 1));
}

bool openForReading(UnitPool& pool, int32_t unit, std::string_view name) {
  return openTextInput(pool, unit, trimmedName(name));
}

bool openForWriting(UnitPool& pool, int32_t unit, std::string_view name, int32_t recordLength) {
  return openTextOutput(pool, unit, trimmedName(name), recordLength, false);
}

std::string outputOpenFailure(std::string_view name, int error) {
  const std::string path = trimmedName(name);
  struct stat link {};
  if (error == EEXIST && ::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
    return "it is a symbolic link to a missing file, and no file is created through a link";
  }
  if (error == EINVAL) {
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0 && S_ISFIFO(info.st_mode)) return "it is a FIFO, not a regular file";
    if (::stat(path.c_str(), &info) == 0 && (S_ISCHR(info.st_mode) || S_ISBLK(info.st_mode))) {
      return "it is a device, not a regular file";
    }
    return "it is not a regular file";
  }
  return std::strerror(error);
}

void reportReadStatus(int status, std::ostream& report) {
  if (status < 0) {
    report << "End-of-file on read\n";
  } else if (status > 0) {
    report << "User file read error!\n";
  }
}

}  // namespace th
