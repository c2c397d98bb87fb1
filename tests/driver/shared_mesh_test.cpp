// One mesh per machine: the ranks of a machine parse the grid in shares into
// one shared copy, or let their first rank read it whole where it cannot be
// split; machines (or groups of ranks made to act as machines) each keep
// their own. Whatever the path, the output file and every report line must
// be those of one rank reading the grid alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "fixtures.h"
#include "program_runner.h"

namespace th::testing_support {
namespace {

namespace fs = std::filesystem;

// Sets the ranks-per-machine setting for the runs of one test and puts the
// caller's value back afterwards.
class RanksPerMachine {
 public:
  explicit RanksPerMachine(const char* value) {
    if (const char* earlier = std::getenv(name)) earlier_ = earlier;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~RanksPerMachine() {
    if (earlier_) {
      ::setenv(name, earlier_->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }

 private:
  static constexpr const char* name = "TERRAIN_HEIGHTS_RANKS_PER_MACHINE";
  std::optional<std::string> earlier_;
};

// Standard output with the timings blanked, its lines sorted: the ranks'
// lines interleave in any order.
std::vector<std::string> reportLines(const std::string& out) {
  static const std::regex timing(R"((Time = |cputime = |walltime = |required ).*)");
  std::vector<std::string> lines;
  for (const std::string& line : linesOf(out)) lines.push_back(std::regex_replace(line, timing, "$1"));
  std::sort(lines.begin(), lines.end());
  return lines;
}

struct Outcome {
  int status = -1;
  std::string heights;
  std::vector<std::string> reportsPerRank;  // the sorted report lines, each rank's once
};

// The example's mesh, rewritten by makeGrid, under a given rank count.
struct Variant {
  const char* name;
  // From the example's grid text to the grid file in dir (a FIFO may
  // stand in its place).
  std::function<void(const std::string& dir, const std::string& grid)> makeGrid;
  // A FIFO gives its lines once: two machines cannot both read it.
  bool severalMachines = true;
  int status = 0;  // 5: lines could not be read, reported by every rank
};

std::string exampleFile(const char* name) { return std::string(PROJECT_SOURCE_DIR) + "/examples/small/" + name; }

Outcome runVariant(const Variant& variant, int ranks) {
  ScratchDir dir("shared-mesh");
  fs::copy_file(exampleFile("dem.asc"), dir.file("dem.asc"));
  fs::copy_file(exampleFile("dem.bin"), dir.file("dem.bin"));
  variant.makeGrid(dir.path(), readFile(exampleFile("mesh.grd")));
  const ProgramResult run = runProgram(dir.path(), ranks, namesText("mesh.grd", "out.grd", "dem.asc", "dem.bin"));
  Outcome outcome;
  outcome.status = run.exitStatus;
  outcome.heights = fs::exists(dir.file("bathy_topo.out")) ? readFile(dir.file("bathy_topo.out")) : "";
  // Every rank prints the same lines apart from its rank number, its
  // element and node reports and its timings: compare the whole set.
  outcome.reportsPerRank = reportLines(run.out);
  // A partial grid is said once by every rank. From a complete one, rank 0
  // alone says which elements got no sample, the same count whatever the
  // ranks and their grouping; nothing else is said.
  const std::string shortfall = "terrain_heights: warning: 16 of 3042 elements of the grid 'mesh.grd' got no "
                                "usable sample: 16 over missing samples only";
  int messages = 0, shortfalls = 0;
  for (const std::string& line : linesOf(run.err)) {
    if (line == shortfall) {
      ++shortfalls;
    } else {
      messages += line.rfind("terrain_heights:", 0) == 0;
    }
  }
  EXPECT_EQ(messages, variant.status == 5 ? ranks : 0) << variant.name << ": " << run.err;
  EXPECT_EQ(shortfalls, variant.status == 5 ? 0 : 1) << variant.name << ": " << run.err;
  return outcome;
}

std::string withCrlf(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// A blank line among the node lines: the reader skips it, so every later
// line is one further down than its record number says. Shares cannot know
// that; the first rank must read such a grid.
std::string withBlankLineAfterNode(const std::string& grid, int node) {
  std::size_t at = 0;
  for (int line = 0; line < node + 2; ++line) at = grid.find('\n', at) + 1;
  return grid.substr(0, at) + "   \n" + grid.substr(at);
}

class SharedMesh : public testing::TestWithParam<Variant> {};

void PrintTo(const Variant& variant, std::ostream* out) { *out << variant.name; }

TEST_P(SharedMesh, SameOutputAndReportsForAnyRanksAndGrouping) {
  const Variant& variant = GetParam();
  Outcome alone;
  {
    RanksPerMachine setting(nullptr);
    alone = runVariant(variant, 1);
  }
  ASSERT_EQ(alone.status, variant.status);
  ASSERT_FALSE(alone.heights.empty());
  // Each rank prints the lines one rank prints, its own number in them.
  auto expectSame = [&](const Outcome& run, int ranks, const char* grouping, int round) {
    const std::string label = std::string(variant.name) + ", " + std::to_string(ranks) + " ranks, grouping " +
                              (grouping ? grouping : "none") + ", round " + std::to_string(round);
    EXPECT_EQ(run.status, variant.status) << label;
    EXPECT_EQ(run.heights, alone.heights) << label;
    std::vector<std::string> oneRank;
    static const std::regex rank(R"(rank= +\d+)");
    for (const std::string& line : run.reportsPerRank) {
      if (line.empty() || std::regex_search(line, rank)) continue;  // timing and closing lines carry the rank
      if (line.find("Average z datum offset") != std::string::npos) continue;  // per rank, over its block
      oneRank.push_back(line);
    }
    std::vector<std::string> expected;
    for (const std::string& line : alone.reportsPerRank) {
      if (line.empty() || std::regex_search(line, rank) || line.find("Average z datum offset") != std::string::npos) {
        continue;
      }
      // Prompts, echoes and the grid reader's lines come from every rank;
      // element and node reports from the rank whose block holds them.
      const bool everyRank = line.find("observations") == std::string::npos &&
                             line.find("Average z-value") == std::string::npos &&
                             line.find("standard deviation") == std::string::npos &&
                             line.find("Area-weighted") == std::string::npos;
      for (int copy = 0; copy < (everyRank ? ranks : 1); ++copy) expected.push_back(line);
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(oneRank, expected) << label;
  };
  // Repeated: a rank that read a share too early, or lines lost, show up
  // only now and then.
  for (int round = 1; round <= 2; ++round) {
    for (int ranks = 2; ranks <= 4; ++ranks) {
      RanksPerMachine setting(nullptr);
      expectSame(runVariant(variant, ranks), ranks, nullptr, round);
    }
  }
  if (!variant.severalMachines) return;
  for (const char* grouping : {"1", "2"}) {
    RanksPerMachine setting(grouping);
    expectSame(runVariant(variant, 3), 3, grouping, 1);
    expectSame(runVariant(variant, 4), 4, grouping, 1);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Grids, SharedMesh,
    testing::Values(
        Variant{"ParsedInShares",
                [](const std::string& dir, const std::string& grid) { writeFile(dir + "/mesh.grd", grid); }},
        Variant{"CrlfLineEnds",
                [](const std::string& dir, const std::string& grid) { writeFile(dir + "/mesh.grd", withCrlf(grid)); }},
        Variant{"BlankLineReadByTheFirstRank",
                [](const std::string& dir, const std::string& grid) {
                  writeFile(dir + "/mesh.grd", withBlankLineAfterNode(grid, 800));
                }},
        Variant{"UnreadableLastElementReportedByEveryRank",
                [](const std::string& dir, const std::string& grid) {
                  // The last element line loses its vertices: a failure the
                  // first rank reads and every rank reports.
                  const std::size_t last = grid.rfind('\n', grid.size() - 2) + 1;
                  writeFile(dir + "/mesh.grd", grid.substr(0, last) + "3042 3\n");
                },
                true, 5},
        Variant{"ThroughAFifo",
                [](const std::string& dir, const std::string& grid) { offerThroughFifo(dir + "/mesh.grd", grid); },
                false}),
    [](const testing::TestParamInfo<Variant>& info) { return std::string(info.param.name); });

// A machine whose shared memory cannot hold the mesh (a container's small
// /dev/shm) would fail in the window's allocation or fault on its pages:
// its ranks keep a copy each, as alone on a machine, and say so once.
TEST(SharedMemory, TooSmallForTheMeshEachRankKeepsItsOwnCopy) {
  // A /dev/shm of its own needs a private mount namespace: root, and a
  // system that allows one.
  const std::string wrapper = "unshare -m sh -c 'mount -t tmpfs -o size=24m tmpfs /dev/shm && exec \"$0\" \"$@\"'";
  if (std::system(("cd / && " + wrapper + " true 2>/dev/null").c_str()) != 0) {
    GTEST_SKIP() << "no private mount namespace on this machine";
  }
  RanksPerMachine setting(nullptr);
  const Variant inShares{"ParsedInShares",
                         [](const std::string& dir, const std::string& grid) { writeFile(dir + "/mesh.grd", grid); }};
  const std::string expected = runVariant(inShares, 1).heights;
  ASSERT_FALSE(expected.empty());
  // The example's mesh (about 0.6 MiB) against the 32 MiB kept free for the
  // MPI library: too little in a 24 MiB /dev/shm.
  for (int ranks : {2, 3}) {
    ScratchDir dir("small-shm");
    fs::copy_file(exampleFile("dem.asc"), dir.file("dem.asc"));
    fs::copy_file(exampleFile("dem.bin"), dir.file("dem.bin"));
    fs::copy_file(exampleFile("mesh.grd"), dir.file("mesh.grd"));
    const ProgramResult run =
        runProgramWrapped(wrapper, dir.path(), ranks, namesText("mesh.grd", "out.grd", "dem.asc", "dem.bin"));
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_EQ(readFile(dir.file("bathy_topo.out")), expected) << ranks << " ranks";
    int warnings = 0;
    for (const std::string& line : linesOf(run.err)) {
      warnings += line.rfind("terrain_heights: warning: /dev/shm has ", 0) == 0 &&
                  line.find("each keeps its own copy instead") != std::string::npos;
    }
    EXPECT_EQ(warnings, 1) << run.err;
  }
}

// Shared memory that fills up after the room was checked (another job, a
// file) cannot give the window its pages: they are committed before any
// record is written, and when that fails on any rank of the machine, every
// rank keeps its own copy instead. Before, the first write to such a page
// killed the rank with SIGBUS.
TEST(SharedMemory, PagesRefusedAfterTheRoomCheckEachRankKeepsItsOwnCopy) {
#ifdef TERRAIN_SANITIZED
  GTEST_SKIP() << "a library preloaded ahead of the sanitizer's runtime is not supported by the sanitizer";
#endif
  RanksPerMachine setting(nullptr);
  const Variant inShares{"ParsedInShares",
                         [](const std::string& dir, const std::string& grid) { writeFile(dir + "/mesh.grd", grid); }};
  const std::string expected = runVariant(inShares, 1).heights;
  ASSERT_FALSE(expected.empty());
  for (const char* refusedRank : {static_cast<const char*>(nullptr), "1"}) {
    for (int ranks : {2, 3}) {
      ScratchDir dir("pages-refused");
      fs::copy_file(exampleFile("dem.asc"), dir.file("dem.asc"));
      fs::copy_file(exampleFile("dem.bin"), dir.file("dem.bin"));
      fs::copy_file(exampleFile("mesh.grd"), dir.file("mesh.grd"));
      // MPICH's network layer patches madvise to watch memory unless told
      // not to, and would then bypass the preloaded refusal.
      const std::string wrapper = std::string("env UCX_MEM_EVENTS=no LD_PRELOAD=") + PAGES_REFUSED_PATH +
                                  (refusedRank == nullptr ? "" : std::string(" TERRAIN_TEST_PAGES_REFUSED_ON_RANK=") +
                                                                     refusedRank);
      const ProgramResult run =
          runProgramWrapped(wrapper, dir.path(), ranks, namesText("mesh.grd", "out.grd", "dem.asc", "dem.bin"));
      const std::string label = std::string(refusedRank == nullptr ? "every rank" : "rank 1") + " refused, " +
                                std::to_string(ranks) + " ranks";
      EXPECT_EQ(run.exitStatus, 0) << label << ": " << run.err;
      EXPECT_EQ(readFile(dir.file("bathy_topo.out")), expected) << label;
      int warnings = 0;
      for (const std::string& line : linesOf(run.err)) {
        warnings += line.rfind("terrain_heights: warning: /dev/shm could not give the pages of one copy of the mesh",
                               0) == 0 &&
                    line.find("each keeps its own copy instead") != std::string::npos;
      }
      EXPECT_EQ(warnings, 1) << label << ": " << run.err;
    }
  }
}

// Ranks that stop together (here on a node with too many neighbours) end the
// job in order: the mesh window, its lock epoch and the machine's
// communicator are released before MPI is finalized, so nothing of the job
// is left in /dev/shm and no MPI library complains, run after run.
TEST(SharedMemory, RanksThatStopTogetherLeaveNothingBehind) {
  // A /dev/shm of its own, listed once the launcher has returned.
  const std::string wrapper =
      "unshare -m sh -c 'mount -t tmpfs -o size=256m tmpfs /dev/shm && \"$0\" \"$@\"; status=$?; "
      "ls -A /dev/shm > shm_left.txt; exit $status'";
  if (std::system("cd / && unshare -m sh -c 'mount -t tmpfs tmpfs /dev/shm' 2>/dev/null") != 0) {
    GTEST_SKIP() << "no private mount namespace on this machine";
  }
  RanksPerMachine setting(nullptr);
  // Node 1 in the middle of a fan of 16 triangles: 16 neighbours.
  std::vector<GridNode> nodes = {{1, 30 * cellSize, 30 * cellSize, 1.0}};
  std::vector<GridElement> elements;
  constexpr int spokes = 16;
  for (int k = 0; k < spokes; ++k) {
    const double angle = 6.283185307179586 * k / spokes;
    nodes.push_back({k + 2, (30 + 20 * std::cos(angle)) * cellSize, (30 + 20 * std::sin(angle)) * cellSize, 1.0});
    elements.push_back({k + 1, 1, k + 2, (k + 1) % spokes + 2});
  }
  for (int ranks : {2, 3}) {
    for (int repeat = 0; repeat < 4; ++repeat) {
      ScratchDir dir("stop-together");
      writeFile(dir.file("mesh.grd"), gridText("fan", nodes, elements));
      writeFile(dir.file("dem.asc"), demHeaderText(60, 60, "0.0", "0.0"));
      writeFile(dir.file("dem.bin"), sampleRecords(60, 60, [](int, int) { return 2.0; }));
      writeFile(dir.file("bathy_topo.out"), "earlier\n");
      const ProgramResult run =
          runProgramWrapped(wrapper, dir.path(), ranks, namesText("mesh.grd", "out.grd", "dem.asc", "dem.bin"));
      EXPECT_EQ(run.exitStatus, 3) << ranks << " ranks, run " << repeat << ": " << run.err;
      EXPECT_EQ(readFile(dir.file("shm_left.txt")), "") << ranks << " ranks, run " << repeat;
      EXPECT_EQ(run.err.find("MPI"), std::string::npos) << ranks << " ranks, run " << repeat << ": " << run.err;
      EXPECT_EQ(readFile(dir.file("bathy_topo.out")), "earlier\n");
    }
  }
}

TEST(RanksPerMachineSetting, RefusesAValueThatIsNotACountOfRanks) {
  ScratchDir dir("grouping");
  const std::string names = writeBowtieInputs(dir.path());
  writeFile(dir.file("bathy_topo.out"), "earlier\n");
  for (const char* value : {"0", "two", "-1", "2x"}) {
    RanksPerMachine setting(value);
    const ProgramResult run = runProgram(dir.path(), 2, names);
    EXPECT_EQ(run.exitStatus, 4) << value;
    EXPECT_NE(run.err.find(std::string("terrain_heights: TERRAIN_HEIGHTS_RANKS_PER_MACHINE must be a whole number "
                                       "of ranks, 1 or more, not '") +
                           value + "'"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(readFile(dir.file("bathy_topo.out")), "earlier\n") << value;
  }
}

// A grid replaced (by rename) or rewritten in place (its element count, same
// length) again and again while the ranks open and read it: every run either
// gives the result of one whole version of the file, or stops with status 4
// and one message. Never a result mixed from both with status 0.
TEST(ChangingGrid, EveryRunReadsOneWholeVersionOrStops) {
  const std::string original = readFile(exampleFile("mesh.grd"));
  // The second version: one element fewer, the count line as long.
  std::string shorter = original;
  const std::size_t countLine = shorter.find('\n') + 1;
  ASSERT_EQ(shorter.compare(countLine, 4, "3042"), 0);
  shorter.replace(countLine, 4, "3041");
  std::vector<std::string> expected;
  for (const std::string& grid : {original, shorter}) {
    ScratchDir dir("changing-expected");
    fs::copy_file(exampleFile("dem.asc"), dir.file("dem.asc"));
    fs::copy_file(exampleFile("dem.bin"), dir.file("dem.bin"));
    writeFile(dir.file("mesh.grd"), grid);
    ASSERT_EQ(runProgram(dir.path(), 1, namesText("mesh.grd", "out.grd", "dem.asc", "dem.bin")).exitStatus, 0);
    expected.push_back(readFile(dir.file("bathy_topo.out")));
  }
  ASSERT_NE(expected[0], expected[1]);

  for (const char* grouping : {static_cast<const char*>(nullptr), "1"}) {
    RanksPerMachine setting(grouping);
    for (const bool inPlace : {false, true}) {
      for (int run = 0; run < 8; ++run) {
        ScratchDir dir("changing");
        fs::copy_file(exampleFile("dem.asc"), dir.file("dem.asc"));
        fs::copy_file(exampleFile("dem.bin"), dir.file("dem.bin"));
        writeFile(dir.file("mesh.grd"), original);
        writeFile(dir.file("other.grd"), shorter);
        std::atomic<bool> done{false};
        std::thread changer([&] {
          for (int k = 0; !done; ++k) {
            if (inPlace) {
              // The count line rewritten where it stands, keeping the inode.
              std::FILE* file = std::fopen(dir.file("mesh.grd").c_str(), "r+");
              if (file == nullptr) continue;
              std::fseek(file, static_cast<long>(countLine), SEEK_SET);
              std::fputs(k % 2 == 0 ? "3041" : "3042", file);
              std::fclose(file);
            } else {
              writeFile(dir.file("next.grd"), k % 2 == 0 ? shorter : original);
              fs::rename(dir.file("next.grd"), dir.file("mesh.grd"));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
          }
        });
        const ProgramResult result =
            runProgram(dir.path(), 2, namesText("mesh.grd", "out.grd", "dem.asc", "dem.bin"));
        done = true;
        changer.join();
        const std::string label = std::string(inPlace ? "in place" : "by rename") + ", grouping " +
                                  (grouping == nullptr ? "none" : grouping) + ", run " + std::to_string(run);
        if (result.exitStatus == 0) {
          const std::string heights = readFile(dir.file("bathy_topo.out"));
          EXPECT_TRUE(heights == expected[0] || heights == expected[1]) << label << ": a mixed result";
          continue;
        }
        EXPECT_EQ(result.exitStatus, 4) << label << ": " << result.err;
        int messages = 0;
        for (const std::string& line : linesOf(result.err)) {
          messages += line == "terrain_heights: the input grid 'mesh.grd' was replaced or changed while the ranks "
                              "read it: every rank must read one file that nothing changes during the run" ||
                      line.rfind("terrain_heights: the ranks loaded different meshes from the input grid", 0) == 0;
        }
        EXPECT_EQ(messages, 1) << label << ": " << result.err;
        EXPECT_FALSE(fs::exists(dir.file("bathy_topo.out"))) << label;
      }
    }
  }
}

// Ranks that see different values would split into different machines and
// wait in different collectives for ever: they stop together instead, with
// one message.
TEST(RanksPerMachineSetting, RanksThatSeeDifferentValuesStopTogether) {
  ScratchDir dir("grouping-differs");
  const std::string names = writeBowtieInputs(dir.path());
  writeFile(dir.file("bathy_topo.out"), "earlier\n");
  struct Row {
    const char* others;  // nullptr: unset
    const char* rank1;   // an assignment for rank 1
    const char* rank0Has;
  };
  const Row rows[] = {{nullptr, "TERRAIN_HEIGHTS_RANKS_PER_MACHINE=1", "none"},
                      {"2", "TERRAIN_HEIGHTS_RANKS_PER_MACHINE=1", "'2'"},
                      {"1", "-u TERRAIN_HEIGHTS_RANKS_PER_MACHINE", "'1'"},
                      {"2", "TERRAIN_HEIGHTS_RANKS_PER_MACHINE=x", "'2'"}};
  for (const Row& row : rows) {
    RanksPerMachine setting(row.others);
    const ProgramResult run = runProgramWithRank1Environment(dir.path(), 3, names, row.rank1);
    EXPECT_EQ(run.exitStatus, 4) << row.rank1 << ": " << run.err;
    int messages = 0;
    for (const std::string& line : linesOf(run.err)) {
      messages += line == std::string("terrain_heights: TERRAIN_HEIGHTS_RANKS_PER_MACHINE differs among the ranks "
                                      "(rank 0 has ") +
                              row.rank0Has + "): every rank must be given the same value, or none";
    }
    EXPECT_EQ(messages, 1) << row.rank1 << ": " << run.err;
    EXPECT_EQ(readFile(dir.file("bathy_topo.out")), "earlier\n") << row.rank1;
  }
}

}  // namespace
}  // namespace th::testing_support
