// Where a run's time goes, rank by rank, for the benchmark: named phases
// with their wall seconds, in the order they began, and the bytes of the
// grid this rank parsed. Kept only when asked for (phaseLogSetting), and
// written by each rank to a file of its own at the end of a run that
// completes; the program's console and output files never change with it.
// Plain: no MPI, its own clock, so any layer can mark a phase.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace th {

// The environment setting that asks for the log: a path prefix; each rank
// writes PREFIX.RANK (its rank in the whole job).
constexpr const char* phaseLogSetting = "TERRAIN_HEIGHTS_PHASE_LOG";

class PhaseLog {
 public:
  struct Phase {
    std::string name;
    double seconds = 0.0;
  };

  // Starts the phase, and returns its slot for end(). A name marked before
  // keeps its first place and adds the new time to it, so that each name
  // appears once however often its phase runs.
  std::size_t begin(std::string_view name);
  void end(std::size_t slot);
  // Bytes of the grid file this rank parsed, added up.
  void addParseBytes(int64_t bytes) { parseBytes_ += bytes; }

  const std::vector<Phase>& phases() const { return phases_; }
  int64_t parseBytes() const { return parseBytes_; }
  // One line per phase, "NAME SECONDS", then "parseBytes N".
  std::string text() const;

 private:
  std::vector<Phase> phases_;
  std::vector<double> started_;  // per slot: when its running phase began, < 0 when none runs
  int64_t parseBytes_ = 0;
};

// Times one phase from construction to finish() or destruction; does
// nothing when no log is kept (log null).
class PhaseMark {
 public:
  PhaseMark(PhaseLog* log, std::string_view name) : log_(log), slot_(log != nullptr ? log->begin(name) : 0) {}
  ~PhaseMark() { finish(); }
  PhaseMark(const PhaseMark&) = delete;
  PhaseMark& operator=(const PhaseMark&) = delete;
  void finish() {
    if (log_ != nullptr) log_->end(slot_);
    log_ = nullptr;
  }

 private:
  PhaseLog* log_;
  std::size_t slot_;
};

// The path a rank writes its log to: PREFIX.RANK.
std::string phaseLogPath(std::string_view prefix, int32_t rank);

// Writes the log's text to a new file at path. An existing file or link at
// the name is never followed nor touched. Returns the reason when the file
// could not be written (nothing of it is left then), else empty.
std::string writePhaseLog(const PhaseLog& log, const std::string& path);

}  // namespace th
