#include "common/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <vector>

namespace th {

bool writeWhole(int fd, const void* data, std::size_t size) {
  const char* next = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, next, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    next += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

ReadOutcome readWholeAt(int fd, void* data, std::size_t size, int64_t offset) {
  char* next = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t n = ::pread(fd, next, size, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return ReadOutcome::failed;
    }
    if (n == 0) return ReadOutcome::endOfFile;
    next += n;
    size -= static_cast<std::size_t>(n);
    offset += n;
  }
  return ReadOutcome::whole;
}

std::string directoryOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

namespace {

// The file systems that have no unnamed files say so in one of these ways.
bool noUnnamedFiles(int error) { return error == EOPNOTSUPP || error == EISDIR || error == EINVAL; }

int openUnnamedFile(const std::string& directory) {
  return ::open(directory.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
}

// ".NAME." beside the final name: hidden, and telling whose it is.
std::string hiddenPrefix(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return "." + path + ".";
  return path.substr(0, slash + 1) + "." + path.substr(slash + 1) + ".";
}

// The hidden names of the process's named temporary files, for the signal
// handlers: a process ended by SIGTERM, SIGINT or SIGHUP (a launcher passing
// on a user's stop) removes them before it dies. Only plain arrays and flags
// are touched in the handler. Prepared outputs that go in place together
// need several names at once.
constexpr std::size_t maxTrackedNames = 8;
constexpr std::size_t maxTrackedNameLength = 4096;
char trackedNames[maxTrackedNames][maxTrackedNameLength];
volatile std::sig_atomic_t trackedNameSet[maxTrackedNames] = {};
std::size_t trackedNameCount = 0;
constexpr int cleanupSignals[] = {SIGTERM, SIGINT, SIGHUP};
struct sigaction previousActions[3];

extern "C" void removeTemporaryFilesAndDie(int signalNumber) {
  for (std::size_t k = 0; k < maxTrackedNames; ++k) {
    if (trackedNameSet[k]) ::unlink(trackedNames[k]);
  }
  for (std::size_t k = 0; k < 3; ++k) {
    if (cleanupSignals[k] == signalNumber) ::sigaction(signalNumber, &previousActions[k], nullptr);
  }
  ::raise(signalNumber);
}

void trackTemporaryName(const std::string& name) {
  if (name.size() >= maxTrackedNameLength) return;  // such a name is only left by a signal
  for (std::size_t k = 0; k < maxTrackedNames; ++k) {
    if (trackedNameSet[k]) continue;
    std::memcpy(trackedNames[k], name.c_str(), name.size() + 1);
    // The name is complete before the handler may read it.
    std::atomic_signal_fence(std::memory_order_seq_cst);
    trackedNameSet[k] = 1;
    if (trackedNameCount++ == 0) {
      struct sigaction action {};
      action.sa_handler = removeTemporaryFilesAndDie;
      sigemptyset(&action.sa_mask);
      for (std::size_t s = 0; s < 3; ++s) ::sigaction(cleanupSignals[s], &action, &previousActions[s]);
    }
    return;
  }
}

void untrackTemporaryName(const std::string& name) {
  for (std::size_t k = 0; k < maxTrackedNames; ++k) {
    if (!trackedNameSet[k] || name != trackedNames[k]) continue;
    trackedNameSet[k] = 0;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    if (--trackedNameCount == 0) {
      for (std::size_t s = 0; s < 3; ++s) ::sigaction(cleanupSignals[s], &previousActions[s], nullptr);
    }
    return;
  }
}

}  // namespace

bool replacementPossible(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
    errno = EISDIR;
    return false;
  }
  const std::string directory = directoryOf(path);
  const int probe = openUnnamedFile(directory);
  if (probe >= 0) {
    ::close(probe);  // unnamed: nothing is left
    return true;
  }
  if (!noUnnamedFiles(errno)) return false;
  return ::access(directory.c_str(), W_OK | X_OK) == 0;
}

FileReplacement::FileReplacement(std::string path, Temporary temporary)
    : path_(std::move(path)), temporary_(temporary) {}

FileReplacement::~FileReplacement() {
  if (fd_ >= 0) ::close(fd_);
  if (!tempPath_.empty() && !committed_) ::unlink(tempPath_.c_str());
  forgetTemporaryName();
}

void FileReplacement::forgetTemporaryName() {
  if (tempPath_.empty()) return;
  untrackTemporaryName(tempPath_);
  tempPath_.clear();
}

bool FileReplacement::create() {
  if (created()) return true;
  if (committed_) {
    errno = EBADF;
    return false;
  }
  const std::string directory = directoryOf(path_);
  if (temporary_ == Temporary::unnamedWherePossible) {
    fd_ = openUnnamedFile(directory);
    if (fd_ >= 0) return true;
    if (!noUnnamedFiles(errno)) return false;
  }
  const std::string pattern = hiddenPrefix(path_) + "XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  fd_ = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd_ < 0) return false;
  ::fchmod(fd_, 0644);  // as an unnamed file gets it; mkostemp makes 0600
  tempPath_ = name.data();
  trackTemporaryName(tempPath_);
  return true;
}

bool FileReplacement::write(const void* data, std::size_t size) {
  if (finished_) {
    errno = EBADF;
    return false;
  }
  return create() && writeWhole(fd_, data, size);
}

// Gives an unnamed temporary file a hidden name beside its final one, from
// which rename() can put it in place.
bool FileReplacement::nameUnnamedFile() {
  const std::string procPath = "/proc/self/fd/" + std::to_string(fd_);
  const std::string prefix = hiddenPrefix(path_);
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string candidate = prefix + std::to_string(::getpid()) + "_" + std::to_string(attempt);
    if (::linkat(AT_FDCWD, procPath.c_str(), AT_FDCWD, candidate.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      tempPath_ = candidate;
      trackTemporaryName(tempPath_);
      return true;
    }
    if (errno != EEXIST) return false;
  }
  return false;
}

bool FileReplacement::finish() {
  if (finished_) return true;
  if (!create()) return false;
  if (::fsync(fd_) != 0) return false;
  if (tempPath_.empty() && !nameUnnamedFile()) return false;
  // Some file systems report a failed write only at close.
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) return false;
  finished_ = true;
  return true;
}

bool FileReplacement::commit() {
  if (committed_) return true;
  if (!finish()) return false;
  if (::rename(tempPath_.c_str(), path_.c_str()) != 0) return false;
  committed_ = true;
  forgetTemporaryName();
  return true;
}

}  // namespace th
