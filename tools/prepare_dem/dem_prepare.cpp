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
#include <memory>
#include <mutex>

#include <cpl_conv.h>
#include <cpl_error.h>
#include <cpl_json.h>
#include <cpl_string.h>
#include <gdal_priv.h>
#include <gdal_utils.h>
#include <gdal_vrt.h>
#include <gdalwarper.h>
#include <ogr_spatialref.h>
#include <vrtdataset.h>

#include "common/file_io.h"
#include "common/text_format.h"
#include "tools/common/dem_sidecar.h"
#include "tools/common/tool_files.h"

// Set for the whole project by its top-level CMakeLists.txt.
#ifndef TERRAIN_VERSION
#define TERRAIN_VERSION "unknown"
#endif

namespace th::tools {

namespace {

constexpr double cell = fixedDemCellSize;

// Rows handed to the writer at a time; a multiple of the warped dataset's
// block height, so that no block is warped twice.
constexpr int32_t rowsPerBlock = 128;

// Values of this magnitude are fill values of some writer (-3.4e38 for a
// Float32 raster whose no-data was never declared), not heights.
constexpr double implausibleMagnitude = 1e30;

bool isImplausible(double v) { return !std::isfinite(v) || std::abs(v) >= implausibleMagnitude; }

const char* const missingPixelFunction = "terrain_heights_missing";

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

// gdalwarp arguments that would change the output grid, its type or its
// no-data value, which the DEM format fixes, or that have their own option.
bool reservedWarpArgument(const std::string& arg) {
  static const char* const reserved[] = {
      "-t_srs", "-s_srs", "-te", "-te_srs", "-tr", "-ts", "-tap", "-of", "-ot", "-r",
      "-srcnodata", "-dstnodata", "-b", "-srcband", "-dstband", "-srcalpha", "-dstalpha",
      "-co", "-overwrite", "-cutline", "-crop_to_cutline", "-ct", "-s_coord_epoch",
      "-t_coord_epoch", "-nosrcalpha", "-if", "-oo", "-doo", "-geoloc", "-to", "-order",
      "-tps", "-rpc", "-novshiftgrid", "-vshift"};
  for (const char* name : reserved) {
    if (arg == name) return true;
  }
  return false;
}

// A CRS from any text OGR takes, in longitude, latitude order.
OGRSpatialReference crsFromText(const std::string& text, const std::string& what) {
  OGRSpatialReference crs;
  if (text.empty() || crs.SetFromUserInput(text.c_str()) != OGRERR_NONE) {
    throw OptionError(what + " '" + text + "': not a coordinate system GDAL knows");
  }
  crs.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
  return crs;
}

// The horizontal part of a target CRS, which must be geographic.
OGRSpatialReference geographicTarget(const std::string& text) {
  OGRSpatialReference crs = crsFromText(text, "-t_srs");
  if (crs.IsCompound()) crs.StripVertical();
  if (!crs.IsGeographic() || crs.IsGeocentric()) {
    const char* name = crs.GetName();
    throw OptionError(std::string("-t_srs '") + text + "': " + (name ? name : "this CRS") +
                      " is not geographic; the DEM's samples are one third of an arc-second "
                      "apart in longitude and latitude, so the target must be a geographic CRS "
                      "(for example EPSG:4269 or EPSG:4326)");
  }
  return crs;
}

// "NAD83 (EPSG:4269)", or the name alone when no EPSG code is known.
std::string crsLabel(const OGRSpatialReference& crs) {
  const char* name = crs.GetName();
  std::string label = name ? name : "unnamed";
  OGRSpatialReference identified(crs);
  const char* authority = identified.GetAuthorityName(nullptr);
  if (!authority) {
    identified.AutoIdentifyEPSG();
    authority = identified.GetAuthorityName(nullptr);
  }
  const char* code = identified.GetAuthorityCode(nullptr);
  if (authority && code) label += std::string(" (") + authority + ":" + code + ")";
  return label;
}

std::string wkt2(const OGRSpatialReference& crs) {
  char* text = nullptr;
  const char* const options[] = {"FORMAT=WKT2", nullptr};
  crs.exportToWkt(&text, options);
  std::string result = text ? text : "";
  CPLFree(text);
  return result;
}

// The datum's name as WKT2 gives it ("North American Datum 1983", "World
// Geodetic System 1984 ensemble"), not the WKT1 form ("WGS_1984").
std::string datumName(const OGRSpatialReference& crs, const std::string& wkt) {
  for (const char* key : {"DATUM[\"", "ENSEMBLE[\""}) {
    const auto begin = wkt.find(key);
    if (begin == std::string::npos) continue;
    const auto nameBegin = begin + std::strlen(key);
    const auto nameEnd = wkt.find('"', nameBegin);
    if (nameEnd != std::string::npos) return wkt.substr(nameBegin, nameEnd - nameBegin);
  }
  const char* datum = crs.GetAttrValue("DATUM");
  return datum ? datum : "";
}

// An output written aside and put in place by commit(), as a FileReplacement
// does it; its failures are the tool's errors, naming the file.
class PendingFile {
 public:
  explicit PendingFile(const std::string& path) : file_(path) {
    if (!file_.create()) fail("cannot create");
  }
  void write(const char* data, std::size_t size) {
    if (!file_.write(data, size)) fail("cannot write");
  }
  void write(const std::string& text) { write(text.data(), text.size()); }
  // Written through to the disk: after this only the rename remains.
  void finish() {
    if (!file_.finish()) fail("cannot write");
  }
  void commit() {
    if (!file_.commit()) fail("cannot create");
  }

 private:
  [[noreturn]] void fail(const char* what) {
    const int error = errno;
    throw ToolError(file_.path() + ": " + what + ": " + std::strerror(error));
  }
  FileReplacement file_;
};

// Every output goes into an existing, writable folder and is not a folder
// itself: checked before the source is even opened.
void checkOutputPath(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
    throw ToolError(path + ": is a folder, not a file");
  }
  const auto slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  if (::stat(dir.c_str(), &info) != 0) {
    throw ToolError(path + ": cannot create: its folder " + dir + ": " + std::strerror(errno));
  }
  if (!S_ISDIR(info.st_mode)) throw ToolError(path + ": cannot create: " + dir + " is not a folder");
  if (::access(dir.c_str(), W_OK | X_OK) != 0) {
    throw ToolError(path + ": cannot create in " + dir + ": " + std::strerror(errno));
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

// How the source's values become heights in US survey feet, and which of
// them are missing.
struct ValueRules {
  bool hasNoData = false;
  double noData = 0.0;  // as the band's values read back, widened to double
  double scale = 1.0;
  double offset = 0.0;
  VerticalUnit unit = VerticalUnit::metre;
};

// The source's no-data value as its samples hold it: a Float32 band holds
// the single-precision value, so that is what an option's text must match.
double noDataAsStored(GDALRasterBand& band, double value) {
  if (band.GetRasterDataType() == GDT_Float32 && std::isfinite(value) &&
      std::abs(value) <= std::numeric_limits<float>::max()) {
    return static_cast<double>(static_cast<float>(value));
  }
  return value;
}

bool isSourceNoData(double v, const ValueRules& rules) {
  return rules.hasNoData && (v == rules.noData || (std::isnan(rules.noData) && std::isnan(v)));
}

// Counts, over the whole source, the heights of exactly -9999.0 and the
// implausible values that are not its no-data value.
struct SourceCounts {
  int64_t markerHeights = 0;
  int64_t implausible = 0;
};

SourceCounts countSourceValues(GDALRasterBand& band, const ValueRules& rules,
                               const std::string& source, const std::function<void(double)>& progress) {
  const int cols = band.GetXSize(), rows = band.GetYSize();
  int blockCols = 0, blockRows = 0;
  band.GetBlockSize(&blockCols, &blockRows);
  const int stripRows = std::max(1, std::min(rows, std::max(blockRows, (1 << 20) / std::max(cols, 1))));
  std::vector<double> strip(static_cast<std::size_t>(cols) * stripRows);
  SourceCounts counts;
  for (int row = 0; row < rows; row += stripRows) {
    const int n = std::min(stripRows, rows - row);
    if (band.RasterIO(GF_Read, 0, row, cols, n, strip.data(), cols, n, GDT_Float64, 0, 0,
                      nullptr) != CE_None) {
      throw ToolError(source + ": cannot read rows " + std::to_string(row + 1) + " to " +
                      std::to_string(row + n) + ": " + lastGdalError());
    }
    for (std::size_t i = 0; i < static_cast<std::size_t>(cols) * n; ++i) {
      const double v = strip[i];
      if (isSourceNoData(v, rules)) continue;
      if (isImplausible(v)) {
        ++counts.implausible;
      } else if (v == noDataValue) {
        ++counts.markerHeights;
      }
    }
    if (progress) progress(static_cast<double>(row + n) / rows);
  }
  return counts;
}

// Derived-band pixel function: implausible values become the marker.
CPLErr markImplausible(void** sources, int sourceCount, void* data, int cols, int rows,
                       GDALDataType sourceType, GDALDataType bufferType, int pixelSpace,
                       int lineSpace) {
  if (sourceCount != 1 || sourceType != GDT_Float64) return CE_Failure;
  const double* in = static_cast<const double*>(sources[0]);
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < cols; ++c) {
      double v = in[static_cast<std::size_t>(r) * cols + c];
      if (isImplausible(v)) v = noDataValue;
      GDALCopyWords(&v, GDT_Float64, 0,
                    static_cast<GByte*>(data) + static_cast<GSpacing>(r) * lineSpace +
                        static_cast<GSpacing>(c) * pixelSpace,
                    bufferType, 0, 1);
    }
  }
  return CE_None;
}

// A virtual dataset of the source's size and georeferencing, one band.
std::unique_ptr<GDALDataset> emptyView(GDALDataset& dataset, const OGRSpatialReference& crs) {
  const int cols = dataset.GetRasterXSize(), rows = dataset.GetRasterYSize();
  std::unique_ptr<GDALDataset> view(GDALDataset::FromHandle(VRTCreate(cols, rows)));
  std::array<double, 6> transform{};
  dataset.GetGeoTransform(transform.data());
  view->SetGeoTransform(transform.data());
  if (!crs.IsEmpty()) view->SetSpatialRef(&crs);
  return view;
}

// A view of a band in which every sample equal to `value` reads as the
// marker, the view's no-data value.
std::unique_ptr<GDALDataset> noDataAsMarker(GDALDataset& dataset, GDALRasterBand& band,
                                            double value, const OGRSpatialReference& crs) {
  std::unique_ptr<GDALDataset> view = emptyView(dataset, crs);
  view->AddBand(GDT_Float64, nullptr);
  GDALRasterBand* viewBand = view->GetRasterBand(1);
  viewBand->SetNoDataValue(noDataValue);
  const int cols = dataset.GetRasterXSize(), rows = dataset.GetRasterYSize();
  // A complex source skips its no-data samples, which leaves the view's own
  // no-data value in their place.
  VRTAddComplexSource(static_cast<VRTSourcedRasterBandH>(GDALRasterBand::ToHandle(viewBand)),
                      GDALRasterBand::ToHandle(&band), 0, 0, cols, rows, 0, 0, cols, rows, 0.0,
                      1.0, value);
  return view;
}

// A view in which NaN, infinities and magnitudes from 1e30 read as the
// marker, the view's no-data value, so that the warper leaves them out of
// every kernel.
std::unique_ptr<GDALDataset> implausibleAsMarker(GDALDataset& dataset, GDALRasterBand& band,
                                                 const OGRSpatialReference& crs) {
  static std::once_flag registered;
  std::call_once(registered, [] { GDALAddDerivedBandPixelFunc(missingPixelFunction, markImplausible); });
  std::unique_ptr<GDALDataset> view = emptyView(dataset, crs);
  CPLStringList bandOptions;
  bandOptions.SetNameValue("subClass", "VRTDerivedRasterBand");
  bandOptions.SetNameValue("PixelFunctionType", missingPixelFunction);
  bandOptions.SetNameValue("SourceTransferType", "Float64");
  if (view->AddBand(GDT_Float64, bandOptions.List()) != CE_None) {
    throw ToolError("cannot set up the source's missing values: " + lastGdalError());
  }
  GDALRasterBand* viewBand = view->GetRasterBand(1);
  viewBand->SetNoDataValue(noDataValue);
  const int cols = dataset.GetRasterXSize(), rows = dataset.GetRasterYSize();
  VRTAddSimpleSource(static_cast<VRTSourcedRasterBandH>(GDALRasterBand::ToHandle(viewBand)),
                     GDALRasterBand::ToHandle(&band), 0, 0, cols, rows, 0, 0, cols, rows, nullptr,
                     VRT_NODATA_UNSET);
  return view;
}

// Streams the rows of `band` (a window of the source, or the warped view)
// into the sample file, block by block, as heights in US survey feet.
void streamRows(GDALRasterBand& band, int32_t colOffset, int32_t rowOffset, const DemGrid& grid,
                const ValueRules& rules, bool countSourceValues, const std::string& source,
                const std::function<void(double)>& progress, PendingFile& out,
                PrepareReport& report) {
  const int32_t blockRows = std::min(rowsPerBlock, grid.numRows);
  std::vector<double> block(static_cast<std::size_t>(grid.numCols) * blockRows);
  std::vector<char> record(static_cast<std::size_t>(demRecordLength(grid.numCols)));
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
      if (isSourceNoData(v, rules)) {
        v = noDataValue;
        ++report.noDataSamples;
        continue;
      }
      if (isImplausible(v)) {
        if (countSourceValues) ++report.implausibleValues;
        v = noDataValue;
        ++report.noDataSamples;
        continue;
      }
      if (v == noDataValue) {
        if (countSourceValues) ++report.realNoDataHeights;
        ++report.noDataSamples;
        continue;
      }
      if (rescale) v = v * rules.scale + rules.offset;
      v = toUsSurveyFeet(v, rules.unit);
      if (v == noDataValue) {
        ++report.realNoDataHeights;
        ++report.noDataSamples;
      }
    }
    for (int32_t r = 0; r < rows; ++r) {
      encodeDemRecord(block.data() + static_cast<std::size_t>(r) * grid.numCols, grid.numCols,
                      record.data());
      out.write(record.data(), record.size());
    }
    if (progress) progress(static_cast<double>(row + rows) / grid.numRows);
  }
}

struct Georeference {
  std::array<double, 6> transform{};
  OGRSpatialReference sourceSrs;  // empty: degrees assumed
  OGRSpatialReference targetSrs;  // geographic; empty when the source names none and no -t_srs
};

Georeference georeference(GDALDataset& dataset, const PrepareOptions& options,
                          const std::function<void(const std::string&)>& note) {
  Georeference geo;
  if (dataset.GetGeoTransform(geo.transform.data()) != CE_None) {
    throw ToolError(options.source +
                    ": has no georeferencing (no position and pixel size); give it one, for "
                    "example with gdal_translate -a_ullr and -a_srs");
  }
  if (!options.sourceSrs.empty()) {
    geo.sourceSrs = crsFromText(options.sourceSrs, "--source-srs");
  } else if (const OGRSpatialReference* own = dataset.GetSpatialRef()) {
    geo.sourceSrs = *own;
  }
  if (!options.targetSrs.empty()) geo.targetSrs = geographicTarget(options.targetSrs);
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
    note(options.source + ": has no coordinate system; its coordinates are taken as longitude "
         "and latitude in degrees" +
         (geo.targetSrs.IsEmpty() ? std::string(" (--source-srs names another)")
                                  : " of the target CRS " + crsLabel(geo.targetSrs)));
    // Its degrees are the target's: the warp is then a pure resampling.
    geo.sourceSrs = geo.targetSrs;
    return geo;
  }
  geo.sourceSrs.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
  if (geo.targetSrs.IsEmpty()) {
    std::unique_ptr<OGRSpatialReference> geographic(geo.sourceSrs.CloneGeogCS());
    if (!geographic) {
      throw ToolError(options.source + ": its coordinate system has no geographic one to warp to; "
                      "name the target with -t_srs");
    }
    geo.targetSrs = *geographic;
    geo.targetSrs.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    note("target CRS: " + crsLabel(geo.targetSrs) + ", the source's own datum");
  } else {
    note("target CRS: " + crsLabel(geo.targetSrs));
  }
  return geo;
}

// The unit of the source's heights: the option, else the band's own unit,
// else the vertical CRS of a compound CRS, else metres with a note.
void verticalUnitOf(GDALRasterBand& band, const Georeference& geo, const PrepareOptions& options,
                    PrepareReport& report, const std::function<void(const std::string&)>& note) {
  if (options.verticalUnit) {
    report.sourceUnit = *options.verticalUnit;
    report.sourceUnitFrom = UnitSource::option;
  } else if (const std::string unit = band.GetUnitType() ? band.GetUnitType() : ""; !unit.empty()) {
    const std::optional<VerticalUnit> known = parseVerticalUnit(unit);
    if (!known) {
      throw ToolError(options.source + ": band " + std::to_string(options.band) +
                      " gives its heights in '" + unit +
                      "', which is not metres or feet; name the unit with --vertical-unit m|ft|us-ft");
    }
    report.sourceUnit = *known;
    report.sourceUnitFrom = UnitSource::metadata;
  } else if (geo.sourceSrs.IsCompound() || geo.sourceSrs.IsVertical()) {
    const double toMetre = geo.sourceSrs.GetTargetLinearUnits("VERT_CS", nullptr);
    bool found = false;
    for (const VerticalUnit unit : {VerticalUnit::metre, VerticalUnit::foot, VerticalUnit::usSurveyFoot}) {
      if (const double factor = metresPer(unit); std::abs(toMetre - factor) <= 1e-12 * factor) {
        report.sourceUnit = unit;
        found = true;
      }
    }
    if (!found) {
      throw ToolError(options.source + ": its vertical CRS gives heights in a unit of " +
                      std::to_string(toMetre) +
                      " m, which is not metres or feet; name the unit with --vertical-unit m|ft|us-ft");
    }
    report.sourceUnitFrom = UnitSource::metadata;
  } else {
    report.sourceUnit = VerticalUnit::metre;
    report.sourceUnitFrom = UnitSource::assumed;
    note(options.source + ": names no unit for its heights; assuming metres (--vertical-unit "
         "m|ft|us-ft names it)");
  }
  if (report.sourceUnit == VerticalUnit::usSurveyFoot) {
    note("heights in US survey feet, copied unchanged");
  } else {
    note(std::string("converting heights from ") + verticalUnitName(report.sourceUnit) +
         " to US survey foot");
  }
}

// The extent in degrees of the target CRS.
std::array<double, 4> extentInDegrees(const PrepareOptions& options, const Georeference& geo) {
  const std::array<double, 4> given = *options.extent;
  if (options.extentCrs.empty()) return given;
  OGRSpatialReference from;
  if (options.extentCrs == "source") {
    if (geo.sourceSrs.IsEmpty()) {
      throw ToolError(options.source + ": names no coordinate system, so --extent-crs source "
                      "has no meaning; give the extent in degrees");
    }
    from = geo.sourceSrs;
  } else {
    from = crsFromText(options.extentCrs, "--extent-crs");
  }
  if (geo.targetSrs.IsEmpty()) {
    throw ToolError(options.source + ": names no coordinate system; give the extent in degrees "
                    "or name the target CRS with -t_srs");
  }
  from.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
  std::unique_ptr<OGRCoordinateTransformation> transform(
      OGRCreateCoordinateTransformation(&from, &geo.targetSrs));
  std::array<double, 4> degrees{};
  if (!transform || !transform->TransformBounds(given[0], given[1], given[2], given[3], &degrees[0],
                                                &degrees[1], &degrees[2], &degrees[3], 21)) {
    throw ToolError("--extent: cannot transform it from " + crsLabel(from) + " to " +
                    crsLabel(geo.targetSrs) + ": " + lastGdalError());
  }
  return degrees;
}

// A source in the target's degrees with the output's spacing and north up
// needs no resampling: its samples are copied and only the origin is
// rounded to what the header can print (at most half its last digit).
bool onOutputGrid(GDALDataset& dataset, const Georeference& geo) {
  if (!geo.sourceSrs.IsEmpty()) {
    OGRSpatialReference horizontal(geo.sourceSrs);
    if (horizontal.IsCompound()) horizontal.StripVertical();
    if (!horizontal.IsGeographic() || !horizontal.IsSame(&geo.targetSrs)) return false;
  }
  const auto& t = geo.transform;
  if (t[2] != 0.0 || t[4] != 0.0 || t[5] >= 0.0) return false;
  // The spacing may differ in its last bits (1/10800 in double precision, for
  // one): accepted while the far edge moves by under a hundredth of a cell.
  const double drift = std::max(std::abs(t[1] - cell) * dataset.GetRasterXSize(),
                                std::abs(-t[5] - cell) * dataset.GetRasterYSize());
  return drift <= 0.01 * cell;
}

void copySamples(GDALDataset& dataset, GDALRasterBand& band, const Georeference& geo,
                 const ValueRules& rules, const PrepareOptions& options, PendingFile& out,
                 PrepareReport& report) {
  const auto& t = geo.transform;
  const double firstX = t[0] + 0.5 * t[1];  // centre of the source's first column
  const double firstY = t[3] + 0.5 * t[5];  // centre of its first (north) row
  int64_t col0 = 0, col1 = dataset.GetRasterXSize() - 1;
  int64_t row0 = 0, row1 = dataset.GetRasterYSize() - 1;
  if (options.extent) {
    const auto [west, south, east, north] = extentInDegrees(options, geo);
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
  report.resampling = "copy";
  streamRows(band, static_cast<int32_t>(col0), static_cast<int32_t>(row0), grid, rules, true,
             options.source, options.progress, out, report);
}

// GDAL's transformer, destroyed with its owner.
struct TransformerHandle {
  void* arg = nullptr;
  ~TransformerHandle() {
    if (arg) GDALDestroyGenImgProjTransformer(arg);
  }
};

struct DatasetCloser {
  void operator()(GDALDatasetH dataset) const { GDALClose(dataset); }
};

// The progress callback over a part [from, to] of the whole.
std::function<void(double)> progressPart(const std::function<void(double)>& progress, double from,
                                         double to) {
  if (!progress) return {};
  return [progress, from, to](double fraction) { progress(from + (to - from) * fraction); };
}

void warpSamples(GDALDataset& dataset, GDALRasterBand& band, const Georeference& geo,
                 const ValueRules& rules, const PrepareOptions& options, PendingFile& out,
                 PrepareReport& report) {
  // The source's extent in degrees and its spacing there, for the area and
  // the automatic choice of method.
  CPLStringList transformerOptions;
  if (!geo.sourceSrs.IsEmpty()) {
    transformerOptions.SetNameValue("SRC_SRS", wkt2(geo.sourceSrs).c_str());
    transformerOptions.SetNameValue("DST_SRS", wkt2(geo.targetSrs).c_str());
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
    const std::array<double, 4> degrees = extentInDegrees(options, geo);
    west = degrees[0];
    south = degrees[1];
    east = degrees[2];
    north = degrees[3];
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

  if (options.resampling == "auto") {
    // The suggested spacing is about the source's own, in degrees.
    report.resampling = suggested[1] < cell ? "average" : "bilinear";
  } else {
    report.resampling = options.resampling;
  }

  // Missing samples must stay out of every interpolation kernel. The warper
  // leaves out one value per band: the source's no-data value and every
  // implausible value first become the marker, which also keeps real heights
  // of -9999.0 out.
  std::unique_ptr<GDALDataset> noDataView;
  GDALDataset* base = &dataset;
  GDALRasterBand* baseBand = &band;
  if (rules.hasNoData && rules.noData != noDataValue && !std::isnan(rules.noData)) {
    noDataView = noDataAsMarker(dataset, band, rules.noData, geo.sourceSrs);
    base = noDataView.get();
    baseBand = noDataView->GetRasterBand(1);
  }
  const std::unique_ptr<GDALDataset> view = implausibleAsMarker(*base, *baseBand, geo.sourceSrs);

  const SourceCounts counts =
      countSourceValues(band, rules, options.source, progressPart(options.progress, 0.0, 0.1));
  report.realNoDataHeights = counts.markerHeights;
  report.implausibleValues = counts.implausible;

  // gdalwarp's own chain onto the output grid: the target's corners are the
  // outer cell edges, the spacing exactly the DEM's. An exact transformer
  // (-et 0) keeps every sample where the header places it.
  const auto text = [](double v) { return CPLSPrintf("%.17g", v); };
  CPLStringList args;
  for (const char* arg : {"-of", "VRT", "-ot", "Float64", "-wt", "Float64", "-et", "0", "-wo",
                          "INIT_DEST=NO_DATA", "-srcnodata", "-9999", "-dstnodata", "-9999"}) {
    args.AddString(arg);
  }
  args.AddString("-r");
  args.AddString(report.resampling.c_str());
  args.AddString("-tr");
  args.AddString(text(cell));
  args.AddString(text(cell));
  args.AddString("-te");
  args.AddString(text(grid.west.value - 0.5 * cell));
  args.AddString(text(grid.south.value - 0.5 * cell));
  args.AddString(text(grid.east() + 0.5 * cell));
  args.AddString(text(grid.north() + 0.5 * cell));
  if (!geo.targetSrs.IsEmpty()) {
    args.AddString("-t_srs");
    args.AddString(wkt2(geo.targetSrs).c_str());
  }
  for (const std::string& arg : options.warpArguments) args.AddString(arg.c_str());
  std::unique_ptr<GDALWarpAppOptions, decltype(&GDALWarpAppOptionsFree)> warpOptions(
      GDALWarpAppOptionsNew(args.List(), nullptr), GDALWarpAppOptionsFree);
  if (!warpOptions) throw OptionError("--warp-options: " + lastGdalError());
  GDALDatasetH sourceHandle = GDALDataset::ToHandle(view.get());
  int usageError = FALSE;
  std::unique_ptr<void, DatasetCloser> warped(
      GDALWarp("", nullptr, 1, &sourceHandle, warpOptions.get(), &usageError));
  if (!warped) throw ToolError(options.source + ": cannot warp: " + lastGdalError());
  GDALDataset& warpedView = *GDALDataset::FromHandle(warped.get());
  if (warpedView.GetRasterXSize() != grid.numCols || warpedView.GetRasterYSize() != grid.numRows) {
    throw ToolError(options.source + ": the warp gave " + std::to_string(warpedView.GetRasterXSize()) +
                    " x " + std::to_string(warpedView.GetRasterYSize()) + " samples instead of " +
                    std::to_string(grid.numCols) + " x " + std::to_string(grid.numRows));
  }

  // Missing samples come out of the warper as the marker already; the scale,
  // offset and unit remain to apply.
  ValueRules warpedRules = rules;
  warpedRules.hasNoData = true;
  warpedRules.noData = noDataValue;
  streamRows(*warpedView.GetRasterBand(1), 0, 0, grid, warpedRules, false, options.source,
             progressPart(options.progress, 0.1, 1.0), out, report);
}

std::string jsonSidecar(const PrepareOptions& options, const PrepareReport& report) {
  CPLJSONDocument document;
  CPLJSONObject root = document.GetRoot();
  root.Add("format", demSidecarFormat);
  root.Add("version", 1);
  root.Add("tool", prepareToolVersion());
  root.Add("source", options.source);
  root.Add("horizontal_crs", report.targetCrsWkt);
  root.Add("horizontal_crs_name", report.targetCrsName);
  root.Add("datum", report.datumName);
  root.Add("source_vertical_unit", verticalUnitName(report.sourceUnit));
  root.Add("source_vertical_unit_from", report.sourceUnitFrom == UnitSource::metadata ? "metadata"
                                        : report.sourceUnitFrom == UnitSource::option ? "option"
                                                                                      : "assumed");
  root.Add("vertical_unit", verticalUnitName(VerticalUnit::usSurveyFoot));
  root.Add("nodata", noDataValue);
  if (report.sourceNoData && std::isfinite(*report.sourceNoData)) {
    root.Add("source_nodata", *report.sourceNoData);
  } else {
    // JSON has no NaN: a NaN no-data value is recorded as none, which is
    // what NaN is to every reader anyway.
    root.AddNull("source_nodata");
  }
  root.Add("resampling", report.resampling);
  return root.Format(CPLJSONObject::PrettyFormat::Pretty) + "\n";
}

// A raw-raster VRT over the sample file: the samples' first halves as a
// Float64 grid placed as the header places them.
std::string vrtSidecar(const PrepareOptions& options, const PrepareReport& report) {
  const DemGrid& grid = report.grid;
  const auto slash = options.samplesPath.rfind('/');
  const std::string samplesName =
      slash == std::string::npos ? options.samplesPath : options.samplesPath.substr(slash + 1);
  const auto escaped = [](const std::string& text) {
    char* escapedText = CPLEscapeString(text.c_str(), static_cast<int>(text.size()), CPLES_XML);
    std::string result = escapedText;
    CPLFree(escapedText);
    return result;
  };
  char transform[256];
  std::snprintf(transform, sizeof transform, "%.17g, %.17g, 0, %.17g, 0, %.17g",
                grid.west.value - 0.5 * cell, cell, grid.north() + 0.5 * cell, -cell);
  std::string text = "<VRTDataset rasterXSize=\"" + std::to_string(grid.numCols) +
                     "\" rasterYSize=\"" + std::to_string(grid.numRows) + "\">\n";
  if (!report.targetCrsWkt.empty()) {
    text += "  <SRS dataAxisToSRSAxisMapping=\"2,1\">" + escaped(report.targetCrsWkt) + "</SRS>\n";
  }
  text += std::string("  <GeoTransform>") + transform + "</GeoTransform>\n";
  text += "  <VRTRasterBand dataType=\"Float64\" band=\"1\" subClass=\"VRTRawRasterBand\">\n";
  text += "    <NoDataValue>-9999</NoDataValue>\n";
  text += "    <UnitType>US survey foot</UnitType>\n";
  text += "    <SourceFilename relativeToVRT=\"1\">" + escaped(samplesName) + "</SourceFilename>\n";
  text += "    <ImageOffset>0</ImageOffset>\n";
  text += "    <PixelOffset>8</PixelOffset>\n";
  text += "    <LineOffset>" + std::to_string(demRecordLength(grid.numCols)) + "</LineOffset>\n";
  text += "    <ByteOrder>LSB</ByteOrder>\n";
  text += "  </VRTRasterBand>\n";
  text += "</VRTDataset>\n";
  return text;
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
  return formatDemHeader(grid.numCols, grid.numRows, grid.west.text, grid.south.text);
}

double toUsSurveyFeet(double height, VerticalUnit unit) {
  switch (unit) {
    case VerticalUnit::metre: return height / metresPerUsSurveyFoot;
    case VerticalUnit::foot: return height * metresPerFoot / metresPerUsSurveyFoot;
    case VerticalUnit::usSurveyFoot: return height;
  }
  return height;
}

std::string prepareToolVersion() { return std::string("terrain_prepare_dem (terrain-heights) ") + TERRAIN_VERSION; }

void checkPrepareOptions(const PrepareOptions& options) {
  if (options.resampling != "auto" && !resamplingMethod(options.resampling)) {
    throw OptionError("--resampling '" + options.resampling +
                      "': not one of auto, near, bilinear, cubic, cubicspline, lanczos, average, "
                      "mode, min, max, med");
  }
  if (options.band < 1) throw OptionError("--band " + std::to_string(options.band) + ": bands are numbered from 1");
  if (options.extent) {
    const auto& [west, south, east, north] = *options.extent;
    if (!(west < east && south < north)) {
      throw OptionError("--extent: WEST SOUTH EAST NORTH must have west < east and south < north");
    }
  }
  if (!options.extent && !options.extentCrs.empty()) {
    throw OptionError("--extent-crs: there is no --extent to apply it to");
  }
  if (!options.extentCrs.empty() && options.extentCrs != "source") {
    crsFromText(options.extentCrs, "--extent-crs");
  }
  if (!options.sourceSrs.empty()) crsFromText(options.sourceSrs, "--source-srs");
  if (!options.targetSrs.empty()) geographicTarget(options.targetSrs);
  for (const std::string& arg : options.warpArguments) {
    if (reservedWarpArgument(arg)) {
      throw OptionError("--warp-options: " + arg +
                        " would change what the DEM format fixes (grid, type, no-data) or has an "
                        "option of its own here");
    }
  }
  const std::string* const outputs[] = {&options.headerPath, &options.samplesPath};
  if (options.headerPath == options.samplesPath) {
    throw OptionError("HEADER and SAMPLES are the same file: " + options.headerPath);
  }
  for (const std::string* path : outputs) {
    if (path->empty()) throw OptionError("an output name is empty");
  }
}

PrepareReport prepareDem(const PrepareOptions& options) {
  const auto note = [&](const std::string& text) {
    if (options.note) options.note(text);
  };
  const auto warn = [&](const std::string& text) {
    if (options.warning) options.warning(text);
  };
  checkPrepareOptions(options);
  const std::string jsonPath = options.headerPath + ".json";
  const std::string vrtPath = options.samplesPath + ".vrt";
  for (const std::string& path : {options.headerPath, options.samplesPath, jsonPath, vrtPath}) {
    checkOutputPath(path);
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
  if (options.band > dataset->GetRasterCount()) {
    throw ToolError(options.source + ": has no band " + std::to_string(options.band) + " (it has " +
                    std::to_string(dataset->GetRasterCount()) + ")");
  }
  GDALRasterBand& band = *dataset->GetRasterBand(options.band);
  PrepareReport report;
  const Georeference geo = georeference(*dataset, options, note);
  verticalUnitOf(band, geo, options, report, note);

  ValueRules rules;
  rules.unit = report.sourceUnit;
  rules.scale = band.GetScale();
  rules.offset = band.GetOffset();
  if (options.sourceNoData) {
    rules.hasNoData = true;
    rules.noData = noDataAsStored(band, *options.sourceNoData);
  } else {
    int has = FALSE;
    const double own = band.GetNoDataValue(&has);
    rules.hasNoData = has != FALSE;
    rules.noData = own;
  }
  if (rules.hasNoData) report.sourceNoData = rules.noData;
  if (!geo.targetSrs.IsEmpty()) {
    report.targetCrsWkt = wkt2(geo.targetSrs);
    const char* name = geo.targetSrs.GetName();
    report.targetCrsName = name ? name : "";
    report.datumName = datumName(geo.targetSrs, report.targetCrsWkt);
  }

  // All four files are written aside, then put in place together.
  PendingFile samples(options.samplesPath);
  if (onOutputGrid(*dataset, geo)) {
    copySamples(*dataset, band, geo, rules, options, samples, report);
  } else {
    warpSamples(*dataset, band, geo, rules, options, samples, report);
  }
  PendingFile header(options.headerPath);
  header.write(demHeaderText(report.grid));
  PendingFile json(jsonPath);
  json.write(jsonSidecar(options, report));
  PendingFile vrt(vrtPath);
  vrt.write(vrtSidecar(options, report));
  for (PendingFile* file : {&samples, &header, &json, &vrt}) file->finish();
  for (PendingFile* file : {&samples, &header, &json, &vrt}) file->commit();

  if (report.implausibleValues > 0) {
    const bool one = report.implausibleValues == 1;
    warn(options.source + ": " + std::to_string(report.implausibleValues) +
         (one ? " value that is" : " values that are") +
         " not finite or of magnitude 1e30 and above (fill values, not heights) taken as "
         "missing; --src-nodata names the source's no-data value");
  }
  if (report.noDataSamples == static_cast<int64_t>(report.grid.numCols) * report.grid.numRows) {
    warn(options.source + ": every sample of the area covered is missing; the area (--extent) "
         "may lie outside the source");
  }
  if (report.realNoDataHeights > 0) {
    warn(options.source + ": holds " + std::to_string(report.realNoDataHeights) +
         (report.realNoDataHeights == 1 ? " height" : " heights") +
         " of exactly -9999.0, which the main program takes as missing samples");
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
  const int fd = ::open(samplesPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw ToolError(samplesPath + ": cannot open: " + std::strerror(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat info {};
  if (::fstat(fd, &info) != 0) throw ToolError(samplesPath + ": cannot open: " + std::strerror(errno));
  if (S_ISDIR(info.st_mode)) throw ToolError(samplesPath + ": is a folder, not a file");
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
    switch (readWholeAt(fd, row.data(), 8 * row.size(), (static_cast<int64_t>(r) - 1) * check.recordLength)) {
      case ReadOutcome::whole: break;
      case ReadOutcome::endOfFile:
        throw ToolError(samplesPath + ": the file ends inside record " + std::to_string(r) +
                        ": it shrank while it was read");
      case ReadOutcome::failed:
        throw ToolError(samplesPath + ": cannot read record " + std::to_string(r) + ": " +
                        std::strerror(errno));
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
