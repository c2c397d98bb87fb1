#include "tools/prepare_dem/dem_prepare.h"

#include <gdal_priv.h>
#include <gtest/gtest.h>
#include <ogr_spatialref.h>

#include <array>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>

#include "raster/dem_raster.h"
#include "tests/tools/tool_test_support.h"
#include "tools/common/tool_files.h"
#include "units/unit_pool.h"

namespace th::tools {
namespace {

using testing::ScratchDir;

constexpr double cell = fixedDemCellSize;
constexpr float nanValue = std::numeric_limits<float>::quiet_NaN();

struct SourceRaster {
  int cols = 0;
  int rows = 0;
  std::array<double, 6> transform{};
  std::string srs;  // empty: no coordinate system
  std::optional<double> noData;
  std::vector<float> values;  // row by row from the north
};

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
  std::vector<float> values = raster.values;
  ASSERT_EQ(band->RasterIO(GF_Write, 0, 0, raster.cols, raster.rows, values.data(), raster.cols,
                           raster.rows, GDT_Float32, 0, 0, nullptr),
            CE_None);
}

// The header read back by the main program's own reader.
DemRaster readBack(const std::string& header, const std::string& samples) {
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
  int64_t rows() const { return static_cast<int64_t>(bytes_.size()) / (16 * cols_); }
  bool wholeRecords() const { return bytes_.size() % (16 * static_cast<std::size_t>(cols_)) == 0; }
  double at(int64_t r, int64_t c) const {  // 1-based, rows from the north
    uint64_t bits = 0;
    const std::size_t offset = static_cast<std::size_t>((r - 1) * 16 * cols_ + 8 * (c - 1));
    for (int k = 0; k < 8; ++k) bits |= uint64_t{static_cast<unsigned char>(bytes_[offset + k])} << (8 * k);
    double value;
    std::memcpy(&value, &bits, 8);
    return value;
  }
  bool secondHalvesZero() const {
    for (int64_t r = 0; r < rows(); ++r) {
      for (int64_t i = 8 * cols_; i < 16 * cols_; ++i) {
        if (bytes_[r * 16 * cols_ + i] != '\0') return false;
      }
    }
    return true;
  }

 private:
  std::string bytes_;
  int64_t cols_;
};

PrepareOptions optionsFor(const ScratchDir& dir, const std::string& source) {
  PrepareOptions options;
  options.source = source;
  options.headerPath = dir.file("dem.asc");
  options.samplesPath = dir.file("dem.bin");
  return options;
}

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
  raster.transform = {west - cell / 2, cell, 0, north + cell / 2, 0, -cell};
  raster.srs = srs;
  raster.noData = -32768.0;
  for (int r = 1; r <= raster.rows; ++r) {
    for (int c = 1; c <= raster.cols; ++c) raster.values.push_back(100.0f * r + c + 0.25f);
  }
  raster.values[0 * 7 + 1] = -32768.0f;  // row 1, column 2
  raster.values[2 * 7 + 3] = nanValue;   // row 3, column 4
  raster.values[1 * 7 + 4] = -9999.0f;   // row 2, column 5
  return raster;
}

TEST(PrepareDemTest, SourceOnTheGridIsCopiedSampleForSample) {
  for (const std::string srs : {"EPSG:4326", ""}) {
    SCOPED_TRACE("coordinate system '" + srs + "'");
    ScratchDir dir;
    const SourceRaster source = exactGridSource(srs);
    writeGeoTiff(dir.file("exact.tif"), source);
    const PrepareReport report = prepareDem(optionsFor(dir, dir.file("exact.tif")));

    EXPECT_TRUE(report.copied);
    EXPECT_EQ(report.noDataSamples, 3);
    EXPECT_EQ(report.realNoDataHeights, 1);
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
  static constexpr double originX = 400000.0, originY = 3300000.0, pixel = 30.0;

  void SetUp() override {
    SourceRaster raster;
    raster.cols = raster.rows = 60;
    raster.transform = {originX, pixel, 0, originY, 0, -pixel};
    raster.srs = "EPSG:32615";
    raster.noData = -32768.0;
    raster.values.assign(60 * 60, 0.0f);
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
    utm.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    geographic.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    std::unique_ptr<OGRCoordinateTransformation> toDegrees(
        OGRCreateCoordinateTransformation(&utm, &geographic));
    toDegrees->Transform(1, &x, &y);
    const int64_t c = std::llround((x - dem.demWest) / cell) + 1;
    const int64_t r = std::llround((dem.demNorth - y) / cell) + 1;
    EXPECT_TRUE(c >= 1 && c <= dem.demNumCols && r >= 1 && r <= dem.demNumRows);
    return samples->at(r, c);
  }
  // Centre of a source pixel (0-based column and row).
  static double pixelX(double c) { return originX + (c + 0.5) * pixel; }
  static double pixelY(double r) { return originY - (r + 0.5) * pixel; }

  ScratchDir dir;
  PrepareReport report;
  DemRaster dem;
  std::optional<Samples> samples;
};

TEST_F(WarpedSourceTest, HeaderDescribesTheWarpedGridExactly) {
  EXPECT_FALSE(report.copied);
  EXPECT_EQ(report.resampling, "bilinear");  // 30 m pixels onto 10 m samples
  EXPECT_EQ(dem.demNumCols, report.grid.numCols);
  EXPECT_EQ(dem.demNumRows, report.grid.numRows);
  EXPECT_EQ(dem.demWest, report.grid.west.value);
  EXPECT_EQ(dem.demSouth, report.grid.south.value);
  // 1.8 km of ground at about 9 m (east) and 10 m (north) per sample.
  EXPECT_NEAR(dem.demNumCols, 1800 / 8.95, 10);
  EXPECT_NEAR(dem.demNumRows, 1800 / 10.25, 10);
  ASSERT_TRUE(samples->wholeRecords());
  EXPECT_EQ(samples->rows(), dem.demNumRows);
  EXPECT_TRUE(samples->secondHalvesZero());
}

TEST_F(WarpedSourceTest, RaisedBlockLandsAtItsCoordinates) {
  EXPECT_DOUBLE_EQ(sampleNear(pixelX(22.5), pixelY(32.5)), 50.0);
  EXPECT_EQ(sampleNear(pixelX(40), pixelY(32.5)), 0.0);
  // Bilinear values pass 25 on the block's edges (pixel boundaries), so 12 m
  // inside each edge lies above and 12 m outside below: a shift of half a
  // source pixel would swap them.
  const double westEdge = originX + 20 * pixel, eastEdge = originX + 26 * pixel;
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
    prepareDem(optionsFor(dir, dir.file("wide.tif")));
    FAIL() << "no error";
  } catch (const ToolError& error) {
    const std::string text = error.what();
    EXPECT_NE(text.find("wide.tif"), std::string::npos) << text;
    EXPECT_NE(text.find("99999"), std::string::npos) << text;
    EXPECT_NE(text.find("--extent"), std::string::npos) << text;
  }
  EXPECT_FALSE(std::filesystem::exists(dir.file("dem.asc")));
  EXPECT_FALSE(std::filesystem::exists(dir.file("dem.bin")));

  // A piece of it fits.
  PrepareOptions piece = optionsFor(dir, dir.file("wide.tif"));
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
  EXPECT_EQ(check.minHeight, 101.25);
  EXPECT_EQ(check.maxHeight, 507.25);
  EXPECT_NE(describeDem(dir.file("dem.asc"), dir.file("dem.bin"), check).find("-93.912345"),
            std::string::npos);

  const std::string samples = testing::readFile(dir.file("dem.bin"));
  struct Broken {
    std::string header;
    std::string samples;
    std::string named;  // the file the message must name
    std::string says;
  };
  const std::string header = testing::readFile(dir.file("dem.asc"));
  std::string badWest = header;
  badWest.replace(badWest.find("-93.912345"), 10, "-93.9x2345");
  const Broken cases[] = {
      {header, samples.substr(0, samples.size() - 8), "broken.bin", "whole number of records"},
      {header, samples.substr(0, samples.size() - 16 * 7), "broken.bin", "holds 4 records"},
      {badWest, samples, "broken.asc", "line 3"},
  };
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

}  // namespace
}  // namespace th::tools
