// Turns any raster GDAL reads into the two DEM files of the main program: the
// six-line ASCII header and the direct-access sample file, with heights in
// US survey feet, and two sidecars describing them.
#pragma once

#include <array>
#include <cerrno>
#include <cstring>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/file_io.h"
#include "raster/dem_raster.h"
#include "tools/common/dem_sidecar.h"
#include "tools/common/output_clash.h"
#include "tools/common/tool_files.h"

class CPLJSONArray;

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
// y = north - (r - 1) * cell, as the main program computes them. A DEM pair
// has the fixed spacing; a tile of a mosaic has its lattice's.
struct DemGrid {
  int32_t numCols = 0;
  int32_t numRows = 0;
  HeaderReal west;   // x of column 1
  HeaderReal south;  // y of the last row
  double cell = fixedDemCellSize;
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
// itself: a ToolError naming it otherwise.
void checkOutputPath(const std::string& path);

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

// The settings alone (methods, CRS texts, extent, warp arguments), as
// checkPrepareOptions checks them: throws OptionError.
void checkSourceOptions(const PrepareOptions& options);

// "metadata", "option" or "assumed", as the sidecars record it.
const char* unitSourceName(UnitSource from);

// The values taken as missing, as the sidecars list them (NaN as "nan").
CPLJSONArray noDataValuesJson(const std::vector<double>& values);

// One source read as prepareDem reads it (its CRS, the unit of its heights,
// its missing values and its heights' datum, with the same notes), then
// sampled onto any grid of the output spacing: a source of a tile mosaic.
// The output spacing is the fixed one unless given (a mosaic's lattice may
// have its own).
class PreparedSource {
 public:
  // Opens options.source (options.headerPath and samplesPath unused). It is
  // refused when GDAL reads it through one of outputs.
  PreparedSource(const PrepareOptions& options, const std::vector<FileRole>& outputs,
                 double spacing = fixedDemCellSize);
  ~PreparedSource();
  PreparedSource(PreparedSource&&) noexcept;
  PreparedSource& operator=(PreparedSource&&) noexcept;

  const std::string& name() const;
  // The CRS, unit, no-data and datum decisions; after placeOn, the method.
  // The grid and the counts of samples are left unset.
  const PrepareReport& report() const;
  // Every file GDAL reads for the source, in the words of the clash messages.
  const std::vector<FileRole>& files() const;
  // West, south, east, north in degrees of the target CRS: its first and last
  // samples when it is on the output grid, its outer edges otherwise.
  const std::array<double, 4>& area() const;
  // --extent in degrees of the target CRS, read with this source's CRS.
  std::array<double, 4> extentDegrees() const;
  // On the output spacing, north up, in the target's degrees: prepareDem
  // copies such a source sample for sample.
  bool isOnOutputGrid() const;
  // The source's own spacing in degrees of the target CRS: its samples'
  // spacing when it is in those degrees, north up (the finer of the two
  // directions); otherwise the spacing GDAL suggests for a warp into them.
  double nativeSpacing();
  // Makes spacing the output spacing: whether the source is on the output
  // grid, its area and its method are decided again, as for a new source.
  void useSpacing(double spacing);
  // Decides how the source comes onto a lattice of the output spacing whose
  // south-west sample is (west, south): copied (the nearest sample) when it
  // is on the output grid and its samples are the lattice's, up to what a
  // header's print moves them; resampled otherwise.
  void placeOn(double west, double south);
  // Scans the whole source for undeclared no-data values and warns of them
  // as prepareDem does.
  void warnSuspects(const std::function<void(double)>& progress);
  // values := the heights in US survey feet at the samples of grid (a part of
  // the lattice given to placeOn), row by row from the north, -9999.0 where
  // missing. Returns how many heights became exactly -9999.0.
  int64_t sample(const DemGrid& grid, std::vector<double>& values);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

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
