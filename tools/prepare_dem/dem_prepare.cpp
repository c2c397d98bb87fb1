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
#include <limits>
#include <memory>
#include <mutex>
#include <set>

#include <cpl_conv.h>
#include <cpl_error.h>
#include <cpl_json.h>
#include <cpl_string.h>
#include <gdal_priv.h>
#include <gdal_utils.h>
#include <gdal_vrt.h>
#include <gdalwarper.h>
#include <ogr_spatialref.h>
#include <proj.h>
#include <vrtdataset.h>

#include "common/file_io.h"
#include "common/text_format.h"
#include "tools/common/dem_sidecar.h"
#include "tools/common/output_clash.h"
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
      "-tps", "-rpc", "-novshiftgrid", "-novshift", "-vshift"};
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

// Whether a CRS says what its heights are: a compound or vertical CRS, or a
// geographic 3D one (ellipsoidal heights).
bool hasHeights(const OGRSpatialReference& crs) {
  return crs.IsCompound() || crs.IsVertical() || (crs.IsGeographic() && crs.GetAxesCount() == 3);
}

// The horizontal part of a CRS, in two dimensions: the part a warp may see,
// since GDAL's warper shifts the heights of a source with a vertical part.
OGRSpatialReference horizontalPart(const OGRSpatialReference& crs) {
  OGRSpatialReference horizontal(crs);
  if (horizontal.IsCompound()) horizontal.StripVertical();
  if (horizontal.GetAxesCount() == 3) horizontal.DemoteTo2D(nullptr);
  horizontal.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
  return horizontal;
}

// The horizontal part of a target CRS, which must be geographic.
OGRSpatialReference geographicTarget(const std::string& text) {
  OGRSpatialReference crs = horizontalPart(crsFromText(text, "-t_srs"));
  if (!crs.IsGeographic() || crs.IsGeocentric()) {
    const char* name = crs.GetName();
    throw OptionError(std::string("-t_srs '") + text + "': " + (name ? name : "this CRS") +
                      " is not geographic; the DEM's samples are one third of an arc-second "
                      "apart in longitude and latitude, so the target must be a geographic CRS "
                      "(for example EPSG:4269 or EPSG:4326)");
  }
  return crs;
}

// The CRS the heights are to be transformed to: --target-vertical-crs, or a
// -t_srs with heights; empty when neither names one.
OGRSpatialReference targetHeights(const PrepareOptions& options) {
  OGRSpatialReference fromTarget;
  if (!options.targetSrs.empty()) {
    const OGRSpatialReference crs = crsFromText(options.targetSrs, "-t_srs");
    if (hasHeights(crs)) fromTarget = crs;
  }
  if (options.targetVerticalCrs.empty()) return fromTarget;
  if (!fromTarget.IsEmpty()) {
    throw OptionError("--target-vertical-crs: -t_srs '" + options.targetSrs +
                      "' names the heights' datum already; name it once");
  }
  OGRSpatialReference crs = crsFromText(options.targetVerticalCrs, "--target-vertical-crs");
  const char* name = crs.GetName();
  const std::string what = "--target-vertical-crs '" + options.targetVerticalCrs + "': " +
                           (name ? name : "this CRS");
  if (crs.IsCompound()) {
    throw OptionError(what + " is compound; give its vertical part here, or the whole as -t_srs");
  }
  if (!crs.IsVertical() && !(crs.IsGeographic() && crs.GetAxesCount() == 3)) {
    throw OptionError(what + " is neither a vertical CRS (EPSG:5703, NAVD88 height) nor a "
                      "geographic 3D one (EPSG:4979, heights above the WGS 84 ellipsoid)");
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

// ---- The heights' datum ------------------------------------------------------
// Through PROJ itself rather than GDAL's transformations, which fall back on a
// ballpark operation (heights passed through unchanged) where a grid is
// missing and do not say which operation they ran.

struct ProjContext {
  ProjContext() : ctx(proj_context_create()) { proj_log_level(ctx, PJ_LOG_NONE); }
  ~ProjContext() { proj_context_destroy(ctx); }
  ProjContext(const ProjContext&) = delete;
  ProjContext& operator=(const ProjContext&) = delete;
  PJ_CONTEXT* ctx;
};

struct PjDeleter {
  void operator()(PJ* object) const { proj_destroy(object); }
};
using Pj = std::unique_ptr<PJ, PjDeleter>;

Pj projCrs(PJ_CONTEXT* ctx, const OGRSpatialReference& crs) {
  Pj object(proj_create(ctx, wkt2(crs).c_str()));
  if (!object) throw ToolError("PROJ cannot read the coordinate system " + crsLabel(crs));
  return object;
}

// The part of a CRS that gives its heights: the vertical part of a compound
// CRS, or a vertical or geographic 3D CRS itself.
Pj heightsPart(PJ_CONTEXT* ctx, PJ* crs) {
  if (proj_get_type(crs) == PJ_TYPE_COMPOUND_CRS) return Pj(proj_crs_get_sub_crs(ctx, crs, 1));
  return Pj(proj_clone(ctx, crs));
}

std::string projLabel(PJ* object) {
  const char* name = proj_get_name(object);
  std::string label = name ? name : "unnamed";
  const char* authority = proj_get_id_auth_name(object, 0);
  const char* code = proj_get_id_code(object, 0);
  if (authority && code) label += std::string(" (") + authority + ":" + code + ")";
  return label;
}

// "EGM96 height (EPSG:5773)", or "WGS 84 (EPSG:4979) ellipsoidal height".
std::string heightsLabel(PJ_CONTEXT* ctx, PJ* crs) {
  const Pj part = heightsPart(ctx, crs);
  if (!part) return unknownVerticalCrs;
  return projLabel(part.get()) +
         (proj_get_type(part.get()) == PJ_TYPE_VERTICAL_CRS ? "" : " ellipsoidal height");
}

std::string heightsLabel(const OGRSpatialReference& crs) {
  if (crs.IsEmpty() || !hasHeights(crs)) return unknownVerticalCrs;
  ProjContext proj;
  return heightsLabel(proj.ctx, projCrs(proj.ctx, crs).get());
}

// Metres in one unit of a CRS's heights.
double metresPerHeightUnit(PJ_CONTEXT* ctx, PJ* crs) {
  const Pj part = heightsPart(ctx, crs);
  const Pj cs(part ? proj_crs_get_coordinate_system(ctx, part.get()) : nullptr);
  const int axes = cs ? proj_cs_get_axis_count(ctx, cs.get()) : 0;
  double factor = 0.0;
  if (axes < 1 || !proj_cs_get_axis_info(ctx, cs.get(), axes - 1, nullptr, nullptr, nullptr,
                                         &factor, nullptr, nullptr, nullptr) ||
      !(factor > 0.0)) {
    throw ToolError("PROJ gives no unit for the heights of " + projLabel(crs));
  }
  return factor;
}

// The source's heights in the target's vertical CRS, sample by sample at the
// output's positions. Only an operation PROJ can run here and that has no
// ballpark step is taken: a ballpark step takes two datums for one, which is
// the silent error this exists to prevent.
class HeightTransformation {
 public:
  HeightTransformation(const std::string& source, const OGRSpatialReference& sourceCrs,
                       const OGRSpatialReference& sourceHorizontal,
                       const OGRSpatialReference& targetCrs,
                       const OGRSpatialReference& targetHorizontal, VerticalUnit sourceUnit,
                       const std::array<double, 4>& area)
      : source_(source) {
    PJ_CONTEXT* ctx = proj_.ctx;
    const Pj from = projCrs(ctx, sourceCrs);
    Pj to;
    if (targetCrs.IsVertical() && !targetCrs.IsCompound()) {
      OGRSpatialReference compound;
      const std::string name = std::string(targetHorizontal.GetName()) + " + " + targetCrs.GetName();
      if (compound.SetCompoundCS(name.c_str(), &targetHorizontal, &targetCrs) != OGRERR_NONE) {
        throw ToolError("cannot combine " + crsLabel(targetHorizontal) + " and " +
                        crsLabel(targetCrs) + ": " + lastGdalError());
      }
      to = projCrs(ctx, compound);
    } else {
      to = projCrs(ctx, targetCrs);
    }
    sourceLabel_ = heightsLabel(ctx, from.get());
    targetLabel_ = heightsLabel(ctx, to.get());
    if (proj_is_equivalent_to(heightsPart(ctx, from.get()).get(), heightsPart(ctx, to.get()).get(),
                              PJ_COMP_EQUIVALENT)) {
      return;  // the same datum and unit: nothing to do
    }
    // Heights go in in the source CRS's own unit, whatever unit the band or
    // --vertical-unit gave them in, and come out in the target's.
    inFactor_ = metresPer(sourceUnit) / metresPerHeightUnit(ctx, from.get());
    outFactor_ = metresPerHeightUnit(ctx, to.get()) / metresPerUsSurveyFoot;

    PJ_OPERATION_FACTORY_CONTEXT* factory = proj_create_operation_factory_context(ctx, nullptr);
    proj_operation_factory_context_set_grid_availability_use(
        ctx, factory, PROJ_GRID_AVAILABILITY_USED_FOR_SORTING);
    proj_operation_factory_context_set_allow_ballpark_transformations(ctx, factory, FALSE);
    proj_operation_factory_context_set_spatial_criterion(
        ctx, factory, PROJ_SPATIAL_CRITERION_PARTIAL_INTERSECTION);
    proj_operation_factory_context_set_area_of_interest(ctx, factory, area[0], area[1], area[2],
                                                        area[3]);
    PJ_OBJ_LIST* operations = proj_create_operations(ctx, from.get(), to.get(), factory);
    proj_operation_factory_context_destroy(factory);
    const int count = operations ? proj_list_get_count(operations) : 0;
    std::set<std::string> missingGrids;
    Pj chosen;
    for (int k = 0; k < count && !chosen; ++k) {
      Pj operation(proj_list_get(ctx, operations, k));
      const bool runs = proj_coordoperation_is_instantiable(ctx, operation.get()) &&
                        !proj_coordoperation_has_ballpark_transformation(ctx, operation.get());
      std::vector<std::string> grids;
      for (int g = 0; g < proj_coordoperation_get_grid_used_count(ctx, operation.get()); ++g) {
        const char* name = nullptr;
        int available = 0;
        proj_coordoperation_get_grid_used(ctx, operation.get(), g, &name, nullptr, nullptr,
                                          nullptr, nullptr, nullptr, &available);
        if (!name) continue;
        grids.emplace_back(name);
        if (!available) missingGrids.insert(name);
      }
      if (!runs) continue;
      description_ = projLabel(operation.get());
      for (std::size_t g = 0; g < grids.size(); ++g) {
        description_ += (g == 0 ? ", grid " : ", ") + grids[g];
      }
      chosen = std::move(operation);
    }
    if (operations) proj_list_destroy(operations);
    const std::string what = "no transformation of heights from " + sourceLabel_ + " to " +
                             targetLabel_;
    if (!chosen && !missingGrids.empty()) {
      std::string names;
      for (const std::string& name : missingGrids) names += (names.empty() ? "" : ", ") + name;
      throw ToolError(source + ": " + what + " can run here: PROJ's transformations between them "
                      "need grids that are not installed (" + names + "); put one in PROJ's "
                      "data folder, or name another target vertical CRS");
    }
    if (!chosen) {
      throw ToolError(source + ": PROJ knows " + what + " other than a ballpark one, which "
                      "takes the two datums for one");
    }
    operation_.reset(proj_normalize_for_visualization(ctx, chosen.get()));
    if (!operation_) throw ToolError(source + ": PROJ cannot set up " + description_);
    if (!sourceHorizontal.IsSame(&targetHorizontal)) {
      toSource_.reset(OGRCreateCoordinateTransformation(&targetHorizontal, &sourceHorizontal));
      if (!toSource_) {
        throw ToolError(source + ": cannot transform positions from " + crsLabel(targetHorizontal) +
                        " to " + crsLabel(sourceHorizontal) + ": " + lastGdalError());
      }
    }
  }

  // Whether there is anything to do: false for the same datum and unit.
  bool changesHeights() const { return operation_ != nullptr; }
  const std::string& sourceLabel() const { return sourceLabel_; }
  const std::string& targetLabel() const { return targetLabel_; }
  const std::string& description() const { return description_; }

  // Heights in the source's unit at (west + c * cell, y) of the output's
  // horizontal CRS, those not `missing`, to US survey feet in place.
  void toUsSurveyFeet(double west, double cell, double y, double* heights, const std::vector<char>& missing) {
    xs_.clear();
    ys_.clear();
    zs_.clear();
    for (std::size_t c = 0; c < missing.size(); ++c) {
      if (missing[c]) continue;
      xs_.push_back(west + static_cast<double>(c) * cell);
      ys_.push_back(y);
      zs_.push_back(heights[c] * inFactor_);
    }
    if (zs_.empty()) return;
    const std::vector<double> lons = xs_;
    const int n = static_cast<int>(zs_.size());
    if (toSource_ && !toSource_->Transform(n, xs_.data(), ys_.data())) {
      throw ToolError(source_ + ": cannot transform the positions of latitude " +
                      std::to_string(y) + " to the source's coordinates: " + lastGdalError());
    }
    proj_errno_reset(operation_.get());
    proj_trans_generic(operation_.get(), PJ_FWD, xs_.data(), sizeof(double), n, ys_.data(),
                       sizeof(double), n, zs_.data(), sizeof(double), n, nullptr, 0, 0);
    std::size_t k = 0;
    for (std::size_t c = 0; c < missing.size(); ++c) {
      if (missing[c]) continue;
      const double z = zs_[k];
      if (!std::isfinite(z) || std::abs(z) >= implausibleMagnitude) {
        char where[64];
        std::snprintf(where, sizeof where, "%.6f, %.6f", lons[k], y);
        const int error = proj_errno(operation_.get());
        throw ToolError(source_ + ": cannot transform the height at " + where + " from " +
                        sourceLabel_ + " to " + targetLabel_ + " by " + description_ +
                        (error ? std::string(": ") + proj_context_errno_string(proj_.ctx, error)
                               : std::string(": outside the area it covers")));
      }
      heights[c] = z * outFactor_;
      ++k;
    }
  }

 private:
  std::string source_;
  ProjContext proj_;  // declared before the operation, which it outlives
  Pj operation_;
  std::unique_ptr<OGRCoordinateTransformation> toSource_;
  std::string sourceLabel_, targetLabel_, description_;
  double inFactor_ = 1.0, outFactor_ = 1.0;
  std::vector<double> xs_, ys_, zs_;
};

// The four files written, in the words of the clash messages.
std::vector<FileRole> outputRoles(const PrepareOptions& options) {
  return {{"the output header", options.headerPath},
          {"the output samples", options.samplesPath},
          {"the output sidecar HEADER.json", sidecarPathFor(options.headerPath)},
          {"the output SAMPLES.vrt", options.samplesPath + ".vrt"}};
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
  std::vector<double> noData;  // as the band's values read back, widened to double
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
  for (const double noData : rules.noData) {
    if (v == noData || (std::isnan(noData) && std::isnan(v))) return true;
  }
  return false;
}

// Finds, in the source's own values before any resampling blends them, the
// samples that look like an undeclared no-data value: the values writers
// commonly use for it, and fill values.
class SuspectScan {
 public:
  explicit SuspectScan(const ValueRules& rules) : rules_(rules) {
    fill_.fill = true;
    fill_.takenAsMissing = true;
    for (const double value : {-32767.0, -32768.0, -99999.0, noDataValue}) {
      if (isSourceNoData(value, rules)) continue;
      SuspectValues suspect;
      suspect.value = value;
      suspect.takenAsMissing = value == noDataValue;  // the main program's own marker
      classic_.push_back(suspect);
    }
  }

  // One row of values, `row` and `firstCol` counted from 1.
  void add(const double* values, int64_t count, int64_t row, int64_t firstCol) {
    for (int64_t i = 0; i < count; ++i) {
      const double v = values[i];
      if (v > -9999.0 && v < implausibleMagnitude) continue;  // NaN goes on
      if (isSourceNoData(v, rules_)) continue;
      if (isImplausible(v)) {
        record(fill_, row, firstCol + i);
        continue;
      }
      for (SuspectValues& suspect : classic_) {
        if (v == suspect.value) record(suspect, row, firstCol + i);
      }
    }
  }

  std::vector<SuspectValues> found() const {
    std::vector<SuspectValues> result;
    if (fill_.count > 0) result.push_back(fill_);
    for (const SuspectValues& suspect : classic_) {
      if (suspect.count > 0) result.push_back(suspect);
    }
    return result;
  }

 private:
  static void record(SuspectValues& suspect, int64_t row, int64_t col) {
    if (suspect.count == 0) {
      suspect.firstRow = suspect.lastRow = row;
      suspect.firstCol = suspect.lastCol = col;
    }
    suspect.firstRow = std::min(suspect.firstRow, row);
    suspect.lastRow = std::max(suspect.lastRow, row);
    suspect.firstCol = std::min(suspect.firstCol, col);
    suspect.lastCol = std::max(suspect.lastCol, col);
    if (suspect.first.size() < 3) suspect.first.push_back({row, col});
    ++suspect.count;
  }

  const ValueRules& rules_;
  SuspectValues fill_;
  std::vector<SuspectValues> classic_;
};

// Scans the whole source for suspect values.
std::vector<SuspectValues> scanSource(GDALRasterBand& band, const ValueRules& rules,
                                      const std::string& source,
                                      const std::function<void(double)>& progress) {
  const int cols = band.GetXSize(), rows = band.GetYSize();
  int blockCols = 0, blockRows = 0;
  band.GetBlockSize(&blockCols, &blockRows);
  const int stripRows = std::max(1, std::min(rows, std::max(blockRows, (1 << 20) / std::max(cols, 1))));
  std::vector<double> strip(static_cast<std::size_t>(cols) * stripRows);
  SuspectScan scan(rules);
  for (int row = 0; row < rows; row += stripRows) {
    const int n = std::min(stripRows, rows - row);
    if (band.RasterIO(GF_Read, 0, row, cols, n, strip.data(), cols, n, GDT_Float64, 0, 0,
                      nullptr) != CE_None) {
      throw ToolError(source + ": cannot read rows " + std::to_string(row + 1) + " to " +
                      std::to_string(row + n) + ": " + lastGdalError());
    }
    for (int r = 0; r < n; ++r) {
      scan.add(strip.data() + static_cast<std::size_t>(r) * cols, cols, row + r + 1, 1);
    }
    if (progress) progress(static_cast<double>(row + n) / rows);
  }
  return scan.found();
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

// Takes the rows of the output, north to south, each grid.numCols heights.
using RowSink = std::function<void(const double* row)>;

// Streams the rows of `band` (a window of the source, or the warped view)
// to putRow, block by block, as heights in US survey feet: through
// `heights` when it transforms them to another vertical CRS. `scan`, when
// given, sees the source's own values first.
void streamRows(GDALRasterBand& band, int32_t colOffset, int32_t rowOffset, const DemGrid& grid,
                const ValueRules& rules, SuspectScan* scan, HeightTransformation* heights,
                const std::string& source, const std::function<void(double)>& progress,
                const RowSink& putRow, PrepareReport& report) {
  const int32_t blockRows = std::min(rowsPerBlock, grid.numRows);
  std::vector<double> block(static_cast<std::size_t>(grid.numCols) * blockRows);
  std::vector<char> missing(static_cast<std::size_t>(grid.numCols));
  const bool rescale = rules.scale != 1.0 || rules.offset != 0.0;
  for (int32_t row = 0; row < grid.numRows; row += blockRows) {
    const int32_t rows = std::min(blockRows, grid.numRows - row);
    if (band.RasterIO(GF_Read, colOffset, rowOffset + row, grid.numCols, rows, block.data(),
                      grid.numCols, rows, GDT_Float64, 0, 0, nullptr) != CE_None) {
      throw ToolError(source + ": cannot read rows " + std::to_string(rowOffset + row + 1) +
                      " to " + std::to_string(rowOffset + row + rows) + ": " + lastGdalError());
    }
    for (int32_t r = 0; r < rows; ++r) {
      double* line = block.data() + static_cast<std::size_t>(r) * grid.numCols;
      if (scan) scan->add(line, grid.numCols, int64_t{rowOffset} + row + r + 1, int64_t{colOffset} + 1);
      for (int32_t c = 0; c < grid.numCols; ++c) {
        double& v = line[c];
        // The main program's marker is missing whatever the source meant by it.
        missing[c] = isSourceNoData(v, rules) || isImplausible(v) || v == noDataValue;
        if (missing[c]) {
          v = noDataValue;
          continue;
        }
        if (rescale) v = v * rules.scale + rules.offset;
        if (!heights) v = toUsSurveyFeet(v, rules.unit);
      }
      if (heights) {
        heights->toUsSurveyFeet(grid.west.value, grid.cell, grid.north() - (row + r) * grid.cell, line, missing);
      }
      for (int32_t c = 0; c < grid.numCols; ++c) {
        if (missing[c]) {
          ++report.noDataSamples;
        } else if (line[c] == noDataValue) {  // a height that became the marker
          ++report.realNoDataHeights;
          ++report.noDataSamples;
        }
      }
      putRow(line);
    }
    if (progress) progress(static_cast<double>(row + rows) / grid.numRows);
  }
}

struct Georeference {
  std::array<double, 6> transform{};
  OGRSpatialReference sourceSrs;  // horizontal, in two dimensions; empty: degrees assumed
  // The source's whole CRS when it says what its heights are (compound, or
  // geographic 3D); empty otherwise.
  OGRSpatialReference sourceHeights;
  OGRSpatialReference targetSrs;  // geographic; empty when the source names none and no -t_srs
  // The CRS the heights are to be transformed to; empty: they keep the source's.
  OGRSpatialReference targetHeights;
};

Georeference georeference(GDALDataset& dataset, const PrepareOptions& options,
                          const std::function<void(const std::string&)>& note) {
  Georeference geo;
  if (dataset.GetGeoTransform(geo.transform.data()) != CE_None) {
    throw ToolError(options.source +
                    ": has no georeferencing (no position and pixel size); give it one, for "
                    "example with gdal_translate -a_ullr and -a_srs");
  }
  OGRSpatialReference whole;
  if (!options.sourceSrs.empty()) {
    whole = crsFromText(options.sourceSrs, "--source-srs");
  } else if (const OGRSpatialReference* own = dataset.GetSpatialRef()) {
    whole = *own;
  }
  if (!whole.IsEmpty()) {
    if (hasHeights(whole)) geo.sourceHeights = whole;
    geo.sourceSrs = horizontalPart(whole);
  }
  if (!options.targetSrs.empty()) geo.targetSrs = geographicTarget(options.targetSrs);
  geo.targetHeights = targetHeights(options);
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
  if (geo.targetSrs.IsEmpty()) {
    std::unique_ptr<OGRSpatialReference> geographic(geo.sourceSrs.CloneGeogCS());
    if (!geographic) {
      throw ToolError(options.source + ": its coordinate system has no geographic one to warp to; "
                      "name the target with -t_srs");
    }
    geo.targetSrs = horizontalPart(*geographic);
    note("target CRS: " + crsLabel(geo.targetSrs) + ", the source's own datum");
  } else {
    note("target CRS: " + crsLabel(geo.targetSrs));
  }
  return geo;
}

// The unit of the source's heights: the option, else the band's own unit,
// else the unit of the source CRS's heights, else metres with a note.
void verticalUnitOf(GDALRasterBand& band, const Georeference& geo, const PrepareOptions& options,
                    PrepareReport& report, const std::function<void(const std::string&)>& note,
                    const std::function<void(const std::string&)>& warn) {
  std::optional<VerticalUnit> crsUnit;
  std::string crsLabelText;
  if (!geo.sourceHeights.IsEmpty()) {
    ProjContext proj;
    const Pj crs = projCrs(proj.ctx, geo.sourceHeights);
    const double toMetre = metresPerHeightUnit(proj.ctx, crs.get());
    crsLabelText = heightsLabel(proj.ctx, crs.get());
    for (const VerticalUnit unit : {VerticalUnit::metre, VerticalUnit::foot, VerticalUnit::usSurveyFoot}) {
      if (const double factor = metresPer(unit); std::abs(toMetre - factor) <= 1e-12 * factor) {
        crsUnit = unit;
      }
    }
    if (!crsUnit && !options.verticalUnit) {
      throw ToolError(options.source + ": its vertical CRS " + crsLabelText +
                      " gives heights in a unit of " + std::to_string(toMetre) +
                      " m, which is not metres or feet; name the unit with --vertical-unit m|ft|us-ft");
    }
  }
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
    if (crsUnit && *crsUnit != *known) {
      warn(options.source + ": band " + std::to_string(options.band) + " gives its heights in " +
           verticalUnitName(*known) + " but its vertical CRS " + crsLabelText + " in " +
           verticalUnitName(*crsUnit) + "; taking " + verticalUnitName(*known) +
           " (--vertical-unit m|ft|us-ft decides)");
    }
  } else if (crsUnit) {
    report.sourceUnit = *crsUnit;
    report.sourceUnitFrom = UnitSource::metadata;
  } else {
    report.sourceUnit = VerticalUnit::metre;
    report.sourceUnitFrom = UnitSource::assumed;
    note(options.source + ": names no unit for its heights; assuming metres (--vertical-unit "
         "m|ft|us-ft names it)");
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

// West, south, east, north as the messages print them.
std::string boundsText(const std::array<double, 4>& bounds) {
  char text[160];
  std::snprintf(text, sizeof text, "west %.6f, south %.6f, east %.6f, north %.6f", bounds[0],
                bounds[1], bounds[2], bounds[3]);
  return text;
}

// An --extent that misses the source would give a DEM of nothing but missing
// samples, as large as the area asked for: an error instead.
[[noreturn]] void extentOutsideSource(const PrepareOptions& options, const Georeference& geo,
                                      const std::array<double, 4>& asked,
                                      const std::array<double, 4>& covered) {
  std::string given;
  if (!options.extentCrs.empty()) {
    char text[160];
    const auto& e = *options.extent;
    std::snprintf(text, sizeof text, " (--extent %.17g %.17g %.17g %.17g in %s)", e[0], e[1], e[2],
                  e[3], options.extentCrs == "source" ? "the source's CRS" : options.extentCrs.c_str());
    given = text;
  }
  const std::string degrees =
      geo.targetSrs.IsEmpty() ? "degrees" : "degrees of " + crsLabel(geo.targetSrs);
  throw ToolError(options.source + ": the area asked for, " + boundsText(asked) + given +
                  ", lies outside the source, which covers " + boundsText(covered) + " (" +
                  degrees + "); nothing was written");
}

// A source whose samples lie in rows and columns of the target's degrees,
// north up.
bool inTargetDegreesNorthUp(const Georeference& geo) {
  if (!geo.sourceSrs.IsEmpty()) {
    OGRSpatialReference horizontal(geo.sourceSrs);
    if (horizontal.IsCompound()) horizontal.StripVertical();
    if (!horizontal.IsGeographic() || !horizontal.IsSame(&geo.targetSrs)) return false;
  }
  const auto& t = geo.transform;
  return t[2] == 0.0 && t[4] == 0.0 && t[5] < 0.0 && t[1] > 0.0;
}

// A source in the target's degrees with the output's spacing and north up
// needs no resampling: its samples are copied and only the origin is
// rounded to what the header can print (at most half its last digit).
bool onOutputGrid(GDALDataset& dataset, const Georeference& geo, double cell = fixedDemCellSize) {
  if (!inTargetDegreesNorthUp(geo)) return false;
  const auto& t = geo.transform;
  // The spacing may differ in its last bits (1/10800 in double precision, for
  // one): accepted while the far edge moves by under a hundredth of a cell.
  const double drift = std::max(std::abs(t[1] - cell) * dataset.GetRasterXSize(),
                                std::abs(-t[5] - cell) * dataset.GetRasterYSize());
  return drift <= 0.01 * cell;
}

void copySamples(GDALDataset& dataset, GDALRasterBand& band, const Georeference& geo,
                 const ValueRules& rules, HeightTransformation* heights,
                 const PrepareOptions& options, const RowSink& putRow, PrepareReport& report) {
  const auto& t = geo.transform;
  const double firstX = t[0] + 0.5 * t[1];  // centre of the source's first column
  const double firstY = t[3] + 0.5 * t[5];  // centre of its first (north) row
  int64_t col0 = 0, col1 = dataset.GetRasterXSize() - 1;
  int64_t row0 = 0, row1 = dataset.GetRasterYSize() - 1;
  if (options.extent) {
    const std::array<double, 4> asked = extentInDegrees(options, geo);
    const auto [west, south, east, north] = asked;
    col0 = std::max<int64_t>(col0, static_cast<int64_t>(std::ceil((west - firstX) / t[1] - 1e-6)));
    col1 = std::min<int64_t>(col1, static_cast<int64_t>(std::floor((east - firstX) / t[1] + 1e-6)));
    row0 = std::max<int64_t>(row0, static_cast<int64_t>(std::ceil((firstY - north) / -t[5] - 1e-6)));
    row1 = std::min<int64_t>(row1, static_cast<int64_t>(std::floor((firstY - south) / -t[5] + 1e-6)));
    if (col0 > col1 || row0 > row1) {
      const double lastX = firstX + (dataset.GetRasterXSize() - 1) * t[1];
      const double lastY = firstY + (dataset.GetRasterYSize() - 1) * t[5];
      extentOutsideSource(options, geo, asked, {firstX, lastY, lastX, firstY});
    }
  }
  checkSize(options.source, static_cast<double>(col1 - col0 + 1), static_cast<double>(row1 - row0 + 1));
  DemGrid& grid = report.grid;
  grid.numCols = static_cast<int32_t>(col1 - col0 + 1);
  grid.numRows = static_cast<int32_t>(row1 - row0 + 1);
  grid.west = headerReal(firstX + col0 * t[1], 10, false);
  grid.south = headerReal(firstY + row1 * t[5], 9, false);
  report.copied = true;
  report.resampling = "copy";
  SuspectScan scan(rules);
  streamRows(band, static_cast<int32_t>(col0), static_cast<int32_t>(row0), grid, rules, &scan,
             heights, options.source, options.progress, putRow, report);
  report.suspects = scan.found();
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

// The source's extent in degrees of the target CRS, its outer edges, and
// its spacing there: min x, min y, max x, max y, and the suggested spacing.
struct SourceExtent {
  std::array<double, 4> area{};
  double spacing = 0.0;
};

SourceExtent sourceExtent(GDALDataset& dataset, const Georeference& geo, const std::string& source) {
  CPLStringList transformerOptions;
  if (!geo.sourceSrs.IsEmpty()) {
    transformerOptions.SetNameValue("SRC_SRS", wkt2(geo.sourceSrs).c_str());
    transformerOptions.SetNameValue("DST_SRS", wkt2(geo.targetSrs).c_str());
  }
  TransformerHandle transformer;
  transformer.arg = GDALCreateGenImgProjTransformer2(GDALDataset::ToHandle(&dataset), nullptr,
                                                     transformerOptions.List());
  if (!transformer.arg) {
    throw ToolError(source + ": cannot transform its coordinates to degrees: " + lastGdalError());
  }
  double suggested[6];
  SourceExtent extent;
  int suggestedCols = 0, suggestedRows = 0;
  if (GDALSuggestedWarpOutput2(GDALDataset::ToHandle(&dataset), GDALGenImgProjTransform,
                               transformer.arg, suggested, &suggestedCols, &suggestedRows,
                               extent.area.data(), 0) != CE_None) {
    throw ToolError(source + ": cannot find its extent in degrees: " + lastGdalError());
  }
  extent.spacing = suggested[1];
  return extent;
}

// "auto" made a method: average when the source's own spacing is finer than
// the output's, bilinear otherwise.
std::string resamplingFor(const PrepareOptions& options, const SourceExtent& extent,
                          double cell = fixedDemCellSize) {
  if (options.resampling != "auto") return options.resampling;
  return extent.spacing < cell ? "average" : "bilinear";
}

// The source as the warper must see it. Missing samples must stay out of
// every interpolation kernel; the warper leaves out one value per band: each
// of the source's no-data values and every implausible value first become
// the marker, which also keeps real heights of -9999.0 out. The views carry
// the horizontal CRS alone, so that the warper leaves the heights' datum and
// unit as they are.
struct WarpSource {
  std::vector<std::unique_ptr<GDALDataset>> noDataViews;
  std::unique_ptr<GDALDataset> view;
};

WarpSource warpSource(GDALDataset& dataset, GDALRasterBand& band, const Georeference& geo,
                      const ValueRules& rules) {
  WarpSource warp;
  GDALDataset* base = &dataset;
  GDALRasterBand* baseBand = &band;
  for (const double value : rules.noData) {
    if (value == noDataValue || std::isnan(value)) continue;
    warp.noDataViews.push_back(noDataAsMarker(*base, *baseBand, value, geo.sourceSrs));
    base = warp.noDataViews.back().get();
    baseBand = base->GetRasterBand(1);
  }
  warp.view = implausibleAsMarker(*base, *baseBand, geo.sourceSrs);
  return warp;
}

using WarpedDataset = std::unique_ptr<void, DatasetCloser>;

// gdalwarp's own chain onto the grid: the target's corners are the outer
// cell edges, the spacing exactly the DEM's. An exact transformer (-et 0)
// keeps every sample where the header places it. Missing samples come out
// as the marker.
WarpedDataset warpOnto(const WarpSource& warp, const DemGrid& grid, const std::string& resampling,
                       const Georeference& geo, const PrepareOptions& options) {
  const auto text = [](double v) { return CPLSPrintf("%.17g", v); };
  CPLStringList args;
  for (const char* arg : {"-of", "VRT", "-ot", "Float64", "-wt", "Float64", "-et", "0", "-wo",
                          "INIT_DEST=NO_DATA", "-srcnodata", "-9999", "-dstnodata", "-9999"}) {
    args.AddString(arg);
  }
#if GDAL_VERSION_NUM >= GDAL_COMPUTE_VERSION(3, 4, 0)
  // No vertical shift, should a CRS with heights ever reach the warper.
  args.AddString("-novshift");
#endif
  args.AddString("-r");
  args.AddString(resampling.c_str());
  const double cell = grid.cell;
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
  GDALDatasetH sourceHandle = GDALDataset::ToHandle(warp.view.get());
  int usageError = FALSE;
  WarpedDataset warped(GDALWarp("", nullptr, 1, &sourceHandle, warpOptions.get(), &usageError));
  if (!warped) throw ToolError(options.source + ": cannot warp: " + lastGdalError());
  GDALDataset& warpedView = *GDALDataset::FromHandle(warped.get());
  if (warpedView.GetRasterXSize() != grid.numCols || warpedView.GetRasterYSize() != grid.numRows) {
    throw ToolError(options.source + ": the warp gave " + std::to_string(warpedView.GetRasterXSize()) +
                    " x " + std::to_string(warpedView.GetRasterYSize()) + " samples instead of " +
                    std::to_string(grid.numCols) + " x " + std::to_string(grid.numRows));
  }
  return warped;
}

// The rules for the warped samples: their missing samples are the marker
// already; the scale, offset and unit remain to apply.
ValueRules warpedRules(const ValueRules& rules) {
  ValueRules warped = rules;
  warped.noData = {noDataValue};
  return warped;
}

void warpSamples(GDALDataset& dataset, GDALRasterBand& band, const Georeference& geo,
                 const ValueRules& rules, HeightTransformation* heights,
                 const PrepareOptions& options, const RowSink& putRow, PrepareReport& report) {
  // The source's extent in degrees and its spacing there, for the area and
  // the automatic choice of method.
  const SourceExtent extent = sourceExtent(dataset, geo, options.source);
  const auto& area = extent.area;
  double west = area[0], south = area[1], east = area[2], north = area[3];
  if (options.extent) {
    const std::array<double, 4> degrees = extentInDegrees(options, geo);
    if (degrees[2] <= area[0] || degrees[0] >= area[2] || degrees[3] <= area[1] ||
        degrees[1] >= area[3]) {
      extentOutsideSource(options, geo, degrees, {area[0], area[1], area[2], area[3]});
    }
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
  report.resampling = resamplingFor(options, extent);

  const WarpSource warp = warpSource(dataset, band, geo, rules);
  // The source's own values, before the resampling blends them.
  report.suspects =
      scanSource(band, rules, options.source, progressPart(options.progress, 0.0, 0.1));
  const WarpedDataset warped = warpOnto(warp, grid, report.resampling, geo, options);
  streamRows(*GDALDataset::FromHandle(warped.get())->GetRasterBand(1), 0, 0, grid,
             warpedRules(rules), nullptr, heights, options.source,
             progressPart(options.progress, 0.1, 1.0), putRow, report);
}

// The source's bounds in degrees of the target CRS, which rank PROJ's
// operations by where they apply; the whole world when they cannot be found.
std::array<double, 4> areaOfInterest(GDALDataset& dataset, const Georeference& geo,
                                     const PrepareOptions& options) {
  if (options.extent) return extentInDegrees(options, geo);
  const auto& t = geo.transform;
  const double cols = dataset.GetRasterXSize(), rows = dataset.GetRasterYSize();
  const double xs[] = {t[0], t[0] + cols * t[1], t[0] + rows * t[2], t[0] + cols * t[1] + rows * t[2]};
  const double ys[] = {t[3], t[3] + cols * t[4], t[3] + rows * t[5], t[3] + cols * t[4] + rows * t[5]};
  std::array<double, 4> degrees{-180.0, -90.0, 180.0, 90.0};
  std::unique_ptr<OGRCoordinateTransformation> transform(
      OGRCreateCoordinateTransformation(&geo.sourceSrs, &geo.targetSrs));
  if (transform &&
      transform->TransformBounds(*std::min_element(xs, xs + 4), *std::min_element(ys, ys + 4),
                                 *std::max_element(xs, xs + 4), *std::max_element(ys, ys + 4),
                                 &degrees[0], &degrees[1], &degrees[2], &degrees[3], 21)) {
    return degrees;
  }
  return {-180.0, -90.0, 180.0, 90.0};
}

// A value as --src-nodata takes it.
std::string noDataText(double value) {
  if (std::isnan(value)) return "nan";
  char text[32];
  std::snprintf(text, sizeof text, "%.17g", value);
  return text;
}

// Where suspect values lie, in source rows and columns and in the source's
// coordinates, and what to do about them.
std::string suspectWarning(const PrepareOptions& options, const Georeference& geo,
                           const PrepareReport& report, const SuspectValues& suspect) {
  const auto& t = geo.transform;
  const auto x = [&](double col, double row) { return t[0] + (col - 0.5) * t[1] + (row - 0.5) * t[2]; };
  const auto y = [&](double col, double row) { return t[3] + (col - 0.5) * t[4] + (row - 0.5) * t[5]; };
  const double cols[] = {static_cast<double>(suspect.firstCol), static_cast<double>(suspect.lastCol)};
  const double rows[] = {static_cast<double>(suspect.firstRow), static_cast<double>(suspect.lastRow)};
  double x0 = INFINITY, x1 = -INFINITY, y0 = INFINITY, y1 = -INFINITY;
  for (const double c : cols) {
    for (const double r : rows) {
      x0 = std::min(x0, x(c, r));
      x1 = std::max(x1, x(c, r));
      y0 = std::min(y0, y(c, r));
      y1 = std::max(y1, y(c, r));
    }
  }
  const bool degrees = geo.sourceSrs.IsEmpty() || geo.sourceSrs.IsGeographic();
  const int decimals = degrees ? 6 : 2;
  const auto span = [](const char* one, const char* many, int64_t first, int64_t last) {
    return first == last ? std::string(one) + " " + std::to_string(first)
                         : std::string(many) + " " + std::to_string(first) + " to " +
                               std::to_string(last);
  };
  char text[160];
  std::snprintf(text, sizeof text, " (x %.*f .. %.*f, y %.*f .. %.*f)", decimals, x0, decimals, x1,
                decimals, y0, decimals, y1);
  std::string where = "source " + span("row", "rows", suspect.firstRow, suspect.lastRow) + ", " +
                      span("column", "columns", suspect.firstCol, suspect.lastCol) + text;
  where += ", first at";
  for (std::size_t k = 0; k < suspect.first.size(); ++k) {
    where += (k == 0 ? " row " : ", row ") + std::to_string(suspect.first[k][0]) + " column " +
             std::to_string(suspect.first[k][1]);
  }

  const bool one = suspect.count == 1;
  const std::string count = std::to_string(suspect.count);
  if (suspect.fill) {
    return options.source + ": " + count + (one ? " value that is" : " values that are") +
           " not finite or of magnitude 1e30 and above (fill values, not heights) taken as "
           "missing: " + where + "; --src-nodata names the source's no-data value";
  }
  std::string declared;
  for (const double value : report.sourceNoData) declared += noDataText(value) + ",";
  const std::string value = noDataText(suspect.value);
  std::string message = options.source + ": " + count + (one ? " sample holds " : " samples hold ") +
                      value + ", a value writers use for missing samples, which the source does "
                      "not declare as no-data (" +
                      (declared.empty() ? std::string("it declares none")
                                        : "it declares " + declared.substr(0, declared.size() - 1)) +
                      "): " + where;
  if (suspect.takenAsMissing) {
    message += "; written as missing samples, since the main program takes -9999.0 as missing";
  } else {
    message += report.copied ? "; taken as heights"
                           : "; taken as heights, and the resampling blends them into the "
                             "samples around them";
  }
  return message + "; if " + (one ? "it marks a missing sample" : "they mark missing samples") +
         ", declare it: --src-nodata " + declared + value;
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
  root.Add("source_vertical_crs", report.sourceVerticalCrs);
  root.Add("vertical_crs", report.verticalCrs);
  root.Add("vertical_transformation", report.verticalTransformation);
  root.Add("source_vertical_unit", verticalUnitName(report.sourceUnit));
  root.Add("source_vertical_unit_from", unitSourceName(report.sourceUnitFrom));
  root.Add("vertical_unit", verticalUnitName(VerticalUnit::usSurveyFoot));
  root.Add("nodata", noDataValue);
  // "source_nodata" holds the first finite value, as sidecars always did;
  // the list holds them all. JSON has no NaN: it is written "nan".
  const auto finite = std::find_if(report.sourceNoData.begin(), report.sourceNoData.end(),
                                   [](double v) { return std::isfinite(v); });
  if (finite != report.sourceNoData.end()) {
    root.Add("source_nodata", *finite);
  } else {
    root.AddNull("source_nodata");
  }
  root.Add("source_nodata_values", noDataValuesJson(report.sourceNoData));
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
                grid.west.value - 0.5 * grid.cell, grid.cell, grid.north() + 0.5 * grid.cell, -grid.cell);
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

// A source opened and understood: its georeference, the unit of its
// heights, its missing values and the transformation of its heights' datum,
// each decision told through options.note.
struct OpenedSource {
  std::unique_ptr<GDALDataset> dataset;
  GDALRasterBand* band = nullptr;
  Georeference geo;
  ValueRules rules;
  std::unique_ptr<HeightTransformation> heights;  // none: the heights keep their datum
  PrepareReport report;                           // grid and samples' counts not yet set
};

// Opens options.source; refuses it when GDAL reads it through one of outputs.
OpenedSource openSource(const PrepareOptions& options, const std::vector<FileRole>& outputs) {
  const auto note = [&](const std::string& text) {
    if (options.note) options.note(text);
  };
  const auto warn = [&](const std::string& text) {
    if (options.warning) options.warning(text);
  };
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
  // A source named otherwise than as a file (NETCDF:"x.nc":z) or read
  // through others (a VRT mosaic's tiles) must not be written over either.
  std::vector<FileRole> sourceFiles;
  const CPLStringList fileList(dataset->GetFileList(), TRUE);
  for (int k = 0; k < fileList.size(); ++k) {
    sourceFiles.push_back({"the source '" + options.source + "', through its file", fileList[k]});
  }
  refuseOutputClashes(sourceFiles, outputs);
  if (options.band > dataset->GetRasterCount()) {
    throw ToolError(options.source + ": has no band " + std::to_string(options.band) + " (it has " +
                    std::to_string(dataset->GetRasterCount()) + ")");
  }
  GDALRasterBand& band = *dataset->GetRasterBand(options.band);
  PrepareReport report;
  const Georeference geo = georeference(*dataset, options, note);
  verticalUnitOf(band, geo, options, report, note, warn);

  ValueRules rules;
  rules.unit = report.sourceUnit;
  rules.scale = band.GetScale();
  rules.offset = band.GetOffset();
  if (!options.sourceNoData.empty()) {
    for (const double value : options.sourceNoData) rules.noData.push_back(noDataAsStored(band, value));
  } else {
    int has = FALSE;
    const double own = band.GetNoDataValue(&has);
    if (has) rules.noData.push_back(own);
  }
  report.sourceNoData = rules.noData;
  if (!geo.targetSrs.IsEmpty()) {
    report.targetCrsWkt = wkt2(geo.targetSrs);
    const char* name = geo.targetSrs.GetName();
    report.targetCrsName = name ? name : "";
    report.datumName = datumName(geo.targetSrs, report.targetCrsWkt);
  }

  // The heights keep the source's datum unless a target is named.
  report.sourceVerticalCrs = heightsLabel(geo.sourceHeights);
  report.verticalCrs = report.sourceVerticalCrs;
  std::unique_ptr<HeightTransformation> heights;
  if (!geo.targetHeights.IsEmpty()) {
    const std::string target = heightsLabel(geo.targetHeights);
    if (geo.sourceHeights.IsEmpty()) {
      throw ToolError(options.source + ": names no vertical datum for its heights, so they cannot "
                      "be transformed to " + target + "; name the source's CRS with its heights "
                      "with --source-srs (a compound CRS such as EPSG:4326+5773)");
    }
    heights = std::make_unique<HeightTransformation>(
        options.source, geo.sourceHeights, geo.sourceSrs, geo.targetHeights, geo.targetSrs,
        report.sourceUnit, areaOfInterest(*dataset, geo, options));
    if (heights->changesHeights()) {
      report.verticalCrs = heights->targetLabel();
      report.verticalTransformation = heights->description();
      note("transforming heights from " + heights->sourceLabel() + " to " +
           heights->targetLabel() + " by " + heights->description() + ", then to US survey feet");
    } else {
      note("heights already in " + heights->targetLabel() + ": no vertical transformation");
      heights.reset();
    }
  } else if (geo.sourceHeights.IsEmpty()) {
    note(options.source + ": names no vertical datum; the heights keep theirs, recorded as "
         "unknown");
  } else {
    note("heights kept in the source's vertical datum, " + report.sourceVerticalCrs +
         " (--target-vertical-crs names another)");
  }
  if (!heights) {
    if (report.sourceUnit == VerticalUnit::usSurveyFoot) {
      note("heights in US survey feet, copied unchanged");
    } else {
      note(std::string("converting heights from ") + verticalUnitName(report.sourceUnit) +
           " to US survey foot");
    }
  }

  OpenedSource opened;
  opened.dataset = std::move(dataset);
  opened.band = &band;
  opened.geo = geo;
  opened.rules = rules;
  opened.heights = std::move(heights);
  opened.report = std::move(report);
  return opened;
}

}  // namespace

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
  return formatDemHeader(grid.numCols, grid.numRows, grid.west.text, grid.south.text, grid.cell);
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

void checkSourceOptions(const PrepareOptions& options) {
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
  targetHeights(options);
  for (const std::string& arg : options.warpArguments) {
    if (reservedWarpArgument(arg)) {
      throw OptionError("--warp-options: " + arg +
                        " would change what the DEM format fixes (grid, type, no-data) or has an "
                        "option of its own here");
    }
  }
}

void checkPrepareOptions(const PrepareOptions& options) {
  checkSourceOptions(options);
  for (const std::string* path : {&options.headerPath, &options.samplesPath}) {
    if (path->empty()) throw OptionError("an output name is empty");
  }
  refuseOutputClashes({{"the source", options.source}}, outputRoles(options));
}

PrepareReport prepareDem(const PrepareOptions& options) {
  const auto warn = [&](const std::string& text) {
    if (options.warning) options.warning(text);
  };
  checkPrepareOptions(options);
  const std::vector<FileRole> outputs = outputRoles(options);
  for (const FileRole& output : outputs) checkOutputPath(output.path);
  const std::string& jsonPath = outputs[2].path;
  const std::string& vrtPath = outputs[3].path;

  QuietGdal quiet;
  OpenedSource opened = openSource(options, outputs);
  GDALDataset& dataset = *opened.dataset;
  GDALRasterBand& band = *opened.band;
  const Georeference& geo = opened.geo;
  const ValueRules& rules = opened.rules;
  std::unique_ptr<HeightTransformation>& heights = opened.heights;
  PrepareReport& report = opened.report;

  // All four files are written aside, then put in place together.
  PendingFile samples(options.samplesPath);
  std::vector<char> record;
  const RowSink putRow = [&](const double* row) {
    record.resize(static_cast<std::size_t>(demRecordLength(report.grid.numCols)));
    encodeDemRecord(row, report.grid.numCols, record.data());
    samples.write(record.data(), record.size());
  };
  if (onOutputGrid(dataset, geo)) {
    copySamples(dataset, band, geo, rules, heights.get(), options, putRow, report);
  } else {
    warpSamples(dataset, band, geo, rules, heights.get(), options, putRow, report);
  }
  const int64_t heightsBecomingMarker = report.realNoDataHeights;
  for (const SuspectValues& suspect : report.suspects) {
    if (suspect.fill) report.implausibleValues = suspect.count;
    if (!suspect.fill && suspect.value == noDataValue) report.realNoDataHeights += suspect.count;
  }
  PendingFile header(options.headerPath);
  header.write(demHeaderText(report.grid));
  PendingFile json(jsonPath);
  json.write(jsonSidecar(options, report));
  PendingFile vrt(vrtPath);
  vrt.write(vrtSidecar(options, report));
  for (PendingFile* file : {&samples, &header, &json, &vrt}) file->finish();
  for (PendingFile* file : {&samples, &header, &json, &vrt}) file->commit();

  for (const SuspectValues& suspect : report.suspects) {
    warn(suspectWarning(options, geo, report, suspect));
  }
  if (report.noDataSamples == static_cast<int64_t>(report.grid.numCols) * report.grid.numRows) {
    warn(options.source + ": every sample of the area covered is missing");
  }
  if (heightsBecomingMarker > 0) {
    warn(options.source + ": " + std::to_string(heightsBecomingMarker) +
         (heightsBecomingMarker == 1 ? " height becomes" : " heights become") +
         " exactly -9999.0 in US survey feet, which the main program takes as missing samples");
  }
  return report;
}

CPLJSONArray noDataValuesJson(const std::vector<double>& values) {
  CPLJSONArray list;
  for (const double value : values) {
    if (std::isnan(value)) {
      list.Add("nan");
    } else {
      list.Add(value);
    }
  }
  return list;
}

const char* unitSourceName(UnitSource from) {
  switch (from) {
    case UnitSource::metadata: return "metadata";
    case UnitSource::option: return "option";
    case UnitSource::assumed: return "assumed";
  }
  return "assumed";
}

struct PreparedSource::State {
  QuietGdal quiet;
  PrepareOptions options;
  OpenedSource opened;
  std::vector<FileRole> files;
  double spacing = fixedDemCellSize;  // the output's
  bool onGrid = false;
  std::array<double, 4> area{};
  bool extentFound = false;
  SourceExtent extent;  // of a source not on the output grid, or once its native spacing was asked
  std::string method;   // the warp's resampling; "near" for a copy
  WarpSource warp;
};

PreparedSource::PreparedSource(const PrepareOptions& options, const std::vector<FileRole>& outputs, double spacing)
    : state_(std::make_unique<State>()) {
  State& state = *state_;
  state.options = options;
  state.opened = openSource(options, outputs);
  GDALDataset& dataset = *state.opened.dataset;
  const CPLStringList fileList(dataset.GetFileList(), TRUE);
  for (int k = 0; k < fileList.size(); ++k) {
    state.files.push_back({"the source '" + options.source + "', through its file", fileList[k]});
  }
  state.warp = warpSource(dataset, *state.opened.band, state.opened.geo, state.opened.rules);
  useSpacing(spacing);
}

void PreparedSource::useSpacing(double spacing) {
  State& state = *state_;
  GDALDataset& dataset = *state.opened.dataset;
  const Georeference& geo = state.opened.geo;
  state.spacing = spacing;
  state.onGrid = onOutputGrid(dataset, geo, spacing);
  if (state.onGrid) {
    const auto& t = geo.transform;
    const double firstX = t[0] + 0.5 * t[1], firstY = t[3] + 0.5 * t[5];
    state.area = {firstX, firstY + (dataset.GetRasterYSize() - 1) * t[5],
                  firstX + (dataset.GetRasterXSize() - 1) * t[1], firstY};
  } else {
    if (!state.extentFound) {
      state.extent = sourceExtent(dataset, geo, state.options.source);
      state.extentFound = true;
    }
    state.area = state.extent.area;
  }
  state.method = state.onGrid ? "near" : resamplingFor(state.options, state.extent, spacing);
  state.opened.report.copied = state.onGrid;
  state.opened.report.resampling = state.onGrid ? "copy" : state.method;
}

double PreparedSource::nativeSpacing() {
  State& state = *state_;
  const Georeference& geo = state.opened.geo;
  if (inTargetDegreesNorthUp(geo)) return std::min(geo.transform[1], -geo.transform[5]);
  if (!state.extentFound) {
    state.extent = sourceExtent(*state.opened.dataset, geo, state.options.source);
    state.extentFound = true;
  }
  return state.extent.spacing;
}

PreparedSource::~PreparedSource() = default;
PreparedSource::PreparedSource(PreparedSource&&) noexcept = default;
PreparedSource& PreparedSource::operator=(PreparedSource&&) noexcept = default;

const std::string& PreparedSource::name() const { return state_->options.source; }
const PrepareReport& PreparedSource::report() const { return state_->opened.report; }
const std::vector<FileRole>& PreparedSource::files() const { return state_->files; }
const std::array<double, 4>& PreparedSource::area() const { return state_->area; }
bool PreparedSource::isOnOutputGrid() const { return state_->onGrid; }

std::array<double, 4> PreparedSource::extentDegrees() const {
  return extentInDegrees(state_->options, state_->opened.geo);
}

void PreparedSource::placeOn(double west, double south) {
  State& state = *state_;
  PrepareReport& report = state.opened.report;
  // A header prints the origin to half its last digit, 0.054 cell at worst
  // (five decimals of a longitude past 100 degrees); the source's spacing may
  // drift by 0.01 cell more over its extent.
  const double cell = state.spacing;
  const auto onLattice = [cell](double offset) {
    return std::abs(offset / cell - std::nearbyint(offset / cell)) <= 0.1;
  };
  const bool copied = state.onGrid && onLattice(state.area[0] - west) && onLattice(state.area[1] - south);
  if (copied) {
    state.method = "near";  // at most 0.1 cell away: the source's own sample
  } else if (state.options.resampling != "auto") {
    state.method = state.options.resampling;
  } else if (state.onGrid) {
    // On the output spacing but between the lattice's samples: bilinear, as
    // "auto" takes for any source of the output's spacing.
    state.method = "bilinear";
  } else {
    state.method = resamplingFor(state.options, state.extent, cell);
  }
  report.copied = copied;
  report.resampling = copied ? "copy" : state.method;
}

void PreparedSource::warnSuspects(const std::function<void(double)>& progress) {
  State& state = *state_;
  PrepareReport& report = state.opened.report;
  report.suspects = scanSource(*state.opened.band, state.opened.rules, state.options.source, progress);
  if (!state.options.warning) return;
  for (const SuspectValues& suspect : report.suspects) {
    state.options.warning(suspectWarning(state.options, state.opened.geo, report, suspect));
  }
}

int64_t PreparedSource::sample(const DemGrid& grid, std::vector<double>& values) {
  State& state = *state_;
  const WarpedDataset warped = warpOnto(state.warp, grid, state.method, state.opened.geo, state.options);
  values.resize(static_cast<std::size_t>(grid.numCols) * grid.numRows);
  double* next = values.data();
  PrepareReport counts;
  streamRows(*GDALDataset::FromHandle(warped.get())->GetRasterBand(1), 0, 0, grid,
             warpedRules(state.opened.rules), nullptr, state.opened.heights.get(),
             state.options.source, {},
             [&](const double* row) { next = std::copy(row, row + grid.numCols, next); }, counts);
  return counts.realNoDataHeights;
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
                        const DemCheck& check, const DemSidecar* sidecar) {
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
  const std::string unit = sidecar ? sidecar->verticalUnit
                                   : std::string(verticalUnitName(VerticalUnit::usSurveyFoot)) +
                                         " (no sidecar: the main program's unit)";
  if (check.heightSamples > 0) {
    std::snprintf(text, sizeof text, "; heights %.2f .. %.2f ", check.minHeight, check.maxHeight);
    out += text + unit;
  }
  out += "; " + std::to_string(check.noDataSamples) + " of " +
         std::to_string(check.noDataSamples + check.heightSamples) + " samples missing\n";
  if (sidecar && !sidecar->verticalCrs.empty()) {
    out += "  vertical datum: " + sidecar->verticalCrs + "; vertical transformation: " +
           (sidecar->verticalTransformation.empty() ? std::string("not recorded")
                                                    : sidecar->verticalTransformation) +
           "\n";
  }
  return out;
}

}  // namespace th::tools
