// The DEM header (fixed columns, implied decimals, the fixed cell size) and
// the direct-access sample file.
#include "raster/dem_raster.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "common/process_stop.h"

namespace th {
namespace {

namespace fs = std::filesystem;

// Writes small headers and sample files to a temporary directory, reads them back through the DEM
// reader and compares fields, samples and stops with expected values. readHeader is the way in: a
// successful header read fills a DemRaster and leaves the sample file open on demUnit_, and the
// row reader, the column reader and DemSampleMap then work from that pair. Rows and columns count
// from 1, and bad input surfaces as a ProcessStop carrying a status and a text. The helpers share
// dir_, pool_ and demUnit_, so a test that reads several good headers returns demUnit_ before the
// next one overwrites it.
class DemRasterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so the pattern has to be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/dem_raster_test.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    pool_.verbose = false;
  }
  // Several tests end with the sample unit still open. POSIX allows open files to be unlinked, so
  // the directory can go before pool_ is destroyed.
  void TearDown() override { fs::remove_all(dir_); }

  std::string writeText(const std::string& name, const std::string& content) {
    const std::string path = dir_ + "/" + name;
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete when its path is returned. An existing file of the same name is replaced.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  // Records of 16 x numCols bytes: the samples, then a second half of junk
  // that must never be read.
  std::string writeSamples(const std::string& name, int32_t numCols,
                           const std::vector<std::vector<double>>& rows, int64_t trimLastBytes = 0) {
    std::string bytes;
    for (const auto& row : rows) {
      for (int32_t c = 0; c < numCols; ++c) {
        // There is no bounds check: a row must hold at least numCols values.
        const double v = row[c];
        char little[8];
        std::memcpy(little, &v, 8);  // the test host is little-endian
        bytes.append(little, 8);
      }
      // Eight bytes of 0x7f form a huge finite double, so a reader that strays into the second
      // half returns a value no test expects.
      bytes.append(8 * numCols, '\x7f');
    }
    // The cut is taken from the end of the whole file. With 3 columns a record has 48 bytes, so 24
    // removes just the junk of the last record and 25 also takes one byte of its last sample.
    bytes.resize(bytes.size() - trimLastBytes);
    return writeText(name, bytes);
  }

  // Reads a header text; returns the stop, if any.
  std::optional<ProcessStop> readHeader(const std::string& headerText, DemRaster& dem,
                                        const std::string& samplePath) {
    const std::string headerPath = writeText("dem.asc", headerText);
    const int32_t asciiUnit = checkOutUnit(pool_);
    // An ASSERT macro returns without a value and would not compile in a function that returns
    // one, hence EXPECT.
    EXPECT_TRUE(openForReading(pool_, asciiUnit, headerPath));
    std::optional<ProcessStop> stop;
    try {
      // Both names get trailing blanks here. The tests on error texts expect the closing quote
      // right after the file name, so the reader has to drop the blanks.
      readDemHeader(pool_, asciiUnit, headerPath + "   ", samplePath + "    ", dem, demUnit_);
    } catch (const ProcessStop& s) {
      // The stop is copied out instead of passed on, so the header unit is returned whether or not
      // the read succeeded.
      stop = s;
    }
    closeAndReturnUnit(pool_, asciiUnit);
    return stop;
  }

  std::string dir_;
  UnitPool pool_;
  // Set by a successful header read to the unit of the open sample file; meaningless before that.
  int32_t demUnit_ = 0;
};

// The worked example: 3 columns, 2 rows, south-west sample at
// (-90.5, 29.25).
const char* const exampleHeader =
    "ncols     3\n"
    "nrows     2\n"
    "xllcorner -90.500000\n"
    "yllcorner 29.250000\n"
    "cellsize 0.000093\n"
    "NODATA_value -9999\n"
    "1 2 3\n";

// Corners are compared exactly, without a tolerance: the reader must arrive at the same double the
// compiler makes of the decimal literal.
TEST_F(DemRasterTest, HeaderTable) {
  struct Row {
    const char* label;
    std::string header;
    int32_t cols, rows;
    double west, south;
    int32_t noData;
  };
  const std::string tail = "xllcorner -90.500000\nyllcorner 29.250000\ncellsize 0.000093\nNODATA_value -9999\n";
  const std::vector<Row> table = {
      {"the Part's example", exampleHeader, 3, 2, -90.5, 29.25, -9999},
      // Five-letter keyword, three blanks, 1200 in columns 9-12: the field,
      // columns 7-11, holds "  120".
      {"keyword + 3 blanks + 1200", "ncols   1200\nnrows     2\n" + tail, 120, 2, -90.5, 29.25, -9999},
      {"no decimal point: six implied decimals",
       "ncols     3\nnrows     2\nxllcorner         90\nyllcorner  29250000\ncellsize 0.000093\nNODATA_value -9999\n",
       3, 2, 0.00009, 29.25, -9999},
      {"D and E exponents", "ncols     3\nnrows     2\nxllcorner -9.05D+01\nyllcorner 2.925E1\n" "cellsize x\nNODATA_value -9999\n",
       3, 2, -90.5, 29.25, -9999},
      {"exponent without point keeps implied decimals",
       "ncols     3\nnrows     2\nxllcorner 905E2\nyllcorner 2925e+2\ncellsize\nNODATA_value\n", 3, 2, 0.0905,
       0.2925, 0},
      {"blanks inside a field are ignored", "ncols  1 2 \nnrows  + 2 \n" + tail, 12, 2, -90.5, 29.25, -9999},
      {"characters after the field are ignored", "ncols     3xyz\nnrows     2 rows\n" + tail, 3, 2, -90.5,
       29.25, -9999},
      {"all-blank field reads as zero", "ncols     3\nnrows     2\nxllcorner\nyllcorner           \n"
       "cellsize 1.0\nNODATA_value -9999\n", 3, 2, 0.0, 0.0, -9999},
      {"garbage in line 5 is ignored", "ncols     3\nnrows     2\nxllcorner -90.500000\nyllcorner 29.250000\n"
       "cellsize garbage!\nNODATA_value -9999\n", 3, 2, -90.5, 29.25, -9999},
      {"garbage in line 6 keeps noData at 0", "ncols     3\nnrows     2\nxllcorner -90.500000\n"
       "yllcorner 29.250000\ncellsize 1\nNODATA_value abcde\n", 3, 2, -90.5, 29.25, 0},
      {"truncated after line 4", "ncols     3\nnrows     2\nxllcorner -90.500000\nyllcorner 29.250000\n", 3, 2,
       -90.5, 29.25, 0},
      {"CRLF line ends", "ncols     3\r\nnrows     2\r\nxllcorner -90.500000\r\nyllcorner 29.250000\r\n", 3, 2,
       -90.5, 29.25, 0},
  };
  // One record of 200 columns serves all cases. The 120-column header declares 2 rows, or 3840
  // bytes, while the file has 3200, and it is still accepted: reading the header does not require
  // all declared records to be present.
  const std::string samples = writeSamples("dem.bin", 200, {std::vector<double>(200, 1.0)});
  for (const Row& row : table) {
    DemRaster dem;
    const auto stop = readHeader(row.header, dem, samples);
    // The streamed text is evaluated only when the assertion fails, that is when stop holds a
    // value, so the dereference is valid.
    ASSERT_FALSE(stop.has_value()) << row.label << ": " << stop->errorText;
    EXPECT_EQ(dem.demNumCols, row.cols) << row.label;
    EXPECT_EQ(dem.demNumRows, row.rows) << row.label;
    EXPECT_EQ(dem.demWest, row.west) << row.label;
    EXPECT_EQ(dem.demSouth, row.south) << row.label;
    EXPECT_EQ(dem.demNoData, row.noData) << row.label;
    EXPECT_EQ(dem.demCellSize, 9.259259240934625e-05) << row.label;
    closeAndReturnUnit(pool_, demUnit_);
  }
}

// A third of an arc second is 1/10800 degree. Dividing in float and then widening gives
// 9.259259240934625e-05, whereas a double division gives 9.259259259...e-05; the difference would
// shift every position computed from it.
TEST_F(DemRasterTest, FixedCellSizeIsTheSinglePrecisionThirdArcSecond) {
  EXPECT_EQ(fixedDemCellSize, static_cast<double>(1.0f / 10800.0f));
  uint64_t bits;
  std::memcpy(&bits, &fixedDemCellSize, 8);
  // A widened float leaves the low 29 bits of the double zero, as they are here. Comparing bits
  // pins the constant without relying on decimal conversion.
  EXPECT_EQ(bits, 0x3F1845C8A0000000ULL);
}

TEST_F(DemRasterTest, ExampleExtentIsExact) {
  DemRaster dem;
  const std::string samples = writeSamples("dem.bin", 3, {{1, 2, 3}, {4, 5, 6}});
  ASSERT_FALSE(readHeader(exampleHeader, dem, samples).has_value());
  // The corners are sample positions, so n samples span n - 1 cells: 2 rows make one step north
  // and 3 columns make two steps east.
  EXPECT_EQ(dem.demNorth, 29.25 + 1 * 9.259259240934625e-05);
  EXPECT_EQ(dem.demEast, -90.5 + 2 * 9.259259240934625e-05);
  EXPECT_TRUE(isUnitOpen(pool_, demUnit_));
  // Unit numbers run from 10 to 99, which makes the 90 units of a pool.
  EXPECT_GE(demUnit_, 10);
  EXPECT_LE(demUnit_, 99);
}

TEST_F(DemRasterTest, UnreadableLinesOneToFourStopWithStatus4) {
  struct Row {
    const char* label;
    std::string header;
    std::string expectedText;
  };
  // Each header ends at or before the line that must fail. Counts accept no decimal point, an
  // exponent letter needs digits after it, and in "ncols    x3" the x stands in column 10, inside
  // the field of columns 7-11. A missing line gives the same text as an unreadable one.
  const std::vector<Row> table = {
      {"empty file", "", "cannot read line 1 (columns) of DEM header"},
      {"garbage columns", "ncols    x3\n", "cannot read line 1 (columns) of DEM header"},
      {"rows with a point", "ncols     3\nnrows   2.0\n", "cannot read line 2 (rows) of DEM header"},
      {"end of file before west", "ncols     3\nnrows     2\n", "cannot read line 3 (west) of DEM header"},
      {"bad exponent in south", "ncols     3\nnrows     2\nxllcorner -90.500000\nyllcorner 29.25E\n",
       "cannot read line 4 (south) of DEM header"},
      {"two points in west", "ncols     3\nnrows     2\nxllcorner -90.5.000\n",
       "cannot read line 3 (west) of DEM header"},
  };
  const std::string samples = writeSamples("dem.bin", 3, {{1, 2, 3}});
  for (const Row& row : table) {
    DemRaster dem;
    const auto stop = readHeader(row.header, dem, samples);
    ASSERT_TRUE(stop.has_value()) << row.label;
    EXPECT_EQ(stop->status, exitInputOutput) << row.label;
    EXPECT_NE(stop->errorText.find(row.expectedText), std::string::npos) << row.label << ": " << stop->errorText;
    // The quote directly after the name shows that the blanks added by readHeader are not part of
    // the message.
    EXPECT_NE(stop->errorText.find(dir_ + "/dem.asc'"), std::string::npos) << row.label << ": " << stop->errorText;
  }
}

TEST_F(DemRasterTest, MissingSampleFileStopsWithStatus4NamingIt) {
  DemRaster dem;
  // The header is valid here, so only opening the sample file can cause the stop.
  const auto stop = readHeader(exampleHeader, dem, dir_ + "/absent.bin");
  ASSERT_TRUE(stop.has_value());
  EXPECT_EQ(stop->status, exitInputOutput);
  EXPECT_NE(stop->errorText.find("'" + dir_ + "/absent.bin'"), std::string::npos) << stop->errorText;
}

// A raster without columns or rows holds no sample: the run would give every
// node 0 and still end as a success.
TEST_F(DemRasterTest, NoColumnsOrNoRowsStopWithStatus4) {
  const std::string samples = writeSamples("dem.bin", 3, {{1, 2, 3}});
  const std::string position = "xllcorner 1.0\nyllcorner 1.0\n";
  struct Row {
    const char* label;
    std::string header;
    std::string named;  // the file the message must name
  };
  // A count of 0 columns is reported against the sample file, while a row count of 0 or below is
  // reported against the header.
  const Row rows[] = {
      {"0 columns", "ncols     0\nnrows     2\n" + position, samples},
      {"0 rows", "ncols     3\nnrows     0\n" + position, dir_ + "/dem.asc"},
      {"negative rows", "ncols     3\nnrows    -4\n" + position, dir_ + "/dem.asc"},
  };
  for (const Row& row : rows) {
    DemRaster dem;
    const auto stop = readHeader(row.header, dem, samples);
    ASSERT_TRUE(stop.has_value()) << row.label;
    EXPECT_EQ(stop->status, exitInputOutput) << row.label;
    EXPECT_NE(stop->errorText.find("'" + row.named + "'"), std::string::npos) << row.label << ": " << stop->errorText;
  }
}

TEST_F(DemRasterTest, ExtentIsFiniteOnlyForFiniteCorners) {
  struct Row {
    const char* label;
    std::string corner;
    bool finite;
  };
  const Row rows[] = {{"the example", "yllcorner 29.250000", true},
                      {"1.0E+300 is far away but finite", "yllcorner 1.0E+300", true},
                      {"9.9E+99999 reads as infinity", "yllcorner 9.9E+99999", false}};
  for (const Row& row : rows) {
    DemRaster dem;
    const std::string header = "ncols     3\nnrows     2\nxllcorner -90.500000\n" + row.corner + "\n";
    // An overflowing corner is no header error: 9.9E+99999 is read as infinity and the read
    // succeeds. It takes demExtentFinite to tell such a raster apart.
    ASSERT_FALSE(readHeader(header, dem, writeSamples("dem.bin", 3, {{1, 2, 3}, {4, 5, 6}})).has_value())
        << row.label;
    EXPECT_EQ(demExtentFinite(dem), row.finite) << row.label << ": south " << dem.demSouth;
    // Closes dem.bin before the next pass writes it anew.
    closeAndReturnUnit(pool_, demUnit_);
  }
}

// A sample file cut short while it is mapped: the read past its new end
// does not kill the process, and checkIntact names the file and the first
// record lost.
TEST_F(DemRasterTest, SampleFileShrinkingWhileMappedStopsWithStatus4) {
  DemRaster dem;
  const int32_t numCols = 512;  // 8 KiB records: rows 3 and 4 lie on pages of their own
  std::vector<std::vector<double>> rows(4, std::vector<double>(numCols, 7.0));
  const std::string samples = writeSamples("dem.bin", numCols, rows);
  ASSERT_FALSE(readHeader("ncols   512\nnrows     4\nxllcorner 1.0\nyllcorner 1.0\n", dem, samples).has_value());
  const DemSampleMap map(pool_, dem, demUnit_);
  ASSERT_TRUE(map.mapped());
  // The range is checked before row() is used on it; checkRows is where rows outside the file are
  // refused.
  map.checkRows(1, 4);
  EXPECT_EQ(map.row(4)[0], 7.0);
  map.checkIntact();  // nothing lost yet
  // 2 x 16 x 512 = 16384 bytes keep records 1 and 2 whole. Touching a mapped page wholly past the
  // end of its file normally raises SIGBUS, which by default ends the process.
  fs::resize_file(samples, 2 * 16 * numCols);
  EXPECT_EQ(map.row(1)[5], 7.0);
  EXPECT_EQ(map.row(4)[5], 0.0);  // the lost page reads as zeros
  try {
    map.checkIntact();
    ADD_FAILURE() << "no stop";
  } catch (const ProcessStop& stop) {
    EXPECT_EQ(stop.status, exitInputOutput);
    // Record 3 is gone as well, but it was not read after the cut. The text names record 4, whose
    // lost page was touched.
    EXPECT_EQ(stop.errorText, "terrain_heights: cannot read record 4 of DEM sample file '" + samples +
                                  "': the file shrank to 16384 bytes during the run");
  }
}

TEST_F(DemRasterTest, ReadDemRowReturnsEveryValueAsStored) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  DemRaster dem;
  const std::string samples = writeSamples("dem.bin", 3, {{1.5, -9999.0, nan}, {-9999.5, 0.0, 1e300}});
  ASSERT_FALSE(readHeader(exampleHeader, dem, samples).has_value());
  // Two entries more than the raster has columns, preset to 42, reveal a read that writes past
  // demNumCols.
  std::vector<double> row(5, 42.0);
  readDemRow(pool_, dem, demUnit_, 1, row.data());
  EXPECT_EQ(row[0], 1.5);
  EXPECT_EQ(row[1], -9999.0);
  // NaN compares unequal even to itself, so it needs isnan.
  EXPECT_TRUE(std::isnan(row[2]));
  EXPECT_EQ(row[3], 42.0) << "entries beyond demNumCols are untouched";
  readDemRow(pool_, dem, demUnit_, 2, row.data());
  EXPECT_EQ(row[0], -9999.5);
  EXPECT_EQ(row[1], 0.0);
  EXPECT_EQ(row[2], 1e300);
  // Rows in any order, the same row again.
  readDemRow(pool_, dem, demUnit_, 1, row.data());
  EXPECT_EQ(row[0], 1.5);

  std::vector<double> columns(2, 0.0);
  // Row 2, columns 2 to 3, both ends included. The output starts with the first requested column,
  // so columns[0] is the sample of column 2.
  readDemColumns(pool_, dem, demUnit_, 2, 2, 3, columns.data());
  EXPECT_EQ(columns[0], 0.0);
  EXPECT_EQ(columns[1], 1e300);

  EXPECT_TRUE(isMissingSample(-9999.0));
  EXPECT_TRUE(isMissingSample(nan));
  // The marker matches exactly -9999; a nearby value such as -9999.5 is an ordinary sample and is
  // not rounded to it.
  EXPECT_FALSE(isMissingSample(-9999.5));
  EXPECT_FALSE(isMissingSample(0.0));
}

TEST_F(DemRasterTest, RecordBeyondTheFileOrRowBelowOneStopsWithStatus4) {
  DemRaster dem;
  const std::string samples = writeSamples("dem.bin", 3, {{1, 2, 3}, {4, 5, 6}});
  ASSERT_FALSE(readHeader(exampleHeader, dem, samples).has_value());
  std::vector<double> row(3);
  struct Row {
    const char* label;
    int32_t r;
    bool columnsOnly;
  };
  // Two records of 48 bytes fill the file, so record 3 would start at byte 96, its very end. Rows
  // 0 and -1 lie before the first record and must stop the same way, under the number that was
  // asked for.
  for (const Row& c : {Row{"record 3 of 2", 3, false}, Row{"row 0", 0, false}, Row{"row -1", -1, false},
                       Row{"record 3, one column", 3, true}}) {
    try {
      if (c.columnsOnly) {
        readDemColumns(pool_, dem, demUnit_, c.r, 1, 1, row.data());
      } else {
        readDemRow(pool_, dem, demUnit_, c.r, row.data());
      }
      ADD_FAILURE() << c.label << ": no stop";
    } catch (const ProcessStop& stop) {
      EXPECT_EQ(stop.status, exitInputOutput) << c.label;
      // The blank after the number keeps "record 3" from matching a longer number such as 30.
      EXPECT_NE(stop.errorText.find("record " + std::to_string(c.r) + " "), std::string::npos)
          << c.label << ": " << stop.errorText;
      EXPECT_NE(stop.errorText.find(samples), std::string::npos) << c.label << ": " << stop.errorText;
    }
  }
}

TEST_F(DemRasterTest, ShortLastRecordHoldingItsSamplesIsAccepted) {
  DemRaster dem;
  // The second record lacks its unread second half, and one byte more.
  const std::string samples = writeSamples("dem.bin", 3, {{1, 2, 3}, {4, 5, 6}}, 24);
  // The file has 96 - 24 = 72 bytes. Record 2 starts at byte 48 and its three samples take 24, so
  // they end exactly at the end of the file.
  ASSERT_FALSE(readHeader(exampleHeader, dem, samples).has_value());
  std::vector<double> row(3);
  readDemRow(pool_, dem, demUnit_, 2, row.data());
  EXPECT_EQ(row[2], 6.0);

  // With 71 bytes the last sample of record 2 is incomplete.
  const std::string cut = writeSamples("cut.bin", 3, {{1, 2, 3}, {4, 5, 6}}, 25);
  // The next header read overwrites demUnit_, so the unit has to go back first.
  closeAndReturnUnit(pool_, demUnit_);
  DemRaster dem2;
  // The header read still succeeds; the short record is noticed only when row 2 is asked for.
  ASSERT_FALSE(readHeader(exampleHeader, dem2, cut).has_value());
  // The sample half of record 2 is one byte short: the whole record fails,
  // even for a column that is present.
  EXPECT_THROW(readDemColumns(pool_, dem2, demUnit_, 2, 1, 1, row.data()), ProcessStop);
  EXPECT_THROW(readDemRow(pool_, dem2, demUnit_, 2, row.data()), ProcessStop);
}

// The mapped file gives the very values readDemRow gives, bit for bit.
TEST_F(DemRasterTest, MappedRowsHoldTheValuesReadDemRowReads) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  DemRaster dem;
  const std::string samples =
      writeSamples("dem.bin", 3, {{1.5, -9999.0, nan}, {-9999.5, -0.0, 1e300}}, 24);  // short last record
  ASSERT_FALSE(readHeader(exampleHeader, dem, samples).has_value());
  const DemSampleMap map(pool_, dem, demUnit_);
  ASSERT_TRUE(map.mapped());
  map.checkRows(1, 2);
  std::vector<double> row(3);
  for (int32_t r = 1; r <= 2; ++r) {
    readDemRow(pool_, dem, demUnit_, r, row.data());
    // Bytes are compared because == would fail for the NaN and would not tell -0.0 from 0.0.
    EXPECT_EQ(std::memcmp(map.row(r), row.data(), 3 * sizeof(double)), 0) << "row " << r;
  }
}

// A range of rows is refused exactly where readDemRow, reading the rows in
// order, would stop first: the same status, record and file.
TEST_F(DemRasterTest, MappedRowRangesStopWhereReadDemRowWould) {
  DemRaster dem;
  // Record 3 lacks one byte of its samples.
  const std::string samples = writeSamples("dem.bin", 3, {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}}, 25);
  ASSERT_FALSE(readHeader(exampleHeader, dem, samples).has_value());
  const DemSampleMap map(pool_, dem, demUnit_);
  struct Row {
    int32_t rowStart, rowEnd;
    std::optional<int32_t> failingRecord;  // none: accepted
  };
  // An empty range such as 2..1 or 7..2 is accepted, even when it starts past the file. Otherwise
  // the first bad row in order is named: 2..7 fails at the short record 3, 5..6 at its own start
  // 5, and -3..1 at -3.
  for (const Row& c : {Row{1, 2, {}}, Row{2, 1, {}}, Row{7, 2, {}}, Row{1, 3, 3}, Row{2, 7, 3}, Row{5, 6, 5},
                       Row{0, 2, 0}, Row{-3, 1, -3}}) {
    const std::string label = std::to_string(c.rowStart) + ".." + std::to_string(c.rowEnd);
    try {
      map.checkRows(c.rowStart, c.rowEnd);
      // Reached only when checkRows returned, so a case that expects a stop fails here.
      EXPECT_FALSE(c.failingRecord.has_value()) << label << ": no stop";
    } catch (const ProcessStop& stop) {
      ASSERT_TRUE(c.failingRecord.has_value()) << label << ": " << stop.errorText;
      EXPECT_EQ(stop.status, exitInputOutput) << label;
      EXPECT_NE(stop.errorText.find("record " + std::to_string(*c.failingRecord) + " "), std::string::npos)
          << label << ": " << stop.errorText;
      EXPECT_NE(stop.errorText.find(samples), std::string::npos) << label << ": " << stop.errorText;
    }
  }
}

}  // namespace
}  // namespace th
