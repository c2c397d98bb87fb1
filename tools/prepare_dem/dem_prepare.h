// Turns any raster GDAL reads into the two DEM files of the main program: the
// six-line ASCII header and the direct-access sample file, with heights in
// US survey feet, and two sidecars describing them.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "raster/dem_raster.h"
#include "tools/common/dem_sidecar.h"
#include "tools/common/tool_files.h"

namespace th::tools {

// The header holds at most this many columns and rows (5-character fields).
constexpr int32_t maxHeaderCount = 99999;

// A wrong option value: the tool exits 2.
struct OptionError : UsageError {
  using UsageError::UsageError;
};

// A header value as printed and the double the main program reads from it.
struct HeaderReal {
  std::string text;
  double value = 0.0;
};

// The value printed with as many decimals as fit in `width` characters:
// the nearest such value, or with roundUp the smallest one not below it.
HeaderReal headerReal(double value, int width, bool roundUp);

// The output raster: sample positions x = (c - 1) * cell + west and
// y = north - (r - 1) * cell, as the main program computes them.
struct DemGrid {
  int32_t numCols = 0;
  int32_t numRows = 0;
  HeaderReal west;   // x of column 1
  HeaderReal south;  // y of the last row
  double north() const;
  double east() const;
};

// The six header lines, each value in the columns the main program reads.
std::string demHeaderText(const DemGrid& grid);

// The height in US survey feet (1200/3937 m, the unit the main program's
// reports assume) of a height given in `unit`.
double toUsSurveyFeet(double height, VerticalUnit unit);

// "terrain_prepare_dem (terrain-heights) 1.1.0", as --version prints it and
// the sidecar records it.
std::string prepareToolVersion();

struct PrepareOptions {
  std::string source;
  std::string headerPath;
  std::string samplesPath;
  std::string resampling = "auto";  // auto: average when shrinking, bilinear when growing
  std::string sourceSrs;            // replaces the source's own coordinate system
  // The geographic CRS of the output (any text OGR takes); empty: the
  // geographic CRS of the source's own datum. A compound CRS names the
  // heights' target datum too, and so does a geographic 3D one (ellipsoidal
  // heights).
  std::string targetSrs;
  // The vertical CRS the heights are transformed to: a vertical CRS
  // (EPSG:5703) or a geographic 3D one for ellipsoidal heights (EPSG:4979).
  // Empty, and no heights in targetSrs: the heights keep the source's datum.
  std::string targetVerticalCrs;
  int band = 1;
  // West, south, east, north edges of the area to cover: degrees of the
  // target CRS, or coordinates of extentCrs.
  std::optional<std::array<double, 4>> extent;
  // The CRS the extent is given in: empty for the target's degrees,
  // "source" for the source's own CRS, or any CRS text OGR takes.
  std::string extentCrs;
  std::optional<VerticalUnit> verticalUnit;  // overrides the source's metadata
  // The source values that mark missing samples (NaN allowed), over the
  // band's own no-data value; empty: the band's own.
  std::vector<double> sourceNoData;
  // Further gdalwarp arguments for the warp ("-wo NUM_THREADS=2 -et 0.125").
  std::vector<std::string> warpArguments;
  std::function<void(double)> progress;            // fraction done, 0..1
  std::function<void(const std::string&)> note;    // what the tool decided, for the user
  std::function<void(const std::string&)> warning; // what the user should look at
};

// Where the unit of the source's heights came from, as the sidecar records it.
enum class UnitSource { metadata, option, assumed };

// Source samples holding a value writers use for missing samples that the
// source does not declare as no-data (-32767, -32768, -99999, -9999), or
// holding a fill value (not finite, or of magnitude 1e30 and above). Rows
// and columns are the source's, from 1.
struct SuspectValues {
  bool fill = false;  // the fill values, whatever their value
  double value = 0.0; // otherwise the value
  bool takenAsMissing = false;
  int64_t count = 0;
  int64_t firstRow = 0, lastRow = 0, firstCol = 0, lastCol = 0;  // bounding box
  std::vector<std::array<int64_t, 2>> first;                     // a few (row, column)
};

struct PrepareReport {
  DemGrid grid;
  bool copied = false;     // the source was on the output grid: no resampling
  std::string resampling;  // the method used when warped
  int64_t noDataSamples = 0;
  // Source heights of exactly -9999.0 (after conversion to feet), which the
  // main program takes as missing; they are written as missing samples.
  int64_t realNoDataHeights = 0;
  // Source values not finite or of magnitude 1e30 and above, other than the
  // source's no-data value: taken as missing.
  int64_t implausibleValues = 0;
  VerticalUnit sourceUnit = VerticalUnit::metre;
  UnitSource sourceUnitFrom = UnitSource::assumed;
  std::vector<double> sourceNoData;  // the values taken as missing
  std::vector<SuspectValues> suspects;
  std::string targetCrsWkt;          // WKT2; empty when the source named none
  std::string targetCrsName;
  std::string datumName;
  // The source's vertical CRS ("EGM96 height (EPSG:5773)") or "unknown";
  // the samples' own, which differs only after a transformation; and that
  // transformation ("none", or its name and grids).
  std::string sourceVerticalCrs = unknownVerticalCrs;
  std::string verticalCrs = unknownVerticalCrs;
  std::string verticalTransformation = "none";
};

// Checks the arguments alone (methods, CRS texts, extent, warp arguments):
// throws OptionError; and that no output (HEADER.json and SAMPLES.vrt
// included) is the source or another output: throws UsageError.
// prepareDem calls it first.
void checkPrepareOptions(const PrepareOptions& options);

// Writes the header, the sample file, the sidecar HEADER.json and the
// sample file's SAMPLES.vrt. The output folders are checked before any work,
// outputs against the files GDAL reads for the source once it is open, and
// each file replaces an existing one only once all four are complete.
PrepareReport prepareDem(const PrepareOptions& options);

struct DemCheck {
  DemRaster dem;
  int64_t recordLength = 0;
  int64_t records = 0;
  int64_t noDataSamples = 0;
  int64_t heightSamples = 0;
  double minHeight = 0.0;
  double maxHeight = 0.0;
};

// Verifies a header and sample file pair: header readable by the main
// program, sample file a whole number of records covering every row.
DemCheck checkDem(const std::string& headerPath, const std::string& samplesPath);

// The lines describing a checked pair, for the user, with the heights' unit
// and datum from its sidecar (without one, the main program's unit).
std::string describeDem(const std::string& headerPath, const std::string& samplesPath,
                        const DemCheck& check, const DemSidecar* sidecar);

}  // namespace th::tools
