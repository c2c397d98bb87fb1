// The sample sources: the program's file, mapped or read, against the
// record reader; the raster in memory the unit tests sample from.
#include "raster/dem_source.h"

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
#include "stop_capture.h"

namespace th {
namespace {

namespace fs = std::filesystem;

const double nan = std::numeric_limits<double>::quiet_NaN();

class DemFileSourceTest : public ::testing::Test {
 protected:
  static constexpr int32_t numCols = 5;

  void SetUp() override {
    char pattern[] = "/tmp/dem_source_test.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    pool_.verbose = false;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // rows.size() rows of numCols samples, the last record cut by trimLastBytes.
  void writePair(const std::vector<std::vector<double>>& rows, int64_t trimLastBytes = 0) {
    std::ofstream(header(), std::ios::binary)
        << formatDemHeader(numCols, static_cast<int32_t>(rows.size()), "-90.500000", "29.250000");
    std::string bytes;
    std::vector<char> record(static_cast<std::size_t>(demRecordLength(numCols)));
    for (const auto& row : rows) {
      encodeDemRecord(row.data(), numCols, record.data());
      bytes.append(record.data(), record.size());
    }
    bytes.resize(bytes.size() - trimLastBytes);
    std::ofstream(samples(), std::ios::binary) << bytes;
  }
  std::string header() const { return dir_ + "/dem.asc"; }
  std::string samples() const { return dir_ + "/dem.bin"; }

  // What readDemRow gives for row r, or its stop.
  std::vector<double> recordRow(int64_t r) {
    DemRaster dem;
    int32_t unit = 0;
    openDemFiles(pool_, header(), samples(), dem, unit);
    std::vector<double> row(numCols);
    const std::optional<ProcessStop> stop = stopOf([&] { readDemRow(pool_, dem, unit, r, row.data()); });
    closeAndReturnUnit(pool_, unit);
    if (stop) throw *stop;
    return row;
  }

  std::string dir_;
  UnitPool pool_;
};

// Every block, mapped or read, holds the very bytes readDemRow reads; the
// columns a mapped block offers after colEnd are the row's next samples.
TEST_F(DemFileSourceTest, BlocksHoldTheValuesReadDemRowReads) {
  writePair({{1.5, -9999.0, nan, -0.0, 7.0},
             {-9999.5, 1e300, 2.0, 3.0, 4.0},
             {5.0, 6.0, -7.0, 8.0, 9.0}},
            8 * numCols);  // the last record without its unread half
  struct Block {
    int64_t rowStart, rowEnd, colStart, colEnd;
  };
  const Block blocks[] = {{1, 3, 1, 5}, {2, 3, 2, 4}, {1, 1, 5, 5}, {3, 3, 1, 2}, {1, 2, 3, 5}};
  for (const DemAccess access : {DemAccess::mapWherePossible, DemAccess::read}) {
    DemFileSource source(pool_, header(), samples(), access);
    EXPECT_EQ(source.mapped(), access == DemAccess::mapWherePossible);
    EXPECT_EQ(source.raster().demNumCols, numCols);
    for (const Block& b : blocks) {
      const std::string label = std::string(source.mapped() ? "mapped" : "read") + ", rows " +
                                std::to_string(b.rowStart) + ".." + std::to_string(b.rowEnd) + ", columns " +
                                std::to_string(b.colStart) + ".." + std::to_string(b.colEnd);
      const SampleRows block = source.rows(b.rowStart, b.rowEnd, b.colStart, b.colEnd);
      EXPECT_EQ(block.columnsAfter, source.mapped() ? numCols - b.colEnd : 0) << label;
      for (int64_t r = b.rowStart; r <= b.rowEnd; ++r) {
        const std::vector<double> expected = recordRow(r);
        const int64_t count = b.colEnd - b.colStart + 1 + block.columnsAfter;
        EXPECT_EQ(std::memcmp(block.row(r - b.rowStart), &expected[b.colStart - 1], 8 * count), 0)
            << label << ", row " << r;
      }
    }
    const double* one = source.rowSamples(2, 2, 3);
    EXPECT_EQ(one[0], 1e300);
    EXPECT_EQ(one[1], 2.0);
  }
}

// A block is refused where readDemRow, reading its rows in order, would stop
// first: the same status and text, mapped or read.
TEST_F(DemFileSourceTest, BlocksStopWhereReadDemRowWould) {
  writePair({{1, 2, 3, 4, 5}, {6, 7, 8, 9, 10}, {11, 12, 13, 14, 15}}, 8 * numCols + 1);  // record 3 short
  struct Case {
    int64_t rowStart, rowEnd;
    std::optional<int64_t> failingRecord;  // none: accepted
  };
  const Case cases[] = {{1, 2, {}}, {1, 3, 3}, {2, 7, 3}, {5, 6, 5}, {0, 2, 0}, {-3, 1, -3}};
  for (const DemAccess access : {DemAccess::mapWherePossible, DemAccess::read}) {
    DemFileSource source(pool_, header(), samples(), access);
    for (const Case& c : cases) {
      const std::string label = std::string(source.mapped() ? "mapped" : "read") + ", rows " +
                                std::to_string(c.rowStart) + ".." + std::to_string(c.rowEnd);
      const std::optional<ProcessStop> stop = stopOf([&] { source.rows(c.rowStart, c.rowEnd, 2, 4); });
      ASSERT_EQ(stop.has_value(), c.failingRecord.has_value()) << label;
      if (!stop) continue;
      const std::optional<ProcessStop> expected = stopOf([&] { recordRow(*c.failingRecord); });
      ASSERT_TRUE(expected.has_value()) << label;
      EXPECT_EQ(stop->status, exitInputOutput) << label;
      EXPECT_EQ(stop->errorText, expected->errorText) << label;
    }
  }
}

// A sample file cut short during the run: mapped, the lost row reads as
// zeros and checkIntact stops naming the first record lost; read, the read
// of the lost row stops.
TEST_F(DemFileSourceTest, FileShrinkingDuringTheRunStops) {
  constexpr int32_t wide = 512;  // 8 KiB records: rows 3 and 4 lie on pages of their own
  std::ofstream(header(), std::ios::binary) << formatDemHeader(wide, 4, "1.000000", "1.000000");
  const std::string lost = "terrain_heights: cannot read record 4 of DEM sample file '" + samples() + "': ";
  for (const DemAccess access : {DemAccess::mapWherePossible, DemAccess::read}) {
    {
      const std::vector<double> row(wide, 7.0);
      std::vector<char> record(static_cast<std::size_t>(demRecordLength(wide)));
      encodeDemRecord(row.data(), wide, record.data());
      std::ofstream out(samples(), std::ios::binary);
      for (int r = 0; r < 4; ++r) out.write(record.data(), static_cast<std::streamsize>(record.size()));
    }
    DemFileSource source(pool_, header(), samples(), access);
    EXPECT_EQ(source.rowSamples(4, 1, wide)[5], 7.0);
    source.checkIntact();  // nothing lost yet
    fs::resize_file(samples(), 2 * demRecordLength(wide));
    EXPECT_EQ(source.rowSamples(1, 1, wide)[5], 7.0);
    if (source.mapped()) {
      EXPECT_EQ(source.rowSamples(4, 1, wide)[5], 0.0);
      const std::optional<ProcessStop> stop = stopOf([&] { source.checkIntact(); });
      ASSERT_TRUE(stop.has_value());
      EXPECT_EQ(stop->status, exitInputOutput);
      EXPECT_EQ(stop->errorText, lost + "the file shrank to 16384 bytes during the run");
    } else {
      const std::optional<ProcessStop> stop = stopOf([&] { source.rowSamples(4, 1, wide); });
      ASSERT_TRUE(stop.has_value());
      EXPECT_EQ(stop->status, exitInputOutput);
      EXPECT_EQ(stop->errorText, lost + "the file ends inside it");
    }
  }
}

// The source holds one unit of the pool while it lives and gives it back:
// the tools open a source per pass over a mesh.
TEST_F(DemFileSourceTest, ReturnsItsUnitWhenDestroyed) {
  writePair({{1, 2, 3, 4, 5}});
  for (int k = 0; k < 200; ++k) {  // more than the pool's 90 units
    DemFileSource source(pool_, header(), samples());
    ASSERT_EQ(pool_.openFiles.size(), 1u) << "source " << k;
  }
  EXPECT_TRUE(pool_.openFiles.empty());
}

TEST(DemMemorySource, BlocksAndStops) {
  DemRaster dem;
  dem.demNumCols = 4;
  dem.demNumRows = 3;
  std::vector<double> samples;
  for (int r = 1; r <= 3; ++r) {
    for (int c = 1; c <= 4; ++c) samples.push_back(10.0 * r + c);
  }
  DemMemorySource source(dem, samples);
  const SampleRows block = source.rows(2, 3, 2, 3);
  EXPECT_EQ(block.row(0)[0], 22.0);
  EXPECT_EQ(block.row(1)[1], 33.0);
  EXPECT_EQ(block.columnsAfter, 1);
  EXPECT_EQ(block.row(1)[2], 34.0);  // the column after the block
  EXPECT_EQ(source.rowSamples(1, 4, 4)[0], 14.0);

  // Rows 1..2 held: the raster's third row is missing, as from a short file.
  DemMemorySource shortRaster(dem, std::vector<double>(samples.begin(), samples.begin() + 8));
  struct Case {
    int64_t rowStart, rowEnd, colStart, colEnd;
    const char* says;
  };
  const Case cases[] = {
      {2, 3, 1, 4, "cannot read row 3 of the raster in memory: it holds rows 1..2"},
      {5, 6, 1, 1, "cannot read row 5 "},
      {0, 1, 1, 1, "cannot read row 0 "},
      {1, 1, 0, 2, "columns 0..2 of rows 1..1 asked of a raster of 4 columns"},
      {1, 1, 3, 5, "columns 3..5 "},
      {1, 1, 3, 2, "columns 3..2 "},
  };
  for (const Case& c : cases) {
    const std::optional<ProcessStop> stop =
        stopOf([&] { shortRaster.rows(c.rowStart, c.rowEnd, c.colStart, c.colEnd); });
    ASSERT_TRUE(stop.has_value()) << c.says;
    EXPECT_EQ(stop->status, exitInputOutput) << c.says;
    EXPECT_NE(stop->errorText.find(c.says), std::string::npos) << stop->errorText;
  }
}

}  // namespace
}  // namespace th
