// The POSIX file handling that the program and the companion tools share:
// whole writes, whole reads at an offset, and the replacement of a file by
// name that readers never see half done.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace th {

// Writes all size bytes, going on after partial writes and interruptions.
// False on failure, with errno set.
bool writeWhole(int fd, const void* data, std::size_t size);

enum class ReadOutcome { whole, endOfFile, failed };

// Reads exactly size bytes from offset, going on after short reads and
// interruptions. endOfFile: the file ends before the last byte; failed: a
// read error, with errno set.
ReadOutcome readWholeAt(int fd, void* data, std::size_t size, int64_t offset);

// The folder of a path: "." for a bare name, "/" for a name at the root.
std::string directoryOf(const std::string& path);

// Whether a FileReplacement of path can be made: its folder exists and takes
// new files, and no folder stands at the name. False with errno set; checked
// at the start, so that a long computation cannot fail at its very end.
bool replacementPossible(const std::string& path);

// The stop signals SIGTERM, SIGINT and SIGHUP, while a StopSignalWatch lives
// (every FileReplacement holds one): each ends the process with status
// 128 + N, once the named temporary files of its replacements are removed,
// in place of whatever handler was set before (the SIGHUP handler some
// network libraries install only logs). A signal ignored when the first
// watch starts stays ignored, as nohup means it. A SIGCONT is noted for
// FileReplacement::commit(). The previous handlers return with the last
// watch. Status 128 + N rather than death by the signal: MPICH's mpiexec
// reports ranks killed by a signal as 0 or N, but passes an exit status on.
class StopSignalWatch {
 public:
  StopSignalWatch();
  ~StopSignalWatch();
  StopSignalWatch(const StopSignalWatch&) = delete;
  StopSignalWatch& operator=(const StopSignalWatch&) = delete;
};

// A file whose content, once it has any, tells commit() that the job is
// being stopped, as a stop signal would: a launcher that is told to stop
// writes the signal's number into it before it looks for the processes to
// pass the signal to, which on a busy machine can take tenths of a second.
// The path is only ever looked at, never run or refused: a missing, empty,
// unreadable or non-regular file means no stop. An empty path: no mark.
// Set once, before any commit.
void heedStopMark(std::string path);

// Removes the hidden temporary files of replacements of path (see
// FileReplacement) that are provably left by a process that no longer
// exists: a regular file of this user, of exactly the pattern, written on
// this running system in this process namespace by a process ID that is now
// free. Another live job's file is never taken. Returns how many went.
int removeStaleTemporaryFiles(const std::string& path);

// A new content for the file at path, written into a temporary file in the
// same folder and put in place by commit() with one rename: a reader sees the
// old file or the new one, never a part. A file or symbolic link at the name
// is replaced, never followed. The temporary file is unnamed where the file
// system has such files (it then vanishes with the process, however that
// ends), else a hidden ".NAME.SYSTEM-PID-XXXXXX" (SYSTEM: 16 hex digits for
// the running system and process namespace; PID: the writer's); a named one
// is removed by the destructor and, on a stop signal, by the watch's handler.
// Only SIGKILL can leave one; the next create() beside it removes it. Nothing
// is created before create() or the first write.
class FileReplacement {
 public:
  enum class Temporary { unnamedWherePossible, named };

  explicit FileReplacement(std::string path, Temporary temporary = Temporary::unnamedWherePossible);
  // An uncommitted replacement goes; the file at the name stays as it was.
  ~FileReplacement();
  FileReplacement(const FileReplacement&) = delete;
  FileReplacement& operator=(const FileReplacement&) = delete;

  // Makes the temporary file, once; false with errno set.
  bool create();
  // Appends, creating the temporary file first if need be; false with errno.
  bool write(const void* data, std::size_t size);
  // Makes the content durable and gives an unnamed file its hidden name, so
  // that only the rename is left: several replacements finished first and
  // committed after go in place together, or (when a finish fails) none.
  bool finish();
  // Finishes if not yet done, then renames over the name. An empty
  // replacement is a content too: it empties the file at the name.
  // A stop signal that has arrived before the rename, or a stop mark
  // (heedStopMark) that holds one, is honoured instead: the temporary file
  // goes and the process ends with status 128 + N. The
  // stop signals are held back from this thread from that check to the
  // rename, so that none slips in between. Within 2 s of a SIGCONT the
  // rename waits for the rest of those 2 s, since Open MPI's mpiexec, told
  // to stop, sends its ranks SIGCONT at once and SIGTERM a second later.
  bool commit();

  bool created() const { return fd_ >= 0 || !tempPath_.empty(); }
  bool committed() const { return committed_; }
  // The open temporary file, -1 before create() and after finish().
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  // The hidden name of the temporary file, while it has one.
  const std::string& temporaryPath() const { return tempPath_; }

 private:
  bool nameUnnamedFile();
  void forgetTemporaryName();
  StopSignalWatch watch_;
  std::string path_;
  Temporary temporary_;
  int fd_ = -1;
  std::string tempPath_;
  bool finished_ = false, committed_ = false;
};

}  // namespace th
