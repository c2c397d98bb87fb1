// Scratch folders and small files for the companion tools' tests.
#pragma once

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace th::tools::testing {

// A fresh folder, removed with everything in it at the end of the test.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "terrain-tools-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~ScratchDir() { std::filesystem::remove_all(path_); }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

inline void writeFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline std::vector<std::string> readLines(const std::string& path) {
  std::istringstream in(readFile(path));
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

struct ProgramRun {
  int status = -1;
  std::string out, err;
};

// Runs a tool in `dir` as a user would, words quoted as they stand; its
// output goes to files of its own, removed before the run returns.
inline ProgramRun runProgram(const std::string& program, const ScratchDir& dir,
                             const std::vector<std::string>& args) {
  ScratchDir outputs;
  std::string command = "cd '" + dir.file("") + "' && '" + program + "'";
  for (const std::string& arg : args) command += " '" + arg + "'";
  command += " >'" + outputs.file("out") + "' 2>'" + outputs.file("err") + "' </dev/null";
  ProgramRun run;
  const int status = std::system(command.c_str());
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.out = readFile(outputs.file("out"));
  run.err = readFile(outputs.file("err"));
  return run;
}

}  // namespace th::tools::testing
