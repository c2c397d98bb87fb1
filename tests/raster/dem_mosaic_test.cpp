// The tile index (every refusal names the index and the line) and the mosaic
// as a sample source, against the uncut raster held in memory.
#include "raster/dem_mosaic.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "common/process_stop.h"
#include "stop_capture.h"
#include "raster/dem_source.h"

namespace th {
namespace {

namespace fs = std::filesystem;

std::string readFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

int openDescriptors() {
  int count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

// What a tile's files claim beside what it holds.
struct TileShape {
  int32_t headerCols = 0, headerRows = 0;  // 0: the tile's own
  int64_t headerColumn = 0;                // 0: its first column
  int64_t trimBytes = 0;                   // cut from the sample file's end
  bool sourceNumbers = false;              // the second halves hold sourceOf(), not zeros
};

// A lattice at -90.5, 29.25 of numCols x numRows samples; the uncut raster's
// sample at row r, column c is sample(r, c) where a tile holds it and missing
// elsewhere.
class DemMosaicTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/dem_mosaic_test.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  // Heights with missing samples and NaNs among them, different everywhere.
  static double sample(int64_t r, int64_t c) {
    const uint64_t h = static_cast<uint64_t>(r * 1000003 + c * 7919) % 1009;
    if (h == 3) return noDataValue;
    if (h == 5) return std::numeric_limits<double>::quiet_NaN();
    return 0.25 * static_cast<double>(r) - 1.5 * static_cast<double>(c) + 1e-3 * static_cast<double>(h);
  }

  void setLattice(int64_t numCols, int64_t numRows) {
    numCols_ = numCols;
    numRows_ = numRows;
  }
  // A source number for each sample, 0 where it is missing.
  static int64_t sourceOf(int64_t r, int64_t c) {
    return isMissingSample(sample(r, c)) ? 0 : 1 + (r * 31 + c * 17) % 5;
  }

  double x(int64_t c) const { return static_cast<double>(c - 1) * spacing_ + -90.5; }
  double y(int64_t r) const {
    const double north = static_cast<double>(numRows_ - 1) * spacing_ + 29.25;
    return north - static_cast<double>(r - 1) * spacing_;
  }

  // NAME.asc and NAME.bin holding lattice columns firstColumn.., rows
  // firstRow.. of sample(); the header may claim another size or place.
  DemMosaicEntry writeTile(const std::string& name, int64_t firstColumn, int64_t firstRow, int32_t numCols,
                           int32_t numRows, TileShape shape = {}) {
    const int32_t headerCols = shape.headerCols != 0 ? shape.headerCols : numCols;
    const int32_t headerRows = shape.headerRows != 0 ? shape.headerRows : numRows;
    const int64_t headerColumn = shape.headerColumn != 0 ? shape.headerColumn : firstColumn;
    char west[32], south[32];
    std::snprintf(west, sizeof west, "%.6f", x(headerColumn));
    std::snprintf(south, sizeof south, "%.6f", y(firstRow + numRows - 1));
    std::ofstream(path(name + ".asc"), std::ios::binary) << formatDemHeader(headerCols, headerRows, west, south);
    std::string bytes;
    std::vector<double> row(static_cast<std::size_t>(numCols));
    std::vector<int64_t> sources(static_cast<std::size_t>(numCols));
    std::vector<char> record(static_cast<std::size_t>(demRecordLength(numCols)));
    for (int64_t r = firstRow; r < firstRow + numRows; ++r) {
      for (int32_t k = 0; k < numCols; ++k) {
        row[k] = sample(r, firstColumn + k);
        sources[k] = sourceOf(r, firstColumn + k);
      }
      if (shape.sourceNumbers) {
        encodeDemRecord(row.data(), sources.data(), numCols, record.data());
      } else {
        encodeDemRecord(row.data(), numCols, record.data());
      }
      bytes.append(record.data(), record.size());
    }
    bytes.resize(bytes.size() - static_cast<std::size_t>(shape.trimBytes));
    std::ofstream(path(name + ".bin"), std::ios::binary) << bytes;
    return DemMosaicEntry{firstColumn, firstRow, name + ".asc", name + ".bin"};
  }

  std::string writeIndex(const std::vector<DemMosaicEntry>& tiles, const std::string& name = "tiles.idx") {
    std::ofstream(path(name), std::ios::binary)
        << formatDemMosaicIndex(-90.5, 29.25, numCols_, numRows_, tiles, spacing_);
    return path(name);
  }

  // The uncut raster: the tiles' samples in place, missing elsewhere.
  DemMemorySource uncut(const DemMosaic& mosaic) const {
    std::vector<double> samples(static_cast<std::size_t>(numCols_ * numRows_), noDataValue);
    for (const DemMosaicTile& tile : mosaic.tiles()) {
      for (int64_t r = tile.firstRow; r <= tile.lastRow(); ++r) {
        for (int64_t c = tile.firstColumn; c <= tile.lastColumn(); ++c) {
          samples[static_cast<std::size_t>((r - 1) * numCols_ + (c - 1))] = sample(r, c);
        }
      }
    }
    return DemMemorySource(mosaic.lattice(), samples);
  }

  std::string dir_;
  int64_t numCols_ = 0, numRows_ = 0;
  double spacing_ = fixedDemCellSize;
};

// The lattice is the raster one header of its size and corner would give,
// derived by the very operations of the header reader.
TEST_F(DemMosaicTest, LatticeIsTheRasterOfOneHeader) {
  setLattice(240, 200);
  const std::string index = writeIndex({writeTile("a", 3, 5, 10, 7)});
  const DemMosaic mosaic = readDemMosaic(index);
  std::ofstream(path("whole.asc")) << formatDemHeader(240, 200, "-90.500000", "29.250000");
  std::ofstream(path("whole.bin")) << std::string(16 * 240, '\0');
  UnitPool pool;
  pool.verbose = false;
  DemRaster whole;
  int32_t unit = 0;
  openDemFiles(pool, path("whole.asc"), path("whole.bin"), whole, unit);
  const DemRaster& lattice = mosaic.lattice();
  EXPECT_EQ(lattice.demNumCols, whole.demNumCols);
  EXPECT_EQ(lattice.demNumRows, whole.demNumRows);
  EXPECT_EQ(lattice.demCellSize, whole.demCellSize);
  for (auto [got, expected] : {std::pair{lattice.demWest, whole.demWest}, std::pair{lattice.demSouth, whole.demSouth},
                               std::pair{lattice.demEast, whole.demEast}, std::pair{lattice.demNorth, whole.demNorth}}) {
    EXPECT_EQ(std::memcmp(&got, &expected, 8), 0) << got << " != " << expected;
  }
  ASSERT_EQ(mosaic.tiles().size(), 1u);
  EXPECT_EQ(mosaic.tiles()[0].line, 4);  // after the writer's two comment lines and the lattice
  EXPECT_EQ(mosaic.tiles()[0].lastColumn(), 12);
  EXPECT_EQ(mosaic.tiles()[0].lastRow(), 11);
  EXPECT_EQ(mosaic.tiles()[0].sampleFile, path("a.bin"));
  closeAndReturnUnit(pool, unit);
}

// Every refusal of an index: status 4, the index file and line, what is wrong.
TEST_F(DemMosaicTest, IndexRefusalsNameTheFileAndLine) {
  setLattice(8, 6);
  struct Row {
    const char* label;
    // Writes the files and returns the index's lines after the lattice line.
    std::function<std::string()> setup;
    std::string message;  // after "tile index 'INDEX'"
    std::string latticeLine = "lattice -90.5 29.25 8 6";
  };
  const std::string a = "tile 1 1 a.asc a.bin\n", b = "tile 5 1 b.asc b.bin\n";
  auto ab = [&] {
    writeTile("a", 1, 1, 4, 6);
    writeTile("b", 5, 1, 4, 3);
    return a + b;
  };
  const std::string d = dir_ + "/";
  const std::string latticeForm = "\"lattice WEST SOUTH COLUMNS ROWS [SPACING]\"";
  const std::string tileForm = "\"tile FIRST_COLUMN FIRST_ROW HEADER_FILE SAMPLE_FILE\"";
  const std::string meshForm = "\"mesh NAME\"";
  const std::string omittedForm = "\"omitted FIRST_COLUMN FIRST_ROW COLUMNS ROWS\"";
  const Row rows[] = {
      {"overlap", [&] { writeTile("c", 4, 3, 2, 2); return ab() + "tile 4 3 c.asc c.bin\n"; },
       ", line 4: the tile of '" + d + "c.asc' (columns 4..5, rows 3..4) overlaps the tile of '" + d +
           "a.asc' on line 2 (columns 1..4, rows 1..6)"},
      {"outside the lattice", [&] { writeTile("c", 8, 5, 2, 2); return ab() + "tile 8 5 c.asc c.bin\n"; },
       ", line 4: the tile of '" + d + "c.asc' (columns 8..9, rows 5..6) reaches beyond the lattice of 8 columns "
       "and 6 rows"},
      {"header size disagreeing with the place",
       [&] {
         writeTile("a", 1, 1, 4, 6);
         writeTile("b", 5, 1, 4, 3, TileShape{0, 2});
         return a + b;
       },
       ", line 3: DEM header '" + d + "b.asc' (4 columns, 2 rows) puts its south-west sample at -90.49963, "
       "29.250278, more than half a cell from where its line places it: -90.4996296, 29.2503704 (lattice "
       "column 5, row 2)"},
      {"header corner a cell away",
       [&] {
         writeTile("a", 1, 1, 4, 6);
         writeTile("b", 5, 1, 4, 3, TileShape{0, 0, 6});
         return a + b;
       },
       ", line 3: DEM header '" + d + "b.asc' (4 columns, 3 rows) puts its south-west sample at -90.499537, "
       "29.250278, more than half a cell from where its line places it: -90.4996296, 29.2502778 (lattice "
       "column 5, row 3)"},
      {"missing sample file", [&] { const std::string lines = ab(); fs::remove(path("b.bin")); return lines; },
       ", line 3: cannot open DEM sample file '" + d + "b.bin': No such file or directory"},
      {"sample file a folder", [&] { const std::string lines = ab(); fs::remove(path("b.bin"));
         fs::create_directory(path("b.bin")); return lines; },
       ", line 3: cannot open DEM sample file '" + d + "b.bin': it is not a regular file"},
      {"short sample file: the last record lacks a sample",
       [&] {
         writeTile("a", 1, 1, 4, 6);
         writeTile("b", 5, 1, 4, 3, TileShape{0, 0, 0, 33});
         return a + b;
       },
       ", line 3: DEM sample file '" + d + "b.bin' holds 159 bytes, fewer than the 160 that 3 rows of 4 columns "
       "take"},
      {"missing header", [&] { const std::string lines = ab(); fs::remove(path("a.asc")); return lines; },
       ", line 2: cannot open ASCII DEM '" + d + "a.asc': No such file or directory"},
      {"unreadable header line",
       [&] { const std::string lines = ab(); std::ofstream(path("a.asc")) << "ncols     4\nnrows   abc\n"; return lines; },
       ", line 2: cannot read line 2 (rows) of DEM header '" + d + "a.asc'"},
      {"header without columns",
       [&] { const std::string lines = ab(); std::ofstream(path("a.asc")) << formatDemHeader(0, 6, "-90.5", "29.25");
         return lines; },
       ", line 2: DEM header '" + d + "a.asc' gives 0 columns and 6 rows: a tile holds samples"},
      {"unknown keyword", [&] { return ab() + "tiles 1 1 a.asc a.bin\n"; },
       ", line 4: unknown keyword 'tiles': a line is " + latticeForm + ", " + tileForm + ", " + meshForm + ", " +
           omittedForm + ", blank, or a comment starting with #"},
      {"omitted tiles without the mesh", [&] { return ab() + "omitted 1 4 4 3\n"; },
       ", line 4: omitted tiles without the mesh the index was cut for: add " + meshForm},
      {"omitted block over a tile", [&] { return "mesh m.grd\n" + ab() + "omitted 4 5 2 2\n"; },
       ", line 5: the omitted block (columns 4..5, rows 5..6) meets the tile of '" + d + "a.asc' on line 3 "
       "(columns 1..4, rows 1..6)"},
      {"omitted block beyond the lattice", [&] { return "mesh m.grd\n" + ab() + "omitted 5 4 5 3\n"; },
       ", line 5: the omitted block (columns 5..9, rows 4..6) reaches beyond the lattice of 8 columns and 6 rows"},
      {"omitted block of no rows", [&] { return "mesh m.grd\n" + ab() + "omitted 5 4 4 0\n"; },
       ", line 5: ROWS '0' is not a whole number from 1"},
      {"omitted line short of a word", [&] { return "mesh m.grd\n" + ab() + "omitted 5 4 4\n"; },
       ", line 5: expected " + omittedForm + ", found 4 words"},
      {"two mesh lines", [&] { return "mesh m.grd\n" + ab() + "mesh n.grd\n"; },
       ", line 5: a second mesh line (the mesh is named on line 2)"},
      {"a mesh line without a name", [&] { return ab() + "mesh\n"; },
       ", line 4: expected " + meshForm + ", found 1 words (a name holding a blank goes in double quotes)"},
      {"a mesh before the lattice", [&] { return ab(); }, ", line 1: the lattice must come before the mesh line: " +
       latticeForm, "mesh m.grd"},
      {"a tile before the lattice", [&] { return std::string(); },
       ", line 1: the lattice must come before the tiles: " + latticeForm, "tile 1 1 a.asc a.bin"},
      {"a second lattice", [&] { return ab() + "lattice -90.5 29.25 8 6\n"; },
       ", line 4: a second lattice line (the lattice is given on line 1)"},
      {"no columns", [&] { return ab(); }, ", line 1: COLUMNS '0' is not a whole number from 1 to 2147483647",
       "lattice -90.5 29.25 0 6"},
      {"2^31 rows", [&] { return ab(); }, ", line 1: ROWS '2147483648' is not a whole number from 1 to 2147483647",
       "lattice -90.5 29.25 8 2147483648"},
      {"a word for WEST", [&] { return ab(); }, ", line 1: WEST 'west' is not a finite real number",
       "lattice west 29.25 8 6"},
      {"an infinite SOUTH", [&] { return ab(); }, ", line 1: SOUTH '1e999' is not a finite real number",
       "lattice -90.5 1e999 8 6"},
      {"a lattice line short of a word", [&] { return ab(); }, ", line 1: expected " + latticeForm + ", found 4 words",
       "lattice -90.5 29.25 8"},
      {"a lattice line a word too long", [&] { return ab(); }, ", line 1: expected " + latticeForm + ", found 7 words",
       "lattice -90.5 29.25 8 6 9.259259240934625e-05 x"},
      {"a spacing of 0", [&] { return ab(); },
       ", line 1: SPACING '0' is not a positive finite real number (degrees)", "lattice -90.5 29.25 8 6 0"},
      {"a negative spacing", [&] { return ab(); },
       ", line 1: SPACING '-9.259259240934625e-05' is not a positive finite real number (degrees)",
       "lattice -90.5 29.25 8 6 -9.259259240934625e-05"},
      {"an infinite spacing", [&] { return ab(); },
       ", line 1: SPACING 'inf' is not a positive finite real number (degrees)", "lattice -90.5 29.25 8 6 inf"},
      {"a spacing beyond the reals", [&] { return ab(); },
       ", line 1: SPACING '1e400' is not a positive finite real number (degrees)", "lattice -90.5 29.25 8 6 1e400"},
      {"a spacing not a number", [&] { return ab(); },
       ", line 1: SPACING 'nan' is not a positive finite real number (degrees)", "lattice -90.5 29.25 8 6 nan"},
      {"a spacing in arc-seconds", [&] { return ab(); },
       ", line 1: SPACING '1/9' is not a positive finite real number (degrees)", "lattice -90.5 29.25 8 6 1/9"},
      {"a blank in a name without quotes", [&] { return ab() + "tile 1 1 my a.asc a.bin\n"; },
       ", line 4: expected " + tileForm + ", found 6 words (a name holding a blank goes in double quotes)"},
      {"a quote left open", [&] { return ab() + "tile 1 1 \"my a.asc a.bin\n"; },
       ", line 4: a quoted name is not closed"},
      {"a word glued to a closing quote", [&] { return ab() + "tile 1 1 \"a\"x a.bin\n"; },
       ", line 4: a closing quote must be followed by a blank or the line's end"},
      {"row 0", [&] { return ab() + "tile 1 0 a.asc a.bin\n"; },
       ", line 4: FIRST_ROW '0' is not a whole number from 1"},
      {"an empty quoted name", [&] { return ab() + "tile 1 1 \"\" a.bin\n"; }, ", line 4: HEADER_FILE is empty"},
      {"no tile", [&] { return std::string("# none yet\n"); }, ", line 1: the lattice has no tile"},
      {"only comments", [&] { return std::string(); }, ": no lattice line: the index starts with " + latticeForm,
       "# nothing but a comment"},
  };
  for (const Row& row : rows) {
    for (const char* name : {"a.asc", "a.bin", "b.asc", "b.bin", "c.asc", "c.bin"}) fs::remove_all(path(name));
    const std::string lines = row.setup();
    std::ofstream(path("tiles.idx"), std::ios::binary) << row.latticeLine + "\n" + lines;
    const std::optional<ProcessStop> stop = stopOf([&] { readDemMosaic(path("tiles.idx")); });
    ASSERT_TRUE(stop.has_value()) << row.label;
    EXPECT_EQ(stop->status, exitInputOutput) << row.label;
    EXPECT_EQ(stop->errorText, "terrain_heights: tile index '" + path("tiles.idx") + "'" + row.message) << row.label;
  }
  const std::optional<ProcessStop> missing = stopOf([&] { readDemMosaic(path("none.idx")); });
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->errorText,
            "terrain_heights: tile index '" + path("none.idx") + "': cannot open it: No such file or directory");
}

// Names with blanks and quotes written by the writer are read back; the
// names are relative to the index's own folder, also when the index is named
// through a link elsewhere; WEST and SOUTH keep every bit.
TEST_F(DemMosaicTest, NamesRelativeToTheIndexFolderThroughALinkAndFullPrecision) {
  setLattice(6, 4);
  fs::create_directory(path("set one"));
  const DemMosaicEntry plain = writeTile("set one/a \"b\"", 1, 1, 3, 4);
  const DemMosaicEntry second = writeTile("set one/c", 4, 2, 3, 3);
  const double west = std::nextafter(-90.5, 0.0), south = std::nextafter(29.25, 0.0);
  std::ofstream(path("set one/tiles.idx"))
      << formatDemMosaicIndex(west, south, 6, 4,
                              {{1, 1, "a \"b\".asc", "a \"b\".bin"}, {second.firstColumn, second.firstRow, "c.asc", "c.bin"}});
  EXPECT_NE(readFileText(path("set one/tiles.idx")).find("tile 1 1 \"a \"\"b\"\".asc\" \"a \"\"b\"\".bin\""),
            std::string::npos);
  fs::create_directory(path("elsewhere"));
  fs::create_symlink(path("set one/tiles.idx"), path("elsewhere/link.idx"));
  EXPECT_TRUE(isDemMosaicIndex(path("elsewhere/link.idx") + "   "));
  const DemMosaic mosaic = readDemMosaic(path("elsewhere/link.idx"));
  EXPECT_EQ(mosaic.lattice().demWest, west);
  EXPECT_EQ(mosaic.lattice().demSouth, south);
  ASSERT_EQ(mosaic.tiles().size(), 2u);
  EXPECT_EQ(fs::canonical(mosaic.tiles()[0].headerFile), fs::canonical(path(plain.headerName)));
  EXPECT_EQ(fs::canonical(mosaic.tiles()[1].sampleFile), fs::canonical(path(second.sampleName)));
}

// A lattice of its own spacing (one ninth of an arc-second here): the lattice
// and every tile's raster are derived with it by the header reader's
// operations, and tiles are placed and checked on it: a tile far east is
// accepted where the fixed spacing would put it 190 columns' worth of
// difference away, and a header one fine cell off is refused.
TEST_F(DemMosaicTest, LatticeOfItsOwnSpacing) {
  spacing_ = 1.0 / 32400.0;
  setLattice(240, 200);
  const std::string index = writeIndex({writeTile("a", 3, 5, 10, 7), writeTile("far", 231, 190, 10, 11)});
  EXPECT_NE(readFileText(index).find("\nlattice -90.5 29.25 240 200 3.08641975308642e-05\n"), std::string::npos)
      << readFileText(index);
  const DemMosaic mosaic = readDemMosaic(index);
  const DemRaster& lattice = mosaic.lattice();
  EXPECT_EQ(lattice.demCellSize, spacing_);
  EXPECT_EQ(lattice.demNorth, 199.0 * spacing_ + 29.25);
  EXPECT_EQ(lattice.demEast, 239.0 * spacing_ + -90.5);
  ASSERT_EQ(mosaic.tiles().size(), 2u);
  for (const DemMosaicTile& tile : mosaic.tiles()) {
    const DemRaster& dem = tile.raster;
    EXPECT_EQ(dem.demCellSize, spacing_);
    EXPECT_EQ(dem.demNorth, static_cast<double>(dem.demNumRows - 1) * spacing_ + dem.demSouth);
    EXPECT_EQ(dem.demEast, static_cast<double>(dem.demNumCols - 1) * spacing_ + dem.demWest);
  }
  // The sample source hands on the lattice, spacing and all.
  const DemMosaicSource source(readDemMosaic(index));
  EXPECT_EQ(source.raster().demCellSize, spacing_);

  // The same tile one fine cell (a third of a fixed one) east of its place.
  writeTile("b", 5, 5, 4, 4, TileShape{0, 0, 6});
  const std::string shifted = writeIndex({{5, 5, "b.asc", "b.bin"}}, "shifted.idx");
  const std::optional<ProcessStop> stop = stopOf([&] { readDemMosaic(shifted); });
  ASSERT_TRUE(stop.has_value());
  EXPECT_EQ(stop->status, exitInputOutput);
  EXPECT_NE(stop->errorText.find("line 4: DEM header '" + path("b.asc") +
                                 "' (4 columns, 4 rows) puts its south-west sample at -90.499846, 29.255926, more "
                                 "than half a cell from where its line places it: -90.4998765, 29.2559259"),
            std::string::npos)
      << stop->errorText;
}

// The index's text: the fixed spacing is not written, so that indexes and
// outputs stay what they were; any other is written to every bit.
TEST_F(DemMosaicTest, SpacingWrittenOnlyWhenNotTheFixedOne) {
  const std::vector<DemMosaicEntry> tiles = {{1, 1, "a.asc", "a.bin"}};
  const std::string fixedText =
      "# A raster in tiles: the lattice (west, south, columns, rows), then each tile's\n"
      "# first column and row on it, header and sample file.\n"
      "lattice -90.5 29.25 8 6\n"
      "tile 1 1 a.asc a.bin\n";
  EXPECT_EQ(formatDemMosaicIndex(-90.5, 29.25, 8, 6, tiles), fixedText);
  EXPECT_EQ(formatDemMosaicIndex(-90.5, 29.25, 8, 6, tiles, fixedDemCellSize), fixedText);
  setLattice(8, 6);
  writeTile("a", 1, 1, 8, 6);
  for (const double spacing : {std::nextafter(fixedDemCellSize, 1.0), 1.0 / 97200.0, 1.0 / 3600.0, 0.1}) {
    spacing_ = spacing;
    writeTile("a", 1, 1, 8, 6);
    const std::string index = writeIndex(tiles);
    const std::string text = readFileText(index);
    EXPECT_NE(text.find("lattice -90.5 29.25 8 6 "), std::string::npos) << text;
    EXPECT_EQ(readDemMosaic(index).lattice().demCellSize, spacing) << text;
  }
}

// An index cut for a mesh names it and its left-out blocks, which read back
// as written (a name with a blank quoted) and which a block meets; an
// index not cut is as it always was, without either line.
TEST_F(DemMosaicTest, CutForAMeshReadsBackItsMeshAndOmittedBlocks) {
  setLattice(8, 6);
  writeTile("a", 1, 1, 4, 3);
  const std::vector<DemMosaicEntry> tiles = {{1, 1, "a.asc", "a.bin"}};
  const DemMosaicCut cut{"my mesh.grd", {{0, 5, 1, 8, 3}, {0, 1, 4, 8, 6}}};
  const std::string text = formatDemMosaicIndex(-90.5, 29.25, 8, 6, tiles, fixedDemCellSize, cut);
  EXPECT_NE(text.find("lattice -90.5 29.25 8 6\n#"), std::string::npos) << text;
  EXPECT_NE(text.find("\nmesh \"my mesh.grd\"\nomitted 5 1 4 3\nomitted 1 4 8 3\ntile 1 1 a.asc a.bin\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(formatDemMosaicIndex(-90.5, 29.25, 8, 6, tiles, fixedDemCellSize, DemMosaicCut{}),
            formatDemMosaicIndex(-90.5, 29.25, 8, 6, tiles));
  std::ofstream(path("cut.idx"), std::ios::binary) << text;
  const DemMosaic mosaic = readDemMosaic(path("cut.idx"));
  EXPECT_EQ(mosaic.cutForMesh(), "my mesh.grd");
  ASSERT_EQ(mosaic.omitted().size(), 2u);
  EXPECT_EQ(omissionText(mosaic.omitted()[0]), "columns 5..8, rows 1..3");
  EXPECT_EQ(omissionText(mosaic.omitted()[1]), "columns 1..8, rows 4..6");
  EXPECT_EQ(mosaic.omitted()[1].line, 8);
  std::vector<int32_t> found;
  mosaic.omittedMeeting(3, 4, 4, 4, found);  // the corner of the tile: only the block below it
  EXPECT_EQ(found, std::vector<int32_t>{1});
  mosaic.omittedMeeting(3, 3, 5, 5, found);
  EXPECT_EQ(found, std::vector<int32_t>{0});
  mosaic.omittedMeeting(1, 3, 1, 4, found);
  EXPECT_TRUE(found.empty());
  // The samples there read as missing, as any hole's.
  DemMosaicSource source(mosaic);
  EXPECT_TRUE(isMissingSample(source.rowSamples(5, 2, 2)[0]));
  // The ranks compare what a cut left out as part of the layout.
  std::ofstream(path("uncut.idx"), std::ios::binary) << formatDemMosaicIndex(-90.5, 29.25, 8, 6, tiles);
  EXPECT_NE(DemMosaicSource(readDemMosaic(path("uncut.idx"))).layoutFingerprint(), source.layoutFingerprint());
}

// The header a tile of a finer lattice carries says its spacing to other
// readers; the fixed spacing's line is as it always was.
TEST(DemHeaderCellSize, LineShowsTheSpacing) {
  const struct {
    double spacing;
    const char* line;
  } rows[] = {{fixedDemCellSize, "cellsize 0.000093\n"},
              {1.0 / 32400.0, "cellsize 0.000031\n"},
              {1.0 / 97200.0, "cellsize 0.000010\n"},
              {1.0 / 3600.0, "cellsize 0.000278\n"},
              {12.5, "cellsize 12.50000\n"}};
  for (const auto& row : rows) {
    const std::string header = formatDemHeader(4, 3, "-90.500000", "29.250000", row.spacing);
    EXPECT_NE(header.find(row.line), std::string::npos) << row.spacing << "\n" << header;
  }
  EXPECT_EQ(formatDemHeader(4, 3, "-90.500000", "29.250000"),
            formatDemHeader(4, 3, "-90.500000", "29.250000", fixedDemCellSize));
}

// The source numbers of a record: little-endian 8-byte integers in the half
// after the samples, which keep their bytes.
TEST(DemRecordSourceNumbers, SecondHalfLittleEndian) {
  const double samples[2] = {1.5, noDataValue};
  const int64_t sources[2] = {258, 0};
  char plain[32], numbered[32];
  encodeDemRecord(samples, 2, plain);
  encodeDemRecord(samples, sources, 2, numbered);
  EXPECT_EQ(std::memcmp(plain, numbered, 16), 0);
  const unsigned char expected[16] = {2, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(std::memcmp(numbered + 16, expected, 16), 0);
  EXPECT_EQ(std::count(plain + 16, plain + 32, '\0'), 16);
}

// Which source gave each sample reads back as written, row by row across
// tiles and holes (0 there); a tile written without them (its second halves
// zero) and the part of a last record the file does not hold read 0. The
// samples the run reads are the uncut raster's all the same.
TEST_F(DemMosaicTest, SourceNumbersReadBackAndLeaveTheSamplesAlone) {
  setLattice(37, 29);
  TileShape numbered;
  numbered.sourceNumbers = true;
  TileShape cut = numbered;
  cut.trimBytes = 8 * 5;  // the last record's last five source numbers
  const std::string index = writeIndex({writeTile("a", 1, 1, 10, 12, numbered), writeTile("b", 11, 1, 20, 5, numbered),
                                        writeTile("c", 11, 6, 14, 24, cut), writeTile("d", 1, 13, 7, 17),
                                        writeTile("e", 31, 3, 7, 18, numbered)});
  const DemMosaic mosaic = readDemMosaic(index);
  auto expected = [&](int64_t r, int64_t c) -> int64_t {
    for (const DemMosaicTile& tile : mosaic.tiles()) {
      if (r < tile.firstRow || r > tile.lastRow() || c < tile.firstColumn || c > tile.lastColumn()) continue;
      if (tile.headerFile == path("d.asc")) return 0;
      if (tile.headerFile == path("c.asc") && r == tile.lastRow() && c > tile.lastColumn() - 5) return 0;
      return sourceOf(r, c);
    }
    return 0;
  };
  DemSourceNumberReader reader(mosaic);
  std::mt19937 random(7);
  int64_t numberedSeen = 0;
  for (int pass = 0; pass < 3; ++pass) {
    for (int64_t r = 1; r <= 29; ++r) {
      int64_t colStart = 1, colEnd = 37;
      if (pass > 0) {
        colStart = std::uniform_int_distribution<int64_t>(1, 37)(random);
        colEnd = std::uniform_int_distribution<int64_t>(colStart, 37)(random);
      }
      std::vector<int64_t> got(static_cast<std::size_t>(colEnd - colStart + 1), -1);
      reader.read(r, colStart, colEnd, got.data());
      for (int64_t c = colStart; c <= colEnd; ++c) {
        ASSERT_EQ(got[c - colStart], expected(r, c)) << "row " << r << ", column " << c;
        numberedSeen += got[c - colStart] > 0;
      }
    }
  }
  EXPECT_GT(numberedSeen, 1000);
  for (const DemAccess access : {DemAccess::mapWherePossible, DemAccess::read}) {
    DemMosaicSource source(readDemMosaic(index), access);
    DemMemorySource reference = uncut(mosaic);
    const SampleRows got = source.rows(1, 29, 1, 37);
    const SampleRows uncutRows = reference.rows(1, 29, 1, 37);
    for (int64_t k = 0; k < 29; ++k) ASSERT_EQ(std::memcmp(got.row(k), uncutRows.row(k), 8 * 37), 0) << k;
  }
  fs::remove(path("e.bin"));
  DemSourceNumberReader late(mosaic);
  int64_t one = -1;
  const std::optional<ProcessStop> stop = stopOf([&] { late.read(5, 31, 31, &one); });
  ASSERT_TRUE(stop.has_value());
  EXPECT_EQ(stop->status, exitInputOutput);
  EXPECT_EQ(stop->errorText,
            "terrain_heights: cannot open DEM sample file '" + path("e.bin") + "': No such file or directory");
}

// Every block of the mosaic holds, bit for bit, what the uncut raster holds:
// blocks within a tile, across tile boundaries, over holes (missing), mapped
// and read; a block served in place offers the tile's next columns too.
TEST_F(DemMosaicTest, BlocksHoldWhatTheUncutRasterHolds) {
  setLattice(37, 29);
  // Unequal tiles and holes: columns 8..10 of rows 13..29, 25..30 of rows
  // 6..29, 31..37 of rows 1..2 and 21..29 hold no tile. The last record of
  // one tile lacks its unread half.
  const std::string index = writeIndex({writeTile("a", 1, 1, 10, 12), writeTile("b", 11, 1, 20, 5),
                                        writeTile("c", 11, 6, 14, 24, TileShape{0, 0, 0, 8 * 14}),
                                        writeTile("d", 1, 13, 7, 17), writeTile("e", 31, 3, 7, 18)});
  const DemMosaic mosaic = readDemMosaic(index);
  DemMemorySource reference = uncut(mosaic);
  std::mt19937 random(20261217);
  struct Block {
    int64_t rowStart, rowEnd, colStart, colEnd;
  };
  std::vector<Block> blocks = {{1, 29, 1, 37}, {2, 11, 2, 9},   {13, 29, 8, 10}, {6, 29, 11, 24},
                               {5, 6, 10, 11}, {12, 13, 7, 8}, {21, 21, 31, 37}, {1, 2, 31, 37}};
  for (int k = 0; k < 400; ++k) {
    const int64_t rowStart = std::uniform_int_distribution<int64_t>(1, 29)(random);
    const int64_t colStart = std::uniform_int_distribution<int64_t>(1, 37)(random);
    blocks.push_back({rowStart, std::min<int64_t>(29, rowStart + std::uniform_int_distribution<int64_t>(0, 12)(random)),
                      colStart, std::min<int64_t>(37, colStart + std::uniform_int_distribution<int64_t>(0, 15)(random))});
  }
  for (const DemAccess access : {DemAccess::mapWherePossible, DemAccess::read}) {
    DemMosaicSource source(readDemMosaic(index), access);
    EXPECT_EQ(source.raster().demNumCols, 37);
    int inPlace = 0;
    for (const Block& b : blocks) {
      const std::string label = std::string(access == DemAccess::read ? "read" : "mapped") + ", rows " +
                                std::to_string(b.rowStart) + ".." + std::to_string(b.rowEnd) + ", columns " +
                                std::to_string(b.colStart) + ".." + std::to_string(b.colEnd);
      const SampleRows got = source.rows(b.rowStart, b.rowEnd, b.colStart, b.colEnd);
      inPlace += got.columnsAfter > 0;
      const SampleRows expected = reference.rows(b.rowStart, b.rowEnd, b.colStart, b.colEnd);
      for (int64_t r = b.rowStart; r <= b.rowEnd; ++r) {
        const int64_t count = b.colEnd - b.colStart + 1 + got.columnsAfter;
        ASSERT_EQ(std::memcmp(got.row(r - b.rowStart), expected.row(r - b.rowStart), 8 * count), 0)
            << label << ", row " << r;
      }
    }
    source.checkIntact();
    if (access == DemAccess::mapWherePossible) {
      EXPECT_GT(inPlace, 0) << "no block was served in place";
    }
    const double* one = source.rowSamples(6, 24, 26);  // the last column of c, then a hole
    EXPECT_EQ(one[0], sample(6, 24));
    EXPECT_EQ(one[1], noDataValue);
  }
}

// Thousands of tiles: a tile is opened when a block first meets it, never
// before, and a mapped tile keeps no descriptor; read tiles keep at most
// maxHeldDescriptors. A tile that has gone since the index was read stops
// only a block that needs it.
TEST_F(DemMosaicTest, ThousandsOfTilesOpenedOnlyWhenMetAndWithoutDescriptors) {
  setLattice(120, 100);
  std::vector<DemMosaicEntry> entries;
  for (int64_t tr = 0; tr < 50; ++tr) {
    for (int64_t tc = 0; tc < 60; ++tc) {
      entries.push_back(writeTile("t" + std::to_string(tr) + "_" + std::to_string(tc), 1 + 2 * tc, 1 + 2 * tr, 2, 2));
    }
  }
  const std::string index = writeIndex(entries);
  const DemMosaic mosaic = readDemMosaic(index);
  ASSERT_EQ(mosaic.tiles().size(), 3000u);
  DemMemorySource reference = uncut(mosaic);
  DemMosaicSource mapped(readDemMosaic(index)), read(readDemMosaic(index), DemAccess::read);
  // Gone since the index was read: the south-east tile, which no block below meets.
  fs::remove(path("t49_59.bin"));
  for (DemMosaicSource* each : {&mapped, &read}) {
    DemMosaicSource& source = *each;
    const DemAccess access = each == &read ? DemAccess::read : DemAccess::mapWherePossible;
    const int before = openDescriptors();
    EXPECT_EQ(source.tilesOpened(), 0);
    // Rows 1..80 in blocks of 16 x 30: tiles of rows 1..40 of tiles, all columns.
    std::set<int32_t> met;
    std::vector<int32_t> found;
    for (int64_t r = 1; r <= 80; r += 16) {
      for (int64_t c = 1; c <= 120; c += 30) {
        const SampleRows got = source.rows(r, r + 15, c, c + 29);
        const SampleRows expected = reference.rows(r, r + 15, c, c + 29);
        for (int64_t k = 0; k < 16; ++k) ASSERT_EQ(std::memcmp(got.row(k), expected.row(k), 8 * 30), 0);
        source.mosaic().tilesMeeting(r, r + 15, c, c + 29, found);
        met.insert(found.begin(), found.end());
      }
    }
    EXPECT_EQ(met.size(), 2400u);
    EXPECT_EQ(source.tilesOpened(), 2400);
    const int held = openDescriptors() - before;
    if (access == DemAccess::mapWherePossible) {
      EXPECT_EQ(held, 0) << "mapped tiles keep no descriptor";
    } else {
      EXPECT_EQ(held, DemMosaicSource::maxHeldDescriptors);
    }
    const std::optional<ProcessStop> stop = stopOf([&] { source.rows(99, 100, 118, 120); });
    ASSERT_TRUE(stop.has_value());
    EXPECT_EQ(stop->errorText,
              "terrain_heights: cannot open DEM sample file '" + path("t49_59.bin") + "': No such file or directory");
  }
}

// A tile cut short during the run: mapped, the lost row reads as zeros and
// checkIntact stops naming the tile's file and its first record lost (in a
// block of the tile and in one across tiles); read, the read stops.
TEST_F(DemMosaicTest, TileShrinkingDuringTheRunStops) {
  setLattice(512, 8);  // 8 KiB records: a tile's rows 3 and 4 lie on pages of their own
  const std::string index = writeIndex({writeTile("north", 1, 1, 512, 4), writeTile("south", 1, 5, 512, 4)});
  auto lost = [&](int record) {
    return "terrain_heights: cannot read record " + std::to_string(record) + " of DEM sample file '" +
           path("south.bin") + "': ";
  };
  for (const DemAccess access : {DemAccess::mapWherePossible, DemAccess::read}) {
    writeTile("south", 1, 5, 512, 4);
    for (const bool acrossTiles : {false, true}) {
      DemMosaicSource source(readDemMosaic(index), access);
      const int64_t firstRow = acrossTiles ? 4 : 5;
      EXPECT_EQ(source.rows(firstRow, 8, 1, 512).row(8 - firstRow)[9], sample(8, 10));
      source.checkIntact();  // nothing lost yet
      fs::resize_file(path("south.bin"), 2 * demRecordLength(512));
      std::optional<ProcessStop> stop;
      if (access == DemAccess::mapWherePossible) {
        // In place only row 8 (record 4) is touched; assembled, every row.
        EXPECT_EQ(source.rows(firstRow, 8, 1, 512).row(8 - firstRow)[9], 0.0) << acrossTiles;
        stop = stopOf([&] { source.checkIntact(); });
        ASSERT_TRUE(stop.has_value()) << acrossTiles;
        EXPECT_EQ(stop->errorText, lost(acrossTiles ? 3 : 4) + "the file shrank to 16384 bytes during the run")
            << acrossTiles;
      } else {
        stop = stopOf([&] { source.rows(firstRow, 8, 1, 512); });
        ASSERT_TRUE(stop.has_value()) << acrossTiles;
        EXPECT_EQ(stop->errorText, lost(3) + "the file ends inside it") << acrossTiles;
      }
      EXPECT_EQ(stop->status, exitInputOutput);
      writeTile("south", 1, 5, 512, 4);
    }
  }
}

}  // namespace
}  // namespace th
