// The program as users run it: under the MPI launcher, every rank reading the
// four names on its own standard input.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "fixtures.h"
#include "program_runner.h"

namespace th::testing_support {
namespace {

namespace fs = std::filesystem;

// What the echo of an empty name looks like: the same text padded("") gives.
const std::string blankName(80, ' ');

// The name as the console echoes it, filled with blanks to 80 columns: "mesh.grd" gets 72. The
// name may have at most 80 characters; with a longer one the unsigned subtraction wraps around and
// the string constructor throws.
std::string padded(const std::string& name) { return name + std::string(80 - name.size(), ' '); }

class RankCounts : public testing::TestWithParam<int> {};

// Ranks read and echo the names on their own, so the counts expected here equal the number of
// ranks.
TEST_P(RankCounts, DialogueEchoesAndClosingReportOnEveryRank) {
  const int ranks = GetParam();
  ScratchDir dir("dialogue");
  writeBowtieInputs(dir.path());
  // A 100-character output grid name is cut to its first 80 characters.
  const std::string longName = "out_" + std::string(96, 'g');
  const ProgramResult run =
      runProgram(dir.path(), ranks, namesText("mesh.grd", longName, "dem.asc", "dem.bin"));
  ASSERT_EQ(run.exitStatus, 0) << run.out << run.err;

  const struct {
    const char* line;
  } prompts[] = {{"Enter the filename for the input  grid: "},
                 {"Enter the filename for the output grid: "},
                 {"Enter the filename of the ascii DEM: "},
                 {"Enter the filename of the Direct Access DEM: "}};
  for (const auto& prompt : prompts) EXPECT_EQ(countLines(run.out, prompt.line), ranks) << prompt.line;
  EXPECT_EQ(countLines(run.out, padded("mesh.grd")), ranks);
  // Already 80 characters after the cut, so this echo needs no padding.
  EXPECT_EQ(countLines(run.out, longName.substr(0, 80)), ranks);
  // The cut applies to the file on disk as well as to the echo.
  EXPECT_TRUE(fs::exists(dir.file(longName.substr(0, 80))));
  EXPECT_EQ(countLines(run.out, padded("dem.bin")), ranks);

  // The closing report: three lines per rank, in their columns.
  const std::regex execution(
      R"(rank= {1,4}(\d+) Execution required +\d{1,3} minutes and [ \d]{2}\.\d{6} seconds\.)");
  // Within a field blanks and digits may trade places, so the patterns alone do not fix the
  // columns; the length checks below do that.
  const std::regex cpu(R"(rank= {1,4}\d+  cputime = [ \d]{13}\d\. seconds)");
  const std::regex wall(R"(rank= {1,4}\d+ walltime = [ \d]{13}\d\. seconds)");
  int executionLines = 0, cpuLines = 0, wallLines = 0;
  // Tells three ranks reporting once from one rank reporting three times, which the line count
  // alone cannot.
  std::set<int> reportingRanks;
  for (const std::string& line : linesOf(run.out)) {
    std::smatch match;
    if (std::regex_match(line, match, execution)) {
      ++executionLines;
      reportingRanks.insert(std::stoi(match[1]));
      // 64 columns: 5 for "rank=", 5 for the rank, 19 for the words up to "required", 4 for the
      // minutes, 13 for " minutes and ", 9 for the seconds, 9 for " seconds."
      EXPECT_EQ(line.size(), 64u) << line;
    }
    if (std::regex_match(line, cpu)) {
      ++cpuLines;
      // 45 columns: 5 for "rank=", 5 for the rank, 12 for the label with its blanks and equals
      // sign, 14 for the number, 9 for ". seconds". The wall time line adds up the same way, its
      // longer label taking one blank less.
      EXPECT_EQ(line.size(), 45u) << line;
    }
    if (std::regex_match(line, wall)) {
      ++wallLines;
      EXPECT_EQ(line.size(), 45u) << line;
    }
  }
  EXPECT_EQ(executionLines, ranks);
  EXPECT_EQ(cpuLines, ranks);
  EXPECT_EQ(wallLines, ranks);
  EXPECT_EQ(static_cast<int>(reportingRanks.size()), ranks);
  EXPECT_EQ(countLines(run.out, "SUBROUTINE loadGrid: BRENIX grid contains       5 nodes and       2 elements."),
            ranks);
  EXPECT_EQ(readFile(dir.file("bathy_topo.out")), bowtieHeights());
}

INSTANTIATE_TEST_SUITE_P(OneAndThreeRanks, RankCounts, testing::Values(1, 3));

// Every failure the user can cause: its status, its message on standard
// error, and no output file left where none was.
TEST(ProgramFailures, StatusesAndMessages) {
  struct Row {
    const char* label;
    int ranks;
    std::string names;
    int status;
    std::string message;
    // Whether out.grd exists after the stop. It does when the ASCII DEM is the missing file, as
    // the output grid is created before the DEM is opened; the earlier failures leave none.
    bool outputsCreated;
  };
  const Row rows[] = {
      {"standard input ends before the fourth name", 1, "mesh.grd\nout.grd\ndem.asc\n", 4,
       "terrain_heights: standard input ended before the name of the direct-access DEM was read", false},
      {"empty standard input", 3, "", 4,
       "terrain_heights: standard input ended before the name of the input grid was read", false},
      {"missing input grid", 1, namesText("nothere.grd", "out.grd", "dem.asc", "dem.bin"), 4,
       "terrain_heights: cannot open input grid 'nothere.grd': No such file or directory", false},
      {"missing input grid on three ranks", 3, namesText("nothere.grd", "out.grd", "dem.asc", "dem.bin"), 4,
       "terrain_heights: cannot open input grid 'nothere.grd': No such file or directory", false},
      {"empty input grid name", 1, namesText("", "out.grd", "dem.asc", "dem.bin"), 4,
       "terrain_heights: cannot open input grid '': No such file or directory", false},
      {"missing ASCII DEM", 1, namesText("mesh.grd", "out.grd", "nothere.asc", "dem.bin"), 4,
       "terrain_heights: cannot open ASCII DEM 'nothere.asc': No such file or directory", true},
  };
  for (const Row& row : rows) {
    // A fresh folder per row: an out.grd left by one row would spoil the check of the next.
    ScratchDir dir("failure");
    writeBowtieInputs(dir.path());
    const ProgramResult run = runProgram(dir.path(), row.ranks, row.names);
    EXPECT_EQ(run.exitStatus, row.status) << row.label << "\n" << run.err;
    // At least one, not one per rank: how many ranks get to print the message before the job ends
    // is left open.
    EXPECT_GE(countLines(run.err, row.message), 1) << row.label << "\n" << run.err;
    EXPECT_EQ(run.out.find("Execution required"), std::string::npos) << row.label;
    EXPECT_FALSE(fs::exists(dir.file("bathy_topo.out"))) << row.label;
    EXPECT_EQ(fs::exists(dir.file("out.grd")), row.outputsCreated) << row.label;
  }
}

TEST(ProgramFailures, EmptyNameIsEchoedAsEightyBlanks) {
  ScratchDir dir("blank");
  writeBowtieInputs(dir.path());
  // This run fails with status 4, as the table above shows for an empty input grid name; the echo
  // comes before the grid is opened, so it is there all the same.
  const ProgramResult run = runProgram(dir.path(), 1, namesText("", "out.grd", "dem.asc", "dem.bin"));
  EXPECT_EQ(countLines(run.out, blankName), 1);
}

// `mpiexec -n N terrain_heights a b c d`, as any MPI program is started: the
// same standard output (prompts and echoes included) and the same result as
// the names on standard input.
TEST(NamesAsArguments, SameOutputAsTheDialogue) {
  ScratchDir dir("arguments");
  const std::string names = writeBowtieInputs(dir.path());
  const ProgramResult dialogue = runProgram(dir.path(), 2, names);
  ASSERT_EQ(dialogue.exitStatus, 0) << dialogue.err;
  // Without this the comparison below could pass on the file the dialogue run left behind.
  fs::remove(dir.file("bathy_topo.out"));
  const ProgramResult given = runProgramWithArguments(dir.path(), 2, {"mesh.grd", "out.grd", "dem.asc", "dem.bin"});
  ASSERT_EQ(given.exitStatus, 0) << given.err;
  EXPECT_EQ(readFile(dir.file("bathy_topo.out")), bowtieHeights());
  // Timing lines differ from run to run; every other line is the same.
  auto steadyLines = [](const std::string& out) {
    // A multiset, because the ranks' lines interleave in no fixed order while the number of
    // repeats still has to agree.
    std::multiset<std::string> lines;
    for (const std::string& line : linesOf(out)) {
      if (line.find(" seconds") == std::string::npos) lines.insert(line);
    }
    return lines;
  };
  EXPECT_EQ(steadyLines(given.out), steadyLines(dialogue.out));

  const ProgramResult version = runProgramWithArguments(dir.path(), 2, {"--version"});
  EXPECT_EQ(version.exitStatus, 0);
  // The whole output is compared: two ranks, yet the version appears once.
  EXPECT_EQ(version.out, "terrain_heights " TERRAIN_VERSION "\n");
  const ProgramResult wrong = runProgramWithArguments(dir.path(), 1, {"mesh.grd", "out.grd"});
  EXPECT_EQ(wrong.exitStatus, 4);
  EXPECT_EQ(countLines(wrong.err, "terrain_heights: 4 file names (3 with a tile index) expected, 2 given "
                                  "(terrain_heights --help tells the usage)"),
            1)
      << wrong.err;
}

TEST(ProgramFailures, IncompleteGridRunsToTheEndWithStatusFive) {
  ScratchDir dir("incomplete");
  writeBowtieInputs(dir.path());
  // The last element line is garbage: the run goes on without it.
  std::string grid = readFile(dir.file("mesh.grd"));
  // Cuts the text at its last "2 3", where the line of element 2 starts, and puts a line there
  // whose node numbers are not numbers.
  grid = grid.substr(0, grid.rfind("2 3")) + "2 3 x y z\n";
  writeFile(dir.file("mesh.grd"), grid);
  const ProgramResult run = runProgram(dir.path(), 2, namesText("mesh.grd", "out.grd", "dem.asc", "dem.bin"));
  EXPECT_EQ(run.exitStatus, 5) << run.err;
  // Both ranks report the bad element, hence 2.
  EXPECT_EQ(countLines(run.out, " SUBROUTINE loadGrid: Problem reading element #           2"), 2);
  EXPECT_EQ(countLines(run.out, "User file read error!"), 2);
  // Unlike the stops with status 4, this run reaches its closing report and writes its result.
  EXPECT_NE(run.out.find("Execution required"), std::string::npos);
  EXPECT_TRUE(fs::exists(dir.file("bathy_topo.out")));
}

// Jobs started at the same instant, as CTest starts tests side by side:
// each has a temporary folder of its own for the MPI library, gone when the
// job is, and every one of them runs to its result.
TEST(SideBySideJobs, EachHasItsOwnTemporaryFolderAndEverySucceeds) {
  constexpr int jobs = 6, ranks = 2;
  // Declared before the futures and so destroyed after them: a future from std::async waits for
  // its job when destroyed, which keeps the folders in place until the jobs are over, even if the
  // test leaves early.
  std::vector<std::unique_ptr<ScratchDir>> dirs;
  for (int k = 0; k < jobs; ++k) {
    dirs.push_back(std::make_unique<ScratchDir>("side-by-side"));
    writeFile(dirs.back()->file("names.txt"), writeBowtieInputs(dirs.back()->path()));
  }
  std::vector<std::future<ProgramResult>> runs;
  for (int k = 0; k < jobs; ++k) {
    // The async policy starts a thread at once; the default one may put the call off until get(),
    // and the jobs would run one after another. k is captured by value because the loop goes on
    // changing it.
    runs.push_back(std::async(std::launch::async, [&dirs, k] {
      // The rank notes its TMPDIR without a line end, so the file holds the bare path; exec then
      // replaces the shell, and the program's exit status becomes the rank's.
      return runRankScript(dirs[k]->path(), ranks,
                           "printf '%s' \"$TMPDIR\" > tmpdir.$RANK\nexec \"$TERRAIN_HEIGHTS\" < names.txt\n");
    }));
  }
  std::set<std::string> folders;
  for (int k = 0; k < jobs; ++k) {
    const ProgramResult run = runs[k].get();
    const std::string label = "job " + std::to_string(k + 1);
    EXPECT_EQ(run.exitStatus, 0) << label << "\n" << run.err;
    EXPECT_EQ(readFile(dirs[k]->file("bathy_topo.out")), bowtieHeights()) << label;
    const std::string folder = readFile(dirs[k]->file("tmpdir.0"));
    EXPECT_EQ(readFile(dirs[k]->file("tmpdir.1")), folder) << label << ": its ranks in two folders";
    EXPECT_FALSE(folder.empty()) << label;
    // get() has returned, so the job is over and its folder must be gone by now.
    EXPECT_FALSE(fs::exists(folder)) << label << ": " << folder << " left after the job";
    folders.insert(folder);
  }
  // Two jobs with the same folder would collapse into one entry and leave fewer than six.
  EXPECT_EQ(folders.size(), static_cast<std::size_t>(jobs)) << "jobs shared a temporary folder";
}

}  // namespace
}  // namespace th::testing_support
