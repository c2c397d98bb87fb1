// Turns any raster GDAL reads into the two DEM files of the main program: the
// six-line ASCII header and the direct-access sample file.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "raster/dem_raster.h"

namespace th::tools {

// The header holds at most this many columns and rows (5-character fields).
constexpr int32_t maxHeaderCount = 99999;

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

struct PrepareOptions {
  std::string source;
  std::string headerPath;
  std::string samplesPath;
  std::string resampling = "auto";  // auto: average when shrinking, bilinear when growing
  std::string sourceSrs;            // replaces the source's own coordinate system
  int band = 1;
  // West, south, east, north edges in degrees of the area to cover.
  std::optional<std::array<double, 4>> extent;
  std::function<void(double)> progress;  // fraction done, 0..1
};

struct PrepareReport {
  DemGrid grid;
  bool copied = false;     // the source was on the output grid: no resampling
  std::string resampling;  // the method used when warped
  int64_t noDataSamples = 0;
  // Source heights of exactly -9999.0, which the main program takes as
  // missing; they are written as missing samples.
  int64_t realNoDataHeights = 0;
  std::vector<std::string> notes;
};

// Writes both files; each replaces an existing file only once complete.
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

// The lines describing a checked pair, for the user.
std::string describeDem(const std::string& headerPath, const std::string& samplesPath,
                        const DemCheck& check);

}  // namespace th::tools
