// Every bad input answered clearly: the expected exit status, the expected
// message, and an earlier result in the directory left as it was. Each row
// is a CTest case of its own, so that the slow ones (failed MPI jobs) run
// side by side; a row runs on 2 ranks too only where the rank count matters.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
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

void bowtieWithGridLines(const std::string& dir, const std::string& countLine, const std::string& tail) {
  std::string grid = readFile(dir + "/mesh.grd");
  const std::size_t afterHeader = grid.find('\n') + 1;
  const std::size_t afterCounts = grid.find('\n', afterHeader) + 1;
  grid = grid.substr(0, afterHeader) + countLine + "\n" + grid.substr(afterCounts) + tail;
  writeFile(dir + "/mesh.grd", grid);
}

// What bathy_topo.out must hold after the run.
enum class Result {
  unchanged,  // the earlier result is still there
  replaced,   // a result of this run stands in its place
  empty,      // this run's result, for a mesh without nodes
};

struct Row {
  const char* name;  // the CTest case's name
  std::function<void(const std::string& dir)> setup;
  std::string names;  // empty: the bowtie's own names
  int status;
  std::string message;  // a whole line of standard error, or of standard output when stdoutMessage
  bool stdoutMessage = false;
  std::vector<int> rankCounts = {1};
  Result result = Result::unchanged;
  std::string namesOfRank1 = {};
  std::function<void(const std::string& dir, const ProgramResult& run)> alsoCheck = {};
};

std::string names(const std::string& grid, const std::string& out, const std::string& asc, const std::string& bin) {
  return namesText(grid, out, asc, bin);
}

void nothing(const std::string&) {}

std::function<void(const std::string&)> makeDir(const std::string& name) {
  return [name](const std::string& dir) { fs::create_directories(dir + "/" + name); };
}

std::function<void(const std::string&)> gridFile(const std::string& text) {
  return [text](const std::string& dir) { writeFile(dir + "/mesh.grd", text); };
}

std::function<void(const std::string&)> demHeader(const std::string& text) {
  return [text](const std::string& dir) { writeFile(dir + "/dem.asc", text); };
}

const std::string differentMeshes =
    "terrain_heights: the ranks loaded different meshes from the input grid 'mesh.grd': it must be a regular file "
    "that nothing changes during the run (a FIFO or pipe shares its lines among the ranks), and every rank must be "
    "given the same name";

const std::vector<Row>& rows() {
  static const std::vector<Row> table = {
      // The input grid.
      {"InputGridMissing", nothing, names("none.grd", "out.grd", "dem.asc", "dem.bin"), 4,
       "terrain_heights: cannot open input grid 'none.grd': No such file or directory", false, {1, 2}},
      {"InputGridIsADirectory", makeDir("d.grd"), names("d.grd", "out.grd", "dem.asc", "dem.bin"), 4,
       "terrain_heights: cannot open input grid 'd.grd': Is a directory"},
      {"InputGridUnreadable", nothing, names(unreadable, "out.grd", "dem.asc", "dem.bin"), 5,
       " SUBROUTINE loadGrid: Problem reading grid file header", true, {1}, Result::empty},
      {"EmptyGrid", gridFile(""), "", 5, " SUBROUTINE loadGrid: Problem reading # of nodes and elements!", true,
       {1}, Result::empty},
      {"GridTruncatedInItsNodeLines", gridFile("t\n2 5\n1 0 0 0\n2 0.001"), "", 5,
       " SUBROUTINE loadGrid: Problem reading node #           2", true, {1, 2}, Result::replaced},
      {"GarbageGrid", gridFile("\x7f\x45LF\x02\x01\n\x01\x02\x03 binary\n"), "", 5,
       " SUBROUTINE loadGrid: Problem reading # of nodes and elements!", true, {1}, Result::empty},
      {"NegativeCounts", [](const std::string& d) { bowtieWithGridLines(d, "-2 -5", ""); }, "", 5,
       " SUBROUTINE loadGrid: Problem reading # of nodes and elements!", true, {1}, Result::empty},
      {"AbsurdNodeCount", [](const std::string& d) { bowtieWithGridLines(d, "2 2147483647", ""); }, "", 4,
       "terrain_heights: grid file 'mesh.grd' declares 2147483647 nodes and 2 elements, more than its size can hold"},
      {"ElementNamingNode0",
       [](const std::string& d) {
         std::string g = readFile(d + "/mesh.grd");
         writeFile(d + "/mesh.grd", g.substr(0, g.rfind("2 3 1 4 5")) + "2 3 1 0 5\n");
       },
       "", 5, " SUBROUTINE loadGrid: Problem reading element #           2", true, {1}, Result::replaced},
      {"ElementNamingNumNodesPlus1",
       [](const std::string& d) {
         std::string g = readFile(d + "/mesh.grd");
         writeFile(d + "/mesh.grd", g.substr(0, g.rfind("2 3 1 4 5")) + "2 3 1 4 6\n");
       },
       "", 5, " SUBROUTINE loadGrid: Problem reading element #           2", true, {1}, Result::replaced},
      {"CoincidentNeighbours",
       [](const std::string& d) {
         // The bowtie with node 3 moved onto node 2.
         const double u = 1.0 / 1024.0;
         writeFile(d + "/mesh.grd", gridText("coincident",
                                             {{1, 4 * u, 4 * u, 0}, {2, 2 * u, 5 * u, 0}, {3, 2 * u, 5 * u, 0},
                                              {4, 7 * u, 2 * u, 0}, {5, 7 * u, 6 * u, 0}},
                                             {{1, 1, 2, 3}, {2, 1, 4, 5}}));
       },
       "", 3, " Nodes       2 and       3 have the same coordinates", true, {1, 2}},
      // Inputs that would take memory without bound: a line without end, a
      // sparse file whose size vouches for lines it does not hold, a FIFO.
      {"GridIsDevZero", nothing, names("/dev/zero", "out.grd", "dem.asc", "dem.bin"), 5,
       " SUBROUTINE loadGrid: Problem reading grid file header", true, {1}, Result::empty},
      {"SparseGridDeclaringTwentyMillionElements",
       [](const std::string& d) {
         bowtieWithGridLines(d, "20000000 5", "");
         std::string g = readFile(d + "/mesh.grd");
         writeFile(d + "/mesh.grd", g.substr(0, g.find("1 3 1 2 3")));
         fs::resize_file(d + "/mesh.grd", std::uintmax_t{400} << 20);  // a hole of zeros
       },
       "", 4,
       "terrain_heights: grid file 'mesh.grd' declares 5 nodes and 20000000 elements, but its element 1 cannot be "
       "read"},
      {"FifoGridDeclaringTwoBillionNodes",
       [](const std::string& d) {
         std::string g = readFile(d + "/mesh.grd");
         fs::remove(d + "/mesh.grd");
         const std::size_t afterHeader = g.find('\n') + 1;
         offerThroughFifo(d + "/mesh.grd", g.substr(0, afterHeader) + "2 2147483647\n" +
                                               g.substr(g.find('\n', afterHeader) + 1));
       },
       "", 4,
       "terrain_heights: grid file 'mesh.grd' declares 2147483647 nodes and 2 elements, but its node 8 cannot be "
       "read"},
      {"EmptyMesh", gridFile("nothing to see\n0 0\n"), "", 0, "", false, {1, 2}, Result::empty},
      {"RanksLoadDifferentMeshes",
       [](const std::string& d) {
         // Rank 1 reads the bowtie without its second element.
         const std::string g = readFile(d + "/mesh.grd");
         const std::size_t afterHeader = g.find('\n') + 1;
         const std::size_t afterCounts = g.find('\n', afterHeader) + 1;
         writeFile(d + "/other.grd",
                   g.substr(0, afterHeader) + "1 5\n" + g.substr(afterCounts, g.rfind("2 3 1 4 5") - afterCounts));
       },
       "", 4, differentMeshes, false, {2, 3}, Result::unchanged, names("other.grd", "out.grd", "dem.asc", "dem.bin"),
       [](const std::string&, const ProgramResult& run) {
         EXPECT_EQ(countLines(run.err, differentMeshes), 1) << "one message\n" << run.err;
       }},
      // The file names.
      {"NulByteInAName", nothing, std::string("mesh.grd\nout\0.grd\ndem.asc\ndem.bin\n", 32), 4,
       "terrain_heights: the name of the output grid on standard input holds a NUL byte"},
      // The output grid.
      {"OutputGridIsADirectory", makeDir("o.grd"), names("mesh.grd", "o.grd", "dem.asc", "dem.bin"), 4,
       "terrain_heights: cannot open output grid 'o.grd': Is a directory"},
      {"OutputGridInAMissingDirectory", nothing, names("mesh.grd", "no/o.grd", "dem.asc", "dem.bin"), 4,
       "terrain_heights: cannot open output grid 'no/o.grd': No such file or directory"},
      {"OutputGridIsADanglingLink",
       [](const std::string& d) {
         fs::create_directories(d + "/elsewhere");
         fs::create_symlink("elsewhere/target.grd", d + "/o.grd");
       },
       names("mesh.grd", "o.grd", "dem.asc", "dem.bin"), 4,
       "terrain_heights: cannot open output grid 'o.grd': it is a symbolic link to a missing file, and no file is "
       "created through a link",
       false, {1}, Result::unchanged, {},
       [](const std::string& d, const ProgramResult&) { EXPECT_FALSE(fs::exists(d + "/elsewhere/target.grd")); }},
      {"OutputGridIsAFifo", [](const std::string& d) { ::mkfifo((d + "/o.grd").c_str(), 0644); },
       names("mesh.grd", "o.grd", "dem.asc", "dem.bin"), 4,
       "terrain_heights: cannot open output grid 'o.grd': it is a FIFO, not a regular file"},
      // The ASCII DEM.
      {"AsciiDemMissing", nothing, names("mesh.grd", "out.grd", "none.asc", "dem.bin"), 4,
       "terrain_heights: cannot open ASCII DEM 'none.asc': No such file or directory"},
      {"AsciiDemIsADirectory", makeDir("d.asc"), names("mesh.grd", "out.grd", "d.asc", "dem.bin"), 4,
       "terrain_heights: cannot open ASCII DEM 'd.asc': Is a directory"},
      {"AsciiDemUnreadable", nothing, names("mesh.grd", "out.grd", unreadable, "dem.bin"), 4,
       "terrain_heights: cannot read line 1 (columns) of DEM header '" + unreadable + "'"},
      {"AsciiDemIsDevZero", nothing, names("mesh.grd", "out.grd", "/dev/zero", "dem.bin"), 4,
       "terrain_heights: cannot read line 1 (columns) of DEM header '/dev/zero'"},
      {"AsciiDemZeroFilled", demHeader(std::string(3 << 20, '\0')), "", 4,
       "terrain_heights: cannot read line 1 (columns) of DEM header 'dem.asc'"},
      {"GarbageInHeaderLine1", demHeader("ncols x100\n"), "", 4,
       "terrain_heights: cannot read line 1 (columns) of DEM header 'dem.asc'"},
      {"HeaderEndsAfterLine3", demHeader("ncols   100\nnrows   100\nxllcorner   0.000000\n"), "", 4,
       "terrain_heights: cannot read line 4 (south) of DEM header 'dem.asc'"},
      {"HeaderWithoutRows", demHeader("ncols   100\nnrows     0\nxllcorner   0.000000\nyllcorner  0.000000\n"), "",
       4, "terrain_heights: cannot use DEM header 'dem.asc': it gives 0 rows, so the raster holds no sample"},
      // Rasters no element can use: the run ends as before, with a warning.
      {"CornerAtInfinity", demHeader("ncols   100\nnrows   100\nxllcorner   0.000000\nyllcorner 9.9E+99999\n"), "",
       0,
       "terrain_heights: warning: DEM header 'dem.asc' places the raster at no finite position (west 0, south inf, "
       "east 0.00916666665, north inf): no element can lie inside it, and every height will be 0",
       false, {1}, Result::replaced},
      {"MeshOutsideTheRaster", demHeader("ncols   100\nnrows   100\nxllcorner 500.000000\nyllcorner 1.0E+300\n"),
       "", 0,
       "terrain_heights: warning: no element of the grid 'mesh.grd' lies inside the raster of 'dem.asc', so every "
       "height will be 0; is the mesh in another coordinate system than the raster?",
       false, {1}, Result::replaced},
      // A raster in longitudes 0..360 beside a mesh in -180..180: named as such.
      {"RasterInLongitudesBeyond180",
       demHeader("ncols   100\nnrows   100\nxllcorner 360.000000\nyllcorner   0.000000\n"), "", 0,
       "terrain_heights: warning: no element of the grid 'mesh.grd' lies inside the raster of 'dem.asc' (longitudes "
       "360 to 360.009167), so every height will be 0, but 2 elements would lie inside it with its longitudes "
       "shifted by -360 degrees; give the mesh and the raster in one longitude range (-180..180 or 0..360)",
       false, {1}, Result::replaced},
      // The sample file.
      {"SampleFileMissing", nothing, names("mesh.grd", "out.grd", "dem.asc", "none.bin"), 4,
       "terrain_heights: cannot open DEM sample file 'none.bin': No such file or directory"},
      {"SampleFileIsADirectory", makeDir("d.bin"), names("mesh.grd", "out.grd", "dem.asc", "d.bin"), 4,
       "terrain_heights: cannot open DEM sample file 'd.bin': Is a directory"},
      {"EmptySampleFile", [](const std::string& d) { writeFile(d + "/dem.bin", ""); }, "", 4, ""},
      {"SampleFileShorterThanTheRowsNeeded",
       [](const std::string& d) { fs::resize_file(d + "/dem.bin", 16 * 100 * 50); }, "", 4, "", false, {1, 2}},
      // The working directory.
      {"BathyTopoCannotBeReplaced", makeDir("bathy_topo.out"), "", 4,
       "terrain_heights: cannot open 'bathy_topo.out' for writing: Is a directory"},
  };
  return table;
}

// The row's name, not its bytes, in the test's description.
void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

class BadInput : public ::testing::TestWithParam<Row> {};

TEST_P(BadInput, StatusMessageAndEarlierResult) {
  const Row& row = GetParam();
  const std::string good = "mesh.grd\nout.grd\ndem.asc\ndem.bin\n";
  const bool resultIsDirectory = std::string(row.name) == "BathyTopoCannotBeReplaced";
  for (int ranks : row.rankCounts) {
    ScratchDir dir("bad");
    writeBowtieInputs(dir.path());
    if (!resultIsDirectory) writeFile(dir.file("bathy_topo.out"), earlierResult);
    row.setup(dir.path());
    const ProgramResult run =
        runProgram(dir.path(), ranks, row.names.empty() ? good : row.names, row.namesOfRank1);
    const std::string label = std::string(row.name) + " on " + std::to_string(ranks) + " ranks";
    EXPECT_EQ(run.exitStatus, row.status) << label << "\n" << run.out << run.err;
    const std::string& stream = row.stdoutMessage ? run.out : run.err;
    if (!row.message.empty()) {
      EXPECT_GE(countLines(stream, row.message), 1) << label << "\n" << stream;
    } else if (row.status != 0) {
      // The message names the sample file and the record it lacks.
      EXPECT_NE(run.err.find("terrain_heights: "), std::string::npos) << label << "\n" << run.err;
      EXPECT_NE(run.err.find("'dem.bin'"), std::string::npos) << label << "\n" << run.err;
    }
    if (row.status == 5) {
      // A partial grid still gives a result, but never a silent one.
      EXPECT_NE(run.err.find("could not be read"), std::string::npos) << label << "\n" << run.err;
    }
    if (!resultIsDirectory) {
      const std::string result = readFile(dir.file("bathy_topo.out"));
      switch (row.result) {
        case Result::unchanged: EXPECT_EQ(result, earlierResult) << label; break;
        case Result::replaced: EXPECT_NE(result, earlierResult) << label; break;
        case Result::empty: EXPECT_EQ(result, "") << label; break;
      }
    }
    for (const auto& entry : fs::directory_iterator(dir.path())) {
      EXPECT_NE(entry.path().filename().string().rfind(".bathy_topo.out.", 0), 0u)
          << label << ": temporary file left: " << entry.path();
    }
    if (row.alsoCheck) row.alsoCheck(dir.path(), run);
  }
}

// The rows that run on several ranks apart, so that the runs with the ranks
// grouped as machines take only these: a row on one rank has nothing to group.
std::vector<Row> rowsOn(bool severalRanks) {
  std::vector<Row> chosen;
  for (const Row& row : rows()) {
    if ((*std::max_element(row.rankCounts.begin(), row.rankCounts.end()) > 1) == severalRanks) chosen.push_back(row);
  }
  return chosen;
}

INSTANTIATE_TEST_SUITE_P(Rows, BadInput, ::testing::ValuesIn(rowsOn(false)),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(SeveralRanksRows, BadInput, ::testing::ValuesIn(rowsOn(true)),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

// One rank that stops while the others wait in a collective ends the whole
// job promptly, with that rank's message and status.
TEST(BadInputJob, OneFailingRankEndsTheJob) {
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

// A run that ends with status 5 has finished and written its result: every
// rank's whole closing report must be there. Launchers end the other ranks as
// soon as one exits with a status other than 0, so a rank that exits early
// cuts the reports of the others; repeated, since it is a race.
TEST(BadInputJob, EveryRanksReportSurvivesStatusFive) {
  ScratchDir dir("reports");
  writeBowtieInputs(dir.path());
  std::string grid = readFile(dir.file("mesh.grd"));
  writeFile(dir.file("mesh.grd"), grid.substr(0, grid.rfind("2 3")) + "2 3 x y z\n");
  for (int ranks : {3, 4}) {
    for (int repeat = 0; repeat < 6; ++repeat) {
      const ProgramResult run = runProgram(dir.path(), ranks, namesText("mesh.grd", "out.grd", "dem.asc", "dem.bin"));
      const std::string label = std::to_string(ranks) + " ranks, run " + std::to_string(repeat + 1);
      EXPECT_EQ(run.exitStatus, 5) << label << "\n" << run.err;
      for (int rank = 0; rank < ranks; ++rank) {
        const std::string prefix = "rank=    " + std::to_string(rank) + " ";
        int reportLines = 0;
        for (const std::string& line : linesOf(run.out)) {
          reportLines += line.rfind(prefix, 0) == 0 && (line.find("Execution required") != std::string::npos ||
                                                        line.find("cputime =") != std::string::npos ||
                                                        line.find("walltime =") != std::string::npos);
        }
        EXPECT_EQ(reportLines, 3) << label << ", rank " << rank << "\n" << run.out;
      }
      EXPECT_EQ(countLines(run.err, "terrain_heights: lines of the input grid 'mesh.grd' could not be read (reported "
                                    "above); the result comes from a partial grid"),
                ranks)
          << label << "\n" << run.err;
    }
  }
}

}  // namespace
}  // namespace th::testing_support
