// Every bad input answered clearly: the expected exit status, the expected
// message, and an earlier result in the directory left as it was.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "fixtures.h"
#include "program_runner.h"

namespace th::testing_support {
namespace {

namespace fs = std::filesystem;

const std::string earlierResult = "           1   1.00000000000000     \n";

// /proc/self/mem opens for reading but every read at its start fails, even
// for root, whom file permissions do not stop.
const std::string unreadable = "/proc/self/mem";

std::string bowtieWithGridLines(const std::string& dir, const std::string& countLine,
                                const std::string& tail) {
  std::string grid = readFile(dir + "/mesh.grd");
  const std::size_t afterHeader = grid.find('\n') + 1;
  const std::size_t afterCounts = grid.find('\n', afterHeader) + 1;
  grid = grid.substr(0, afterHeader) + countLine + "\n" + grid.substr(afterCounts) + tail;
  writeFile(dir + "/mesh.grd", grid);
  return grid;
}

TEST(BadInput, Matrix) {
  using Setup = std::function<void(const std::string& dir)>;
  struct Row {
    const char* label;
    Setup setup;
    std::string names;  // empty: the bowtie's own names
    int status;
    std::string message;  // a whole line of standard error, or of standard output when stdoutMessage
    bool stdoutMessage = false;
  };
  const std::string good = "mesh.grd\nout.grd\ndem.asc\ndem.bin\n";
  auto names = [](const std::string& grid, const std::string& out, const std::string& asc,
                  const std::string& bin) { return namesText(grid, out, asc, bin); };
  auto nothing = [](const std::string&) {};
  auto makeDir = [](const std::string& name) {
    return [name](const std::string& dir) { fs::create_directories(dir + "/" + name); };
  };
  auto gridText = [](const std::string& text) {
    return [text](const std::string& dir) { writeFile(dir + "/mesh.grd", text); };
  };

  const std::vector<Row> rows = {
      // The input grid.
      {"input grid missing", nothing, names("none.grd", "out.grd", "dem.asc", "dem.bin"), 4,
       "terrain_heights: cannot open input grid 'none.grd': No such file or directory"},
      {"input grid is a directory", makeDir("d.grd"), names("d.grd", "out.grd", "dem.asc", "dem.bin"), 4,
       "terrain_heights: cannot open input grid 'd.grd': Is a directory"},
      {"input grid unreadable", nothing, names(unreadable, "out.grd", "dem.asc", "dem.bin"), 5,
       " SUBROUTINE loadGrid: Problem reading grid file header", true},
      {"empty grid", gridText(""), "", 5, " SUBROUTINE loadGrid: Problem reading # of nodes and elements!", true},
      {"grid truncated in its node lines", gridText("t\n2 5\n1 0 0 0\n2 0.001"), "", 5,
       " SUBROUTINE loadGrid: Problem reading node #           2", true},
      {"garbage grid", gridText("\x7f\x45LF\x02\x01\n\x01\x02\x03 binary\n"), "", 5,
       " SUBROUTINE loadGrid: Problem reading # of nodes and elements!", true},
      {"negative counts", [](const std::string& d) { bowtieWithGridLines(d, "-2 -5", ""); }, "", 5,
       " SUBROUTINE loadGrid: Problem reading # of nodes and elements!", true},
      {"absurd node count", [](const std::string& d) { bowtieWithGridLines(d, "2 2147483647", ""); }, "", 4,
       "terrain_heights: grid file 'mesh.grd' declares 2147483647 nodes and 2 elements, more than its size can hold"},
      {"element naming node 0",
       [](const std::string& d) {
         std::string g = readFile(d + "/mesh.grd");
         writeFile(d + "/mesh.grd", g.substr(0, g.rfind("2 3 1 4 5")) + "2 3 1 0 5\n");
       },
       "", 5, " SUBROUTINE loadGrid: Problem reading element #           2", true},
      {"element naming numNodes + 1",
       [](const std::string& d) {
         std::string g = readFile(d + "/mesh.grd");
         writeFile(d + "/mesh.grd", g.substr(0, g.rfind("2 3 1 4 5")) + "2 3 1 4 6\n");
       },
       "", 5, " SUBROUTINE loadGrid: Problem reading element #           2", true},
      {"coincident neighbours",
       [](const std::string& d) {
         // The bowtie with node 3 moved onto node 2.
         const double u = 1.0 / 1024.0;
         writeFile(d + "/mesh.grd",
                   th::testing_support::gridText("coincident", {{1, 4 * u, 4 * u, 0}, {2, 2 * u, 5 * u, 0},
                                                               {3, 2 * u, 5 * u, 0}, {4, 7 * u, 2 * u, 0},
                                                               {5, 7 * u, 6 * u, 0}},
                                                 {{1, 1, 2, 3}, {2, 1, 4, 5}}));
       },
       "", 3, " Nodes       2 and       3 have the same coordinates", true},
      // The output grid.
      {"output grid is a directory", makeDir("o.grd"), names("mesh.grd", "o.grd", "dem.asc", "dem.bin"), 4,
       "terrain_heights: cannot open output grid 'o.grd': Is a directory"},
      {"output grid in a missing directory", nothing, names("mesh.grd", "no/o.grd", "dem.asc", "dem.bin"), 4,
       "terrain_heights: cannot open output grid 'no/o.grd': No such file or directory"},
      // The ASCII DEM.
      {"ASCII DEM missing", nothing, names("mesh.grd", "out.grd", "none.asc", "dem.bin"), 4,
       "terrain_heights: cannot open ASCII DEM 'none.asc': No such file or directory"},
      {"ASCII DEM is a directory", makeDir("d.asc"), names("mesh.grd", "out.grd", "d.asc", "dem.bin"), 4,
       "terrain_heights: cannot open ASCII DEM 'd.asc': Is a directory"},
      {"ASCII DEM unreadable", nothing, names("mesh.grd", "out.grd", unreadable, "dem.bin"), 4,
       "terrain_heights: cannot read line 1 (columns) of DEM header '" + unreadable + "'"},
      {"garbage in header line 1", [](const std::string& d) { writeFile(d + "/dem.asc", "ncols x100\n"); }, "", 4,
       "terrain_heights: cannot read line 1 (columns) of DEM header 'dem.asc'"},
      {"header ends after line 3",
       [](const std::string& d) { writeFile(d + "/dem.asc", "ncols   100\nnrows   100\nxllcorner   0.000000\n"); },
       "", 4, "terrain_heights: cannot read line 4 (south) of DEM header 'dem.asc'"},
      // The sample file.
      {"sample file missing", nothing, names("mesh.grd", "out.grd", "dem.asc", "none.bin"), 4,
       "terrain_heights: cannot open DEM sample file 'none.bin': No such file or directory"},
      {"sample file is a directory", makeDir("d.bin"), names("mesh.grd", "out.grd", "dem.asc", "d.bin"), 4,
       "terrain_heights: cannot open DEM sample file 'd.bin': Is a directory"},
      {"empty sample file", [](const std::string& d) { writeFile(d + "/dem.bin", ""); }, "", 4, ""},
      {"sample file shorter than the rows needed",
       [](const std::string& d) { fs::resize_file(d + "/dem.bin", 16 * 100 * 50); }, "", 4, ""},
      // The working directory.
      {"bathy_topo.out cannot be replaced", makeDir("bathy_topo.out"), "", 4,
       "terrain_heights: cannot open 'bathy_topo.out' for writing: Is a directory"},
  };

  for (const Row& row : rows) {
    ScratchDir dir("bad");
    writeBowtieInputs(dir.path());
    const bool resultIsDirectory = std::string(row.label) == "bathy_topo.out cannot be replaced";
    if (!resultIsDirectory) writeFile(dir.file("bathy_topo.out"), earlierResult);
    row.setup(dir.path());
    for (int ranks : {1, 2}) {
      const ProgramResult run = runProgram(dir.path(), ranks, row.names.empty() ? good : row.names);
      EXPECT_EQ(run.exitStatus, row.status) << row.label << " on " << ranks << " ranks\n" << run.out << run.err;
      const std::string& stream = row.stdoutMessage ? run.out : run.err;
      if (!row.message.empty()) {
        EXPECT_GE(countLines(stream, row.message), 1) << row.label << "\n" << stream;
      } else {
        // The message names the sample file and the record it lacks.
        EXPECT_NE(run.err.find("terrain_heights: "), std::string::npos) << row.label << "\n" << run.err;
        EXPECT_NE(run.err.find("'dem.bin'"), std::string::npos) << row.label << "\n" << run.err;
      }
      if (row.status == 5) {
        // A partial grid still gives a result, but never a silent one.
        EXPECT_NE(run.err.find("could not be read"), std::string::npos) << row.label << "\n" << run.err;
      } else if (!resultIsDirectory) {
        EXPECT_EQ(readFile(dir.file("bathy_topo.out")), earlierResult) << row.label;
      }
      for (const auto& entry : fs::directory_iterator(dir.path())) {
        EXPECT_NE(entry.path().filename().string().rfind(".bathy_topo.out.", 0), 0u)
            << row.label << ": temporary file left: " << entry.path();
      }
      if (row.status == 5) writeFile(dir.file("bathy_topo.out"), earlierResult);
    }
  }
}

// One rank that stops while the others wait in a collective ends the whole
// job promptly, with that rank's message and status.
TEST(BadInput, OneFailingRankEndsTheJob) {
  ScratchDir dir("hang");
  const std::string names = writeBowtieInputs(dir.path());
  const auto start = std::chrono::steady_clock::now();
  const ProgramResult run =
      runProgram(dir.path(), 3, names, namesText("mesh.grd", "out.grd", "dem.asc", "missing.bin"));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(run.exitStatus, 4) << run.err;
  EXPECT_GE(countLines(run.err, "terrain_heights: cannot open DEM sample file 'missing.bin': No such file or directory"),
            1)
      << run.err;
  EXPECT_LT(seconds, 60.0);
  EXPECT_FALSE(fs::exists(dir.file("bathy_topo.out")));
}

}  // namespace
}  // namespace th::testing_support
