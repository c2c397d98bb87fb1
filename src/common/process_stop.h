// The one way a part of the system ends the process: it throws a ProcessStop,
// and the program's entry point writes its text to standard error and exits
// with its status. Keeping the exit in one place lets tests observe stops as
// exceptions and lets the entry point end the whole MPI job when it must.
#pragma once

#include <string>
#include <utility>

namespace th {

struct ProcessStop {
  int status = 0;
  std::string errorText;  // one line for standard error; empty writes nothing
  // Every rank stops at the same point for the same reason: the job ends in
  // order (each rank finalizes and exits) instead of being aborted, and only
  // rank 0 needs to carry the text.
  bool everyRankStops = false;
};

// Exit statuses of the program.
constexpr int exitSuccess = 0;
constexpr int exitStackUnderflow = 1;
constexpr int exitStackOverflow = 2;
constexpr int exitFatalMesh = 3;
constexpr int exitInputOutput = 4;
constexpr int exitIncompleteGrid = 5;

[[noreturn]] inline void stopProcess(int status, std::string errorText) {
  throw ProcessStop{status, std::move(errorText)};
}

}  // namespace th
