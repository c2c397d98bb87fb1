#include "common/phase_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "common/file_io.h"

namespace th {

namespace {

double clockSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

std::size_t PhaseLog::begin(std::string_view name) {
  std::size_t slot = 0;
  while (slot < phases_.size() && phases_[slot].name != name) ++slot;
  if (slot == phases_.size()) {
    phases_.push_back(Phase{std::string(name), 0.0});
    started_.push_back(-1.0);
  }
  started_[slot] = clockSeconds();
  return slot;
}

void PhaseLog::end(std::size_t slot) {
  if (slot >= phases_.size() || started_[slot] < 0.0) return;
  phases_[slot].seconds += clockSeconds() - started_[slot];
  started_[slot] = -1.0;
}

std::string PhaseLog::text() const {
  std::string text;
  char line[64];
  for (const Phase& phase : phases_) {
    // Microseconds: finer than any phase worth a line, coarser than the clock.
    std::snprintf(line, sizeof line, " %.6f\n", phase.seconds);
    text += phase.name;
    text += line;
  }
  std::snprintf(line, sizeof line, "parseBytes %" PRId64 "\n", parseBytes_);
  return text + line;
}

std::string phaseLogPath(std::string_view prefix, int32_t rank) {
  return std::string(prefix) + "." + std::to_string(rank);
}

std::string writePhaseLog(const PhaseLog& log, const std::string& path) {
  // A new file only: a log is never written through a link someone placed
  // at the name, nor over an earlier run's.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return std::strerror(errno);
  const std::string text = log.text();
  const bool written = writeWhole(fd, text.data(), text.size());
  const int writeError = errno;
  const bool closed = ::close(fd) == 0;
  if (written && closed) return {};
  const std::string reason = std::strerror(written ? errno : writeError);
  // The file is this call's own: a part of a log would read as a whole one.
  ::unlink(path.c_str());
  return reason;
}

}  // namespace th
