// Unit numbers: the process's table of open files, addressed by small
// positive integers, and the pool that hands out the numbers 10 to 99.
#pragma once

#include <cstdint>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/file_io.h"
#include "common/text_format.h"
#include "units/integer_stack.h"

namespace th {

// A file open for sequential text reading. Lines come without their line end;
// a carriage return before the line feed belongs to the line end.
class TextInputFile final : public LineSource {
 public:
  // No line of a grid or a DEM header comes near this: a longer one is a
  // read failure, so that an endless input (/dev/zero, a sparse file of
  // zeros) cannot take memory without bound. After it every read fails,
  // since the rest of such a file cannot be trusted to hold lines.
  static constexpr std::size_t maxLineLength = std::size_t{1} << 20;

  TextInputFile(int fd, std::string path);
  ~TextInputFile() override;
  TextInputFile(const TextInputFile&) = delete;
  TextInputFile& operator=(const TextInputFile&) = delete;
  int readLine(std::string_view& line) override;
  const std::string& path() const { return path_; }
  // The open file, for readers at an offset (pread leaves readLine's place).
  int fd() const { return fd_; }
  // The file offset just past the last line returned (its line end
  // included), counted from where reading began: where a reader that takes
  // over after these lines starts.
  int64_t consumedBytes() const { return bufferOffset_ + static_cast<int64_t>(begin_); }

 private:
  bool refill();  // false at end of file or on error (errno_ set)
  int refuseOverlongLine();  // readError; every later read fails too
  int fd_;
  std::string path_;
  std::vector<char> buffer_;
  std::size_t begin_ = 0, end_ = 0;
  int64_t bufferOffset_ = 0;  // the file offset of buffer_[0]
  bool endOfFile_ = false;
  int errno_ = 0;
};

// A file open for sequential text writing. An existing file is not emptied at
// open: the first line written replaces its content. A replacing file writes
// into an unnamed temporary file in the same directory (or, where the file
// system has none, a hidden named one), which commit() puts in place under
// the name; a file or link standing there is replaced, never followed, and a
// process that ends before commit() leaves the name as it was. The temporary
// file is created at the first write (or an empty commit), so that a process
// that opens the file but never writes it (every rank but one) creates
// nothing that a killed process could leave behind.
class TextOutputFile {
 public:
  enum class Mode { inPlace, replaceOnCommit };
  // For inPlace, fd is the open file. For replaceOnCommit, fd is -1 and the
  // temporary file is made at the first write: unnamed unless namedTemporary
  // or the file system has no unnamed files.
  TextOutputFile(int fd, std::string path, Mode mode, bool namedTemporary, int32_t recordLength);
  ~TextOutputFile();
  TextOutputFile(const TextOutputFile&) = delete;
  TextOutputFile& operator=(const TextOutputFile&) = delete;
  // Appends one line (a line feed is added); false on a failed write.
  bool writeLine(std::string_view line);
  // Appends text as it is, for callers that build many lines at once.
  bool writeText(std::string_view text);
  // Flushes; a replacing file is then put in place under its name. False on
  // failure, with errno set.
  bool commit();
  const std::string& path() const { return path_; }
  int32_t recordLength() const { return recordLength_; }
  bool replacesOnCommit() const { return mode_ == Mode::replaceOnCommit; }
  // The hidden name of the temporary file, while it has one.
  const std::string& temporaryPath() const { return replacement_.temporaryPath(); }

 private:
  bool flushBuffer();
  int fd_;  // inPlace only
  std::string path_;
  Mode mode_;
  FileReplacement replacement_;  // replaceOnCommit only
  int32_t recordLength_;
  bool written_ = false;
  std::string buffer_;
};

// A file of fixed-length records read by record number (1-based).
class RecordFile {
 public:
  RecordFile(int fd, std::string path, int64_t recordLength, int64_t fileSize);
  ~RecordFile();
  RecordFile(const RecordFile&) = delete;
  RecordFile& operator=(const RecordFile&) = delete;
  // Reads byteCount bytes from the start of record r; a read status.
  int readRecord(int64_t r, void* destination, int64_t byteCount) const;
  int64_t recordLength() const { return recordLength_; }
  int64_t fileSize() const { return fileSize_; }
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }

 private:
  int fd_;
  std::string path_;
  int64_t recordLength_, fileSize_;
};

struct OpenFile {
  std::unique_ptr<TextInputFile> input;
  std::unique_ptr<TextOutputFile> output;
  std::unique_ptr<RecordFile> records;
};

// Module state of the pool and the table of open files: one per run, made by
// the driver and reached through the run context; tests make their own.
struct UnitPool {
  IntegerStack unitPool;
  bool poolInitialized = false;
  bool verbose = true;
  int32_t verbosityLevel = 2;
  // Where the pool's INFO lines go (the run's report); none where unset.
  std::ostream* report = nullptr;
  // Replacing files use a hidden named temporary file even where the file
  // system offers unnamed ones: the path taken on file systems without them,
  // chosen here so that it can be tested anywhere.
  bool namedTemporaryFiles = false;
  std::map<int32_t, OpenFile> openFiles;
};


// ---- Table of open files --------------------------------------------------
bool isUnitOpen(const UnitPool& pool, int32_t unit);
// Opens on a unit that must not be open; false with errno set on failure.
// A plain output file is opened only when it is a regular file or absent (then
// created); a symbolic link is followed only to an existing regular file, and
// a FIFO or device is refused rather than opened, since opening one could
// block or act on the device. outputOpenFailure says why. A replacing output
// file is only checked at open: its directory must take new files.
bool openTextInput(UnitPool& pool, int32_t unit, const std::string& path);
bool openTextOutput(UnitPool& pool, int32_t unit, const std::string& path, int32_t recordLength,
                    bool replaceOnCommit);
bool openRecordInput(UnitPool& pool, int32_t unit, const std::string& path, int64_t recordLength);
// The open file of a unit, or nullptr when the unit is not open that way.
TextInputFile* textInput(UnitPool& pool, int32_t unit);
TextOutputFile* textOutput(UnitPool& pool, int32_t unit);
RecordFile* recordInput(UnitPool& pool, int32_t unit);

// ---- The pool and its helpers ----------------------------------------------
void setVerbose(UnitPool& pool, bool flag);
bool isVerbose(const UnitPool& pool);
void setVerbosityLevel(UnitPool& pool, int32_t level);
int32_t getVerbosityLevel(const UnitPool& pool);
int32_t checkOutUnit(UnitPool& pool);
void returnUnit(UnitPool& pool, int32_t unit);
void closeUnit(UnitPool& pool, int32_t unit);
void closeAndReturnUnit(UnitPool& pool, int32_t unit);
// Trailing blanks are not part of the name. False, with errno set, when the
// file cannot be opened; an all-blank name or a directory is a failed open.
bool openForReading(UnitPool& pool, int32_t unit, std::string_view name);
bool openForWriting(UnitPool& pool, int32_t unit, std::string_view name, int32_t recordLength = 0);
void reportReadStatus(int status, std::ostream& report = std::cout);

// Why a plain output file could not be opened, for a message: the refusals
// above in words, or strerror(error).
std::string outputOpenFailure(std::string_view name, int error);

// A name without its trailing blanks.
std::string trimmedName(std::string_view name);

}  // namespace th
