// A raster cut into tiles and named by a tile index gives the very run of the
// uncut raster: the same bathy_topo.out, byte for byte, and the same console
// lines, whatever the cut (unequal tiles, holes where every sample is
// missing, hundreds of small tiles) and the number of ranks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "fixtures.h"
#include "program_runner.h"
#include "raster/dem_mosaic.h"
#include "raster/dem_raster.h"

namespace th::testing_support {
namespace {

namespace fs = std::filesystem;

const std::string example = std::string(PROJECT_SOURCE_DIR) + "/examples/small";
constexpr int size = 240;  // the example raster's columns and rows
constexpr double exampleWest = -93.95, exampleSouth = 29.75;

struct Rect {
  int firstColumn, firstRow, numCols, numRows;
  bool contains(int r, int c) const {
    return c >= firstColumn && c < firstColumn + numCols && r >= firstRow && r < firstRow + numRows;
  }
};

// Where the uncut raster holds only missing samples: the 12 western-most
// columns, at the lattice's edge, and a block inside.
const Rect westernStrip{1, 1, 12, size};
const Rect innerHole{150, 100, 41, 41};

bool inHole(int r, int c) { return westernStrip.contains(r, c) || innerHole.contains(r, c); }

// The example's samples, with the holes missing.
std::vector<double> uncutSamples() {
  UnitPool pool;
  pool.verbose = false;
  DemRaster dem;
  int32_t unit = 0;
  openDemFiles(pool, example + "/dem.asc", example + "/dem.bin", dem, unit);
  std::vector<double> samples(static_cast<std::size_t>(size) * size);
  for (int r = 1; r <= size; ++r) {
    readDemRow(pool, dem, unit, r, samples.data() + static_cast<std::size_t>(r - 1) * size);
    for (int c = 1; c <= size; ++c) {
      if (inHole(r, c)) samples[static_cast<std::size_t>(r - 1) * size + (c - 1)] = noDataValue;
    }
  }
  closeAndReturnUnit(pool, unit);
  return samples;
}

// The places of the example's samples, as the header reader derives them.
double sampleX(int c) { return static_cast<double>(c - 1) * cellSize + exampleWest; }
double sampleY(int r) { return static_cast<double>(size - 1) * cellSize + exampleSouth - static_cast<double>(r - 1) * cellSize; }

std::string sixDecimals(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%.6f", v);
  return text;
}

// Writes the tiles of a cut into dir (tile k as tiles/K.asc and tiles/K.bin)
// and the index naming them, cut.idx.
void writeCut(const std::string& dir, const std::vector<double>& samples, const std::vector<Rect>& tiles) {
  fs::create_directories(dir + "/tiles");
  std::vector<DemMosaicEntry> entries;
  for (std::size_t k = 0; k < tiles.size(); ++k) {
    const Rect& t = tiles[k];
    const std::string name = "tiles/" + std::to_string(k + 1);
    writeFile(dir + "/" + name + ".asc",
              demHeaderText(t.numCols, t.numRows, sixDecimals(sampleX(t.firstColumn)),
                            sixDecimals(sampleY(t.firstRow + t.numRows - 1))));
    writeFile(dir + "/" + name + ".bin", sampleRecords(t.numCols, t.numRows, [&](int r, int c) {
                return samples[static_cast<std::size_t>(t.firstRow + r - 2) * size + (t.firstColumn + c - 2)];
              }));
    entries.push_back({t.firstColumn, t.firstRow, name + ".asc", name + ".bin"});
  }
  writeFile(dir + "/cut.idx", formatDemMosaicIndex(exampleWest, exampleSouth, size, size, entries));
}

struct Cut {
  const char* label;
  std::vector<Rect> tiles;
  bool namesAsArguments;
};

std::vector<Cut> cuts() {
  // Four unequal quarters covering everything, holes included.
  Cut quarters{"unequal quarters", {{1, 1, 97, 131}, {98, 1, 143, 131}, {1, 132, 97, 109}, {98, 132, 143, 109}}, true};
  // Six tiles around the holes, which no tile covers; boundaries staggered.
  Cut aroundHoles{"tiles around holes",
                  {{13, 1, 137, 99}, {150, 1, 91, 99}, {13, 100, 137, 41}, {191, 100, 50, 41},
                   {13, 141, 108, 100}, {121, 141, 120, 100}},
                  false};
  // Tiles of 10 x 10 samples, none where it would hold only hole.
  Cut small{"hundreds of small tiles", {}, false};
  for (int r = 1; r <= size; r += 10) {
    for (int c = 1; c <= size; c += 10) {
      bool allHole = true;
      for (int i = r; i < r + 10 && allHole; ++i) {
        for (int j = c; j < c + 10 && allHole; ++j) allHole = inHole(i, j);
      }
      if (!allHole) small.tiles.push_back({c, r, 10, 10});
    }
  }
  return {quarters, aroundHoles, small};
}

const char* const prompts[] = {"Enter the filename for the input  grid: ", "Enter the filename for the output grid: ",
                               "Enter the filename of the ascii DEM: ", "Enter the filename of the Direct Access DEM: "};

std::string padded(const std::string& name) { return name + std::string(80 - name.size(), ' '); }

// The console lines that do not depend on the names or the clock, sorted.
std::multiset<std::string> steadyLines(const std::string& out, const std::vector<std::string>& names) {
  std::set<std::string> dialogue(std::begin(prompts), std::end(prompts));
  for (const std::string& name : names) dialogue.insert(padded(name));
  std::multiset<std::string> lines;
  for (const std::string& line : linesOf(out)) {
    if (dialogue.count(line) == 0 && line.find(" seconds") == std::string::npos) lines.insert(line);
  }
  return lines;
}

// The first line where two outputs differ, for a failure message short
// enough to read.
std::string firstDifference(const std::string& got, const std::string& expected) {
  const std::vector<std::string> a = linesOf(got), b = linesOf(expected);
  for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
    const std::string x = i < a.size() ? a[i] : "(none)", y = i < b.size() ? b[i] : "(none)";
    if (x != y) return "line " + std::to_string(i + 1) + ": '" + x + "', uncut: '" + y + "'";
  }
  return "the same";
}

class MosaicRanks : public testing::TestWithParam<int> {};

TEST_P(MosaicRanks, EveryCutGivesTheRunOfTheUncutRaster) {
  const int ranks = GetParam();
  const std::vector<double> samples = uncutSamples();
  ScratchDir dir("mosaic");
  fs::copy_file(example + "/mesh.grd", dir.file("mesh.grd"));
  writeFile(dir.file("dem.asc"), demHeaderText(size, size, "-93.950000", "29.750000"));
  writeFile(dir.file("dem.bin"), sampleRecords(size, size, [&](int r, int c) {
              return samples[static_cast<std::size_t>(r - 1) * size + (c - 1)];
            }));
  const ProgramResult uncut = runProgram(dir.path(), ranks, namesText("mesh.grd", "out.grd", "dem.asc", "dem.bin"));
  ASSERT_EQ(uncut.exitStatus, 0) << uncut.err;
  const std::string heights = readFile(dir.file("bathy_topo.out"));
  const std::multiset<std::string> console = steadyLines(uncut.out, {"mesh.grd", "out.grd", "dem.asc", "dem.bin"});
  // The program's own lines on standard error: what the run could not do,
  // which a mosaic holding the same samples must not change.
  auto programLines = [](const std::string& err) {
    std::vector<std::string> lines;
    for (const std::string& line : linesOf(err)) {
      if (line.rfind("terrain_heights", 0) == 0) lines.push_back(line);
    }
    return lines;
  };
  const std::vector<std::string> said = programLines(uncut.err);
  ASSERT_EQ(linesOf(heights).size(), 1600u);
  int landed = 0;  // nodes with a height: the comparison is not one of zeros
  for (const std::string& line : linesOf(heights)) landed += std::stod(line.substr(12)) != 0.0;
  ASSERT_GT(landed, 1000);

  for (const Cut& cut : cuts()) {
    ScratchDir cutDir("cut");
    writeCut(cutDir.path(), samples, cut.tiles);
    fs::remove(dir.file("bathy_topo.out"));
    const ProgramResult run =
        cut.namesAsArguments
            ? runProgramWithArguments(dir.path(), ranks, {"mesh.grd", "out.grd", cutDir.file("cut.idx")})
            : runProgram(dir.path(), ranks, "mesh.grd\nout.grd\n" + cutDir.file("cut.idx") + "\n");
    ASSERT_EQ(run.exitStatus, 0) << cut.label << "\n" << run.err;
    const std::string got = readFile(dir.file("bathy_topo.out"));
    EXPECT_TRUE(got == heights) << cut.label << ", " << ranks << " ranks: " << firstDifference(got, heights);
    EXPECT_EQ(steadyLines(run.out, {"mesh.grd", "out.grd", cutDir.file("cut.idx")}), console)
        << cut.label << ", " << ranks << " ranks";
    // Three names asked for and echoed, no fourth.
    EXPECT_EQ(countLines(run.out, prompts[2]), ranks) << cut.label;
    EXPECT_EQ(countLines(run.out, padded(cutDir.file("cut.idx"))), ranks) << cut.label;
    EXPECT_EQ(countLines(run.out, prompts[3]), 0) << cut.label;
    EXPECT_EQ(programLines(run.err), said) << cut.label << "\n" << run.err;
  }
}

INSTANTIATE_TEST_SUITE_P(OneToFourRanks, MosaicRanks, testing::Values(1, 2, 3, 4));

// An index the reader refuses stops the run before any sampling: status 4,
// the message naming the index and the line, the earlier result kept.
TEST(MosaicRefused, OverlappingTilesStopTheRun) {
  ScratchDir dir("mosaic_refused");
  writeBowtieInputs(dir.path());
  writeFile(dir.file("bathy_topo.out"), "earlier\n");
  writeFile(dir.file("a.asc"), demHeaderText(60, 100, "0.000000", "0.000000"));
  writeFile(dir.file("a.bin"), sampleRecords(60, 100, [](int, int) { return 1.0; }));
  writeFile(dir.file("b.asc"), demHeaderText(41, 100, sixDecimals(59 * cellSize), "0.000000"));
  writeFile(dir.file("b.bin"), sampleRecords(41, 100, [](int, int) { return 2.0; }));
  writeFile(dir.file("tiles.idx"), "lattice 0 0 100 100\ntile 1 1 a.asc a.bin\n# b's first column is a's last\n"
                                   "tile 60 1 b.asc b.bin\n");
  const ProgramResult run = runProgram(dir.path(), 2, "mesh.grd\nout.grd\ntiles.idx\n");
  EXPECT_EQ(run.exitStatus, 4);
  EXPECT_GE(countLines(run.err, "terrain_heights: tile index 'tiles.idx', line 4: the tile of 'b.asc' (columns "
                                "60..100, rows 1..100) overlaps the tile of 'a.asc' on line 2 (columns 1..60, rows "
                                "1..100)"),
            1)
      << run.err;
  EXPECT_EQ(run.out.find("elementLoopTime"), std::string::npos);
  EXPECT_EQ(readFile(dir.file("bathy_topo.out")), "earlier\n");
}

}  // namespace
}  // namespace th::testing_support
