// The one way a part of the system ends the process: it throws a ProcessStop,
// and the program's entry point writes its text to standard error and exits
// with its status. Keeping the exit in one place lets tests observe stops as
// exceptions and lets the entry point end the whole MPI job when it must.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace th {

struct ProcessStop {
  int status = 0;
  std::string errorText;  // one line for standard error; empty writes nothing
  // Every rank stops at the same point for the same reason: the job ends in
  // order (each rank finalizes and exits) instead of being aborted, and only
  // rank 0 needs to carry the text.
  bool everyRankStops = false;
  // Lines for the run's report (standard output) that explain the stop,
  // written there before errorText goes to standard error. Modules hand
  // them over here rather than write to a stream of their own choosing.
  std::string reportText{};
};

// Exit statuses of the program.
constexpr int exitSuccess = 0;
constexpr int exitStackUnderflow = 1;
constexpr int exitStackOverflow = 2;
constexpr int exitFatalMesh = 3;
constexpr int exitInputOutput = 4;
constexpr int exitIncompleteGrid = 5;

// Stops with a text written as it is: the stack's bare status codes and
// killJob's closing line; reportText as ProcessStop says.
[[noreturn]] inline void stopProcess(int status, std::string errorText, std::string reportText = std::string()) {
  throw ProcessStop{status, std::move(errorText), false, std::move(reportText)};
}

// The program's name before each of its own messages on standard error,
// where a launcher's and other ranks' lines run alongside: added here, and
// only here, so that the messages are written without it.
inline constexpr std::string_view programMessagePrefix = "terrain_heights: ";

inline std::string programMessage(std::string_view message) {
  std::string line(programMessagePrefix);
  line += message;
  return line;
}

// A program message without the program's name, for the companion tools,
// which show the program's readers' messages under their own names; any
// other text is returned as it is.
inline std::string_view withoutProgramName(std::string_view line) {
  if (line.substr(0, programMessagePrefix.size()) == programMessagePrefix) {
    line.remove_prefix(programMessagePrefix.size());
  }
  return line;
}

// Stops with one of the program's own messages, which names the file and
// what is wrong.
[[noreturn]] inline void stopWithMessage(int status, std::string_view message) {
  throw ProcessStop{status, programMessage(message)};
}

}  // namespace th
