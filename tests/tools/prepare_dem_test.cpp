/*
 * Writes small GeoTIFFs with known values, turns them into DEM files through prepareDem or the
 * built program, and reads the results back with readers independent of the writer. The header
 * goes through the main program's own reader and gives the sample count per row, without which the
 * raw sample file cannot be indexed, so header before samples is the order throughout. Sources
 * come in two kinds: those already on the output grid, which must be copied, and those that must
 * be warped. The last tests cover the mosaic's spacing text and its grouping of left-out tiles,
 * which need no raster.
 */
#include "tools/prepare_dem/dem_prepare.h"
#include "tools/prepare_dem/mosaic_prepare.h"

#include <cpl_json.h>
#include <gdal_priv.h>
#include <gtest/gtest.h>
#include <ogr_spatialref.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <sstream>

#include "raster/dem_raster.h"
#include "tests/tools/tool_test_support.h"
#include "tools/common/tool_files.h"
#include "units/unit_pool.h"

namespace th::tools {
namespace {

using testing::ScratchDir;

// About 9.2592592e-05 degrees. Positions in these tests are computed from this constant and not
// from the header's cellsize line, which prints it rounded to 0.000093: over 200 columns that
// rounding alone would move a point by nearly a whole sample.
constexpr double cell = fixedDemCellSize;
constexpr float nanValue = std::numeric_limits<float>::quiet_NaN();

struct SourceRaster {
  int cols = 0;
  int rows = 0;
  // In GDAL's order: west edge, pixel width, 0, north edge, 0, and the pixel height, negative
  // because rows run south. The edges are those of the corner pixel, so a raster given by its
  // pixel centres has to be moved out by half a pixel.
  std::array<double, 6> transform{};
  std::string srs;  // empty: no coordinate system
  std::optional<double> noData;
  std::string unit;           // the band's unit type; empty: none
  // Must hold cols * rows values, since writeGeoTiff hands the buffer to GDAL with those
  // dimensions and no check of its own.
  std::vector<float> values;  // row by row from the north
};

// The file is complete only once the dataset is closed, which the unique_ptr does on return; a
// caller can open the path straight afterwards. A failed assertion leaves just this helper, so the
// caller goes on and fails again at the missing file.
void writeGeoTiff(const std::string& path, const SourceRaster& raster) {
  GDALAllRegister();
  GDALDriver* driver = GetGDALDriverManager()->GetDriverByName("GTiff");
  std::unique_ptr<GDALDataset> dataset(
      driver->Create(path.c_str(), raster.cols, raster.rows, 1, GDT_Float32, nullptr));
  ASSERT_NE(dataset, nullptr);
  std::array<double, 6> transform = raster.transform;
  dataset->SetGeoTransform(transform.data());
  if (!raster.srs.empty()) {
    OGRSpatialReference srs;
    srs.SetFromUserInput(raster.srs.c_str());
    dataset->SetSpatialRef(&srs);
  }
  GDALRasterBand* band = dataset->GetRasterBand(1);
  if (raster.noData) band->SetNoDataValue(*raster.noData);
  if (!raster.unit.empty()) band->SetUnitType(raster.unit.c_str());
  // RasterIO takes a pointer to non-const data even when it writes, so the const raster's values
  // are copied first.
  std::vector<float> values = raster.values;
  ASSERT_EQ(band->RasterIO(GF_Write, 0, 0, raster.cols, raster.rows, values.data(), raster.cols,
                           raster.rows, GDT_Float32, 0, 0, nullptr),
            CE_None);
}

// The header read back by the main program's own reader.
DemRaster readBack(const std::string& header, const std::string& samples) {
  // A pool of its own for each call, with its messages switched off, so that tests share no open
  // units. The sample file's name is handed over along with the header, and the unit returned for
  // it in demUnit is not used: the samples are read separately through Samples.
  UnitPool pool;
  setVerbose(pool, false);
  const int32_t unit = checkOutUnit(pool);
  EXPECT_TRUE(openForReading(pool, unit, header));
  DemRaster dem;
  int32_t demUnit = 0;
  readDemHeader(pool, unit, header, samples, dem, demUnit);
  return dem;
}

// The samples of a sample file, with a check that every record's second
// half is zero.
class Samples {
 public:
  Samples(const std::string& path, int32_t cols) : bytes_(testing::readFile(path)), cols_(cols) {}
  // A record is 16 bytes per column: 8 for the sample and 8 in the zero half. Seven columns make
  // 112 bytes, and five rows 560. The division drops a partial record at the end, so
  // wholeRecords() has to be checked before this count is relied on.
  int64_t rows() const { return static_cast<int64_t>(bytes_.size()) / (16 * cols_); }
  bool wholeRecords() const { return bytes_.size() % (16 * static_cast<std::size_t>(cols_)) == 0; }
  // The row and column must lie inside the file, as nothing is checked here. With 7 columns, row 2
  // and column 3 start at byte 1 * 112 + 8 * 2 = 128.
  double at(int64_t r, int64_t c) const {  // 1-based, rows from the north
    uint64_t bits = 0;
    const std::size_t offset = static_cast<std::size_t>((r - 1) * 16 * cols_ + 8 * (c - 1));
    // Puts the value together from its lowest byte up, which fixes the file's order as
    // little-endian whatever the host's is. The cast to unsigned char matters: a byte of 0x80 or
    // more in a signed char would otherwise extend its sign over the higher bytes.
    for (int k = 0; k < 8; ++k) bits |= uint64_t{static_cast<unsigned char>(bytes_[offset + k])} << (8 * k);
    double value;
    std::memcpy(&value, &bits, 8);
    return value;
  }
  bool secondHalvesZero() const {
    for (int64_t r = 0; r < rows(); ++r) {
      // Bytes 8 * cols to 16 * cols - 1 of a record follow its samples; for 7 columns these are
      // bytes 56 to 111.
      for (int64_t i = 8 * cols_; i < 16 * cols_; ++i) {
        if (bytes_[r * 16 * cols_ + i] != '\0') return false;
      }
    }
    return true;
  }

 private:
  std::string bytes_;
  // Held in 64 bits though the constructor takes 32, so that the products of row, column count and
  // record size are formed in 64 bits.
  int64_t cols_;
};

// Heights taken as US survey feet, so that samples compare with the source's
// values unchanged; the unit tests below set their own.
PrepareOptions optionsFor(const ScratchDir& dir, const std::string& source) {
  PrepareOptions options;
  options.source = source;
  options.headerPath = dir.file("dem.asc");
  options.samplesPath = dir.file("dem.bin");
  // A test that is about finding the unit has to reset this, or the option outranks what the file
  // says.
  options.verticalUnit = VerticalUnit::usSurveyFoot;
  return options;
}

// The files in a folder, by name.
std::vector<std::string> filesIn(const ScratchDir& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.file(""))) {
    names.push_back(entry.path().filename().string());
  }
  // A directory iterator gives its entries in no set order, and the callers compare the list with
  // an exact one.
  std::sort(names.begin(), names.end());
  return names;
}

// Notes and warnings as the tool would print them, one per line.
struct Messages {
  std::string notes, warnings;
  // The callbacks hold a pointer to this object, so it must stay where it is and outlive the calls
  // made with the options.
  void attach(PrepareOptions& options) {
    options.note = [this](const std::string& text) { notes += text + "\n"; };
    options.warning = [this](const std::string& text) { warnings += text + "\n"; };
  }
};

TEST(HeaderRealTest, PrintsTheMostDecimalsThatFitAndRoundsAsAsked) {
  struct Case {
    double value;
    int width;
    bool roundUp;
    const char* text;
  };
  const Case cases[] = {
      {-93.5, 10, true, "-93.500000"},
      {-93.912345, 10, true, "-93.912345"},  // already printable: does not move up
      {-123.4567891, 10, false, "-123.45679"},
      {-123.4567891, 10, true, "-123.45678"},
      {29.12345649, 9, true, "29.123457"},
      {-29.1234561, 9, false, "-29.12346"},
      {9.99999999, 9, true, "10.000000"},  // the carry needs one more digit before the point
      {5.25, 9, false, "5.2500000"},
  };
  for (const Case& c : cases) {
    const HeaderReal result = headerReal(c.value, c.width, c.roundUp);
    EXPECT_EQ(result.text, c.text) << c.value;
    // Compared exactly: a value kept from before the rounding would differ from the text in its
    // last decimals and put the samples off the grid that the header describes.
    EXPECT_EQ(result.value, std::strtod(c.text, nullptr)) << c.value;
  }
}

// A source on the one-third arc-second grid, with its own no-data value, a
// NaN and a real height of -9999.0 among distinct heights.
SourceRaster exactGridSource(const std::string& srs) {
  SourceRaster raster;
  raster.cols = 7;
  raster.rows = 5;
  const double west = -93.912345, south = 29.654321;
  const double north = (raster.rows - 1) * cell + south;
  // west and north are the centres of the first sample, while the transform wants the pixel's
  // outer corner, hence the half cell on each. Without it the source would lie half a sample off
  // and no longer count as on the grid.
  raster.transform = {west - cell / 2, cell, 0, north + cell / 2, 0, -cell};
  raster.srs = srs;
  raster.noData = -32768.0;
  for (int r = 1; r <= raster.rows; ++r) {
    // The value tells its own place: row 2, column 3 holds 203.25. A swapped or shifted copy
    // therefore cannot match by chance, and these values are exact in a float, so they can be
    // compared without a tolerance.
    for (int c = 1; c <= raster.cols; ++c) raster.values.push_back(100.0f * r + c + 0.25f);
  }
  raster.values[0 * 7 + 1] = -32768.0f;  // row 1, column 2
  raster.values[2 * 7 + 3] = nanValue;   // row 3, column 4
  raster.values[1 * 7 + 4] = -9999.0f;   // row 2, column 5
  return raster;
}

TEST(PrepareDemTest, SourceOnTheGridIsCopiedSampleForSample) {
  // The source without a coordinate system must give the same files as the one in EPSG:4326.
  for (const std::string srs : {"EPSG:4326", ""}) {
    SCOPED_TRACE("coordinate system '" + srs + "'");
    ScratchDir dir;
    const SourceRaster source = exactGridSource(srs);
    writeGeoTiff(dir.file("exact.tif"), source);
    const PrepareReport report = prepareDem(optionsFor(dir, dir.file("exact.tif")));

    EXPECT_TRUE(report.copied);
    // Three samples end up as -9999: the declared no-data value, the NaN, and the real height that
    // happens to equal the marker. The next count singles out that last one, which is a height
    // lost and not a gap in the source.
    EXPECT_EQ(report.noDataSamples, 3);
    EXPECT_EQ(report.realNoDataHeights, 1);
    // The exact text is compared because the header is read by fixed rules. Its two corners keep
    // the six decimals they were given in, so the copy has not moved the grid.
    EXPECT_EQ(testing::readFile(dir.file("dem.asc")),
              "ncols     7\n"
              "nrows     5\n"
              "xllcorner -93.912345\n"
              "yllcorner 29.654321\n"
              "cellsize 0.000093\n"
              "NODATA_value -9999\n");
    const DemRaster dem = readBack(dir.file("dem.asc"), dir.file("dem.bin"));
    EXPECT_EQ(dem.demNumCols, 7);
    EXPECT_EQ(dem.demNumRows, 5);
    EXPECT_EQ(dem.demWest, -93.912345);
    EXPECT_EQ(dem.demSouth, 29.654321);

    const Samples samples(dir.file("dem.bin"), 7);
    ASSERT_TRUE(samples.wholeRecords());
    ASSERT_EQ(samples.rows(), 5);
    EXPECT_TRUE(samples.secondHalvesZero());
    for (int r = 1; r <= 5; ++r) {
      for (int c = 1; c <= 7; ++c) {
        const float in = source.values[(r - 1) * 7 + (c - 1)];
        // The real -9999.0 needs no branch here, as it passes through unchanged and equals the
        // marker by itself.
        const double expected = (std::isnan(in) || in == -32768.0f) ? -9999.0 : in;
        EXPECT_EQ(samples.at(r, c), expected) << "row " << r << " column " << c;
      }
    }
  }
}

// A projected source with a raised block, a NaN, a no-data pixel and a
// height of -9999.0 in flat ground at 0.
class WarpedSourceTest : public ::testing::Test {
 protected:
  // Metres in UTM zone 15 north; the origin is the outer corner of the north-west pixel.
  static constexpr double originX = 400000.0, originY = 3300000.0, pixel = 30.0;

  // Runs the whole preparation anew for each test. The header has to be read before the sample
  // file is wrapped, because the number of columns comes from it; that is also why `samples` is an
  // optional filled last.
  void SetUp() override {
    SourceRaster raster;
    raster.cols = raster.rows = 60;
    raster.transform = {originX, pixel, 0, originY, 0, -pixel};
    raster.srs = "EPSG:32615";
    raster.noData = -32768.0;
    raster.values.assign(60 * 60, 0.0f);
    // Six by six pixels with 0-based indices, so the block's outer edges lie at 20 and 26 pixels
    // east and at 30 and 36 pixels south of the origin.
    for (int r = 30; r <= 35; ++r) {
      for (int c = 20; c <= 25; ++c) raster.values[r * 60 + c] = 50.0f;
    }
    raster.values[10 * 60 + 45] = nanValue;
    raster.values[50 * 60 + 10] = -32768.0f;
    raster.values[40 * 60 + 50] = -9999.0f;  // a real height the main program cannot tell from none
    writeGeoTiff(dir.file("utm.tif"), raster);
    report = prepareDem(optionsFor(dir, dir.file("utm.tif")));
    dem = readBack(dir.file("dem.asc"), dir.file("dem.bin"));
    samples.emplace(dir.file("dem.bin"), dem.demNumCols);
  }

  // The output sample nearest a point given in the source's own metres.
  double sampleNear(double x, double y) {
    OGRSpatialReference utm, geographic;
    utm.importFromEPSG(32615);
    geographic.importFromEPSG(4326);
    // Fixes the order as x then y, longitude then latitude, on both sides. By its own definition
    // EPSG:4326 has latitude first, and x and y would come back swapped.
    utm.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    geographic.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    std::unique_ptr<OGRCoordinateTransformation> toDegrees(
        OGRCreateCoordinateTransformation(&utm, &geographic));
    toDegrees->Transform(1, &x, &y);
    // Rounds to the nearest sample and counts from 1, as Samples::at does. Rows count from the
    // north, so the latitude is subtracted from demNorth and not the other way round.
    const int64_t c = std::llround((x - dem.demWest) / cell) + 1;
    const int64_t r = std::llround((dem.demNorth - y) / cell) + 1;
    EXPECT_TRUE(c >= 1 && c <= dem.demNumCols && r >= 1 && r <= dem.demNumRows);
    return samples->at(r, c);
  }
  // Centre of a source pixel (0-based column and row).
  static double pixelX(double c) { return originX + (c + 0.5) * pixel; }
  // Fractions are allowed: the block covers rows 30 to 35, so its middle is row 32.5, at 3300000 -
  // 33 * 30 = 3299010. Its middle column 22.5 gives 400000 + 23 * 30 = 400690.
  static double pixelY(double r) { return originY - (r + 0.5) * pixel; }

  ScratchDir dir;
  PrepareReport report;
  DemRaster dem;
  std::optional<Samples> samples;
};

TEST_F(WarpedSourceTest, HeaderDescribesTheWarpedGridExactly) {
  EXPECT_FALSE(report.copied);
  EXPECT_EQ(report.resampling, "bilinear");  // 30 m pixels onto 10 m samples
  // The report and the header come by separate ways, one from memory and one through the printed
  // text, and must agree exactly in size and corner.
  EXPECT_EQ(dem.demNumCols, report.grid.numCols);
  EXPECT_EQ(dem.demNumRows, report.grid.numRows);
  EXPECT_EQ(dem.demWest, report.grid.west.value);
  EXPECT_EQ(dem.demSouth, report.grid.south.value);
  // 1.8 km of ground at about 9 m (east) and 10 m (north) per sample.
  EXPECT_NEAR(dem.demNumCols, 1800 / 8.95, 10);
  // The two estimates are about 201 columns and 176 rows. The tolerance of 10 leaves room for the
  // source's square standing slightly turned against north once it is in degrees, which makes its
  // bounding box larger.
  EXPECT_NEAR(dem.demNumRows, 1800 / 10.25, 10);
  ASSERT_TRUE(samples->wholeRecords());
  EXPECT_EQ(samples->rows(), dem.demNumRows);
  EXPECT_TRUE(samples->secondHalvesZero());
}

TEST_F(WarpedSourceTest, RaisedBlockLandsAtItsCoordinates) {
  // The middle of the block is more than two source pixels from its edges, so bilinear weights
  // there mix just equal values of 50.
  EXPECT_DOUBLE_EQ(sampleNear(pixelX(22.5), pixelY(32.5)), 50.0);
  EXPECT_EQ(sampleNear(pixelX(40), pixelY(32.5)), 0.0);
  // Bilinear values pass 25 on the block's edges (pixel boundaries), so 12 m
  // inside each edge lies above and 12 m outside below: a shift of half a
  // source pixel would swap them.
  const double westEdge = originX + 20 * pixel, eastEdge = originX + 26 * pixel;
  // The block runs from 400600 to 400780 east and from 3298920 to 3299100 north. The probes' 12 m
  // are less than half a source pixel, 15 m, so such a shift carries a probe over the edge; they
  // are more than half an output sample, about 5 m, so rounding to the nearest sample does not.
  const double northEdge = originY - 30 * pixel, southEdge = originY - 36 * pixel;
  const double midX = pixelX(22.5), midY = pixelY(32.5);
  EXPECT_GT(sampleNear(westEdge + 12, midY), 25.0);
  EXPECT_LT(sampleNear(westEdge - 12, midY), 25.0);
  EXPECT_GT(sampleNear(eastEdge - 12, midY), 25.0);
  EXPECT_LT(sampleNear(eastEdge + 12, midY), 25.0);
  EXPECT_GT(sampleNear(midX, northEdge - 12), 25.0);
  EXPECT_LT(sampleNear(midX, northEdge + 12), 25.0);
  EXPECT_GT(sampleNear(midX, southEdge + 12), 25.0);
  EXPECT_LT(sampleNear(midX, southEdge - 12), 25.0);
}

TEST_F(WarpedSourceTest, MissingSamplesStayLocalAndBecomeTheMarker) {
  EXPECT_EQ(report.realNoDataHeights, 1);
  // Column first, then row: the NaN, the declared no-data pixel and the real -9999.0, which SetUp
  // stores by row first.
  const std::pair<int, int> missingPixels[] = {{45, 10}, {10, 50}, {50, 40}};
  for (const auto& [c, r] : missingPixels) {
    EXPECT_EQ(sampleNear(pixelX(c), pixelY(r)), -9999.0) << c << " " << r;
    // Two pixels away the ground is flat 0 again: nothing spread.
    EXPECT_EQ(sampleNear(pixelX(c + 2), pixelY(r)), 0.0) << c << " " << r;
    EXPECT_EQ(sampleNear(pixelX(c), pixelY(r - 2)), 0.0) << c << " " << r;
  }
  int64_t nans = 0, missing = 0;
  for (int64_t r = 1; r <= dem.demNumRows; ++r) {
    for (int64_t c = 1; c <= dem.demNumCols; ++c) {
      const double v = samples->at(r, c);
      nans += std::isnan(v);
      missing += v == -9999.0;
    }
  }
  EXPECT_EQ(nans, 0);
  // The tool's own count must agree with a count over the finished file, slivers at the edges
  // included.
  EXPECT_EQ(missing, report.noDataSamples);
  // Three missing source pixels of 30 m, plus slivers at the rotated edges.
  EXPECT_LT(missing, dem.demNumCols * dem.demNumRows / 20);
}

TEST(PrepareDemTest, RefusesARasterTooLargeForTheHeaderAndSuggestsSplitting) {
  ScratchDir dir;
  SourceRaster wide;
  wide.cols = 12;
  wide.rows = 1;
  wide.transform = {-100.0, 1.0, 0, 30.0, 0, -1.0};  // 12 degrees: 129600 samples wide
  wide.srs = "EPSG:4326";
  wide.values.assign(12, 1.0f);
  writeGeoTiff(dir.file("wide.tif"), wide);
  try {
    // Twelve degrees at this spacing need 129600 columns, more than the 99999 named in the
    // message. The message must also name the source and the option that gets the user further.
    prepareDem(optionsFor(dir, dir.file("wide.tif")));
    FAIL() << "no error";
  } catch (const ToolError& error) {
    const std::string text = error.what();
    EXPECT_NE(text.find("wide.tif"), std::string::npos) << text;
    EXPECT_NE(text.find("99999"), std::string::npos) << text;
    EXPECT_NE(text.find("--extent"), std::string::npos) << text;
  }
  // The refusal has to come before any output is made, so the source is still alone in the folder.
  EXPECT_EQ(filesIn(dir), std::vector<std::string>{"wide.tif"});

  // A piece of it fits.
  PrepareOptions piece = optionsFor(dir, dir.file("wide.tif"));
  // West, south, east, north. The samples have to stay within these bounds even after the corner
  // is rounded for the header, so the checks below are inequalities; 0.01 degrees holds 108 whole
  // spacings.
  piece.extent = std::array<double, 4>{-95.0, 29.5, -94.99, 29.51};
  const PrepareReport report = prepareDem(piece);
  const DemRaster dem = readBack(dir.file("dem.asc"), dir.file("dem.bin"));
  EXPECT_GE(dem.demWest, -95.0);
  EXPECT_LE(dem.demEast, -94.99);
  EXPECT_GE(dem.demSouth, 29.5);
  EXPECT_LE(dem.demNorth, 29.51);
  EXPECT_EQ(dem.demNumCols, 108);
  EXPECT_EQ(report.noDataSamples, 0);
}

TEST(CheckDemTest, AcceptsAPreparedPairAndNamesWhatIsWrongWithABrokenOne) {
  ScratchDir dir;
  writeGeoTiff(dir.file("exact.tif"), exactGridSource("EPSG:4326"));
  prepareDem(optionsFor(dir, dir.file("exact.tif")));
  const DemCheck check = checkDem(dir.file("dem.asc"), dir.file("dem.bin"));
  EXPECT_EQ(check.records, 5);
  EXPECT_EQ(check.noDataSamples, 3);
  // The lowest height is row 1, column 1 and the highest row 5, column 7, by 100 * row + column +
  // 0.25. The three markers are left out, or the minimum would be -9999.
  EXPECT_EQ(check.minHeight, 101.25);
  EXPECT_EQ(check.maxHeight, 507.25);
  const DemSidecar sidecar = readDemSidecar(dir.file("dem.asc.json"));
  const std::string described = describeDem(dir.file("dem.asc"), dir.file("dem.bin"), check, &sidecar);
  EXPECT_NE(described.find("-93.912345"), std::string::npos) << described;
  EXPECT_NE(described.find("heights 101.25 .. 507.25 US survey foot"), std::string::npos) << described;
  EXPECT_NE(described.find("vertical datum: unknown"), std::string::npos) << described;

  const std::string samples = testing::readFile(dir.file("dem.bin"));
  struct Broken {
    std::string header;
    std::string samples;
    std::string named;  // the file the message must name
    std::string says;
  };
  const std::string header = testing::readFile(dir.file("dem.asc"));
  std::string badWest = header;
  // One digit becomes a letter and the length stays the same, so just the number is broken and not
  // the layout. The west edge is on the header's third line, which the message has to name.
  badWest.replace(badWest.find("-93.912345"), 10, "-93.9x2345");
  const Broken cases[] = {
      {header, samples.substr(0, samples.size() - 8), "broken.bin", "whole number of records"},
      {header, samples.substr(0, samples.size() - 16 * 7), "broken.bin", "holds 4 records"},
      {badWest, samples, "broken.asc", "line 3"},
  };
  // Of the 560 bytes, losing 8 leaves 552, which 112 does not divide, while losing 16 * 7 leaves
  // 448, four whole records where the header says five. The second can be noticed just by
  // comparing with the header.
  for (const Broken& c : cases) {
    testing::writeFile(dir.file("broken.asc"), c.header);
    testing::writeFile(dir.file("broken.bin"), c.samples);
    try {
      checkDem(dir.file("broken.asc"), dir.file("broken.bin"));
      ADD_FAILURE() << "no error for " << c.says;
    } catch (const ToolError& error) {
      const std::string text = error.what();
      EXPECT_NE(text.find(c.named), std::string::npos) << text;
      EXPECT_NE(text.find(c.says), std::string::npos) << text;
    }
  }
}

// ---- Units ------------------------------------------------------------------

TEST(PrepareDemTest, HeightsAreConvertedToUsSurveyFeetFromTheSourcesUnit) {
  // 1200 / 3937 metres. It differs from the international foot, 0.3048 m, by two parts in a
  // million, so the cases compare doubles exactly: 101.25 international feet are about 101.2498 US
  // survey feet, which a loose tolerance would take for unchanged.
  constexpr double usFoot = 0.3048006096012192;
  const double h = 101.25;  // row 1, column 1 of the source
  struct Case {
    const char* label;
    std::string bandUnit;
    std::string sourceSrs;
    std::optional<VerticalUnit> option;
    double expected;
    UnitSource from;
    const char* noteSays;
  };
  // An option outranks the band's unit, and metres are assumed only where neither the option, the
  // band nor the coordinate system gives one. The metre cases expect 101.25 * 3937 / 1200, about
  // 332.184.
  const Case cases[] = {
      {"band in metres", "metre", "", std::nullopt, h / usFoot, UnitSource::metadata,
       "converting heights from metre to US survey foot"},
      {"band in m", "m", "", std::nullopt, h / usFoot, UnitSource::metadata, "from metre"},
      {"band in international feet", "ft", "", std::nullopt, h * 0.3048 / usFoot,
       UnitSource::metadata, "converting heights from foot to US survey foot"},
      {"band in US survey feet", "US survey foot", "", std::nullopt, h, UnitSource::metadata,
       "copied unchanged"},
      {"option over the band", "metre", "", VerticalUnit::usSurveyFoot, h, UnitSource::option,
       "copied unchanged"},
      {"option in feet", "", "", VerticalUnit::foot, h * 0.3048 / usFoot, UnitSource::option,
       "from foot"},
      {"nothing known", "", "", std::nullopt, h / usFoot, UnitSource::assumed, "assuming metres"},
      {"compound CRS, NAVD88 in US survey feet", "", "EPSG:4269+6360", std::nullopt, h,
       UnitSource::metadata, "copied unchanged"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ScratchDir dir;
    SourceRaster source = exactGridSource("EPSG:4326");
    source.unit = c.bandUnit;
    writeGeoTiff(dir.file("exact.tif"), source);
    PrepareOptions options = optionsFor(dir, dir.file("exact.tif"));
    // Replaces the unit set by optionsFor, with nothing in the cases that are to find it in the
    // source.
    options.verticalUnit = c.option;
    options.sourceSrs = c.sourceSrs;
    Messages messages;
    messages.attach(options);
    const PrepareReport report = prepareDem(options);
    EXPECT_TRUE(report.copied);
    // Where the unit came from is checked along with the height, because an assumed metre and a
    // declared one give the same number.
    EXPECT_EQ(report.sourceUnitFrom, c.from);
    const Samples samples(dir.file("dem.bin"), 7);
    EXPECT_EQ(samples.at(1, 1), c.expected);
    // The marker has to be set apart from the heights before the unit is changed: -32768 taken as
    // metres would come out as a depth of some 107500 feet.
    EXPECT_EQ(samples.at(1, 2), -9999.0);  // the source's no-data value is not converted
    EXPECT_NE(messages.notes.find(c.noteSays), std::string::npos) << messages.notes;
  }

  ScratchDir dir;
  SourceRaster source = exactGridSource("EPSG:4326");
  source.unit = "cm";
  writeGeoTiff(dir.file("cm.tif"), source);
  PrepareOptions options = optionsFor(dir, dir.file("cm.tif"));
  // Needed for the refusal, since an option in place would outrank the band's unit and the
  // centimetres would never be looked at.
  options.verticalUnit.reset();
  try {
    prepareDem(options);
    FAIL() << "a unit in centimetres was taken";
  } catch (const ToolError& error) {
    EXPECT_NE(std::string(error.what()).find("'cm'"), std::string::npos) << error.what();
  }
}

// ---- Vertical datums ---------------------------------------------------------

// Heights on a plane in a small raster at Sabine Pass, in `srs`: on the
// output grid (copied) or on pixels about five samples wide (warped), which
// bilinear resampling reproduces exactly inside the source's edges.
struct PlaneSource {
  SourceRaster raster;
  double low = 0.0, high = 0.0;  // at the north-west and south-east pixel centres
  double west = 0.0, north = 0.0, width = 0.0, height = 0.0;  // of the pixel centres
  double pixel = 0.0;
  double at(double lon, double lat) const {
    // Rises by equal shares eastward and southward: 0 + 0 gives `low` in the north-west, 1 + 1
    // gives `high` in the south-east, and the other two corners get the mean. For -57.9 and 34.35
    // that mean is -11.775. A swap of rows or columns therefore changes the values.
    return low + (high - low) * 0.5 * ((lon - west) / width + (north - lat) / height);
  }
};

PlaneSource planeSource(bool onGrid, const std::string& srs, double low, double high) {
  PlaneSource plane;
  // 0.0005 degrees is about 5.4 samples, so the second kind of source cannot be copied and has to
  // be resampled.
  plane.pixel = onGrid ? cell : 0.0005;
  plane.low = low;
  plane.high = high;
  SourceRaster& raster = plane.raster;
  raster.cols = 12;
  raster.rows = 10;
  plane.west = -93.912345;
  plane.north = 29.812345;
  raster.transform = {plane.west - plane.pixel / 2, plane.pixel, 0,
                      plane.north + plane.pixel / 2, 0, -plane.pixel};
  raster.srs = srs;
  // Between the centres of the first and last pixels, hence one pixel less than the count: 11 wide
  // and 9 high.
  plane.width = (raster.cols - 1) * plane.pixel;
  plane.height = (raster.rows - 1) * plane.pixel;
  for (int r = 0; r < raster.rows; ++r) {
    for (int c = 0; c < raster.cols; ++c) {
      raster.values.push_back(static_cast<float>(plane.at(plane.west + c * plane.pixel,
                                                           plane.north - r * plane.pixel)));
    }
  }
  return plane;
}

// The largest difference between the DEM's samples and `expected` at their
// positions, over the samples a source pixel or more inside its edges.
double worstDifference(const ScratchDir& dir, const PlaneSource& plane,
                       const std::function<double(double, double)>& expected) {
  const DemRaster dem = readBack(dir.file("dem.asc"), dir.file("dem.bin"));
  const Samples samples(dir.file("dem.bin"), dem.demNumCols);
  double worst = 0.0;
  int64_t compared = 0;
  for (int64_t r = 1; r <= dem.demNumRows; ++r) {
    for (int64_t c = 1; c <= dem.demNumCols; ++c) {
      const double lon = dem.demWest + (c - 1) * cell, lat = dem.demNorth - (r - 1) * cell;
      // Nearer the border bilinear resampling has no neighbour on one side and no longer follows
      // the plane. The band left out is one source pixel wide on each side.
      if (lon < plane.west + plane.pixel || lon > plane.west + plane.width - plane.pixel ||
          lat > plane.north - plane.pixel || lat < plane.north - plane.height + plane.pixel) {
        continue;
      }
      worst = std::max(worst, std::abs(samples.at(r, c) - expected(lon, lat)));
      ++compared;
    }
  }
  // With nothing compared the worst difference would stay 0 and the callers' upper limits would
  // pass, so an empty overlap is made to fail here.
  EXPECT_GT(compared, 0);
  return worst;
}

// GDAL's warper converts the heights of a source with a vertical CRS to
// metres when the target has none; the tool then took them for feet.
TEST(VerticalDatumTest, FeetSourceKeepsItsHeightsDatumAndUnitCopiedOrWarped) {
  struct Case {
    bool onGrid;
    std::string targetSrs;
  };
  // Naming the source's own vertical system again as the target must change nothing, and neither
  // must the choice between copying and warping.
  const Case cases[] = {{true, ""}, {false, ""}, {true, "EPSG:4269+6360"}, {false, "EPSG:4269+6360"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.onGrid ? "on the grid" : "warped") + ", -t_srs '" + c.targetSrs + "'");
    ScratchDir dir;
    const PlaneSource plane = planeSource(c.onGrid, "EPSG:4269+6360", -57.9, 34.35);
    writeGeoTiff(dir.file("ftus.tif"), plane.raster);
    PrepareOptions options = optionsFor(dir, dir.file("ftus.tif"));
    // The unit has to come from the vertical part of the coordinate system; the band itself
    // declares none.
    options.verticalUnit.reset();
    options.targetSrs = c.targetSrs;
    Messages messages;
    messages.attach(options);
    const PrepareReport report = prepareDem(options);
    EXPECT_EQ(report.copied, c.onGrid);
    EXPECT_EQ(report.sourceUnit, VerticalUnit::usSurveyFoot);
    // The limit is about 0.34 feet, enough for rounding and resampling. Heights taken once through
    // metres and not brought back would be off by a factor of 0.3048, tens of feet near the low
    // corner.
    EXPECT_LT(worstDifference(dir, plane, [&](double lon, double lat) { return plane.at(lon, lat); }),
              0.01 * 34.35);
    EXPECT_NE(messages.notes.find("heights in US survey feet, copied unchanged"), std::string::npos)
        << messages.notes;

    CPLJSONDocument sidecar;
    ASSERT_TRUE(sidecar.Load(dir.file("dem.asc.json")));
    // The datum must be recorded before and after the preparation, and the word none states that
    // the heights were not moved between the two.
    EXPECT_EQ(sidecar.GetRoot().GetString("source_vertical_crs"), "NAVD88 height (ftUS) (EPSG:6360)");
    EXPECT_EQ(sidecar.GetRoot().GetString("vertical_crs"), "NAVD88 height (ftUS) (EPSG:6360)");
    EXPECT_EQ(sidecar.GetRoot().GetString("vertical_transformation"), "none");
  }
}

// Geoid heights (EGM96) keep their datum unless the user names another; an
// ellipsoidal target moves them by the geoid's undulation, about -28.15 m at
// Sabine Pass.
TEST(VerticalDatumTest, GeoidHeightsAreShiftedOnlyToANamedTarget) {
  constexpr double usFoot = 0.3048006096012192;
  // The shift is what the target adds to the source's heights before they become feet. Two cases
  // expect none at all: without a named target the datum must stay, even though the target's
  // horizontal system has no vertical part.
  struct Case {
    bool onGrid;
    std::string targetVerticalCrs, targetSrs;
    double shift;  // metres
  };
  const Case cases[] = {
      {true, "", "", 0.0},
      {false, "", "", 0.0},
      {true, "EPSG:4979", "", -28.15},
      {false, "EPSG:4979", "", -28.15},
      {false, "", "EPSG:4979", -28.15},  // a geographic 3D target names ellipsoidal heights too
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.onGrid ? "on the grid" : "warped") + ", target vertical '" +
                 c.targetVerticalCrs + "', -t_srs '" + c.targetSrs + "'");
    ScratchDir dir;
    const PlaneSource plane = planeSource(c.onGrid, "EPSG:4326+5773", -17.65, 10.47);
    writeGeoTiff(dir.file("egm96.tif"), plane.raster);
    PrepareOptions options = optionsFor(dir, dir.file("egm96.tif"));
    // The source's metres have to be found from its vertical system here, as the result would
    // otherwise be taken for feet already.
    options.verticalUnit.reset();
    options.targetVerticalCrs = c.targetVerticalCrs;
    options.targetSrs = c.targetSrs;
    Messages messages;
    messages.attach(options);
    const PrepareReport report = prepareDem(options);
    EXPECT_EQ(report.copied, c.onGrid);
    // 0.3 m: the undulation's change over the raster and across PROJ's versions.
    EXPECT_LT(worstDifference(dir, plane,
                              [&](double lon, double lat) {
                                // Shifted in metres first and divided into feet afterwards. At the
                                // north-west corner -17.65 - 28.15 = -45.80 m, about -150.3 feet;
                                // adding the shift after the division would be wrong by some 64
                                // feet.
                                return (plane.at(lon, lat) + c.shift) / usFoot;
                              }),
              0.3 / usFoot);

    CPLJSONDocument document;
    ASSERT_TRUE(document.Load(dir.file("dem.asc.json")));
    const CPLJSONObject sidecar = document.GetRoot();
    EXPECT_EQ(sidecar.GetString("source_vertical_crs"), "EGM96 height (EPSG:5773)");
    // Without a shift the sidecar must name the source's datum as the result's. With one it must
    // name the ellipsoid and a transformation, and the user must have been told of both ends.
    if (c.shift == 0.0) {
      EXPECT_EQ(sidecar.GetString("vertical_crs"), "EGM96 height (EPSG:5773)");
      EXPECT_EQ(sidecar.GetString("vertical_transformation"), "none");
    } else {
      EXPECT_EQ(sidecar.GetString("vertical_crs"), "WGS 84 (EPSG:4979) ellipsoidal height");
      EXPECT_NE(sidecar.GetString("vertical_transformation").find("EGM96"), std::string::npos)
          << sidecar.GetString("vertical_transformation");
      EXPECT_NE(messages.notes.find("transforming heights from EGM96 height (EPSG:5773) to WGS 84 "
                                    "(EPSG:4979) ellipsoidal height"),
                std::string::npos)
          << messages.notes;
    }
  }
}

TEST(VerticalDatumTest, ATargetThatCannotBeReachedFailsAndWritesNothing) {
  struct Case {
    const char* label;
    std::string sourceSrs, targetVerticalCrs, targetSrs;
    // True where the request itself is wrong, whatever is installed or in the source, and the
    // error must then be an OptionError. False stands for a sound request that this source or this
    // PROJ cannot meet.
    bool optionError;
    std::vector<std::string> says;
  };
  const Case cases[] = {
      // Debian's PROJ data has no NAVD88 geoid grid.
      {"grid missing", "EPSG:4326+5773", "EPSG:5703", "", false,
       {"egm96.tif", "no transformation of heights from EGM96 height (EPSG:5773) to NAVD88 height "
        "(EPSG:5703)", "grids that are not installed"}},
      // PROJ would offer a ballpark step, which takes the two datums for one.
      {"no known transformation", "EPSG:4326+5773",
       R"wkt(VERTCRS["Harbour datum height",VDATUM["Harbour datum"],CS[vertical,1],)wkt"
       R"wkt(AXIS["gravity-related height (H)",up,LENGTHUNIT["metre",1]]])wkt",
       "", false,
       {"PROJ knows no transformation of heights from EGM96 height (EPSG:5773) to Harbour datum "
        "height other than a ballpark one"}},
      {"source datum unknown", "EPSG:4326", "EPSG:4979", "", false,
       {"egm96.tif", "names no vertical datum", "--source-srs"}},
      {"compound target", "EPSG:4326+5773", "EPSG:4269+5703", "", true, {"is compound", "-t_srs"}},
      {"horizontal target", "EPSG:4326+5773", "EPSG:4326", "", true, {"neither a vertical CRS"}},
      {"named twice", "EPSG:4326+5773", "EPSG:5703", "EPSG:4326+5703", true, {"name it once"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ScratchDir dir;
    writeGeoTiff(dir.file("egm96.tif"), planeSource(true, c.sourceSrs, -17.65, 10.47).raster);
    PrepareOptions options = optionsFor(dir, dir.file("egm96.tif"));
    options.targetVerticalCrs = c.targetVerticalCrs;
    options.targetSrs = c.targetSrs;
    try {
      prepareDem(options);
      ADD_FAILURE() << "no error";
    } catch (const OptionError& error) {
      EXPECT_TRUE(c.optionError) << error.what();
      for (const std::string& text : c.says) EXPECT_NE(std::string(error.what()).find(text), std::string::npos) << error.what();
    } catch (const ToolError& error) {
      EXPECT_FALSE(c.optionError) << error.what();
      for (const std::string& text : c.says) EXPECT_NE(std::string(error.what()).find(text), std::string::npos) << error.what();
    }
    // No header, samples, sidecar or temporary file may remain from an attempt that failed,
    // whichever stage it reached.
    EXPECT_EQ(filesIn(dir), std::vector<std::string>{"egm96.tif"});
  }
}

// ---- No-data ----------------------------------------------------------------

// The sample at a point given in `crs` coordinates.
double sampleAt(const DemRaster& dem, const Samples& samples, const std::string& crs, double x,
                double y) {
  OGRSpatialReference from, geographic;
  from.SetFromUserInput(crs.c_str());
  geographic.importFromEPSG(4326);
  // Both systems are set to x then y, so a caller can pass longitude and latitude for EPSG:4326 in
  // the same order as easting and northing for UTM.
  from.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
  geographic.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
  std::unique_ptr<OGRCoordinateTransformation> toDegrees(
      OGRCreateCoordinateTransformation(&from, &geographic));
  toDegrees->Transform(1, &x, &y);
  // The DEM's west and north are sample centres, so the distance divided by the spacing needs no
  // half added before rounding.
  const int64_t c = std::llround((x - dem.demWest) / cell) + 1;
  const int64_t r = std::llround((dem.demNorth - y) / cell) + 1;
  EXPECT_TRUE(c >= 1 && c <= dem.demNumCols && r >= 1 && r <= dem.demNumRows);
  return samples.at(r, c);
}

// A Float32 raster whose writer filled three pixels with -3.4e38 and never
// declared it: copied and warped, with and without --src-nodata.
TEST(PrepareDemTest, UndeclaredFillValuesBecomeMissingWithACount) {
  constexpr float fill = -3.4e38f;
  struct Layout {
    const char* label;
    int size;
    std::array<double, 6> transform;
    const char* srs;
  };
  // The centre of the northernmost of 60 rows: 59 spacings above the southernmost, not 60.
  const double north = 29.654321 + 59 * cell;
  const Layout layouts[] = {
      {"on the output grid", 60, {-93.912345 - cell / 2, cell, 0, north + cell / 2, 0, -cell}, "EPSG:4326"},
      {"warped from UTM", 60, {400000.0, 30.0, 0, 3300000.0, 0, -30.0}, "EPSG:32615"},
  };
  const std::pair<int, int> filled[] = {{45, 10}, {10, 50}, {50, 40}};  // column, row
  for (const Layout& layout : layouts) {
    // Both ways must give the same samples. What differs is whether the user is warned: an
    // undeclared fill is counted as implausible and reported, a declared one is plain no-data.
    for (const bool declared : {false, true}) {
      SCOPED_TRACE(std::string(layout.label) + (declared ? ", --src-nodata" : ", undeclared"));
      ScratchDir dir;
      SourceRaster source;
      source.cols = source.rows = layout.size;
      source.transform = layout.transform;
      source.srs = layout.srs;
      source.values.assign(static_cast<std::size_t>(layout.size) * layout.size, 2.0f);
      for (const auto& [c, r] : filled) source.values[r * layout.size + c] = fill;
      writeGeoTiff(dir.file("fill.tif"), source);
      PrepareOptions options = optionsFor(dir, dir.file("fill.tif"));
      // Given as a double, which no float equals exactly, while the pixels hold the nearest float.
      // The value has to be brought to the band's type before it is compared, and the report
      // further down shows it in that form.
      if (declared) options.sourceNoData = {-3.4e38};
      Messages messages;
      messages.attach(options);
      const PrepareReport report = prepareDem(options);

      EXPECT_EQ(report.implausibleValues, declared ? 0 : 3);
      if (declared) {
        EXPECT_EQ(messages.warnings, "");
        EXPECT_EQ(report.sourceNoData, std::vector<double>{static_cast<double>(fill)});
      } else {
        EXPECT_NE(messages.warnings.find(": 3 values that are not finite or of magnitude 1e30"),
                  std::string::npos)
            << messages.warnings;
      }
      const DemRaster dem = readBack(dir.file("dem.asc"), dir.file("dem.bin"));
      const Samples samples(dir.file("dem.bin"), dem.demNumCols);
      for (int64_t r = 1; r <= samples.rows(); ++r) {
        for (int64_t c = 1; c <= dem.demNumCols; ++c) {
          const double v = samples.at(r, c);
          // Flat ground at 2 makes each blend visible: one part in a million of the fill value
          // would still be some 3e32. Exactly two values are allowed, and the assertion stops at
          // the first other one, sparing thousands of repeats.
          ASSERT_TRUE(v == -9999.0 || v == 2.0) << v << " at row " << r << " column " << c;
        }
      }
      const auto& t = layout.transform;
      for (const auto& [c, r] : filled) {
        // The centre of the pixel. t[5] is negative, so adding the rows moves south.
        const double x = t[0] + (c + 0.5) * t[1], y = t[3] + (r + 0.5) * t[5];
        EXPECT_EQ(sampleAt(dem, samples, layout.srs, x, y), -9999.0);
        // Two pixels away nothing of the fill value has spread.
        EXPECT_EQ(sampleAt(dem, samples, layout.srs, x + 2 * t[1], y), 2.0);
      }
    }
  }
}

// A block of -32767 nobody declared, and a -9999: warned with their counts
// and places, taken as missing once declared, alone or in a list.
TEST(PrepareDemTest, UndeclaredNoDataValuesAreWarnedWithCountAndPlace) {
  // `option` stands for --src-nodata and `warns` for pieces of the warning text, which must all
  // appear. `blockBecomes` is the height expected in the middle of the block.
  struct Case {
    const char* label;
    bool onGrid;
    std::optional<double> bandNoData;
    std::vector<double> option;
    std::vector<std::string> warns;  // empty: no warning at all
    double blockBecomes;
  };
  const Case cases[] = {
      {"copied, undeclared", true, std::nullopt, {},
       {"36 samples hold -32767, a value writers use for missing samples, which the source does "
        "not declare as no-data (it declares none): source rows 4 to 9, columns 5 to 10 (x ",
        "first at row 4 column 5, row 4 column 6, row 4 column 7; taken as heights; if they mark "
        "missing samples, declare it: --src-nodata -32767",
        "1 sample holds -9999", "source row 2, column 14 (x ", "written as missing"},
       -32767.0},
      {"warped, undeclared", false, std::nullopt, {},
       {"36 samples hold -32767", "source rows 4 to 9, columns 5 to 10",
        "the resampling blends them into the samples around them"},
       -32767.0},
      {"band declares another", false, -99999.0, {},
       {"it declares -99999", "--src-nodata -99999,-32767"}, -32767.0},
      {"declared", false, std::nullopt, {-32767.0}, {"1 sample holds -9999"}, -9999.0},
      {"declared in a list", true, std::nullopt, {-32767.0, -9999.0}, {}, -9999.0},
      {"declared in a list with nan", false, -99999.0, {nanValue, -32767.0, -9999.0}, {}, -9999.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ScratchDir dir;
    // Just the origin and the pixel size of the plane are used. The raster may be enlarged
    // afterwards because the transform is tied to its north-west corner, but the plane's width and
    // height stay those of the smaller one, so its at() does not describe these values.
    PlaneSource plane = planeSource(c.onGrid, "EPSG:4326", 2.0, 2.0);
    SourceRaster& raster = plane.raster;
    raster.cols = 16;
    raster.rows = 12;
    raster.values.assign(16 * 12, 2.0f);
    // Six rows by six columns give the 36 samples of the warnings. The indices here start at 0,
    // those in the messages at 1: rows 3 to 8 are reported as 4 to 9, and columns 4 to 9 as 5 to
    // 10.
    for (int r = 3; r <= 8; ++r) {
      for (int col = 4; col <= 9; ++col) raster.values[r * 16 + col] = -32767.0f;
    }
    // Row 2, column 14 in the warning's counting. It equals the output's marker, so it is written
    // as missing even when nobody declared it, and the warning has to say so.
    raster.values[1 * 16 + 13] = -9999.0f;
    raster.noData = c.bandNoData;
    writeGeoTiff(dir.file("block.tif"), raster);
    PrepareOptions options = optionsFor(dir, dir.file("block.tif"));
    options.sourceNoData = c.option;
    Messages messages;
    messages.attach(options);
    const PrepareReport report = prepareDem(options);
    EXPECT_EQ(report.copied, c.onGrid);
    if (c.warns.empty()) {
      EXPECT_EQ(messages.warnings, "");
    }
    for (const std::string& text : c.warns) {
      EXPECT_NE(messages.warnings.find(text), std::string::npos) << messages.warnings;
    }
    // A list given by the option replaces the band's own value and is not added to it: with -99999
    // on the band and three values in the option, three are reported. The nan counts as one of
    // them.
    ASSERT_EQ(report.sourceNoData.size(), !c.option.empty() ? c.option.size() : c.bandNoData ? 1 : 0);

    // The block's middle, and the flat ground two pixels west of it.
    const DemRaster dem = readBack(dir.file("dem.asc"), dir.file("dem.bin"));
    const Samples samples(dir.file("dem.bin"), dem.demNumCols);
    // Takes 0-based pixel positions and goes through degrees, so the same call serves a copied DEM
    // and a warped one with several samples to a pixel.
    const auto sampleAtPixel = [&](double col, double row) {
      const double lon = plane.west + col * plane.pixel, lat = plane.north - row * plane.pixel;
      return samples.at(std::llround((dem.demNorth - lat) / cell) + 1,
                        std::llround((lon - dem.demWest) / cell) + 1);
    };
    // Half positions fall between the block's middle pixels. On the output grid the rounding may
    // go to either neighbour, and both belong to the block.
    EXPECT_EQ(sampleAtPixel(6.5, 5.5), c.blockBecomes);
    EXPECT_EQ(sampleAtPixel(2, 5.5), 2.0);
  }
}

// ---- Coordinates ------------------------------------------------------------

TEST_F(WarpedSourceTest, TargetCrsIsTheSourcesDatumUnlessNamedAndMustBeGeographic) {
  struct Case {
    std::string targetSrs;
    const char* noteSays;  // nullptr: refused
    const char* crsName;
    const char* datum;
  };
  const Case cases[] = {
      {"", "target CRS: WGS 84 (EPSG:4326), the source's own datum", "WGS 84",
       "World Geodetic System 1984 ensemble"},
      {"EPSG:4269", "target CRS: NAD83 (EPSG:4269)", "NAD83", "North American Datum 1983"},
      {"EPSG:32615", nullptr, nullptr, nullptr},
      {"+proj=geocent +datum=WGS84", nullptr, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("-t_srs '" + c.targetSrs + "'");
    // A folder apart from the fixture's, which already holds a finished DEM; an output of the
    // refused runs would be hard to tell from it.
    ScratchDir out;
    PrepareOptions options = optionsFor(out, dir.file("utm.tif"));
    options.targetSrs = c.targetSrs;
    Messages messages;
    messages.attach(options);
    if (!c.noteSays) {
      // Asked twice: the check of the options alone must refuse before a source is opened, and
      // prepareDem must refuse by itself for a caller that skipped that check.
      EXPECT_THROW(checkPrepareOptions(options), OptionError);
      try {
        prepareDem(options);
        ADD_FAILURE() << "accepted";
      } catch (const OptionError& error) {
        EXPECT_NE(std::string(error.what()).find("not geographic"), std::string::npos) << error.what();
      }
      EXPECT_EQ(filesIn(out), std::vector<std::string>{});
      continue;
    }
    const PrepareReport result = prepareDem(options);
    EXPECT_NE(messages.notes.find(c.noteSays), std::string::npos) << messages.notes;
    // The name of the coordinate system and that of its datum are checked apart. In the first case
    // nobody named a target, so both have to come from the projected source.
    EXPECT_EQ(result.targetCrsName, c.crsName);
    EXPECT_EQ(result.datumName, c.datum);
  }
}

TEST_F(WarpedSourceTest, ExtentInTheSourcesCrs) {
  ScratchDir out;
  PrepareOptions options = optionsFor(out, dir.file("utm.tif"));
  // Source pixels 10 to 49 each way: 1.2 km square.
  options.extent = std::array<double, 4>{originX + 300, originY - 1500, originX + 1500, originY - 300};
  options.extentCrs = "source";
  prepareDem(options);
  const DemRaster piece = readBack(out.file("dem.asc"), out.file("dem.bin"));
  EXPECT_NEAR(piece.demNumCols, 1200 / 8.95, 4);
  // About 134 columns and 117 rows. The corners of the square are in metres, so the box in degrees
  // has to be worked out from them and is slightly larger or smaller than the estimate.
  EXPECT_NEAR(piece.demNumRows, 1200 / 10.25, 4);
  // Inside the whole DEM, away from its edges, at the same sample positions.
  EXPECT_GT(piece.demWest, dem.demWest + 250 * cell / 9);
  // 250 m at about 9 m to a sample is some 28 samples. The piece was cut 300 m inside, and the 50
  // m between leave room for the turn of the grid.
  EXPECT_LT(piece.demEast, dem.demEast - 250 * cell / 9);
  const Samples pieceSamples(out.file("dem.bin"), piece.demNumCols);
  // The same place is looked up by its own coordinates in the smaller DEM, so a corner written
  // wrongly for the piece would miss the block.
  EXPECT_DOUBLE_EQ(sampleAt(piece, pieceSamples, "EPSG:32615", pixelX(22.5), pixelY(32.5)), 50.0);
}

TEST(PrepareDemTest, AnExtentOutsideTheSourceIsAnErrorAndWritesNothing) {
  for (const bool onGrid : {true, false}) {
    SCOPED_TRACE(onGrid ? "on the grid" : "warped");
    ScratchDir dir;
    writeGeoTiff(dir.file("src.tif"), planeSource(onGrid, "EPSG:4326", 1.0, 2.0).raster);
    PrepareOptions options = optionsFor(dir, dir.file("src.tif"));
    // West, south, east, north. It overlaps the source's latitudes but lies almost four degrees
    // east of it, so longitude alone has to be enough for a refusal.
    options.extent = std::array<double, 4>{-90.0, 29.0, -89.0, 30.0};
    try {
      prepareDem(options);
      ADD_FAILURE() << "no error";
    } catch (const ToolError& error) {
      const std::string text = error.what();
      // The covered area is matched just to the digits both sources share. Their edges lie half a
      // pixel outside the first centre, at -93.912391 on the grid and at -93.912595 for the
      // coarser pixels.
      for (const char* says : {"src.tif: the area asked for, west -90.000000, south 29.000000, "
                               "east -89.000000, north 30.000000, lies outside the source, which "
                               "covers west -93.91", "north 29.81"}) {
        EXPECT_NE(text.find(says), std::string::npos) << text;
      }
    }
    EXPECT_EQ(filesIn(dir), std::vector<std::string>{"src.tif"});
  }
}

// ---- Outputs ----------------------------------------------------------------

TEST(PrepareDemTest, OutputFoldersAreCheckedBeforeAnyWorkAndNothingIsLeftBehind) {
  struct Case {
    const char* label;
    std::string header, samples;  // names inside the scratch folder
    const char* says;
  };
  const Case cases[] = {
      {"header folder missing", "missing/dem.asc", "dem.bin", "missing"},
      {"samples folder missing", "dem.asc", "gone/dem.bin", "gone"},
      {"samples name a folder", "dem.asc", "sub", "is a folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ScratchDir dir;
    writeGeoTiff(dir.file("exact.tif"), exactGridSource("EPSG:4326"));
    std::filesystem::create_directory(dir.file("sub"));
    // Stands for the result of an earlier run. A failed run must neither delete nor shorten it,
    // even in the case where the samples path is fine and the header's folder is the one missing.
    testing::writeFile(dir.file("dem.bin"), "an earlier result");
    const std::vector<std::string> before = filesIn(dir);
    PrepareOptions options = optionsFor(dir, dir.file("exact.tif"));
    options.headerPath = dir.file(c.header);
    options.samplesPath = dir.file(c.samples);
    bool worked = false;
    // A first call would show that the work had begun before the folders were looked at, which on
    // a large source costs the user the whole wait before the error.
    options.progress = [&](double) { worked = true; };
    try {
      prepareDem(options);
      ADD_FAILURE() << "no error";
    } catch (const ToolError& error) {
      EXPECT_NE(std::string(error.what()).find(c.says), std::string::npos) << error.what();
    }
    EXPECT_FALSE(worked);
    EXPECT_EQ(filesIn(dir), before);
    EXPECT_EQ(testing::readFile(dir.file("dem.bin")), "an earlier result");
  }
}

TEST_F(WarpedSourceTest, SidecarRecordsUnitsCrsAndNoData) {
  CPLJSONDocument document;
  ASSERT_TRUE(document.Load(dir.file("dem.asc.json")));
  const CPLJSONObject root = document.GetRoot();
  // The keys are compared as a whole list, in order, so a key added, dropped or moved has to be
  // changed here too.
  std::vector<std::string> keys;
  for (const CPLJSONObject& child : root.GetChildren()) keys.push_back(child.GetName());
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "format", "version", "tool", "source", "horizontal_crs",
                      "horizontal_crs_name", "datum", "source_vertical_crs", "vertical_crs",
                      "vertical_transformation", "source_vertical_unit",
                      "source_vertical_unit_from", "vertical_unit", "nodata", "source_nodata",
                      "source_nodata_values", "resampling"}));
  EXPECT_EQ(root.GetString("format"), "terrain-heights DEM sidecar");
  EXPECT_EQ(root.GetInteger("version"), 1);
  // Taken from the library and not written out, so a new version of the tool does not break the
  // test.
  EXPECT_EQ(root.GetString("tool"), prepareToolVersion());
  EXPECT_EQ(root.GetString("source"), dir.file("utm.tif"));
  OGRSpatialReference crs, wgs84;
  EXPECT_EQ(crs.SetFromUserInput(root.GetString("horizontal_crs").c_str()), OGRERR_NONE);
  wgs84.importFromEPSG(4326);
  // The stored text may be any form that defines the system, so it is parsed and compared by
  // meaning.
  EXPECT_TRUE(crs.IsSame(&wgs84));
  EXPECT_EQ(root.GetString("horizontal_crs_name"), "WGS 84");
  EXPECT_EQ(root.GetString("datum"), "World Geodetic System 1984 ensemble");
  EXPECT_EQ(root.GetString("source_vertical_unit"), "US survey foot");
  // The unit was set by optionsFor, and the sidecar has to keep that apart from a unit found in
  // the file or assumed.
  EXPECT_EQ(root.GetString("source_vertical_unit_from"), "option");
  EXPECT_EQ(root.GetString("vertical_unit"), "US survey foot");
  EXPECT_EQ(root.GetDouble("nodata"), -9999.0);
  // The single value and the list beside it have to agree when the source has just one.
  EXPECT_EQ(root.GetDouble("source_nodata"), -32768.0);
  const CPLJSONArray noData = root.GetArray("source_nodata_values");
  ASSERT_EQ(noData.Size(), 1);
  EXPECT_EQ(noData[0].ToDouble(), -32768.0);
  // A projected source without heights: their datum is not known.
  EXPECT_EQ(root.GetString("source_vertical_crs"), "unknown");
  EXPECT_EQ(root.GetString("vertical_crs"), "unknown");
  EXPECT_EQ(root.GetString("vertical_transformation"), "none");
  EXPECT_EQ(root.GetString("resampling"), "bilinear");
}

TEST_F(WarpedSourceTest, SampleVrtOpensInGdalWithTheSameValuesAndPlaces) {
  GDALAllRegister();
  std::unique_ptr<GDALDataset> vrt(
      GDALDataset::Open(dir.file("dem.bin.vrt").c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY));
  ASSERT_NE(vrt, nullptr);
  ASSERT_EQ(vrt->GetRasterXSize(), dem.demNumCols);
  ASSERT_EQ(vrt->GetRasterYSize(), dem.demNumRows);
  std::array<double, 6> t{};
  ASSERT_EQ(vrt->GetGeoTransform(t.data()), CE_None);
  // Exact, because a spacing that was rounded like the header's cellsize would stretch the raster
  // as GDAL sees it.
  EXPECT_EQ(t[1], cell);
  EXPECT_EQ(t[5], -cell);
  // GDAL's origin is the outer corner of the pixel, while the header's west and north are sample
  // centres, so half a spacing is added back before comparing.
  EXPECT_DOUBLE_EQ(t[0] + 0.5 * t[1], dem.demWest);   // the centre of column 1
  EXPECT_DOUBLE_EQ(t[3] + 0.5 * t[5], dem.demNorth);  // the centre of row 1
  OGRSpatialReference wgs84;
  wgs84.importFromEPSG(4326);
  wgs84.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);  // x is longitude, as in the file
  ASSERT_NE(vrt->GetSpatialRef(), nullptr);
  // The comparison takes the order of the axes into account, which is why the expected system had
  // to be given the same order first.
  EXPECT_TRUE(vrt->GetSpatialRef()->IsSame(&wgs84));
  GDALRasterBand* band = vrt->GetRasterBand(1);
  int hasNoData = FALSE;
  EXPECT_EQ(band->GetNoDataValue(&hasNoData), -9999.0);
  EXPECT_TRUE(hasNoData);
  std::vector<double> values(static_cast<std::size_t>(dem.demNumCols) * dem.demNumRows);
  // One read of the whole band, row after row from the north. It shows that the VRT steps over the
  // zero half of each record; a wrong line offset would bring zeros or later rows into view.
  ASSERT_EQ(band->RasterIO(GF_Read, 0, 0, dem.demNumCols, dem.demNumRows, values.data(),
                           dem.demNumCols, dem.demNumRows, GDT_Float64, 0, 0, nullptr),
            CE_None);
  int64_t differ = 0;
  for (int64_t r = 1; r <= dem.demNumRows; ++r) {
    for (int64_t c = 1; c <= dem.demNumCols; ++c) {
      // Counted, so that a mismatch gives one number and not a failure for each sample.
      differ += values[(r - 1) * dem.demNumCols + (c - 1)] != samples->at(r, c);
    }
  }
  EXPECT_EQ(differ, 0);
}

// ---- The program ------------------------------------------------------------

using testing::ProgramRun;

ProgramRun runPrepare(const ScratchDir& dir, const std::vector<std::string>& args) {
  return testing::runProgram(PREPARE_DEM_PATH, dir, args);
}

// The cases share one folder and run in order, and some depend on it: --check reads the pair that
// the case before it wrote in US survey feet, which is why it finds the source's own 101.25 and
// 507.25. The later quiet runs write the same pair again without that option.
TEST(PrepareDemProgramTest, ArgumentsStatusesAndProgressAsGdalsToolsHaveThem) {
  ScratchDir dir;
  writeGeoTiff(dir.file("exact.tif"), exactGridSource("EPSG:4326"));
  writeGeoTiff(dir.file("egm96.tif"), planeSource(true, "EPSG:4326+5773", -17.65, 10.47).raster);
  struct Case {
    std::vector<std::string> args;
    int status;
    // An empty string is found in each text, so it means that nothing is asked of that stream.
    const char* outSays;
    const char* errSays;
  };
  // Status 2 is for an order the program cannot follow as typed, status 1 for one that was
  // understood and failed on the data, the folders or the installed grids.
  const Case cases[] = {
      {{"--version"}, 0, "terrain_prepare_dem (terrain-heights) ", ""},
      {{"--help"}, 0, "usage: terrain_prepare_dem", ""},
      {{"--bogus", "exact.tif", "dem.asc", "dem.bin"}, 2, "", "unknown option --bogus"},
      {{"--band=x", "exact.tif", "dem.asc", "dem.bin"}, 2, "", "--band needs a whole number"},
      {{"--vertical-unit", "cm", "exact.tif", "dem.asc", "dem.bin"}, 2, "", "not one of m, ft, us-ft"},
      {{"-t_srs", "EPSG:32615", "exact.tif", "dem.asc", "dem.bin"}, 2, "", "is not geographic"},
      {{"--resampling=nearest", "exact.tif", "dem.asc", "dem.bin"}, 2, "", "--resampling 'nearest'"},
      {{"--warp-options=-te 0 0 1 1", "exact.tif", "dem.asc", "dem.bin"}, 2, "", "-te would change"},
      {{"--extent", "1", "2"}, 2, "", "--extent needs 4 values"},
      // Options are never abbreviated: -co once became --config and took two words.
      {{"-co", "x", "y", "exact.tif", "dem.asc", "dem.bin"}, 2, "", "unknown option -co (options are not abbreviated; did you mean --config?)"},
      {{"--ext", "1", "2", "3", "4", "exact.tif", "out.asc", "out.bin"}, 2, "",
       "did you mean --extent, --extent-crs?"},
      {{"--quiet=yes", "exact.tif", "out.asc", "out.bin"}, 2, "", "--quiet takes no value"},
      {{"--src-nodata=-32767,,nan", "exact.tif", "out.asc", "out.bin"}, 2, "", "an empty value in the list"},
      {{"--target-vertical-crs", "EPSG:5703", "egm96.tif", "out.asc", "out.bin"}, 1, "",
       "grids that are not installed"},
      {{"--extent", "-90", "29", "-89", "30", "exact.tif", "out.asc", "out.bin"}, 1, "",
       "lies outside the source"},
      {{"exact.tif", "dem.asc"}, 2, "", "needs SOURCE, HEADER and SAMPLES"},
      {{"exact.tif", "nowhere/dem.asc", "dem.bin"}, 1, "", "nowhere"},
      {{"--vertical-unit=us-ft", "--config", "GDAL_CACHEMAX", "64", "--", "exact.tif", "dem.asc",
        "dem.bin"},
       0, "copied sample for sample", "0...10...20...30...40...50...60...70...80...90...100 - done.\n"},
      {{"--check", "dem.asc", "dem.bin"}, 0, "heights 101.25 .. 507.25 US survey foot", ""},
      {{"-q", "exact.tif", "dem.asc", "dem.bin"}, 0, "copied sample for sample", ""},
      {{"-q", "-s_srs", "EPSG:4326", "--src-nodata=-32768,nan", "exact.tif", "dem.asc", "dem.bin"},
       0, "copied sample for sample", ""},
  };
  for (const Case& c : cases) {
    std::string label;
    for (const std::string& arg : c.args) label += arg + " ";
    SCOPED_TRACE(label);
    const ProgramRun run = runPrepare(dir, c.args);
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_NE(run.out.find(c.outSays), std::string::npos) << run.out;
    EXPECT_NE(run.err.find(c.errSays), std::string::npos) << run.err;
    // After an error in the arguments the usage has to follow the message. A failure with status 1
    // is left without this demand, as its arguments were fine.
    if (c.status == 2 && !c.args.empty() && c.args[0] != "--help") {
      EXPECT_NE(run.err.find("usage:"), std::string::npos) << run.err;
    }
    if (c.args[0] == "-q") {
      EXPECT_NE(run.err.find("1 sample holds -9999"), std::string::npos) << run.err;
      // Only the warnings (the source holds a NaN and a -9999.0) stay.
      std::istringstream lines(run.err);
      // Line by line, so a stray progress line or note among the warnings is caught although quiet
      // was asked for.
      for (std::string line; std::getline(lines, line);) {
        EXPECT_NE(line.find("terrain_prepare_dem: warning: "), std::string::npos) << line;
      }
    }
  }
  // The runs that failed wrote nothing.
  for (const char* name : {"out.asc", "out.bin", "out.asc.json", "out.bin.vrt"}) {
    EXPECT_FALSE(std::filesystem::exists(dir.file(name))) << name;
  }
}

// --spacing's arc-seconds as degrees: one rounding of ARCSEC / 3600 (a
// fraction's quotient included), one third of an arc-second the fixed
// spacing to the bit however the fraction is written; native and refusals.
TEST(MosaicSpacing, ArcSecondsBecomeDegrees) {
  // Each expected value is one division of whole or exact numbers. For 2/9 that is 2 / 32400;
  // dividing 2 by 9 first and the result by 3600 would round twice and could differ in the last
  // bit, which the exact comparison would show.
  const struct {
    const char* text;
    double degrees;
  } rows[] = {{"1/3", fixedDemCellSize},   {"2/6", fixedDemCellSize},  {"1/9", 1.0 / 32400.0},
              {"1/27", 1.0 / 97200.0},     {"1", 1.0 / 3600.0},        {"0.5", 0.5 / 3600.0},
              {"3", 3.0 / 3600.0},         {"2/9", 2.0 / 32400.0},     {"1e-3", 1e-3 / 3600.0}};
  for (const auto& row : rows) {
    MosaicOptions options;
    parseMosaicSpacing(row.text, options);
    EXPECT_EQ(options.spacing, row.degrees) << row.text;
    EXPECT_FALSE(options.nativeSpacing) << row.text;
  }
  // A decimal third is a spacing of its own, not the fixed one.
  MosaicOptions decimal;
  parseMosaicSpacing("0.3333333333333333", decimal);
  // 0.3333333333333333 / 3600 is about 9.25925925926e-05, the fixed spacing 9.25925924093e-05. The
  // two part at the ninth digit, so a decimal must not be taken for the fraction.
  EXPECT_NE(decimal.spacing, fixedDemCellSize);
  MosaicOptions native;
  parseMosaicSpacing("native", native);
  EXPECT_TRUE(native.nativeSpacing);
  // The word sets just the flag and leaves the spacing at its default, so code that reads the
  // spacing has to look at the flag first.
  EXPECT_EQ(native.spacing, fixedDemCellSize);
  // Zero, negative and non-finite spacings are refused, as are halves of a fraction, a fraction
  // with a decimal part, trailing letters or a space inside, and the keyword in another case. The
  // message must repeat the text as typed, an empty one included.
  for (const char* bad : {"0", "-1", "", "1/", "/9", "1/0", "0/9", "1.5/9", "1/9x", "nan", "inf", "fine", "Native",
                          "1 /9"}) {
    MosaicOptions options;
    try {
      parseMosaicSpacing(bad, options);
      ADD_FAILURE() << "accepted '" << bad << "'";
    } catch (const OptionError& error) {
      EXPECT_NE(std::string(error.what()).find("--spacing '" + std::string(bad) + "'"), std::string::npos)
          << error.what();
    }
  }
  // Known fractions are named as such and others in decimals, here 0.0002 * 3600 = 0.72. The
  // degrees are printed to enough digits to tell the fixed spacing from an exact third.
  EXPECT_EQ(spacingText(fixedDemCellSize), "9.259259240934625e-05 degrees (1/3 arc-second)");
  EXPECT_EQ(spacingText(1.0 / 32400.0), "3.08641975308642e-05 degrees (1/9 arc-second)");
  EXPECT_EQ(spacingText(0.0002), "2e-04 degrees (0.72 arc-seconds)");
}

// The tiles a cut leaves out, gathered into blocks of whole tiles in
// lattice columns and rows: runs along a row, equal runs of consecutive rows
// merged, the last tile of a row or column as short as the lattice makes it.
TEST(MosaicCut, LeftOutTilesBecomeFewBlocks) {
  using Tiles = std::vector<std::pair<int64_t, int64_t>>;  // tile column, tile row
  // Tiles are counted from 0, the samples in the blocks from 1 with both ends included. Tile
  // column 1 covers 11 to 20, and tile column 2 would reach 30 but ends at 25 with the lattice;
  // the last tile row ends at 23 likewise.
  const struct {
    const char* label;
    Tiles tiles;
    std::vector<std::array<int64_t, 4>> blocks;  // first column, first row, last column, last row
  } rows[] = {
      {"none", {}, {}},
      {"one short corner tile", {{2, 2}}, {{21, 21, 25, 23}}},
      {"a row's run", {{0, 0}, {1, 0}, {2, 0}}, {{1, 1, 25, 10}}},
      {"two runs of a row", {{0, 0}, {2, 0}}, {{1, 1, 10, 10}, {21, 1, 25, 10}}},
      {"equal runs of rows merged", {{0, 0}, {1, 0}, {0, 1}, {1, 1}, {0, 2}, {1, 2}}, {{1, 1, 20, 23}}},
      {"unequal runs kept apart", {{0, 0}, {1, 0}, {0, 1}, {0, 2}, {1, 2}},
       {{1, 1, 20, 10}, {1, 11, 10, 20}, {1, 21, 20, 23}}},
      {"a gap of a row breaks a block", {{1, 0}, {1, 2}}, {{11, 1, 20, 10}, {11, 21, 20, 23}}},
      {"a ring round a kept tile", {{0, 0}, {1, 0}, {2, 0}, {0, 1}, {2, 1}, {0, 2}, {1, 2}, {2, 2}},
       {{1, 1, 25, 10}, {1, 11, 10, 20}, {21, 11, 25, 20}, {1, 21, 25, 23}}},
  };
  // Rows merge just when they follow each other directly and hold the same run. The ring shows the
  // limit: its middle row splits into two runs, neither equal to the full row above or below, so
  // four blocks remain of eight tiles.
  for (const auto& row : rows) {
    // Tiles of 10 samples on a lattice of 25 x 23: three tile columns and rows.
    const std::vector<DemMosaicOmission> blocks = tileBlocks(row.tiles, 10, 25, 23);
    // Compared in order as well as in content: blocks come by their first row, and from west to
    // east within a row.
    std::vector<std::array<int64_t, 4>> got;
    for (const DemMosaicOmission& b : blocks) got.push_back({b.firstColumn, b.firstRow, b.lastColumn, b.lastRow});
    EXPECT_EQ(got, row.blocks) << row.label;
  }
}

}  // namespace
}  // namespace th::tools
