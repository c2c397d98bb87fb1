// Feeds arbitrary bytes to the DEM header reader as an ASCII DEM, then reads
// every row it claims from a small sample file.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/process_stop.h"
#include "fuzz_support.h"
#include "raster/dem_raster.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace th;
  static const std::string samples = [] {
    const std::vector<unsigned char> bytes(16 * 3 * 4, 0);
    return fuzzing::writeScratchFile("samples.bin", bytes.data(), bytes.size());
  }();
  const std::string header = fuzzing::writeScratchFile("dem.asc", data, size);
  UnitPool pool;
  DemRaster dem;
  try {
    const int32_t unit = checkOutUnit(pool);
    if (!openForReading(pool, unit, header)) return 0;
    int32_t demUnit = 0;
    readDemHeader(pool, unit, header, samples, dem, demUnit);
    closeAndReturnUnit(pool, unit);
    if (dem.demNumCols > 0 && dem.demNumCols <= 4096) {
      std::vector<double> row(dem.demNumCols);
      for (int32_t r = 1; r <= 4; ++r) readDemRow(pool, dem, demUnit, r, row.data());
    }
  } catch (const ProcessStop& stop) {
    if (stop.status != exitInputOutput) std::abort();
  }
  return 0;
}
