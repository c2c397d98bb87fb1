// terrain_prepare_dem: writes the main program's two DEM files from any raster
// GDAL reads, or checks an existing pair.
#include <cpl_conv.h>
#include <cpl_string.h>
#include <gdal.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "common/text_format.h"
#include "tools/common/tool_files.h"
#include "tools/prepare_dem/dem_prepare.h"
#include "tools/prepare_dem/mosaic_prepare.h"

namespace {

// Parses the command line, then runs one of three jobs: checking an existing DEM pair, building a
// tile mosaic, or preparing a single pair. Words are sorted into options and plain names in one
// pass, and the names get their meaning only afterwards, once the mode is known. Settings for a
// source gather in one PrepareOptions, which the mosaic job copies into its own options, so the
// callbacks have to be set before that copy. Results go to standard output; progress, notes,
// warnings and errors go to standard error. Wrong arguments end the process with status 2, a
// failing file with status 1.
constexpr const char* usage =
    "usage: terrain_prepare_dem [options] SOURCE HEADER SAMPLES\n"
    "       terrain_prepare_dem --mosaic [--tile-size N] [--mesh GRID] [--jobs N]\n"
    "                           [--spacing ARCSEC] [options] SOURCE [SOURCE...] INDEX\n"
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
    "With --mosaic, the heights of one or more sources go onto one lattice of that\n"
    "spacing, cut into tiles: the DEM pairs INDEX.tiles/set-XXXXXX/cC_rR.asc and\n"
    ".bin (C, R: the lattice column and row of the tile's north-west sample; a\n"
    "new set each run, the earlier ones removed once the new index is in place),\n"
    "the tile index INDEX that terrain_heights GRID OUTPUT_GRID INDEX reads, and\n"
    "one sidecar, INDEX.json. The FIRST source wins: where it has a height, that\n"
    "height is taken; a sample missing in it (no-data, or outside it) is taken\n"
    "from the second, and so on; list them the other way round to reverse the\n"
    "order. Only tiles holding a height are written, and the index last, after\n"
    "its tiles.\n"
    "All sources must end in one horizontal CRS and one vertical datum: sources\n"
    "whose heights' datums differ are refused unless --target-vertical-crs names\n"
    "the one they are all transformed to.\n"
    "\n"
    "options:\n"
    "  -t_srs CRS              the output's geographic CRS (EPSG:4269, WKT, PROJ);\n"
    "                          default: the geographic CRS of the source's datum.\n"
    "                          A compound CRS (EPSG:4269+5703) or a geographic 3D\n"
    "                          one (EPSG:4979) names the heights' datum as well\n"
    "  --target-vertical-crs CRS\n"
    "                          transform the heights to this vertical CRS\n"
    "                          (EPSG:5703) or to ellipsoidal heights (EPSG:4979);\n"
    "                          default: they keep the source's vertical datum\n"
    "  --extent W S E N        cover only this area, in degrees of the output CRS;\n"
    "                          splits large rasters\n"
    "  --extent-crs CRS        the CRS --extent is given in; 'source' for the\n"
    "                          source's own\n"
    "  --vertical-unit UNIT    the source's height unit, m, ft (international foot)\n"
    "                          or us-ft, over what the source says (default: its\n"
    "                          band unit or vertical CRS, else metres)\n"
    "  --src-nodata VALUES     the source values that mark missing samples, over\n"
    "                          the band's own, comma-separated (-32767,-9999,nan)\n"
    "  --resampling METHOD     auto (default: average when shrinking, bilinear when\n"
    "                          enlarging), near, bilinear, cubic, cubicspline,\n"
    "                          lanczos, average, mode, min, max, med\n"
    "  --warp-options 'ARGS'   further gdalwarp arguments for the warp, in one\n"
    "                          quoted text (e.g. '-wo NUM_THREADS=2 -et 0.125')\n"
    "  --band N                the source band to use (default 1)\n"
    "  --source-srs CRS        the source's CRS, when it names none or a wrong one\n"
    "                          (also -s_srs)\n"
    "  --config KEY VALUE      a GDAL configuration option\n"
    "  --mosaic                write a tile mosaic from SOURCE... to INDEX\n"
    "  --tile-size N           samples per tile side (default 2700: a quarter of a\n"
    "                          degree); the last tile of a row or column is smaller\n"
    "  --mesh GRID             write only the tiles that some element's sampling\n"
    "                          window on the lattice touches, as terrain_heights\n"
    "                          reads them\n"
    "  --jobs N                prepare tiles in N processes (default 1)\n"
    "  --spacing ARCSEC        the lattice's spacing in arc-seconds: a number (1,\n"
    "                          0.5) or a fraction (1/9, 1/27); native: the finest\n"
    "                          source's own spacing (default 1/3, the DEM's)\n"
    "  -q, --quiet             no progress and no notes (warnings and errors stay)\n"
    "  --check                 verify an existing HEADER and SAMPLES pair and print\n"
    "                          its extent, heights and vertical datum\n"
    "  --version               print the version and exit\n"
    "  -h, --help              print this help and exit\n"
    "\n"
    "Options are spelt out in full, with one dash or two, as --opt VALUE or\n"
    "--opt=VALUE; -- ends them.\n"
    "\n"
    "exit status: 0 done; 1 a problem with a file (the message names it);\n"
    "2 wrong arguments, an output among them that is the source or another output\n"
    "(HEADER, SAMPLES, HEADER.json and SAMPLES.vrt are four files; INDEX, INDEX.json\n"
    "and every tile file with --mosaic), or sources in different datums\n";

// Leaves through std::exit, so nothing is thrown and the handlers at the end of main are not
// involved. Being noreturn, it lets callers write a one-line check and go on as if the value were
// good.
[[noreturn]] void usageError(const std::string& text) {
  std::cerr << "terrain_prepare_dem: " << text << "\n\n" << usage;
  std::exit(2);
}

// A wrong value the message alone explains: no usage after it.
[[noreturn]] void valueError(const std::string& text) {
  std::cerr << "terrain_prepare_dem: " << text << '\n';
  std::exit(2);
}

// Strict wrapper for option values: text the parser refuses ends the program with status 2, so
// callers never have to test the result. The option name is passed in only for the message.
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
  // Cuts the run into 40 steps and writes whatever steps were passed since the last call, so large
  // jumps lose no marks. A first call with 0.25 gives tick 10 and writes "0...10...20..".
  void operator()(double fraction) {
    const int tick = static_cast<int>(fraction * 40.0);
    // A fraction that repeats or goes back writes nothing. prepareMosaic reports 1.0 again after
    // its last tile has already reached it, and this test keeps " - done." from appearing twice.
    if (tick <= lastTick_) return;
    while (tick > lastTick_) {
      ++lastTick_;
      // Every fourth tick is a multiple of ten percent: tick 4 prints 4 / 4 * 10 = 10 and tick 40
      // prints 100. The others print a dot.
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
  // Starts below zero so that tick 0 still counts as new and the leading "0" is written.
  int lastTick_ = -1;
};

// One value per meaning, not per spelling: h and help share optHelp, source-srs and s_srs share
// optSourceSrs. A new value needs a row in optionSpecs to be reachable and a case in main's switch
// to have an effect.
enum Option {
  optHelp,
  optQuiet,
  optVersion,
  optCheck,
  optResampling,
  optBand,
  optSourceSrs,
  optTargetSrs,
  optTargetVerticalCrs,
  optExtent,
  optExtentCrs,
  optVerticalUnit,
  optSrcNoData,
  optWarpOptions,
  optConfig,
  optMosaic,
  optTileSize,
  optMesh,
  optJobs,
  optSpacing,
};

// Ties one spelling, written without its dashes, to its meaning. The parsing loop relies on the
// word count to know how many arguments to consume, so a wrong count would turn a value into a
// name or the reverse.
struct OptionSpec {
  const char* name;
  std::size_t values;  // the words it takes
  Option option;
};

// Matched whole, never by a prefix: a prefix taken silently would make
// -co (a gdalwarp option) into --config, which then swallows two words.
const OptionSpec optionSpecs[] = {
    {"h", 0, optHelp},
    {"help", 0, optHelp},
    {"q", 0, optQuiet},
    {"quiet", 0, optQuiet},
    {"version", 0, optVersion},
    {"check", 0, optCheck},
    {"resampling", 1, optResampling},
    {"band", 1, optBand},
    {"source-srs", 1, optSourceSrs},
    {"s_srs", 1, optSourceSrs},
    {"t_srs", 1, optTargetSrs},
    {"target-vertical-crs", 1, optTargetVerticalCrs},
    {"extent", 4, optExtent},
    {"extent-crs", 1, optExtentCrs},
    {"vertical-unit", 1, optVerticalUnit},
    {"src-nodata", 1, optSrcNoData},
    {"warp-options", 1, optWarpOptions},
    {"config", 2, optConfig},
    {"mosaic", 0, optMosaic},
    {"tile-size", 1, optTileSize},
    {"mesh", 1, optMesh},
    {"jobs", 1, optJobs},
    {"spacing", 1, optSpacing},
};

// Prefixes are used here only to suggest, never to accept: "ext" is refused, with --extent and
// --extent-crs offered.
[[noreturn]] void unknownOption(const std::string& arg, const std::string& name) {
  std::string extendedBy;
  for (const OptionSpec& spec : optionSpecs) {
    const std::string candidate = spec.name;
    // One-letter spellings are left out of the suggestions. An empty name matches each remaining
    // candidate, which is why the message below also tests name.empty(); an argument such as
    // "--=5" would otherwise list nearly the whole table.
    if (candidate.size() > 1 && candidate.compare(0, name.size(), name) == 0) {
      extendedBy += (extendedBy.empty() ? "" : ", ") + std::string("--") + candidate;
    }
  }
  usageError("unknown option " + arg +
             (extendedBy.empty() || name.empty()
                  ? std::string()
                  : " (options are not abbreviated; did you mean " + extendedBy + "?)"));
}

// --src-nodata's list: numbers and nan, separated by commas or blanks.
std::vector<double> noDataValues(const std::string& text) {
  std::vector<double> values;
  // Empty tokens are kept on purpose, so that "1,,2" is reported as an error instead of being read
  // as two values. The list object owns the tokenized strings and frees them.
  const CPLStringList words(CSLTokenizeString2(text.c_str(), ", \t", CSLT_ALLOWEMPTYTOKENS), TRUE);
  for (int k = 0; k < words.size(); ++k) {
    const std::string word = words[k];
    // Handled before number() so that a NaN marker does not depend on what the numeric parser
    // accepts. Just these three spellings are recognised.
    if (word == "nan" || word == "NaN" || word == "NAN") {
      values.push_back(std::numeric_limits<double>::quiet_NaN());
    } else if (word.empty()) {
      usageError("--src-nodata '" + text + "': an empty value in the list");
    } else {
      values.push_back(number("--src-nodata", word.c_str()));
    }
  }
  if (values.empty()) usageError("--src-nodata needs a value");
  return values;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace th::tools;
  PrepareOptions options;
  MosaicOptions mosaic;
  // The flags record that an option was typed, which the values cannot show: a --tile-size equal
  // to the default looks the same as none. The checks after the loop need the difference.
  bool mosaicOptionGiven = false;  // --tile-size, --mesh or --jobs
  bool spacingGiven = false;
  bool mosaicMode = false;
  bool check = false;
  bool quiet = false;

  // Options with one dash or two (-t_srs, -s_srs, as GDAL's tools take
  // them), anywhere among the names until "--".
  std::vector<std::string> names;
  bool optionsEnded = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // A lone "-" and an empty argument count as names. The length test also guarantees that arg[1]
    // exists where the dashes are stripped below.
    if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
      names.push_back(arg);
      continue;
    }
    if (arg == "--") {
      optionsEnded = true;
      continue;
    }
    std::string name = arg.substr(arg[1] == '-' ? 2 : 1);
    std::optional<std::string> attached;
    // Splits at the first equals sign only, so the value may hold others: --warp-options=NAME=2
    // gives the name warp-options and the value NAME=2.
    if (const auto equals = name.find('='); equals != std::string::npos) {
      attached = name.substr(equals + 1);
      name.erase(equals);
    }
    const OptionSpec* spec = nullptr;
    for (const OptionSpec& candidate : optionSpecs) {
      if (name == candidate.name) spec = &candidate;
    }
    if (!spec) unknownOption(arg.substr(0, arg.find('=')), name);
    const std::string label = arg.substr(0, arg.find('='));
    std::vector<std::string> values;
    if (attached) {
      if (spec->values == 0) usageError(label + " takes no value");
      // An attached value is just the first of those the option takes; the loop below fetches the
      // rest. --extent=-100 30 -99 31 therefore works like the form with four separate words.
      values.push_back(*attached);
    }
    while (values.size() < spec->values) {
      // Advances the outer loop's own index, so consumed words are not looked at again as options
      // or names. They are taken as they stand, even with a leading dash, which is what lets
      // negative coordinates through.
      if (++i >= argc) {
        usageError(label + (spec->values == 1 ? std::string(" needs a value")
                                              : " needs " + std::to_string(spec->values) + " values"));
      }
      values.emplace_back(argv[i]);
    }
    switch (spec->option) {
      // Help and version act at once: later arguments are not parsed, while a mistake in an
      // earlier one has already ended the program.
      case optHelp:
        std::cout << usage;
        return 0;
      case optVersion:
        std::cout << prepareToolVersion() << ", GDAL " << GDALVersionInfo("RELEASE_NAME") << '\n';
        return 0;
      case optQuiet: quiet = true; break;
      case optCheck: check = true; break;
      case optResampling: options.resampling = values[0]; break;
      case optBand: {
        int32_t band = 0;
        if (!th::parseFreeFormInteger(values[0], band)) usageError("--band needs a whole number");
        options.band = band;
        break;
      }
      case optSourceSrs:
      case optTargetSrs:
      case optTargetVerticalCrs:
        // Empty would read as the option left out: a transformation asked
        // for would silently not happen.
        if (values[0].find_first_not_of(" \t") == std::string::npos) {
          valueError(label + " '" + values[0] + "': no CRS named; name one (EPSG:5703, EPSG:4269+5703) or leave " +
                     label + " out");
        }
        (spec->option == optSourceSrs   ? options.sourceSrs
         : spec->option == optTargetSrs ? options.targetSrs
                                        : options.targetVerticalCrs) = values[0];
        break;
      case optExtent: {
        std::array<double, 4> extent{};
        // The order is west, south, east, north, as typed. Only the form of each number is tested
        // here.
        for (int k = 0; k < 4; ++k) extent[k] = number("--extent", values[k].c_str());
        options.extent = extent;
        break;
      }
      case optExtentCrs: options.extentCrs = values[0]; break;
      case optVerticalUnit: {
        const std::string& unit = values[0];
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
      case optSrcNoData: options.sourceNoData = noDataValues(values[0]); break;
      case optWarpOptions: {
        // Quoted parts stay together, so an argument containing blanks can be passed inside the
        // one text.
        const CPLStringList words(CSLTokenizeString2(values[0].c_str(), " \t", CSLT_HONOURSTRINGS), TRUE);
        // Appends, so repeated --warp-options add up, whereas a repeated --src-nodata or --extent
        // replaces the earlier one.
        for (int k = 0; k < words.size(); ++k) options.warpArguments.emplace_back(words[k]);
        break;
      }
      // Takes effect during parsing, ahead of any preparation. With several jobs, the worker
      // processes are forked later and so inherit the setting.
      case optConfig: CPLSetConfigOption(values[0].c_str(), values[1].c_str()); break;
      case optMosaic: mosaicMode = true; break;
      case optTileSize:
      case optJobs: {
        int32_t count = 0;
        // Tests only that the text is a whole number; the allowed ranges are enforced by
        // checkMosaicOptions. The label names whichever of the two options was typed.
        if (!th::parseFreeFormInteger(values[0], count)) usageError(label + " needs a whole number");
        (spec->option == optJobs ? mosaic.jobs : mosaic.tileSize) = count;
        mosaicOptionGiven = true;
        break;
      }
      case optMesh:
        mosaic.meshPath = values[0];
        mosaicOptionGiven = true;
        break;
      case optSpacing:
        // Parsing runs outside the try block further down, so an OptionError has to be caught here
        // or it would end the program uncaught.
        try {
          parseMosaicSpacing(values[0], mosaic);
        } catch (const OptionError& error) {
          valueError(error.what());
        }
        spacingGiven = true;
        break;
    }
  }

  // Combinations are judged after the loop, so --mosaic may come before or after the options that
  // depend on it.
  if (check && mosaicMode) usageError("--check and --mosaic: one or the other");
  if (mosaicOptionGiven && !mosaicMode) usageError("--tile-size, --mesh and --jobs go with --mosaic");
  if (spacingGiven && !mosaicMode) {
    valueError("--spacing goes with --mosaic: a DEM pair has the program's fixed spacing, 1/3 arc-second");
  }
  try {
    if (check) {
      if (names.size() != 2) usageError("--check needs HEADER and SAMPLES");
      const DemCheck result = checkDem(names[0], names[1]);
      // The sidecar is optional for a check: without one, describeDem receives a null pointer and
      // the pair is still described.
      const std::optional<DemSidecar> sidecar = findDemSidecar(names[0]);
      std::cout << describeDem(names[0], names[1], result, sidecar ? &*sidecar : nullptr);
      return 0;
    }
    // The callback below holds a reference to this object, so it must live in the same block as
    // the prepare calls that use it.
    DottedProgress progress;
    // With --quiet both callbacks stay empty, and prepareMosaic tests them before calling. The
    // warning callback is set outside this branch so that warnings still appear.
    if (!quiet) {
      options.progress = [&progress](double fraction) { progress(fraction); };
      options.note = [](const std::string& text) {
        std::cerr << "terrain_prepare_dem: " << text << '\n';
      };
    }
    options.warning = [](const std::string& text) {
      std::cerr << "terrain_prepare_dem: warning: " << text << '\n';
    };
    if (mosaicMode) {
      if (names.size() < 2) usageError("--mosaic needs SOURCE... and INDEX");
      mosaic.prepare = options;
      // All names but the last are sources, and their order is their priority: for "a.tif b.tif
      // out", a.tif wins and b.tif fills its gaps.
      mosaic.sources.assign(names.begin(), names.end() - 1);
      mosaic.indexPath = names.back();
      const MosaicReport report = prepareMosaic(mosaic);
      // The missing count covers written tiles only, since prepareMosaic skips empty ones before
      // adding. The folder shown is this run's own set inside INDEX.tiles, not INDEX.tiles itself.
      std::cout << mosaic.indexPath << ": a lattice of " << report.numCols << " columns x " << report.numRows
                << " rows " << spacingText(report.spacing) << " apart, " << report.tilesWritten
                << (report.tilesWritten == 1 ? " tile" : " tiles")
                << " of at most " << mosaic.tileSize << " x " << mosaic.tileSize << " samples in "
                << report.tilesFolder << "; " << report.missingSamples << " of their samples missing\n";
      if (report.tilesEmpty > 0) {
        std::cout << "  " << report.tilesEmpty << " tiles without a height not written\n";
      }
      if (report.tilesOutsideMesh > 0) {
        std::cout << "  " << report.tilesOutsideMesh << " tiles not written: no element of " << mosaic.meshPath
                  << " samples them\n";
      }
      return 0;
    }
    if (names.size() != 3) usageError("needs SOURCE, HEADER and SAMPLES");
    options.source = names[0];
    options.headerPath = names[1];
    options.samplesPath = names[2];
    const PrepareReport report = prepareDem(options);
    std::cout << options.source << ": "
              << (report.copied ? "on the output grid, copied sample for sample"
                                : "warped onto the output grid (" + report.resampling + ")")
              << '\n';
    // The summary is built from the files at the output paths and not from values kept in memory,
    // so an error in reading them back is reported like any other.
    const DemSidecar sidecar = readDemSidecar(sidecarPathFor(options.headerPath));
    std::cout << describeDem(options.headerPath, options.samplesPath,
                             checkDem(options.headerPath, options.samplesPath), &sidecar);
    return 0;
  } catch (const UsageError& error) {
    // Arguments found wrong only during the work, such as sources in different datums, still end
    // with status 2 and the usage text, unlike the file problems below.
    usageError(error.what());
  } catch (const ToolError& error) {
    std::cerr << "terrain_prepare_dem: " << error.what() << '\n';
    return 1;
  }
}
