// The DEM writers beside their reader: what they write reads back as written,
// in the bytes the stored files hold, and the example generator (a Python
// script) writes the same bytes as they do.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "raster/dem_raster.h"

namespace th {
namespace {

namespace fs = std::filesystem;

// Checks the DEM writers from two sides: a header and record they produce must read back through
// readDemHeader and readDemRow unchanged, and their bytes must equal fixed patterns, the stored
// example and the output of the Python generator. The fixture supplies a temporary directory and a
// unit pool, while the byte comparisons load whole files with readFile. That helper returns an
// empty string for a file it cannot open, so a missing file shows up as a mismatch or a wrong
// size.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class DemWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/dem_writer_test.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    pool_.verbose = false;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Reusing a name replaces the earlier file, which lets the cases share dem.asc and dem.bin.
  std::string write(const std::string& name, const std::string& bytes) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  std::string dir_;
  UnitPool pool_;
};

TEST_F(DemWriterTest, WrittenPairReadsBackExactly) {
  // Widest fields, a negative south and an implied-decimal trap: "29.25"
  // must keep its point to read as 29.25.
  struct Case {
    int32_t cols, rows;
    const char* west;
    const char* south;
  };
  // 99999 fills the five-character count field and -123.45679 takes ten characters. Without its
  // point, 2925 would read as 0.002925.
  const Case cases[] = {{3, 2, "-90.500000", "29.250000"},
                        {99999, 1, "-123.45679", "-29.12346"},
                        {1, 99999, "5.25", "29.25"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.west);
    const std::string header = write("dem.asc", formatDemHeader(c.cols, c.rows, c.west, c.south));
    const std::vector<double> row(static_cast<std::size_t>(c.cols), 1.5);
    std::string record(static_cast<std::size_t>(demRecordLength(c.cols)), '\x7f');
    encodeDemRecord(row.data(), c.cols, record.data());
    // One record is enough even for the case of 99999 rows, since only row 1 is read.
    const std::string samples = write("dem.bin", record);

    const int32_t unit = checkOutUnit(pool_);
    ASSERT_TRUE(openForReading(pool_, unit, header));
    DemRaster dem;
    int32_t demUnit = 0;
    readDemHeader(pool_, unit, header, samples, dem, demUnit);
    closeAndReturnUnit(pool_, unit);
    EXPECT_EQ(dem.demNumCols, c.cols);
    EXPECT_EQ(dem.demNumRows, c.rows);
    // strtod is the reference: the reader must round the decimal text to the same double.
    EXPECT_EQ(dem.demWest, std::strtod(c.west, nullptr));
    EXPECT_EQ(dem.demSouth, std::strtod(c.south, nullptr));
    EXPECT_EQ(dem.demNoData, -9999);
    std::vector<double> back(static_cast<std::size_t>(c.cols));
    readDemRow(pool_, dem, demUnit, 1, back.data());
    EXPECT_EQ(back, row);
    // Frees the sample unit before the next case rewrites dem.bin.
    closeAndReturnUnit(pool_, demUnit);
  }
}

TEST_F(DemWriterTest, RecordIsLittleEndianSamplesThenZeros) {
  const double samples[] = {1.0, -9999.0, std::numeric_limits<double>::quiet_NaN()};
  // 3 columns take 16 x 3 = 48 bytes. The 0x55 filling makes sure the zeros found in the second
  // half were written by encodeDemRecord.
  std::string record(48, '\x55');
  encodeDemRecord(samples, 3, record.data());
  const unsigned char one[8] = {0, 0, 0, 0, 0, 0, 0xF0, 0x3F};
  const unsigned char marker[8] = {0, 0, 0, 0, 0x80, 0x87, 0xC3, 0xC0};
  EXPECT_EQ(std::memcmp(record.data(), one, 8), 0);
  EXPECT_EQ(std::memcmp(record.data() + 8, marker, 8), 0);
  double nan;
  std::memcpy(&nan, record.data() + 16, 8);
  // Only being NaN is required; the exact bit pattern is left open.
  EXPECT_TRUE(std::isnan(nan));
  EXPECT_EQ(record.substr(24), std::string(24, '\0'));
}

// The stored example keeps its bytes: the header as written today, and the
// generator (Python) writing what the shared writer writes for its samples.
TEST_F(DemWriterTest, ExampleGeneratorWritesTheSharedWritersBytes) {
  const std::string stored = TERRAIN_SOURCE_DIR "/examples/small/";
  const std::string header = formatDemHeader(240, 240, "-93.950000", "29.750000");
  EXPECT_EQ(header, readFile(stored + "dem.asc"));

  const std::string command = "/usr/bin/python3 " TERRAIN_SOURCE_DIR "/scripts/make_example " + dir_;
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  EXPECT_EQ(readFile(dir_ + "/dem.asc"), header);
  const std::string samples = readFile(dir_ + "/dem.bin");
  // 240 records of 3840 bytes. The size must hold before the loop, whose copies would otherwise
  // run past the end of samples.
  ASSERT_EQ(samples.size(), 240u * 16 * 240);
  std::string rewritten(samples.size(), '\x7f');
  std::vector<double> row(240);
  for (std::size_t r = 0; r < 240; ++r) {
    std::memcpy(row.data(), samples.data() + r * 16 * 240, 8 * 240);  // little-endian host
    // Each record is rebuilt from its first 1920 bytes alone, so equality also proves that the
    // generator's second halves match what the encoder writes there.
    encodeDemRecord(row.data(), 240, rewritten.data() + r * 16 * 240);
  }
  // A plain truth check keeps a mismatch from printing both strings of 921600 bytes.
  EXPECT_TRUE(rewritten == samples) << "the generator's records differ from the shared writer's";
  EXPECT_TRUE(samples == readFile(stored + "dem.bin")) << "examples/small/dem.bin is no longer reproduced";
}

}  // namespace
}  // namespace th
