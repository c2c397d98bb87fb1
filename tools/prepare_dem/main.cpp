// terrain_prepare_dem: writes the main program's two DEM files from any raster
// GDAL reads, or checks an existing pair.
#include <getopt.h>

#include <cpl_conv.h>
#include <cpl_string.h>
#include <gdal.h>

#include <cstdio>
#include <cstdlib>
#include <limits>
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
    "NetCDF, a VRT mosaic, ...), with heights in US survey feet. The samples are\n"
    "one third of an arc-second apart in geographic degrees; a source on that grid\n"
    "is copied sample for sample, any other is warped onto it. Missing samples\n"
    "become -9999.0. Beside them: HEADER.json (units, CRS, no-data, source) and\n"
    "SAMPLES.vrt, which lets gdalinfo and QGIS open the samples.\n"
    "\n"
    "options:\n"
    "  -t_srs CRS              the output's geographic CRS (EPSG:4269, WKT, PROJ);\n"
    "                          default: the geographic CRS of the source's datum\n"
    "  --extent W S E N        cover only this area, in degrees of the output CRS;\n"
    "                          splits large rasters\n"
    "  --extent-crs CRS        the CRS --extent is given in; 'source' for the\n"
    "                          source's own\n"
    "  --vertical-unit UNIT    the source's height unit, m, ft (international foot)\n"
    "                          or us-ft, over what the source says (default: its\n"
    "                          band unit or vertical CRS, else metres)\n"
    "  --src-nodata VALUE      the source value that marks a missing sample, over\n"
    "                          the band's own\n"
    "  --resampling METHOD     auto (default: average when shrinking, bilinear when\n"
    "                          enlarging), near, bilinear, cubic, cubicspline,\n"
    "                          lanczos, average, mode, min, max, med\n"
    "  --warp-options 'ARGS'   further gdalwarp arguments for the warp, in one\n"
    "                          quoted text (e.g. '-wo NUM_THREADS=2 -et 0.125')\n"
    "  --band N                the source band to use (default 1)\n"
    "  --source-srs CRS        the source's CRS, when it names none or a wrong one\n"
    "                          (also -s_srs)\n"
    "  --config KEY VALUE      a GDAL configuration option\n"
    "  -q, --quiet             no progress and no notes (warnings and errors stay)\n"
    "  --check                 verify an existing HEADER and SAMPLES pair and print\n"
    "                          its extent\n"
    "  --version               print the version and exit\n"
    "  -h, --help              print this help and exit\n"
    "\n"
    "exit status: 0 done; 1 a problem with a file (the message names it);\n"
    "2 wrong arguments\n";

[[noreturn]] void usageError(const std::string& text) {
  std::cerr << "terrain_prepare_dem: " << text << "\n\n" << usage;
  std::exit(2);
}

double number(const std::string& option, const char* text) {
  double value = 0;
  if (!th::parseFreeFormReal(text, value)) usageError(option + ": '" + text + "' is not a number");
  return value;
}

// GDAL's terminal progress ("0...10...20 ... 100 - done."), which GDAL
// itself writes to standard output, on standard error so that it never
// mixes with results.
class DottedProgress {
 public:
  void operator()(double fraction) {
    const int tick = static_cast<int>(fraction * 40.0);
    if (tick <= lastTick_) return;
    while (tick > lastTick_) {
      ++lastTick_;
      if (lastTick_ % 4 == 0) {
        std::fprintf(stderr, "%d", lastTick_ / 4 * 10);
      } else {
        std::fputc('.', stderr);
      }
    }
    if (tick >= 40) std::fputs(" - done.\n", stderr);
    std::fflush(stderr);
  }

 private:
  int lastTick_ = -1;
};

enum Option {
  optHelp = 'h',
  optQuiet = 'q',
  optVersion = 1000,
  optCheck,
  optResampling,
  optBand,
  optSourceSrs,
  optTargetSrs,
  optExtent,
  optExtentCrs,
  optVerticalUnit,
  optSrcNoData,
  optWarpOptions,
  optConfig,
};

const option longOptions[] = {
    {"help", no_argument, nullptr, optHelp},
    {"quiet", no_argument, nullptr, optQuiet},
    {"version", no_argument, nullptr, optVersion},
    {"check", no_argument, nullptr, optCheck},
    {"resampling", required_argument, nullptr, optResampling},
    {"band", required_argument, nullptr, optBand},
    {"source-srs", required_argument, nullptr, optSourceSrs},
    {"s_srs", required_argument, nullptr, optSourceSrs},
    {"t_srs", required_argument, nullptr, optTargetSrs},
    {"extent", required_argument, nullptr, optExtent},
    {"extent-crs", required_argument, nullptr, optExtentCrs},
    {"vertical-unit", required_argument, nullptr, optVerticalUnit},
    {"src-nodata", required_argument, nullptr, optSrcNoData},
    {"warp-options", required_argument, nullptr, optWarpOptions},
    {"config", required_argument, nullptr, optConfig},
    {nullptr, 0, nullptr, 0},
};

// The values after an option's own (--extent W S E N, --config KEY VALUE).
std::vector<const char*> moreValues(int argc, char** argv, const char* option, int count) {
  if (optind + count > argc) {
    usageError(std::string(option) + " needs " + std::to_string(count + 1) + " values");
  }
  std::vector<const char*> values(argv + optind, argv + optind + count);
  optind += count;
  return values;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace th::tools;
  PrepareOptions options;
  bool check = false;
  bool quiet = false;

  // Long options with one dash as well (-t_srs, -s_srs), as GDAL's tools
  // take them; "--" ends the options.
  opterr = 0;
  int code;
  int index = 0;
  while ((code = getopt_long_only(argc, argv, ":hq", longOptions, &index)) != -1) {
    const std::string name = optind > 0 && optind <= argc ? argv[optind - 1] : "";
    switch (code) {
      case optHelp:
        std::cout << usage;
        return 0;
      case optVersion:
        std::cout << prepareToolVersion() << ", GDAL " << GDALVersionInfo("RELEASE_NAME") << '\n';
        return 0;
      case optQuiet: quiet = true; break;
      case optCheck: check = true; break;
      case optResampling: options.resampling = optarg; break;
      case optBand: {
        int32_t band = 0;
        if (!th::parseFreeFormInteger(optarg, band)) usageError("--band needs a whole number");
        options.band = band;
        break;
      }
      case optSourceSrs: options.sourceSrs = optarg; break;
      case optTargetSrs: options.targetSrs = optarg; break;
      case optExtent: {
        std::array<double, 4> extent{};
        extent[0] = number("--extent", optarg);
        const std::vector<const char*> rest = moreValues(argc, argv, "--extent", 3);
        for (int k = 0; k < 3; ++k) extent[k + 1] = number("--extent", rest[k]);
        options.extent = extent;
        break;
      }
      case optExtentCrs: options.extentCrs = optarg; break;
      case optVerticalUnit: {
        const std::string unit = optarg;
        if (unit == "m") {
          options.verticalUnit = VerticalUnit::metre;
        } else if (unit == "ft") {
          options.verticalUnit = VerticalUnit::foot;
        } else if (unit == "us-ft") {
          options.verticalUnit = VerticalUnit::usSurveyFoot;
        } else {
          usageError("--vertical-unit '" + unit + "': not one of m, ft, us-ft");
        }
        break;
      }
      case optSrcNoData: {
        // gdalwarp's spelling of a NaN no-data value is accepted too.
        const std::string text = optarg;
        options.sourceNoData = (text == "nan" || text == "NaN" || text == "NAN")
                                   ? std::numeric_limits<double>::quiet_NaN()
                                   : number("--src-nodata", optarg);
        break;
      }
      case optWarpOptions: {
        const CPLStringList words(CSLTokenizeString2(optarg, " \t", CSLT_HONOURSTRINGS), TRUE);
        for (int k = 0; k < words.size(); ++k) options.warpArguments.emplace_back(words[k]);
        break;
      }
      case optConfig: {
        const std::vector<const char*> value = moreValues(argc, argv, "--config", 1);
        CPLSetConfigOption(optarg, value[0]);
        break;
      }
      case ':': usageError(name + " needs a value");
      default: usageError("unknown option " + name);
    }
  }
  const std::vector<std::string> names(argv + optind, argv + argc);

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
    DottedProgress progress;
    if (!quiet) {
      options.progress = [&progress](double fraction) { progress(fraction); };
      options.note = [](const std::string& text) {
        std::cerr << "terrain_prepare_dem: " << text << '\n';
      };
    }
    options.warning = [](const std::string& text) {
      std::cerr << "terrain_prepare_dem: warning: " << text << '\n';
    };
    const PrepareReport report = prepareDem(options);
    std::cout << options.source << ": "
              << (report.copied ? "on the output grid, copied sample for sample"
                                : "warped onto the output grid (" + report.resampling + ")")
              << '\n';
    std::cout << describeDem(options.headerPath, options.samplesPath,
                             checkDem(options.headerPath, options.samplesPath));
    return 0;
  } catch (const OptionError& error) {
    usageError(error.what());
  } catch (const ToolError& error) {
    std::cerr << "terrain_prepare_dem: " << error.what() << '\n';
    return 1;
  }
}
