// terrain_prepare_dem: writes the main program's two DEM files from any raster
// GDAL reads, or checks an existing pair.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "common/text_format.h"
#include "tools/common/tool_files.h"
#include "tools/prepare_dem/dem_prepare.h"

namespace {

constexpr const char* usage =
    "usage: terrain_prepare_dem [options] SOURCE HEADER SAMPLES\n"
    "       terrain_prepare_dem --check HEADER SAMPLES\n"
    "\n"
    "Writes the DEM header (six lines) and the direct-access sample file that\n"
    "terrain_heights reads, from any raster GDAL reads (GeoTIFF, ESRI ASCII grid,\n"
    "NetCDF, a VRT mosaic, ...). The samples are one third of an arc-second apart\n"
    "in geographic degrees; a source on that grid is copied sample for sample,\n"
    "any other is warped onto it. Missing samples become -9999.0.\n"
    "\n"
    "options:\n"
    "  --resampling METHOD   auto (default: average when shrinking, bilinear when\n"
    "                        enlarging), near, bilinear, cubic, cubicspline,\n"
    "                        lanczos, average, mode, min, max, med\n"
    "  --extent W S E N      cover only this area (degrees); splits large rasters\n"
    "  --band N              the source band to use (default 1)\n"
    "  --source-srs SRS      the source's coordinate system, when it names none or\n"
    "                        a wrong one (EPSG:32615, a WKT or PROJ text)\n"
    "  --check               verify an existing HEADER and SAMPLES pair and print\n"
    "                        its extent\n";

[[noreturn]] void usageError(const std::string& text) {
  std::cerr << "terrain_prepare_dem: " << text << "\n\n" << usage;
  std::exit(2);
}

double number(const std::string& option, const char* text) {
  double value = 0;
  if (!th::parseFreeFormReal(text, value)) usageError(option + ": '" + text + "' is not a number");
  return value;
}

// A bar on the terminal, redrawn in place; nothing when stderr is a file.
void drawProgress(double fraction) {
  constexpr int width = 40;
  const int filled = static_cast<int>(fraction * width);
  std::fprintf(stderr, "\r[%s%s] %3d%%", std::string(filled, '#').c_str(),
               std::string(width - filled, ' ').c_str(), static_cast<int>(fraction * 100));
  if (fraction >= 1.0) std::fputc('\n', stderr);
  std::fflush(stderr);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace th::tools;
  PrepareOptions options;
  bool check = false;
  std::vector<std::string> names;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto needs = [&](int count) {
      if (i + count >= argc) usageError(arg + " needs " + std::to_string(count) + " value(s)");
    };
    if (arg == "--help" || arg == "-h") {
      std::cout << usage;
      return 0;
    } else if (arg == "--check") {
      check = true;
    } else if (arg == "--resampling") {
      needs(1);
      options.resampling = argv[++i];
    } else if (arg == "--band") {
      needs(1);
      int32_t band = 0;
      if (!th::parseFreeFormInteger(argv[++i], band)) usageError("--band needs a whole number");
      options.band = band;
    } else if (arg == "--source-srs") {
      needs(1);
      options.sourceSrs = argv[++i];
    } else if (arg == "--extent") {
      needs(4);
      std::array<double, 4> extent{};
      for (double& v : extent) v = number(arg, argv[++i]);
      options.extent = extent;
    } else if (arg.size() > 1 && arg[0] == '-' && !(arg[1] >= '0' && arg[1] <= '9')) {
      usageError("unknown option " + arg);
    } else {
      names.push_back(arg);
    }
  }

  try {
    if (check) {
      if (names.size() != 2) usageError("--check needs HEADER and SAMPLES");
      const DemCheck result = checkDem(names[0], names[1]);
      std::cout << describeDem(names[0], names[1], result);
      return 0;
    }
    if (names.size() != 3) usageError("needs SOURCE, HEADER and SAMPLES");
    options.source = names[0];
    options.headerPath = names[1];
    options.samplesPath = names[2];
    if (::isatty(STDERR_FILENO)) options.progress = drawProgress;
    const PrepareReport report = prepareDem(options);
    for (const std::string& note : report.notes) std::cerr << "terrain_prepare_dem: " << note << '\n';
    std::cout << options.source << ": "
              << (report.copied ? "on the output grid, copied sample for sample"
                                : "warped onto the output grid (" + report.resampling + ")")
              << '\n';
    std::cout << describeDem(options.headerPath, options.samplesPath,
                             checkDem(options.headerPath, options.samplesPath));
    return 0;
  } catch (const ToolError& error) {
    std::cerr << "terrain_prepare_dem: " << error.what() << '\n';
    return 1;
  }
}
