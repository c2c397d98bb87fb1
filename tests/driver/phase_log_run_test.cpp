// The phase log the benchmark reads: one file per rank when
// TERRAIN_HEIGHTS_PHASE_LOG names a prefix, and not a byte of the program's
// own output changed by it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "fixtures.h"
#include "program_runner.h"

namespace th::testing_support {
namespace {

namespace fs = std::filesystem;

constexpr const char* setting = "TERRAIN_HEIGHTS_PHASE_LOG";

// The variable set for the runs of one scope, as the benchmark sets it.
class PhaseLogSetting {
 public:
  explicit PhaseLogSetting(const std::string& prefix) { ::setenv(setting, prefix.c_str(), 1); }
  ~PhaseLogSetting() { ::unsetenv(setting); }
  PhaseLogSetting(const PhaseLogSetting&) = delete;
  PhaseLogSetting& operator=(const PhaseLogSetting&) = delete;
};

struct RankLog {
  std::vector<std::string> names;
  std::map<std::string, double> seconds;
  long long parseBytes = -1;
};

RankLog readRankLog(const std::string& path) {
  RankLog log;
  for (const std::string& line : linesOf(readFile(path))) {
    std::istringstream words(line);
    std::string name, value, rest;
    EXPECT_TRUE(words >> name >> value && !(words >> rest)) << path << ": " << line;
    if (name == "parseBytes") {
      log.parseBytes = std::stoll(value);
    } else {
      log.names.push_back(name);
      log.seconds[name] = std::stod(value);
    }
  }
  return log;
}

// Standard output without the lines that tell times, which differ from run
// to run, as a multiset: the ranks' lines interleave in no fixed order.
std::multiset<std::string> steadyLines(const std::string& out) {
  std::multiset<std::string> lines;
  for (const std::string& line : linesOf(out)) {
    if (line.find(" seconds") == std::string::npos) lines.insert(line);
  }
  return lines;
}

const std::vector<std::string> gridParts = {"gridHead", "gridWindow", "gridParse", "gridChecks", "gridOutputs"};
const std::vector<std::string> parseParts = {"gridLineStarts", "gridLines", "gridTriangles"};

// The phases in the order they begin; a rank alone on its machine makes no
// window.
std::vector<std::string> expectedPhases(int ranks) {
  std::vector<std::string> names = {"total", "mpiStart", "gridLoad"};
  for (const std::string& part : gridParts) {
    if (part != "gridWindow" || ranks > 1) names.push_back(part);
    // Ranks that share a machine parse the grid in shares, in three parts.
    if (part == "gridParse" && ranks > 1) names.insert(names.end(), parseParts.begin(), parseParts.end());
  }
  for (const char* name : {"demOpen", "rankChecks", "rasterWarnings", "workEstimate", "elementLoop", "exchange",
                           "neighbors", "neighborTable", "neighborLists", "nodeLoop", "gather", "writeOutput",
                           "release"}) {
    names.push_back(name);
  }
  return names;
}

class PhaseLogRanks : public testing::TestWithParam<int> {};

TEST_P(PhaseLogRanks, EveryRankLogsEveryPhaseOnceAndTheOutputStaysTheSame) {
  const int ranks = GetParam();
  ScratchDir dir("phase_log");
  const std::string names = writeBowtieInputs(dir.path());
  const ProgramResult plain = runProgram(dir.path(), ranks, names);
  ASSERT_EQ(plain.exitStatus, 0) << plain.err;
  const std::string plainHeights = readFile(dir.file("bathy_topo.out"));
  EXPECT_EQ(plainHeights, bowtieHeights());
  fs::remove(dir.file("bathy_topo.out"));

  fs::create_directories(dir.file("logs"));
  const std::string prefix = dir.file("logs/run");
  ProgramResult logged;
  {
    const PhaseLogSetting on(prefix);
    logged = runProgram(dir.path(), ranks, names);
  }
  ASSERT_EQ(logged.exitStatus, 0) << logged.err;
  EXPECT_EQ(readFile(dir.file("bathy_topo.out")), plainHeights);
  EXPECT_EQ(steadyLines(logged.out), steadyLines(plain.out));
  EXPECT_EQ(logged.err, plain.err);

  const std::set<std::string> parts(gridParts.begin(), gridParts.end());
  const std::set<std::string> neighborParts{"neighborTable", "neighborLists"};
  const std::set<std::string> inParse(parseParts.begin(), parseParts.end());
  long long parsed = 0;
  for (int rank = 0; rank < ranks; ++rank) {
    const std::string path = prefix + "." + std::to_string(rank);
    ASSERT_TRUE(fs::exists(path)) << path;
    const RankLog log = readRankLog(path);
    EXPECT_EQ(log.names, expectedPhases(ranks)) << path;
    EXPECT_GT(log.parseBytes, 0) << path;
    parsed += log.parseBytes;
    // The phases of the run follow one another within the whole; the grid
    // load's parts follow one another within the load, the neighbours' within
    // theirs. 1e-5: the log's rounding to microseconds.
    double phases = 0.0, loadParts = 0.0, neighborTime = 0.0, parseTime = 0.0;
    for (const auto& [name, seconds] : log.seconds) {
      EXPECT_GE(seconds, 0.0) << path << " " << name;
      if (inParse.count(name) != 0) {
        parseTime += seconds;
      } else if (parts.count(name) != 0) {
        loadParts += seconds;
      } else if (neighborParts.count(name) != 0) {
        neighborTime += seconds;
      } else if (name != "total") {
        phases += seconds;
      }
    }
    EXPECT_LE(phases, log.seconds.at("total") + 1e-5) << path;
    EXPECT_LE(loadParts, log.seconds.at("gridLoad") + 1e-5) << path;
    EXPECT_LE(neighborTime, log.seconds.at("neighbors") + 1e-5) << path;
    EXPECT_LE(parseTime, log.seconds.at("gridParse") + 1e-5) << path;
    EXPECT_GT(log.seconds.at("total"), 0.0) << path;
  }
  // The machine's ranks parse the grid file in shares that cover it (one
  // rank parses all of it).
  EXPECT_EQ(parsed, static_cast<long long>(fs::file_size(dir.file("mesh.grd"))));
  EXPECT_FALSE(fs::exists(prefix + "." + std::to_string(ranks)));
}

INSTANTIATE_TEST_SUITE_P(OneAndTwoRanks, PhaseLogRanks, testing::Values(1, 2));

// A name already taken (an earlier log, a link) is left as it is: the rank
// says so in one line, and the run and its output are as without the log.
TEST(PhaseLogFiles, ATakenNameIsLeftAloneAndTheRunGoesOn) {
  ScratchDir dir("phase_log_taken");
  const std::string names = writeBowtieInputs(dir.path());
  const std::string prefix = dir.file("run");
  writeFile(prefix + ".0", "an earlier log\n");
  fs::create_symlink(dir.file("elsewhere"), prefix + ".1");
  ProgramResult run;
  {
    const PhaseLogSetting on(prefix);
    run = runProgram(dir.path(), 2, names);
  }
  EXPECT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_EQ(readFile(dir.file("bathy_topo.out")), bowtieHeights());
  EXPECT_EQ(readFile(prefix + ".0"), "an earlier log\n");
  EXPECT_TRUE(fs::is_symlink(prefix + ".1"));
  EXPECT_FALSE(fs::exists(dir.file("elsewhere")));
  for (const std::string rank : {"0", "1"}) {
    EXPECT_EQ(countLines(run.err, "terrain_heights: cannot write the phase log '" + prefix + "." + rank +
                                      "': File exists"),
              1)
        << run.err;
  }
}

}  // namespace
}  // namespace th::testing_support
