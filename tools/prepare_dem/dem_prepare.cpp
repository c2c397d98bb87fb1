#include "tools/prepare_dem/dem_prepare.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>

#include <cpl_conv.h>
#include <cpl_error.h>
#include <gdal_alg.h>
#include <gdal_priv.h>
#include <gdal_vrt.h>
#include <gdalwarper.h>
#include <ogr_spatialref.h>

#include "common/text_format.h"
#include "tools/common/tool_files.h"
#include "units/unit_pool.h"

namespace th::tools {

namespace {

constexpr double cell = fixedDemCellSize;

// Rows handed to the writer at a time; a multiple of the warped dataset's
// block height, so that no block is warped twice.
constexpr int32_t rowsPerBlock = 128;

std::string lastGdalError() {
  const std::string text = CPLGetLastErrorMsg();
  return text.empty() ? "no reason given" : text;
}

// GDAL reports through its own handler; the tool reports through its
// messages, so GDAL stays quiet while the tool runs.
struct QuietGdal {
  QuietGdal() {
    GDALAllRegister();
    CPLPushErrorHandler(CPLQuietErrorHandler);
    CPLErrorReset();
  }
  ~QuietGdal() { CPLPopErrorHandler(); }
};

bool isMissing(double v, bool hasNoData, double noData) {
  return std::isnan(v) || (hasNoData && v == noData);
}

// A view of a band in which every sample equal to `value` (NaN included)
// reads as `replacement`, the view's no-data value.
std::unique_ptr<GDALDataset> replacedValues(GDALDataset& dataset, GDALRasterBand& band,
                                            double value, double replacement) {
  const int cols = dataset.GetRasterXSize(), rows = dataset.GetRasterYSize();
  std::unique_ptr<GDALDataset> view(GDALDataset::FromHandle(VRTCreate(cols, rows)));
  std::array<double, 6> transform{};
  dataset.GetGeoTransform(transform.data());
  view->SetGeoTransform(transform.data());
  view->SetSpatialRef(dataset.GetSpatialRef());
  view->AddBand(GDT_Float64, nullptr);
  GDALRasterBand* viewBand = view->GetRasterBand(1);
  viewBand->SetNoDataValue(replacement);
  // A complex source skips its no-data samples, which leaves the view's own
  // no-data value in their place.
  VRTAddComplexSource(static_cast<VRTSourcedRasterBandH>(GDALRasterBand::ToHandle(viewBand)),
                      GDALRasterBand::ToHandle(&band), 0, 0, cols, rows, 0, 0, cols, rows, 0.0,
                      1.0, value);
  return view;
}

// Source heights of exactly -9999.0, read block by block.
int64_t countMarkerHeights(GDALRasterBand& band, const std::string& source) {
  const int cols = band.GetXSize(), rows = band.GetYSize();
  int blockCols = 0, blockRows = 0;
  band.GetBlockSize(&blockCols, &blockRows);
  const int stripRows = std::max(1, std::min(rows, std::max(blockRows, 1 << 20 / std::max(cols, 1))));
  std::vector<double> strip(static_cast<std::size_t>(cols) * stripRows);
  int64_t count = 0;
  for (int row = 0; row < rows; row += stripRows) {
    const int n = std::min(stripRows, rows - row);
    if (band.RasterIO(GF_Read, 0, row, cols, n, strip.data(), cols, n, GDT_Float64, 0, 0,
                      nullptr) != CE_None) {
      throw ToolError(source + ": cannot read rows " + std::to_string(row + 1) + " to " +
                      std::to_string(row + n) + ": " + lastGdalError());
    }
    count += std::count(strip.begin(), strip.begin() + static_cast<std::ptrdiff_t>(cols) * n,
                        noDataValue);
  }
  return count;
}

std::optional<GDALResampleAlg> resamplingMethod(const std::string& name) {
  static const std::pair<const char*, GDALResampleAlg> methods[] = {
      {"near", GRA_NearestNeighbour}, {"bilinear", GRA_Bilinear}, {"cubic", GRA_Cubic},
      {"cubicspline", GRA_CubicSpline}, {"lanczos", GRA_Lanczos}, {"average", GRA_Average},
      {"mode", GRA_Mode}, {"min", GRA_Min}, {"max", GRA_Max}, {"med", GRA_Med}};
  for (const auto& [text, method] : methods) {
    if (name == text) return method;
  }
  return std::nullopt;
}

// A temporary file beside the target, renamed over it once complete.
class PendingFile {
 public:
  explicit PendingFile(const std::string& path) : path_(path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
      throw ToolError(path + ": is a directory");
    }
    const auto slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    std::string pattern = dir + (slash == std::string::npos ? "/." : ".") + base + ".XXXXXX";
    fd_ = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd_ < 0) throw ToolError(path + ": cannot create: " + std::strerror(errno));
    ::fchmod(fd_, 0644);
    tempPath_ = pattern;
  }
  ~PendingFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!committed_) ::unlink(tempPath_.c_str());
  }
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;

  void write(const char* data, std::size_t size) {
    while (size > 0) {
      const ssize_t n = ::write(fd_, data, size);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw ToolError(path_ + ": cannot write: " + std::strerror(errno));
      data += n;
      size -= static_cast<std::size_t>(n);
    }
  }
  void commit() {
    if (::fsync(fd_) != 0 || ::close(fd_) != 0) {
      fd_ = -1;
      throw ToolError(path_ + ": cannot write: " + std::strerror(errno));
    }
    fd_ = -1;
    if (::rename(tempPath_.c_str(), path_.c_str()) != 0) {
      throw ToolError(path_ + ": cannot create: " + std::strerror(errno));
    }
    committed_ = true;
  }

 private:
  std::string path_, tempPath_;
  int fd_ = -1;
  bool committed_ = false;
};

// Records of 16 x numCols bytes: the row's samples little-endian, then zeros.
class SampleWriter {
 public:
  SampleWriter(const std::string& path, int32_t numCols)
      : file_(path), numCols_(numCols), record_(16 * static_cast<std::size_t>(numCols), '\0') {}

  void writeRow(const double* samples) {
    char* out = record_.data();
    for (int32_t c = 0; c < numCols_; ++c) {
      uint64_t bits = std::bit_cast<uint64_t>(samples[c]);
      if constexpr (std::endian::native == std::endian::big) bits = __builtin_bswap64(bits);
      std::memcpy(out + 8 * static_cast<std::size_t>(c), &bits, 8);
    }
    file_.write(record_.data(), record_.size());
  }
  void commit() { file_.commit(); }

 private:
  PendingFile file_;
  int32_t numCols_;
  std::vector<char> record_;
};

void writeHeader(const DemGrid& grid, const std::string& path) {
  UnitPool pool;
  setVerbose(pool, false);
  const int32_t unit = checkOutUnit(pool);
  if (!openTextOutput(pool, unit, path, 0, true)) {
    throw ToolError(path + ": cannot create: " + std::strerror(errno));
  }
  TextOutputFile& out = *textOutput(pool, unit);
  if (!out.writeText(demHeaderText(grid)) || !out.commit()) {
    throw ToolError(path + ": cannot write: " + std::strerror(errno));
  }
}

void checkSize(const std::string& source, double numCols, double numRows) {
  if (numCols >= 1 && numRows >= 1 && numCols <= maxHeaderCount && numRows <= maxHeaderCount) {
    return;
  }
  if (numCols < 1 || numRows < 1) {
    throw ToolError(source + ": the area to cover holds no sample position");
  }
  char span[32];
  std::snprintf(span, sizeof span, "%.4f", maxHeaderCount * cell);
  throw ToolError(source + ": at one third of an arc-second the DEM would be " +
                  std::to_string(static_cast<long long>(numCols)) + " columns x " +
                  std::to_string(static_cast<long long>(numRows)) +
                  " rows, but its header holds at most " + std::to_string(maxHeaderCount) +
                  " of each; split the area with --extent WEST SOUTH EAST NORTH into pieces of at most " +
                  span + " degrees each way");
}

// The source's values after its own scale and offset, with every missing
// sample as the main program's marker.
struct ValueRules {
  bool hasNoData = false;
  double noData = 0.0;
  double scale = 1.0;
  double offset = 0.0;
};

ValueRules valueRules(GDALRasterBand& band) {
  ValueRules rules;
  int has = FALSE;
  rules.noData = band.GetNoDataValue(&has);
  rules.hasNoData = has != FALSE;
  rules.scale = band.GetScale();
  rules.offset = band.GetOffset();
  return rules;
}

// Streams the rows of `band` (a window of the source, or the warped view)
// into the sample file, block by block.
void streamRows(GDALRasterBand& band, int32_t colOffset, int32_t rowOffset, const DemGrid& grid,
                const ValueRules& rules, bool countNoDataHeights, const std::string& source,
                const PrepareOptions& options, PrepareReport& report) {
  SampleWriter writer(options.samplesPath, grid.numCols);
  const int32_t blockRows = std::min(rowsPerBlock, grid.numRows);
  std::vector<double> block(static_cast<std::size_t>(grid.numCols) * blockRows);
  const bool rescale = rules.scale != 1.0 || rules.offset != 0.0;
  for (int32_t row = 0; row < grid.numRows; row += blockRows) {
    const int32_t rows = std::min(blockRows, grid.numRows - row);
    if (band.RasterIO(GF_Read, colOffset, rowOffset + row, grid.numCols, rows, block.data(),
                      grid.numCols, rows, GDT_Float64, 0, 0, nullptr) != CE_None) {
      throw ToolError(source + ": cannot read rows " + std::to_string(rowOffset + row + 1) +
                      " to " + std::to_string(rowOffset + row + rows) + ": " + lastGdalError());
    }
    const std::size_t count = static_cast<std::size_t>(grid.numCols) * rows;
    for (std::size_t i = 0; i < count; ++i) {
      double& v = block[i];
      if (isMissing(v, rules.hasNoData, rules.noData)) {
        v = noDataValue;
        ++report.noDataSamples;
        continue;
      }
      if (rescale) v = v * rules.scale + rules.offset;
      if (v == noDataValue) {
        if (countNoDataHeights) ++report.realNoDataHeights;
        ++report.noDataSamples;
      }
    }
    for (int32_t r = 0; r < rows; ++r) {
      writer.writeRow(block.data() + static_cast<std::size_t>(r) * grid.numCols);
    }
    if (options.progress) options.progress(static_cast<double>(row + rows) / grid.numRows);
  }
  writer.commit();
}

struct Georeference {
  std::array<double, 6> transform{};
  OGRSpatialReference sourceSrs;  // empty: degrees assumed
  OGRSpatialReference targetSrs;  // the source's own geographic system
};

Georeference georeference(GDALDataset& dataset, const PrepareOptions& options,
                          PrepareReport& report) {
  Georeference geo;
  if (dataset.GetGeoTransform(geo.transform.data()) != CE_None) {
    throw ToolError(options.source +
                    ": has no georeferencing (no position and pixel size); give it one, for "
                    "example with gdal_translate -a_ullr and -a_srs");
  }
  if (!options.sourceSrs.empty()) {
    if (geo.sourceSrs.SetFromUserInput(options.sourceSrs.c_str()) != OGRERR_NONE) {
      throw ToolError("--source-srs '" + options.sourceSrs + "': not a coordinate system GDAL knows");
    }
  } else if (const OGRSpatialReference* own = dataset.GetSpatialRef()) {
    geo.sourceSrs = *own;
  }
  if (geo.sourceSrs.IsEmpty()) {
    const auto& t = geo.transform;
    const double xs[] = {t[0], t[0] + dataset.GetRasterXSize() * t[1]};
    const double ys[] = {t[3], t[3] + dataset.GetRasterYSize() * t[5]};
    const bool degrees = std::min(xs[0], xs[1]) >= -180.0 && std::max(xs[0], xs[1]) <= 360.0 &&
                         std::min(ys[0], ys[1]) >= -90.0 && std::max(ys[0], ys[1]) <= 90.0;
    if (!degrees) {
      throw ToolError(options.source +
                      ": has no coordinate system and its coordinates are not degrees; name "
                      "its system with --source-srs (for example EPSG:32615)");
    }
    report.notes.push_back(options.source +
                           ": has no coordinate system; its coordinates are taken as longitude "
                           "and latitude in degrees (--source-srs names another)");
    return geo;
  }
  geo.sourceSrs.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
  std::unique_ptr<OGRSpatialReference> geographic(geo.sourceSrs.CloneGeogCS());
  if (!geographic) {
    throw ToolError(options.source + ": its coordinate system has no geographic one to warp to");
  }
  geo.targetSrs = *geographic;
  geo.targetSrs.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
  return geo;
}

// A source in degrees with the output's spacing and north up needs no
// resampling: its samples are copied and only the origin is rounded to what
// the header can print (at most half its last digit).
bool onOutputGrid(GDALDataset& dataset, const Georeference& geo) {
  if (!geo.sourceSrs.IsEmpty() && !geo.sourceSrs.IsGeographic()) return false;
  const auto& t = geo.transform;
  if (t[2] != 0.0 || t[4] != 0.0 || t[5] >= 0.0) return false;
  // The spacing may differ in its last bits (1/10800 in double precision, for
  // one): accepted while the far edge moves by under a hundredth of a cell.
  const double drift = std::max(std::abs(t[1] - cell) * dataset.GetRasterXSize(),
                                std::abs(-t[5] - cell) * dataset.GetRasterYSize());
  return drift <= 0.01 * cell;
}

void copySamples(GDALDataset& dataset, GDALRasterBand& band, const Georeference& geo,
                 const PrepareOptions& options, PrepareReport& report) {
  const auto& t = geo.transform;
  const double firstX = t[0] + 0.5 * t[1];  // centre of the source's first column
  const double firstY = t[3] + 0.5 * t[5];  // centre of its first (north) row
  int64_t col0 = 0, col1 = dataset.GetRasterXSize() - 1;
  int64_t row0 = 0, row1 = dataset.GetRasterYSize() - 1;
  if (options.extent) {
    const auto& [west, south, east, north] = *options.extent;
    col0 = std::max<int64_t>(col0, static_cast<int64_t>(std::ceil((west - firstX) / t[1] - 1e-6)));
    col1 = std::min<int64_t>(col1, static_cast<int64_t>(std::floor((east - firstX) / t[1] + 1e-6)));
    row0 = std::max<int64_t>(row0, static_cast<int64_t>(std::ceil((firstY - north) / -t[5] - 1e-6)));
    row1 = std::min<int64_t>(row1, static_cast<int64_t>(std::floor((firstY - south) / -t[5] + 1e-6)));
  }
  checkSize(options.source, static_cast<double>(col1 - col0 + 1), static_cast<double>(row1 - row0 + 1));
  DemGrid& grid = report.grid;
  grid.numCols = static_cast<int32_t>(col1 - col0 + 1);
  grid.numRows = static_cast<int32_t>(row1 - row0 + 1);
  grid.west = headerReal(firstX + col0 * t[1], 10, false);
  grid.south = headerReal(firstY + row1 * t[5], 9, false);
  report.copied = true;
  streamRows(band, static_cast<int32_t>(col0), static_cast<int32_t>(row0), grid, valueRules(band),
             true, options.source, options, report);
}

// GDAL's transformer, destroyed with its owner unless handed on.
struct TransformerHandle {
  void* arg = nullptr;
  ~TransformerHandle() {
    if (arg) GDALDestroyGenImgProjTransformer(arg);
  }
};

void warpSamples(GDALDataset& dataset, GDALRasterBand& band, const Georeference& geo,
                 const PrepareOptions& options, PrepareReport& report) {
  CPLStringList transformerOptions;
  if (!geo.sourceSrs.IsEmpty()) {
    char* wkt = nullptr;
    geo.sourceSrs.exportToWkt(&wkt);
    transformerOptions.SetNameValue("SRC_SRS", wkt);
    CPLFree(wkt);
    geo.targetSrs.exportToWkt(&wkt);
    transformerOptions.SetNameValue("DST_SRS", wkt);
    CPLFree(wkt);
  }
  TransformerHandle transformer;
  transformer.arg = GDALCreateGenImgProjTransformer2(GDALDataset::ToHandle(&dataset), nullptr,
                                                     transformerOptions.List());
  if (!transformer.arg) {
    throw ToolError(options.source + ": cannot transform its coordinates to degrees: " +
                    lastGdalError());
  }
  double suggested[6];
  double area[4];  // min x, min y, max x, max y of the source in degrees
  int suggestedCols = 0, suggestedRows = 0;
  if (GDALSuggestedWarpOutput2(GDALDataset::ToHandle(&dataset), GDALGenImgProjTransform,
                               transformer.arg, suggested, &suggestedCols, &suggestedRows, area,
                               0) != CE_None) {
    throw ToolError(options.source + ": cannot find its extent in degrees: " + lastGdalError());
  }
  double west = area[0], south = area[1], east = area[2], north = area[3];
  if (options.extent) {
    west = (*options.extent)[0];
    south = (*options.extent)[1];
    east = (*options.extent)[2];
    north = (*options.extent)[3];
  }

  // Samples from the first printable position on or inside the west and
  // south edges, one cell apart, up to the east and north edges.
  DemGrid& grid = report.grid;
  grid.west = headerReal(west, 10, true);
  grid.south = headerReal(south, 9, true);
  const double numCols = std::ceil((east - grid.west.value) / cell - 1e-6);
  const double numRows = std::ceil((north - grid.south.value) / cell - 1e-6);
  checkSize(options.source, numCols, numRows);
  grid.numCols = static_cast<int32_t>(numCols);
  grid.numRows = static_cast<int32_t>(numRows);

  GDALResampleAlg method;
  if (options.resampling == "auto") {
    // The suggested spacing is about the source's own, in degrees.
    method = suggested[1] < cell ? GRA_Average : GRA_Bilinear;
    report.resampling = suggested[1] < cell ? "average" : "bilinear";
  } else {
    method = *resamplingMethod(options.resampling);
    report.resampling = options.resampling;
  }

  double target[6] = {grid.west.value - 0.5 * cell, cell, 0.0, grid.north() + 0.5 * cell, 0.0,
                      -cell};
  GDALSetGenImgProjTransformerDstGeoTransform(transformer.arg, target);

  // Missing samples must stay out of every interpolation kernel. The warper
  // leaves out one value per band, so NaN first becomes the source's own
  // no-data value, and that value (if not already) the marker, which also
  // keeps real heights of -9999.0 out.
  const ValueRules rules = valueRules(band);
  const double sourceNoData = rules.hasNoData ? rules.noData : noDataValue;
  const std::unique_ptr<GDALDataset> nanFree = replacedValues(dataset, band, NAN, sourceNoData);
  std::unique_ptr<GDALDataset> markerView;
  GDALDataset* view = nanFree.get();
  if (sourceNoData != noDataValue) {
    markerView = replacedValues(*nanFree, *nanFree->GetRasterBand(1), sourceNoData, noDataValue);
    view = markerView.get();
  }
  if (!(rules.hasNoData && rules.noData == noDataValue)) {
    report.realNoDataHeights = countMarkerHeights(band, options.source);
  }

  GDALWarpOptions* warp = GDALCreateWarpOptions();
  warp->hSrcDS = GDALDataset::ToHandle(view);
  warp->nBandCount = 1;
  warp->panSrcBands = static_cast<int*>(CPLMalloc(sizeof(int)));
  warp->panSrcBands[0] = 1;
  warp->panDstBands = static_cast<int*>(CPLMalloc(sizeof(int)));
  warp->panDstBands[0] = 1;
  warp->eResampleAlg = method;
  warp->eWorkingDataType = GDT_Float64;
  warp->padfDstNoDataReal = static_cast<double*>(CPLMalloc(sizeof(double)));
  warp->padfDstNoDataReal[0] = noDataValue;
  warp->padfDstNoDataImag = static_cast<double*>(CPLMalloc(sizeof(double)));
  warp->padfDstNoDataImag[0] = 0.0;
  warp->padfSrcNoDataReal = static_cast<double*>(CPLMalloc(sizeof(double)));
  warp->padfSrcNoDataReal[0] = noDataValue;
  warp->padfSrcNoDataImag = static_cast<double*>(CPLMalloc(sizeof(double)));
  warp->padfSrcNoDataImag[0] = 0.0;
  warp->papszWarpOptions = CSLSetNameValue(warp->papszWarpOptions, "INIT_DEST", "NO_DATA");
  warp->pfnTransformer = GDALGenImgProjTransform;
  warp->pTransformerArg = transformer.arg;
  GDALDatasetH warped = GDALCreateWarpedVRT(GDALDataset::ToHandle(view), grid.numCols,
                                            grid.numRows, target, warp);
  GDALDestroyWarpOptions(warp);
  if (!warped) throw ToolError(options.source + ": cannot warp: " + lastGdalError());
  transformer.arg = nullptr;  // the warped dataset owns it now
  const std::unique_ptr<GDALDataset> warpedView(GDALDataset::FromHandle(warped));

  // Missing samples come out of the warper as the marker already; only the
  // scale and offset remain to apply.
  ValueRules warpedRules;
  warpedRules.hasNoData = true;
  warpedRules.noData = noDataValue;
  warpedRules.scale = rules.scale;
  warpedRules.offset = rules.offset;
  streamRows(*warpedView->GetRasterBand(1), 0, 0, grid, warpedRules, false, options.source,
             options, report);
}

}  // namespace

HeaderReal headerReal(double value, int width, bool roundUp) {
  for (int decimals = width - 2; decimals >= 0; --decimals) {
    const double scale = std::pow(10.0, decimals);
    // The tolerance keeps a value already printable (up to its binary
    // representation) from moving up by a whole digit.
    const double digits = roundUp ? std::ceil(value * scale - 1e-6) : std::nearbyint(value * scale);
    char buffer[64];
    const int length = std::snprintf(buffer, sizeof buffer, "%.*f", decimals, digits / scale);
    if (length < 0 || length > width) continue;
    HeaderReal result;
    result.text.assign(buffer, length);
    std::from_chars(buffer, buffer + length, result.value);
    return result;
  }
  throw ToolError("the value " + std::to_string(value) + " does not fit in " +
                  std::to_string(width) + " characters");
}

double DemGrid::north() const { return static_cast<double>(numRows - 1) * cell + south.value; }

double DemGrid::east() const { return static_cast<double>(numCols - 1) * cell + west.value; }

std::string demHeaderText(const DemGrid& grid) {
  // Each keyword and its one blank fill exactly the columns before a field.
  std::string text;
  text += "ncols " + formatInteger(grid.numCols, 5) + '\n';
  text += "nrows " + formatInteger(grid.numRows, 5) + '\n';
  text += "xllcorner " + formatText(grid.west.text, 10) + '\n';
  text += "yllcorner " + formatText(grid.south.text, 9) + '\n';
  text += "cellsize " + headerReal(cell, 8, false).text + '\n';
  text += "NODATA_value " + formatInteger(static_cast<long long>(noDataValue), 5) + '\n';
  return text;
}

PrepareReport prepareDem(const PrepareOptions& options) {
  if (options.resampling != "auto" && !resamplingMethod(options.resampling)) {
    throw ToolError("--resampling '" + options.resampling +
                    "': not one of auto, near, bilinear, cubic, cubicspline, lanczos, average, "
                    "mode, min, max, med");
  }
  if (options.extent) {
    const auto& [west, south, east, north] = *options.extent;
    if (!(west < east && south < north)) {
      throw ToolError("--extent: WEST SOUTH EAST NORTH must have west < east and south < north");
    }
  }
  QuietGdal quiet;
  std::unique_ptr<GDALDataset> dataset(
      GDALDataset::Open(options.source.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY));
  if (!dataset) {
    std::string why = CPLGetLastErrorMsg();
    struct stat info {};
    if (why.empty()) {
      // Sources need not be files (a NetCDF variable, a virtual path), so a
      // missing file is only the likeliest reason.
      why = ::stat(options.source.c_str(), &info) != 0 ? std::strerror(errno)
                                                       : "not a raster GDAL can read";
    }
    throw ToolError(options.source + ": cannot open as a raster: " + why);
  }
  if (options.band < 1 || options.band > dataset->GetRasterCount()) {
    throw ToolError(options.source + ": has no band " + std::to_string(options.band) + " (it has " +
                    std::to_string(dataset->GetRasterCount()) + ")");
  }
  GDALRasterBand& band = *dataset->GetRasterBand(options.band);
  PrepareReport report;
  const Georeference geo = georeference(*dataset, options, report);
  if (onOutputGrid(*dataset, geo)) {
    copySamples(*dataset, band, geo, options, report);
  } else {
    warpSamples(*dataset, band, geo, options, report);
  }
  writeHeader(report.grid, options.headerPath);
  if (report.realNoDataHeights > 0) {
    report.notes.push_back(
        options.source + ": holds " + std::to_string(report.realNoDataHeights) +
        " heights of exactly -9999.0, which the main program takes as missing samples");
  }
  return report;
}

DemCheck checkDem(const std::string& headerPath, const std::string& samplesPath) {
  DemCheck check;
  check.dem = readDemPair(headerPath, samplesPath);
  const DemRaster& dem = check.dem;
  if (dem.demNumRows <= 0) {
    throw ToolError(headerPath + ": line 2 gives " + std::to_string(dem.demNumRows) +
                    " rows; the DEM needs at least one");
  }
  std::ifstream samples(samplesPath, std::ios::binary);
  struct stat info {};
  if (!samples || ::stat(samplesPath.c_str(), &info) != 0) {
    throw ToolError(samplesPath + ": cannot open: " + std::strerror(errno));
  }
  check.recordLength = 16 * static_cast<int64_t>(dem.demNumCols);
  const int64_t size = info.st_size;
  if (size % check.recordLength != 0) {
    throw ToolError(samplesPath + ": " + std::to_string(size) +
                    " bytes are not a whole number of records of " +
                    std::to_string(check.recordLength) + " bytes (16 x " +
                    std::to_string(dem.demNumCols) + " columns, as " + headerPath + " says)");
  }
  check.records = size / check.recordLength;
  if (check.records < dem.demNumRows) {
    throw ToolError(samplesPath + ": holds " + std::to_string(check.records) + " records, but " +
                    headerPath + " gives " + std::to_string(dem.demNumRows) + " rows");
  }
  std::vector<double> row(dem.demNumCols);
  check.minHeight = INFINITY;
  check.maxHeight = -INFINITY;
  for (int32_t r = 1; r <= dem.demNumRows; ++r) {
    samples.seekg((static_cast<int64_t>(r) - 1) * check.recordLength);
    if (!samples.read(reinterpret_cast<char*>(row.data()), 8 * static_cast<std::streamsize>(dem.demNumCols))) {
      throw ToolError(samplesPath + ": cannot read record " + std::to_string(r));
    }
    for (double& v : row) {
      if constexpr (std::endian::native == std::endian::big) {
        v = std::bit_cast<double>(__builtin_bswap64(std::bit_cast<uint64_t>(v)));
      }
      if (isMissingSample(v)) {
        ++check.noDataSamples;
        continue;
      }
      ++check.heightSamples;
      check.minHeight = std::min(check.minHeight, v);
      check.maxHeight = std::max(check.maxHeight, v);
    }
  }
  return check;
}

std::string describeDem(const std::string& headerPath, const std::string& samplesPath,
                        const DemCheck& check) {
  const DemRaster& dem = check.dem;
  char text[512];
  std::string out;
  std::snprintf(text, sizeof text,
                "%s: %d columns x %d rows, samples %.17g degrees apart\n"
                "  x of the samples, west to east: %.9f .. %.9f\n"
                "  y of the samples, south to north: %.9f .. %.9f\n",
                headerPath.c_str(), dem.demNumCols, dem.demNumRows, dem.demCellSize, dem.demWest,
                dem.demEast, dem.demSouth, dem.demNorth);
  out += text;
  std::snprintf(text, sizeof text, "%s: %lld records of %lld bytes", samplesPath.c_str(),
                static_cast<long long>(check.records), static_cast<long long>(check.recordLength));
  out += text;
  if (check.records > dem.demNumRows) {
    out += " (the main program reads the first " + std::to_string(dem.demNumRows) + ")";
  }
  if (check.heightSamples > 0) {
    std::snprintf(text, sizeof text, "; heights %.6g .. %.6g", check.minHeight, check.maxHeight);
    out += text;
  }
  out += "; " + std::to_string(check.noDataSamples) + " of " +
         std::to_string(check.noDataSamples + check.heightSamples) + " samples missing\n";
  return out;
}

}  // namespace th::tools
