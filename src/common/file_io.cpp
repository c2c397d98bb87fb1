#include "common/file_io.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <utility>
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

// The hidden names of the process's named temporary files, for the stop
// signal handler: a process ended by SIGTERM, SIGINT or SIGHUP (a launcher
// passing on a user's stop) removes them before it ends. Only plain arrays
// and flags are touched in the handler. Prepared outputs that go in place
// together need several names at once.
constexpr std::size_t maxTrackedNames = 8;
constexpr std::size_t maxTrackedNameLength = 4096;
char trackedNames[maxTrackedNames][maxTrackedNameLength];
volatile std::sig_atomic_t trackedNameSet[maxTrackedNames] = {};

constexpr int stopSignals[] = {SIGTERM, SIGINT, SIGHUP};
constexpr std::size_t stopSignalCount = std::size(stopSignals);
struct sigaction previousStopActions[stopSignalCount];
bool stopSignalWatched[stopSignalCount] = {};
struct sigaction previousContinueAction;
bool continueWatched = false;
int watchCount = 0;
// The stop signal a handler is acting on, for a commit in another thread.
volatile std::sig_atomic_t stopSignalCaught = 0;
// CLOCK_MONOTONIC nanoseconds of the last SIGCONT; 0: none yet.
std::atomic<int64_t> lastContinueNanos{0};
static_assert(std::atomic<int64_t>::is_always_lock_free, "the SIGCONT handler stores a time");

int64_t monotonicNanos() {
  timespec now {};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

void removeTrackedNames() {
  for (std::size_t k = 0; k < maxTrackedNames; ++k) {
    if (trackedNameSet[k]) ::unlink(trackedNames[k]);
  }
}

[[noreturn]] void endForStopSignal(int signalNumber) {
  removeTrackedNames();
  ::_exit(128 + signalNumber);
}

extern "C" void onStopSignal(int signalNumber) {
  stopSignalCaught = signalNumber;
  endForStopSignal(signalNumber);
}

extern "C" void onContinue(int) {
  const int savedErrno = errno;
  lastContinueNanos.store(monotonicNanos());
  errno = savedErrno;
}

bool ignoredAction(const struct sigaction& action) {
  return (action.sa_flags & SA_SIGINFO) == 0 && action.sa_handler == SIG_IGN;
}

bool defaultAction(const struct sigaction& action) {
  return (action.sa_flags & SA_SIGINFO) == 0 && action.sa_handler == SIG_DFL;
}

// A stop signal that has reached the process and is still to act: caught by
// a handler in another thread, or pending while held back here. A pending
// signal that is ignored now would be dropped on delivery: it stops nothing.
int arrivedStopSignal() {
  if (stopSignalCaught != 0) return stopSignalCaught;
  sigset_t pending;
  if (::sigpending(&pending) != 0) return 0;
  for (const int signalNumber : stopSignals) {
    if (::sigismember(&pending, signalNumber) != 1) continue;
    struct sigaction current {};
    if (::sigaction(signalNumber, nullptr, &current) == 0 && !ignoredAction(current)) return signalNumber;
  }
  return 0;
}

std::string stopMarkPath;

// The stop signal a non-empty stop mark names: its number, as the launcher
// writes it, or SIGTERM for any other content; 0 for no mark. Looked at
// without blocking (a FIFO or device at the name opens nothing and reads
// nothing).
int markedStopSignal() {
  if (stopMarkPath.empty()) return 0;
  struct stat info {};
  if (::stat(stopMarkPath.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size == 0) return 0;
  const int fd = ::open(stopMarkPath.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[8] = {};
  ssize_t n = -1;
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
    do {
      n = ::read(fd, text, sizeof text - 1);
    } while (n < 0 && errno == EINTR);
  }
  ::close(fd);
  if (n <= 0) return 0;
  int number = 0;
  for (ssize_t k = 0; k < n && text[k] >= '0' && text[k] <= '9' && number < 100; ++k) {
    number = number * 10 + (text[k] - '0');
  }
  return std::find(std::begin(stopSignals), std::end(stopSignals), number) != std::end(stopSignals) ? number : SIGTERM;
}

// A stop signal that has arrived, or one the stop mark names.
int stopToHonour() {
  if (const int signalNumber = arrivedStopSignal()) return signalNumber;
  return markedStopSignal();
}

// Open MPI's mpiexec, told to stop, sends each rank SIGCONT at once and
// SIGTERM only a second later (its odls_base_sigkill_timeout): a rename in
// that second would put in place the result of a job being stopped. So
// within 2 s of a SIGCONT the rename waits out the rest of those 2 s, or
// until a stop signal arrives; 5 s at most, however often SIGCONT comes.
void waitForAnnouncedStop() {
  constexpr int64_t announcedStopNanos = 2000000000, longestWaitNanos = 5000000000;
  if (lastContinueNanos.load() == 0) return;
  const int64_t giveUp = monotonicNanos() + longestWaitNanos;
  while (stopToHonour() == 0) {
    const int64_t until = std::min(lastContinueNanos.load() + announcedStopNanos, giveUp);
    const int64_t now = monotonicNanos();
    if (now >= until) return;
    const int64_t pause = std::min<int64_t>(until - now, 10000000);
    const timespec step{0, static_cast<long>(pause)};
    ::nanosleep(&step, nullptr);
  }
}

void trackTemporaryName(const std::string& name) {
  if (name.size() >= maxTrackedNameLength) return;  // such a name is only left by a signal
  for (std::size_t k = 0; k < maxTrackedNames; ++k) {
    if (trackedNameSet[k]) continue;
    std::memcpy(trackedNames[k], name.c_str(), name.size() + 1);
    // The name is complete before the handler may read it.
    std::atomic_signal_fence(std::memory_order_seq_cst);
    trackedNameSet[k] = 1;
    return;
  }
}

void untrackTemporaryName(const std::string& name) {
  for (std::size_t k = 0; k < maxTrackedNames; ++k) {
    if (!trackedNameSet[k] || name != trackedNames[k]) continue;
    trackedNameSet[k] = 0;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    return;
  }
}

// 16 hex digits for this running system (its boot) and process namespace:
// within them a process ID names one process, so a file marked with them
// and a free ID is provably left by a process that has ended. Where either
// cannot be read, a random value that no other process shares, so that no
// cleaner ever takes such a file.
const std::string& systemMark() {
  static const std::string mark = [] {
    uint64_t h = 0xcbf29ce484222325ULL;
    auto mix = [&h](const char* data, std::size_t size) {
      for (std::size_t k = 0; k < size; ++k) h = (h ^ static_cast<unsigned char>(data[k])) * 0x100000001b3ULL;
    };
    char text[256];
    bool known = false;
    const int boot = ::open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC);
    if (boot >= 0) {
      const ssize_t n = ::read(boot, text, sizeof text);
      ::close(boot);
      const ssize_t link = n > 0 ? ::readlink("/proc/self/ns/pid", text + n, sizeof text - n) : -1;
      if (link > 0) {
        mix(text, static_cast<std::size_t>(n + link));
        known = true;
      }
    }
    if (!known) {
      uint64_t noise[2] = {static_cast<uint64_t>(monotonicNanos()), static_cast<uint64_t>(::getpid())};
      const int random = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
      if (random >= 0) {
        if (::read(random, noise, sizeof noise) < 0) noise[0] ^= 1;
        ::close(random);
      }
      mix(reinterpret_cast<const char*>(noise), sizeof noise);
    }
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
    return std::string(hex);
  }();
  return mark;
}

constexpr std::size_t markLength = 16, suffixLength = 6;

// ".NAME." beside the final name: hidden, and telling whose it is.
std::string hiddenPrefix(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return "." + path + ".";
  return path.substr(0, slash + 1) + "." + path.substr(slash + 1) + ".";
}

// ".NAME.SYSTEM-PID-", to which six characters are added; a final name so
// long that this would pass the longest file name gets ".NAME." alone, a
// file no cleaner takes.
std::string temporaryStem(const std::string& path) {
  const std::string prefix = hiddenPrefix(path);
  const std::string stem = prefix + systemMark() + "-" + std::to_string(::getpid()) + "-";
  const auto slash = stem.rfind('/');
  const std::size_t nameLength = stem.size() - (slash == std::string::npos ? 0 : slash + 1) + suffixLength;
  return nameLength <= NAME_MAX ? stem : prefix;
}

// The process ID in a hidden name of this system's kind for base ("." base
// "." SYSTEM "-" PID "-" six letters or digits), or 0.
pid_t writerOfTemporaryName(const std::string& name, const std::string& base) {
  const std::string prefix = "." + base + "." + systemMark() + "-";
  if (name.size() < prefix.size() + 2 + suffixLength || name.compare(0, prefix.size(), prefix) != 0) return 0;
  const std::size_t pidEnd = name.size() - suffixLength - 1;
  if (name[pidEnd] != '-') return 0;
  const std::string digits = name.substr(prefix.size(), pidEnd - prefix.size());
  if (digits.empty() || digits.size() > 9 || digits[0] == '0') return 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return 0;
  }
  for (std::size_t k = pidEnd + 1; k < name.size(); ++k) {
    const char c = name[k];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return 0;
  }
  return static_cast<pid_t>(std::stol(digits));
}

}  // namespace

StopSignalWatch::StopSignalWatch() {
  if (watchCount++ > 0) return;
  struct sigaction action {};
  action.sa_handler = onStopSignal;
  // One stop at a time: a second signal waits while the first ends the process.
  sigemptyset(&action.sa_mask);
  for (const int signalNumber : stopSignals) sigaddset(&action.sa_mask, signalNumber);
  for (std::size_t k = 0; k < stopSignalCount; ++k) {
    stopSignalWatched[k] = ::sigaction(stopSignals[k], nullptr, &previousStopActions[k]) == 0 &&
                           !ignoredAction(previousStopActions[k]);
    if (stopSignalWatched[k]) ::sigaction(stopSignals[k], &action, nullptr);
  }
  // SIGCONT is only noted where nothing else handles it; SA_RESTART keeps it
  // from failing the reads it interrupts.
  continueWatched = ::sigaction(SIGCONT, nullptr, &previousContinueAction) == 0 &&
                    defaultAction(previousContinueAction);
  if (continueWatched) {
    struct sigaction noted {};
    noted.sa_handler = onContinue;
    noted.sa_flags = SA_RESTART;
    sigemptyset(&noted.sa_mask);
    ::sigaction(SIGCONT, &noted, nullptr);
  }
}

StopSignalWatch::~StopSignalWatch() {
  if (--watchCount > 0) return;
  for (std::size_t k = 0; k < stopSignalCount; ++k) {
    if (stopSignalWatched[k]) ::sigaction(stopSignals[k], &previousStopActions[k], nullptr);
    stopSignalWatched[k] = false;
  }
  if (continueWatched) ::sigaction(SIGCONT, &previousContinueAction, nullptr);
  continueWatched = false;
}

void heedStopMark(std::string path) { stopMarkPath = std::move(path); }

int removeStaleTemporaryFiles(const std::string& path) {
  const auto slash = path.rfind('/');
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  DIR* folder = ::opendir(directoryOf(path).c_str());
  if (folder == nullptr) return 0;
  int removed = 0;
  while (const dirent* entry = ::readdir(folder)) {
    const std::string name = entry->d_name;
    const pid_t writer = writerOfTemporaryName(name, base);
    // The writer's ID free: it has ended, and no process can reopen the file.
    if (writer <= 0 || writer == ::getpid() || ::kill(writer, 0) == 0 || errno != ESRCH) continue;
    struct stat info {};
    if (::fstatat(::dirfd(folder), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) continue;
    if (::unlinkat(::dirfd(folder), name.c_str(), 0) == 0) ++removed;
  }
  ::closedir(folder);
  return removed;
}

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
  // What a killed writer left here goes before this one adds its own.
  removeStaleTemporaryFiles(path_);
  const std::string directory = directoryOf(path_);
  if (temporary_ == Temporary::unnamedWherePossible) {
    fd_ = openUnnamedFile(directory);
    if (fd_ >= 0) return true;
    if (!noUnnamedFiles(errno)) return false;
  }
  const std::string pattern = temporaryStem(path_) + "XXXXXX";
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
  const std::string stem = temporaryStem(path_);
  for (int attempt = 0; attempt < 100; ++attempt) {
    char suffix[suffixLength + 1];
    std::snprintf(suffix, sizeof suffix, "%06d", attempt);
    const std::string candidate = stem + suffix;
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
  sigset_t stops, previous;
  sigemptyset(&stops);
  for (const int signalNumber : stopSignals) sigaddset(&stops, signalNumber);
  ::pthread_sigmask(SIG_BLOCK, &stops, &previous);
  waitForAnnouncedStop();
  // The temporary file is tracked since finish(): it goes with the others.
  if (const int signalNumber = stopToHonour()) endForStopSignal(signalNumber);
  const bool renamed = ::rename(tempPath_.c_str(), path_.c_str()) == 0;
  const int error = errno;
  if (renamed) {
    committed_ = true;
    forgetTemporaryName();
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  errno = error;
  return renamed;
}

}  // namespace th
