// Runs the built program under the MPI launcher, every rank reading the
// file names on its own standard input, and captures what it printed.
// TERRAIN_TEST_LAUNCHER, when set, is a command put before mpiexec (one that
// spreads the ranks over machines); when it answers status 77, it cannot run
// here and the test program ends with status 77 (skipped) before any test.
#pragma once

#include <string>
#include <vector>

namespace th::testing_support {

struct ProgramResult {
  int exitStatus = -1;
  std::string out;  // standard output of all ranks
  std::string err;  // standard error of all ranks and the launcher
};

// Writes names.txt in dir and runs `ranks` ranks there. When namesOfRank1 is
// not empty, rank 1 reads those names instead.
ProgramResult runProgram(const std::string& dir, int ranks, const std::string& namesText,
                         const std::string& namesOfRank1 = std::string());

// As runProgram, rank 1 alone running with the environment assignment
// (NAME=VALUE) made, or with NAME unset when the assignment is "-u NAME".
ProgramResult runProgramWithRank1Environment(const std::string& dir, int ranks, const std::string& namesText,
                                             const std::string& assignment);

// As runProgram, the launcher started through wrapper (a command that runs
// the words after it).
ProgramResult runProgramWrapped(const std::string& wrapper, const std::string& dir, int ranks,
                                const std::string& namesText);

// Runs `ranks` ranks in dir, each running the shell script `script` (written
// to rank.sh there) with $TERRAIN_HEIGHTS naming the program and $RANK the
// rank's number.
ProgramResult runRankScript(const std::string& dir, int ranks, const std::string& script);

// Runs `ranks` ranks in dir as users start any MPI program: the four names
// (or any other arguments) on the command line, standard input empty.
ProgramResult runProgramWithArguments(const std::string& dir, int ranks, const std::vector<std::string>& arguments);

// The lines of a text; a last line without a line feed counts too.
std::vector<std::string> linesOf(const std::string& text);

// How many lines of text equal line exactly.
int countLines(const std::string& text, const std::string& line);

// A scratch directory removed when the object goes.
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& label);
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& content);

}  // namespace th::testing_support
