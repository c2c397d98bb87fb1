// What a run could not do, said on standard error by rank 0 once the heights
// are known: the same lines whatever the number of ranks, and standard
// output and bathy_topo.out as a run that says nothing would leave them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "fixtures.h"
#include "program_runner.h"

namespace th::testing_support {
namespace {

// A lattice of squares of side step, its south-west node at (west, south),
// numbered row by row from the south; each square split along its
// south-west to north-east diagonal into two counter-clockwise elements.
struct Lattice {
  std::vector<GridNode> nodes;
  std::vector<GridElement> elements;
};

Lattice lattice(int columns, int rows, double west, double south, double step) {
  Lattice mesh;
  const int across = columns + 1;
  for (int j = 0; j <= rows; ++j) {
    for (int i = 0; i <= columns; ++i) {
      mesh.nodes.push_back({static_cast<int>(mesh.nodes.size()) + 1, west + i * step, south + j * step, 1.0});
    }
  }
  for (int j = 0; j < rows; ++j) {
    for (int i = 0; i < columns; ++i) {
      const int sw = j * across + i + 1, se = sw + 1, nw = sw + across, ne = nw + 1;
      const int id = static_cast<int>(mesh.elements.size()) + 1;
      mesh.elements.push_back({id, sw, se, ne});
      mesh.elements.push_back({id + 1, sw, ne, nw});
    }
  }
  return mesh;
}

// Every second element listed clockwise: the north-west half of each square.
Lattice everyOtherTurned(Lattice mesh) {
  for (std::size_t k = 1; k < mesh.elements.size(); k += 2) std::swap(mesh.elements[k].b, mesh.elements[k].c);
  return mesh;
}

Lattice allTurned(Lattice mesh) {
  for (GridElement& e : mesh.elements) std::swap(e.b, e.c);
  return mesh;
}

// The node lines in reverse order, each keeping its number: on a lattice
// whose middle node is its centre, the elements (naming positions) then make
// the same lattice turned half round, still counter-clockwise, and only the
// order is wrong.
Lattice nodeLinesReversed(Lattice mesh) {
  std::reverse(mesh.nodes.begin(), mesh.nodes.end());
  return mesh;
}

constexpr double u = 1.0 / 1024.0;  // about 10.5 sample spacings

struct Case {
  const char* label;
  Lattice mesh;
  std::vector<std::string> warnings;  // rank 0's lines on standard error, in order
  int zeroHeights;                    // nodes at 0 in bathy_topo.out (every sample is 10)
  std::function<bool(double x)> missing = [](double) { return false; };  // samples at x are -9999
};

std::vector<Case> cases() {
  std::vector<Case> all;
  all.push_back({"every element sampled, every node a height", lattice(4, 4, u, u, u), {}, 0});
  // A clockwise element still reaches a corner that no other element
  // holds: the lattice's south-east and north-west corners.
  all.push_back({"every element clockwise",
                 allTurned(lattice(2, 2, u, u, u)),
                 {"terrain_heights: warning: 8 of 8 elements of the grid 'mesh.grd' are clockwise (the first: "
                  "element 1, line 12): their samples reach no node that another element holds; list each "
                  "element's nodes counter-clockwise",
                  "terrain_heights: warning: 7 of 9 nodes of the grid 'mesh.grd' got no height (0 in "
                  "bathy_topo.out): 7 where every element around is clockwise"},
                 7});
  all.push_back({"every other element clockwise",
                 everyOtherTurned(lattice(2, 2, u, u, u)),
                 {"terrain_heights: warning: 4 of 8 elements of the grid 'mesh.grd' are clockwise (the first: "
                  "element 2, line 13): their samples reach no node that another element holds; list each "
                  "element's nodes counter-clockwise"},
                 0});
  all.push_back({"node lines in reverse order",
                 nodeLinesReversed(lattice(4, 4, u, u, u)),
                 {"terrain_heights: warning: 24 of 25 node lines of the grid 'mesh.grd' carry another number than "
                  "their position (the first: line 3, node line 1, numbered 25); elements name their nodes by "
                  "position, so the run builds them from other nodes than the numbers say: put the node lines in "
                  "the order of their numbers"},
                 0});
  // Squares of a quarter spacing, placed so that each sample in reach lies
  // at the centre of one square (on its diagonal, in both elements): 4 of
  // 64 squares hold one, and only their 16 corners get a height.
  all.push_back({"squares of a quarter of the sample spacing",
                 lattice(8, 8, cellSize / 8, cellSize / 8, cellSize / 4),
                 {"terrain_heights: warning: 120 of 128 elements of the grid 'mesh.grd' got no usable sample: 120 "
                  "between the sample positions of 'dem.asc' (smaller than its sample spacing, 9.25925924e-05 "
                  "degrees)",
                  "terrain_heights: warning: 65 of 81 nodes of the grid 'mesh.grd' got no height (0 in "
                  "bathy_topo.out): 65 where no element around got a sample"},
                 65});
  // Ten columns of squares from the raster's west edge: the last crosses
  // its east edge, the first lies over missing samples; one node in no
  // element.
  Lattice partly = lattice(10, 2, 0.0, u, u);
  partly.nodes.push_back({34, 5 * u, 4 * u, 1.0});
  all.push_back({"partly outside the raster, partly over missing samples",
                 partly,
                 {"terrain_heights: warning: 8 of 40 elements of the grid 'mesh.grd' got no usable sample: 4 "
                  "outside its raster or across its edge, 4 over missing samples only",
                  "terrain_heights: warning: 7 of 34 nodes of the grid 'mesh.grd' got no height (0 in "
                  "bathy_topo.out): 6 where no element around got a sample, 1 in no element"},
                 7,
                 [](double x) { return x < u; }});
  return all;
}

// Standard output without the lines that differ from run to run or by rank
// count (timings, the closing report and the datum offset, per rank's block).
std::multiset<std::string> steadyLinesOfRankZero(const std::string& out) {
  std::multiset<std::string> lines;
  for (const std::string& line : linesOf(out)) {
    if (line.find("rank=") != std::string::npos || line.find("Average z datum") != std::string::npos) continue;
    lines.insert(line);
  }
  return lines;
}

TEST(ShortfallRuns, SameWarningsOnOneAndThreeRanksAndNothingElseChanges) {
  for (const Case& c : cases()) {
    ScratchDir dir("shortfall");
    writeFile(dir.file("mesh.grd"), gridText("shortfall", c.mesh.nodes, c.mesh.elements));
    writeFile(dir.file("dem.asc"), demHeaderText(100, 100, "0.000000", "0.000000"));
    writeFile(dir.file("dem.bin"), sampleRecords(100, 100, [&](int, int col) {
                return c.missing((col - 1) * cellSize) ? -9999.0 : 10.0;
              }));
    std::string heights;
    std::multiset<std::string> console;
    for (const int ranks : {1, 3}) {
      const std::string label = std::string(c.label) + ", " + std::to_string(ranks) + " ranks";
      const ProgramResult run = runProgram(dir.path(), ranks, namesText("mesh.grd", "out.grd", "dem.asc", "dem.bin"));
      ASSERT_EQ(run.exitStatus, 0) << label << "\n" << run.err;
      std::vector<std::string> warnings;
      for (const std::string& line : linesOf(run.err)) {
        if (line.rfind("terrain_heights:", 0) == 0) warnings.push_back(line);
      }
      EXPECT_EQ(warnings, c.warnings) << label << "\n" << run.err;
      EXPECT_EQ(run.out.find("warning"), std::string::npos) << label;

      const std::string got = readFile(dir.file("bathy_topo.out"));
      const std::vector<std::string> lines = linesOf(got);
      ASSERT_EQ(lines.size(), c.mesh.nodes.size()) << label;
      // Every sample is 10: a node has 10 or, without a height, 0.
      int zeros = 0;
      for (const std::string& line : lines) {
        const double h = std::stod(line.substr(12));
        EXPECT_TRUE(h == 0.0 || std::fabs(h - 10.0) < 1e-12) << label << ": " << line;
        zeros += h == 0.0;
      }
      EXPECT_EQ(zeros, c.zeroHeights) << label;
      if (ranks == 1) {
        heights = got;
        console = steadyLinesOfRankZero(run.out);
        continue;
      }
      EXPECT_EQ(got, heights) << label;
      // Each of the three ranks prints the prompts, echoes and the grid
      // reader's line that one rank prints; element and node reports come
      // once, from the rank whose block holds them.
      std::multiset<std::string> once;
      for (const std::string& line : steadyLinesOfRankZero(run.out)) {
        if (console.count(line) == 0) ADD_FAILURE() << label << ": a line one rank does not print: " << line;
        once.insert(line);
      }
      std::set<std::string> distinct(console.begin(), console.end());
      for (const std::string& line : distinct) EXPECT_GE(once.count(line), console.count(line)) << label << ": " << line;
    }
  }
}

// The environment of the jobs a test starts, for its lifetime.
class Setting {
 public:
  Setting(const char* name, const std::string& value) : name_(name) { ::setenv(name, value.c_str(), 1); }
  ~Setting() { ::unsetenv(name_); }
  Setting(const Setting&) = delete;
  Setting& operator=(const Setting&) = delete;

 private:
  const char* name_;
};

// A run in which no element gets a usable sample gives every node 0 with
// status 0, and rank 0 says so once, with why, before it writes: a run
// stopped at its rename by a stop mark has said it too. Only elements that
// lie in the raster reach this line: a mesh wholly outside it is said to be
// so before the run.
TEST(ShortfallRuns, ARunWithoutAnyUsableSampleSaysSoOnceBeforeItWrites) {
  const std::string prefix = "terrain_heights: warning: none of the ";
  struct Row {
    const char* label;
    Lattice mesh;
    bool tileIndex;       // else a DEM pair of 100 x 100 samples, every one -9999
    std::string warning;  // rank 0's only line on standard error
  };
  const Row rows[] = {
      {"every sample missing", lattice(4, 4, u, u, u), false,
       prefix + "32 elements of the grid 'mesh.grd' got a usable sample from 'dem.asc', so every height in "
                "bathy_topo.out will be 0: 32 over missing samples only (-9999 or NaN)"},
      {"a lattice of 10^6 x 10^6 samples, its one tile far from the mesh", lattice(4, 4, u, u, u), true,
       prefix + "32 elements of the grid 'mesh.grd' got a usable sample from 'tiles.idx', so every height in "
                "bathy_topo.out will be 0: 32 in the holes of the tile index (no tile under them)"},
      {"partly across the raster's edge, the rest over missing samples", lattice(10, 2, 0.0, u, u), false,
       prefix + "40 elements of the grid 'mesh.grd' got a usable sample from 'dem.asc', so every height in "
                "bathy_topo.out will be 0: 4 outside its raster or across its edge, 36 over missing samples only "
                "(-9999 or NaN)"},
  };
  for (const Row& row : rows) {
    ScratchDir dir("no_usable_sample");
    writeFile(dir.file("mesh.grd"), gridText("no usable sample", row.mesh.nodes, row.mesh.elements));
    std::vector<std::string> names = {"mesh.grd", "out.grd", "dem.asc", "dem.bin"};
    if (row.tileIndex) {
      // One sample of 10, at lattice column and row 500000 (about 46.3
      // degrees from the mesh), whose header places it to a millionth of a
      // degree.
      ::mkdir(dir.file("tiles").c_str(), 0755);
      writeFile(dir.file("tiles/far.asc"), demHeaderText(1, 1, "46.296204", "46.296296"));
      writeFile(dir.file("tiles/far.bin"), sampleRecords(1, 1, [](int, int) { return 10.0; }));
      writeFile(dir.file("tiles.idx"),
                "lattice 0.0 0.0 1000000 1000000\ntile 500000 500000 tiles/far.asc tiles/far.bin\n");
      names = {"mesh.grd", "out.grd", "tiles.idx"};
    } else {
      writeFile(dir.file("dem.asc"), demHeaderText(100, 100, "0.000000", "0.000000"));
      writeFile(dir.file("dem.bin"), sampleRecords(100, 100, [](int, int) { return -9999.0; }));
    }
    for (const int ranks : {1, 3}) {
      const std::string label = std::string(row.label) + ", " + std::to_string(ranks) + " ranks";
      const ProgramResult run = runProgramWithArguments(dir.path(), ranks, names);
      ASSERT_EQ(run.exitStatus, 0) << label << "\n" << run.err;
      EXPECT_EQ(linesOf(run.err), std::vector<std::string>{row.warning}) << label;
      const std::vector<std::string> lines = linesOf(readFile(dir.file("bathy_topo.out")));
      ASSERT_EQ(lines.size(), row.mesh.nodes.size()) << label;
      for (const std::string& line : lines) EXPECT_EQ(std::stod(line.substr(12)), 0.0) << label << ": " << line;
    }
    // Stopped at the rename: the line came before it.
    writeFile(dir.file("bathy_topo.out"), "earlier result\n");
    writeFile(dir.file("stop"), "15\n");
    const Setting mark("TERRAIN_HEIGHTS_STOP_MARK", dir.file("stop"));
    const ProgramResult stopped = runProgramWithArguments(dir.path(), 1, names);
    EXPECT_EQ(stopped.exitStatus, 128 + 15) << row.label << "\n" << stopped.err;
    // The MPI launcher adds its own lines about the status.
    std::vector<std::string> said;
    for (const std::string& line : linesOf(stopped.err)) {
      if (line.rfind("terrain_heights:", 0) == 0) said.push_back(line);
    }
    EXPECT_EQ(said, std::vector<std::string>{row.warning}) << row.label << ", stopped";
    EXPECT_EQ(readFile(dir.file("bathy_topo.out")), "earlier result\n") << row.label << ", stopped";
  }
}

}  // namespace
}  // namespace th::testing_support
