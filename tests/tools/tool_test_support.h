// Scratch folders and small files for the companion tools' tests.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "fixtures.h"
#include "raster/dem_mosaic.h"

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

// The pair dem.asc / dem.bin of cols x rows samples, its south-west sample
// at (0, 0), and the same samples cut into tiles on a lattice of that size,
// indexed by tiles.idx: a tile starts at each of firstColumns (1 among them)
// and each of firstRows. The tiles' names hold a blank, so the index quotes
// them.
inline void writePairAndTiles(const ScratchDir& dir, int cols, int rows,
                              const std::function<double(int r, int c)>& sample,
                              const std::vector<int>& firstColumns, const std::vector<int>& firstRows) {
  using th::testing_support::cellSize;
  writeFile(dir.file("dem.asc"), th::testing_support::demHeaderText(cols, rows, "0.000000", "0.000000"));
  writeFile(dir.file("dem.bin"), th::testing_support::sampleRecords(cols, rows, sample));
  std::vector<th::DemMosaicEntry> entries;
  for (std::size_t i = 0; i < firstColumns.size(); ++i) {
    for (std::size_t j = 0; j < firstRows.size(); ++j) {
      const int c0 = firstColumns[i], r0 = firstRows[j];
      const int tileCols = (i + 1 < firstColumns.size() ? firstColumns[i + 1] : cols + 1) - c0;
      const int tileRows = (j + 1 < firstRows.size() ? firstRows[j + 1] : rows + 1) - r0;
      char west[32], south[32];
      std::snprintf(west, sizeof west, "%.12f", (c0 - 1) * cellSize);
      std::snprintf(south, sizeof south, "%.12f", (rows - (r0 + tileRows - 1)) * cellSize);
      const std::string name = "tile " + std::to_string(c0) + "_" + std::to_string(r0);
      writeFile(dir.file(name + ".asc"), th::testing_support::demHeaderText(tileCols, tileRows, west, south));
      writeFile(dir.file(name + ".bin"), th::testing_support::sampleRecords(tileCols, tileRows, [&](int r, int c) {
                  return sample(r + r0 - 1, c + c0 - 1);
                }));
      entries.push_back({c0, r0, name + ".asc", name + ".bin"});
    }
  }
  writeFile(dir.file("tiles.idx"), "# cut from dem.asc\n" + th::formatDemMosaicIndex(0.0, 0.0, cols, rows, entries));
}

}  // namespace th::tools::testing
