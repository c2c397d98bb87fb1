// The DEM: its six-line ASCII header and the direct-access sample file of
// one fixed-length record per raster row, read by row number.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "units/unit_pool.h"

namespace th {

// One third of an arc-second: the single-precision value nearest 1/10800,
// widened exactly. The header's own cell size is never used.
constexpr double fixedDemCellSize = 9.259259240934625e-05;

// The DEM variables, one instance per process, zero until the header is read.
struct DemRaster {
  int32_t demNumCols = 0;
  int32_t demNumRows = 0;
  double demWest = 0.0;
  double demSouth = 0.0;
  double demEast = 0.0;
  double demNorth = 0.0;
  double demCellSize = 0.0;
  int32_t demNoData = 0;
};

// Reads the header from asciiUnit, derives the extent and opens the sample
// file on a pool unit, returned in demUnit. asciiDemFile names the header in
// messages.
void readDemHeader(UnitPool& pool, int32_t asciiUnit, std::string_view asciiDemFile,
                   std::string_view directAccessDemFile, DemRaster& dem, int32_t& demUnit);

// rowBuffer[0..demNumCols-1] := the samples of raster row r (1-based, from
// the north). A record the file does not hold stops the process.
void readDemRow(UnitPool& pool, const DemRaster& dem, int32_t demUnit, int32_t r, double* rowBuffer);

// destination[0..colEnd-colStart] := the samples of columns colStart..colEnd
// of row r, the same values readDemRow would give at those columns. The
// record is checked exactly as readDemRow checks it, so a row the file does
// not hold stops the process whatever columns are asked for. An empty or
// out-of-raster column range stores nothing.
void readDemColumns(UnitPool& pool, const DemRaster& dem, int32_t demUnit, int32_t r,
                    int32_t colStart, int32_t colEnd, double* destination);

// The sample value that marks a missing height. The header's own no-data
// field plays no part.
constexpr double noDataValue = -9999.0;

// A missing sample: exactly noDataValue, or not a number (-9999.5 is a height).
bool isMissingSample(double v);

}  // namespace th
