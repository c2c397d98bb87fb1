// terrain_update_grid: writes a grid with the heights of a run in its fourth
// column, or with its coordinates moved.
#include <getopt.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <iostream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/text_format.h"
#include "tools/common/dem_sidecar.h"
#include "tools/common/output_clash.h"
#include "tools/common/sample_coverage.h"
#include "tools/common/tool_command_line.h"
#include "tools/common/tool_files.h"
#include "tools/update_grid/grid_update.h"
#include "tools/update_grid/node_fill.h"
#include "tools/update_grid/node_provenance.h"

namespace {

// Prefix of the messages, and the name given to the version line.
constexpr const char* program = "terrain_update_grid";

// The defaults promised here are the initial values in Arguments and UpdateOptions: metres,
// depths, bilinear. Change them together.
constexpr const char* usage =
    "usage: terrain_update_grid [options] GRID BATHY_TOPO NEW_GRID\n"
    "       terrain_update_grid [--shift DX DY] [--s_srs CRS --t_srs CRS] GRID NEW_GRID\n"
    "\n"
    "Writes NEW_GRID: GRID's nodes and elements, in the layout terrain_heights\n"
    "writes grids, with the fourth column taken from BATHY_TOPO (the node heights\n"
    "of a run over GRID) as the grid format holds it: depths, positive downward,\n"
    "in metres (--heights and --units ft say otherwise). Lines after the\n"
    "elements are copied unchanged.\n"
    "\n"
    "With --dem, a node that received no height from the run takes the bilinear\n"
    "value of the four samples around it where they hold heights, and keeps\n"
    "GRID's depth elsewhere (--fill keep: always); the tool says how many nodes\n"
    "got each. Without it, a height of 0 cannot be told from\n"
    "\"no samples\": the tool says how many nodes have one. A run that gave no\n"
    "node a height is an error, not an unchanged grid.\n"
    "\n"
    "The heights are in the DEM samples' unit, which the DEM's sidecar records:\n"
    "--sidecar FILE, or DEM_HEADER.json (INDEX.json) of --dem. Without a sidecar they are\n"
    "taken as US survey feet, as terrain_heights' own reports take them.\n"
    "\n"
    "options:\n"
    "  --units m|ft           the unit written: metres (default) or US survey feet\n"
    "  --heights              write heights, positive upward, instead of depths\n"
    "  --depths               write depths, positive downward (the default)\n"
    "  --dem HEADER SAMPLES   the run's DEM pair: decides which nodes received no\n"
    "                         height by the run's own sampling (see --fill), and\n"
    "                         gives the sidecar HEADER.json\n"
    "  --dem INDEX            the same for a tile index (one value: a file whose\n"
    "                         first word is \"lattice\"); its sidecar is INDEX.json\n"
    "  --sidecar FILE         the DEM's sidecar, when it is not HEADER.json\n"
    "  --fill bilinear|keep   with --dem: what a node the run gave no height\n"
    "                         takes: the bilinear value of the four samples\n"
    "                         around it where they hold heights (default), or\n"
    "                         always GRID's depth\n"
    "  --provenance FILE      with --dem: write FILE, a CSV line per node: its\n"
    "                         number, where its value came from (triangles,\n"
    "                         interpolated, kept, none), the samples behind it\n"
    "                         and, for an index of several sources, each\n"
    "                         source's share of them\n"
    "  --keep-missing         without --dem: nodes with a height of exactly 0\n"
    "                         keep GRID's depth (so do nodes whose true height\n"
    "                         is 0); with --dem it is what happens anyway\n"
    "  --shift DX DY          add DX to every x and DY to every y (after --t_srs)\n"
    "  --s_srs CRS            GRID's coordinate system (EPSG:32615, WKT, PROJ text)\n"
    "  --t_srs CRS            move the nodes into this coordinate system (x is\n"
    "                         the longitude or easting)\n"
    "  --feet-to-metres       deprecated: the heights are US survey feet, write\n"
    "                         metres; use a sidecar, or nothing, as metres are\n"
    "                         the default\n"
    "  -q, --quiet            no notes on standard error\n"
    "  --version              print the version and exit\n"
    "  --help                 print this help and exit\n"
    "\n"
    "exit status: 0 done, 1 a problem with a file, 2 wrong arguments, NEW_GRID\n"
    "or the provenance file naming an input (GRID, BATHY_TOPO, the DEM pair or\n"
    "its sidecar) among them\n";

[[noreturn]] void usageError(const std::string& text) {
  th::tools::exitWithUsageError(program, text, usage);
}

// What the command line asked for, before files are read, apart from the look at --dem's file that
// tells an index from a pair. Options that go straight to applyHeights are stored in update; main
// fills in the rest of it.
struct Arguments {
  th::tools::UpdateOptions update;
  std::string units = "m";
  bool feetToMetres = false;
  // Changes nothing by itself, since depths are the default; it is kept so that --depths together
  // with --heights can be refused.
  bool depths = false;
  bool keepMissing = false;
  bool quiet = false;
  std::string fill = "bilinear";
  std::string provenanceFile;
  std::optional<std::pair<double, double>> shift;
  // Header and samples of a pair, or the index and an empty second name. main tells the two forms
  // apart by that empty name.
  std::optional<std::pair<std::string, std::string>> dem;
  std::string sidecarFile, sourceCrs, targetCrs;
  std::vector<std::string> names;
};

// The second value of an option that takes two: the next argument, whatever
// it looks like (a negative shift starts with '-').
const char* secondValue(int argc, char** argv, const char* option) {
  if (optind >= argc) usageError(std::string(option) + " needs two values");
  return argv[optind++];
}

// Reads the options, then the file names, then checks the combinations, which need the whole line
// because options may come in any order. A wrong argument ends the program here, so main gets a
// consistent set.
Arguments parseArguments(int argc, char** argv) {
  // Numbers from 1000 up cannot collide with the character codes that getopt_long returns for 'q',
  // 'h', ':' and '?'.
  enum {
    unitsOption = 1000, demOption, sidecarOption, depthsOption, keepMissingOption, shiftOption,
    sourceCrsOption, targetCrsOption, feetToMetresOption, heightsOption, fillOption, provenanceOption,
    versionOption, helpOption
  };
  static const option longOptions[] = {
      {"units", required_argument, nullptr, unitsOption},
      {"dem", required_argument, nullptr, demOption},
      {"sidecar", required_argument, nullptr, sidecarOption},
      {"depths", no_argument, nullptr, depthsOption},
      {"heights", no_argument, nullptr, heightsOption},
      {"keep-missing", no_argument, nullptr, keepMissingOption},
      {"fill", required_argument, nullptr, fillOption},
      {"provenance", required_argument, nullptr, provenanceOption},
      {"shift", required_argument, nullptr, shiftOption},
      {"s_srs", required_argument, nullptr, sourceCrsOption},
      {"t_srs", required_argument, nullptr, targetCrsOption},
      {"feet-to-metres", no_argument, nullptr, feetToMetresOption},
      {"quiet", no_argument, nullptr, 'q'},
      {"version", no_argument, nullptr, versionOption},
      {"help", no_argument, nullptr, helpOption},
      {nullptr, 0, nullptr, 0}};
  Arguments args;
  // Tells a written "--fill bilinear" from the default, which has the same value but must not
  // demand --dem.
  bool fillGiven = false;
  // Silences getopt's own messages; the cases ':' and default below report instead.
  opterr = 0;
  int c;
  int index = -1;
  // The leading ':' in the short options makes a missing value come back as ':' and not as '?', so
  // the two mistakes get different messages.
  while ((c = getopt_long(argc, argv, ":qh", longOptions, &index)) != -1) {
    if (c != '?' && c != ':') th::tools::requireWholeOptionName(program, argv, longOptions, index, usage);
    // getopt_long sets index for long options only. Without the reset, a -q after a long option
    // would still carry that option's index.
    index = -1;
    switch (c) {
      case unitsOption:
        args.units = optarg;
        if (args.units != "m" && args.units != "ft") usageError("--units takes m or ft, not '" + args.units + "'");
        break;
      case demOption: {
        std::string header = optarg;
        // A tile index stands alone, as it does for the run; a pair takes two.
        if (th::isDemMosaicIndex(header)) {
          // The decision rests on the file named, not on how many arguments follow: after an
          // index, the next argument is left in place as an option or a file name.
          args.dem.emplace(std::move(header), std::string());
        } else {
          args.dem.emplace(std::move(header), secondValue(argc, argv, "--dem"));
        }
        break;
      }
      case sidecarOption: args.sidecarFile = optarg; break;
      case depthsOption: args.depths = true; break;
      case heightsOption: args.update.heights = true; break;
      case keepMissingOption: args.keepMissing = true; break;
      case fillOption:
        args.fill = optarg;
        if (args.fill != "bilinear" && args.fill != "keep") {
          usageError("--fill takes bilinear or keep, not '" + args.fill + "'");
        }
        fillGiven = true;
        break;
      case provenanceOption:
        args.provenanceFile = optarg;
        if (args.provenanceFile.empty()) usageError("--provenance needs a file name");
        break;
      case shiftOption: {
        double dx = 0, dy = 0;
        // optarg is copied before the second value is fetched, and both texts are kept for the
        // error message.
        const std::string first = optarg;
        const std::string second = secondValue(argc, argv, "--shift");
        if (!th::parseFreeFormReal(first, dx) || !th::parseFreeFormReal(second, dy)) {
          usageError("--shift needs two numbers, DX and DY, not '" + first + "' '" + second + "'");
        }
        args.shift.emplace(dx, dy);
        break;
      }
      case sourceCrsOption: args.sourceCrs = optarg; break;
      case targetCrsOption: args.targetCrs = optarg; break;
      case feetToMetresOption: args.feetToMetres = true; break;
      case 'q': args.quiet = true; break;
      // Exits inside the loop, before file names are counted, so --version and --help work without
      // a GRID.
      case versionOption: std::cout << th::tools::versionLine(program) << '\n'; std::exit(0);
      case 'h':
      case helpOption: std::cout << usage; std::exit(0);
      case ':': usageError(std::string(argv[optind - 1]) + " needs a value");
      default: usageError("unknown option " + std::string(argv[optind - 1]));
    }
  }
  // getopt_long has moved the arguments that are not options to the end, so file names may stand
  // between options.
  for (int i = optind; i < argc; ++i) args.names.push_back(argv[i]);
  // Three names mean that heights are applied, with or without a move. Two names mean a move
  // alone, so "GRID NEW_GRID" without --shift or --t_srs is refused.
  const bool withHeights = args.names.size() == 3;
  const bool moves = args.shift || !args.targetCrs.empty();
  if (!withHeights && !(args.names.size() == 2 && moves)) {
    usageError("needs GRID, BATHY_TOPO and NEW_GRID (or GRID and NEW_GRID with --shift or --t_srs)");
  }
  // True when exactly one of the two is given.
  if (args.sourceCrs.empty() != args.targetCrs.empty()) usageError("--s_srs and --t_srs go together");
  if (!withHeights && (args.feetToMetres || args.depths || args.update.heights || args.keepMissing ||
                       args.dem || !args.sidecarFile.empty())) {
    usageError("--units, --dem, --sidecar, --depths, --heights, --keep-missing and --feet-to-metres need a "
               "BATHY_TOPO");
  }
  // With two names --dem was refused just above, so these options also end up needing a
  // BATHY_TOPO.
  if ((fillGiven || !args.provenanceFile.empty()) && !args.dem) {
    usageError("--fill and --provenance need --dem: they read the raster the run sampled");
  }
  if (args.depths && args.update.heights) usageError("--depths and --heights contradict each other");
  if (args.feetToMetres && args.units != "m") usageError("--feet-to-metres writes metres: it contradicts --units ft");
  return args;
}

}  // namespace

// Runs in a fixed order: list inputs and outputs, refuse clashes, read the grid, apply the
// heights, move the nodes, write. Nothing is written before all the steps on the grid have
// succeeded, so a ToolError from any of them leaves NEW_GRID as it was.
int main(int argc, char** argv) {
  using namespace th::tools;
  Arguments args = parseArguments(argc, argv);
  // Only notes obey --quiet; the warnings below go to std::cerr directly and are shown regardless.
  const auto note = [&](const std::string& text) {
    if (!args.quiet) std::cerr << program << ": note: " << text << '\n';
  };
  try {
    const std::string& gridName = args.names.front();
    std::vector<FileRole> inputs{{"the grid", gridName}, {"the sidecar", args.sidecarFile}};
    if (args.names.size() == 3) inputs.push_back({"the heights file", args.names[1]});
    const bool withIndex = args.dem && args.dem->second.empty();
    // An index is read first: the clash check must see every tile file.
    DemPair pair;
    if (withIndex) {
      openDemMosaic(pair, args.dem->first);
      for (auto& [role, path] : demInputFiles(pair)) inputs.push_back({role, path});
      // Listed even when --sidecar names another file, so that an output cannot replace the
      // sidecar that belongs to the index. The pair's sidecar is treated the same way below.
      inputs.push_back({"the tile index's sidecar", sidecarPathFor(args.dem->first)});
    } else if (args.dem) {
      inputs.push_back({"the DEM header", args.dem->first});
      inputs.push_back({"the DEM samples", args.dem->second});
      inputs.push_back({"the DEM header's sidecar", sidecarPathFor(args.dem->first)});
    }
    std::vector<FileRole> outputs{{"the new grid", args.names.back()}};
    if (!args.provenanceFile.empty()) outputs.push_back({"the provenance file", args.provenanceFile});
    // Has to come before any output is opened, as a new grid under an input's name would destroy
    // that input.
    refuseOutputClashes(inputs, outputs);
    GridFile grid = readGridFile(gridName);
    std::vector<NodeProvenance> provenance;
    std::vector<std::string> sourceNames;
    std::vector<int64_t> bySource;
    if (args.names.size() == 3) {
      const std::string& heightsName = args.names[1];
      // Read before the DEM is sampled, so that a bad file does not wait for it.
      const std::vector<NodeHeight> heights = readHeightsFile(heightsName);
      UpdateOptions& update = args.update;
      std::optional<DemSidecar> sidecar;
      // A sidecar named by --sidecar wins over the one found beside the DEM. If neither gives one,
      // sidecar stays empty and the default of US survey feet in UpdateOptions holds.
      if (!args.sidecarFile.empty()) {
        sidecar = readDemSidecar(args.sidecarFile);
      } else if (args.dem) {
        sidecar = findDemSidecar(args.dem->first);
      }
      if (args.feetToMetres) {
        std::cerr << program << ": warning: --feet-to-metres is deprecated: metres are the default "
                  << "and the samples' unit comes from the DEM's sidecar (--dem or --sidecar)\n";
      }
      // The sidecar's unit decides even against --feet-to-metres. With no sidecar, that option
      // only confirms the default, and all it changes is that the note about the assumption is
      // left out.
      if (sidecar) {
        update.sampleMetresPerUnit = sidecar->metresPerUnit;
        if (args.feetToMetres && sidecar->metresPerUnit != metresPerUsSurveyFoot) {
          std::cerr << program << ": warning: " << sidecar->path << " gives the samples in "
                    << sidecar->verticalUnit << ", not US survey feet: --feet-to-metres ignored\n";
        }
      } else if (!args.feetToMetres) {
        note((args.dem ? "no sidecar " + sidecarPathFor(args.dem->first)
                       : std::string("no DEM sidecar (--dem HEADER SAMPLES or --sidecar FILE)")) +
             ": assuming the heights of " + heightsName + " are US survey feet");
      }
      // Uses the same constant as the default sample unit, so feet written as feet compare equal
      // in applyHeights and keep their exact values.
      update.outputMetresPerUnit = args.units == "m" ? 1.0 : metresPerUsSurveyFoot;
      if (args.dem) {
        // An index was already opened for the clash check; only a pair is still closed here.
        if (!withIndex) openDemPair(pair, args.dem->first, args.dem->second);
        th::MeshState mesh = meshStateFromGrid(grid);
        // Repeats the run's sampling on GRID's own coordinates to learn which nodes had samples.
        // The mesh must therefore be built before reprojectGrid or shiftGrid moves the nodes.
        sampleMesh(pair, mesh);
        update.covered = nodeCoverage(mesh, gridName);
        std::vector<NodeFill> fills;
        // One source for the fill and the provenance: each tile is opened once.
        const std::unique_ptr<th::DemSource> source = sampleSource(pair);
        if (args.fill == "bilinear") {
          fills = fillUncoveredNodes(*source, grid, update.covered);
          // Starts with NaN for each node, and only fills that were found replace it. With "--fill
          // keep" the vector stays empty, and applyHeights keeps GRID's depth for all uncovered
          // nodes.
          update.filled.assign(fills.size(), std::nan(""));
          for (std::size_t k = 0; k < fills.size(); ++k) {
            if (fills[k].filled) update.filled[k] = fills[k].value;
          }
        }
        if (!args.provenanceFile.empty()) {
          // Comes after the fill, because a node's origin depends on both its coverage and its
          // fill. With "--fill keep" fills is empty here.
          provenance = nodeProvenance(mesh, update.covered, fills);
          // Shares are worked out only for an index whose sidecar lists more than one source. In
          // other cases sourceNames and bySource go to writeProvenance empty.
          if (withIndex && sidecar && sidecar->sources.size() > 1) {
            sourceNames = sidecar->sources;
            MosaicSampleOrigins origins(*pair.mosaic, static_cast<int32_t>(sourceNames.size()));
            bySource = samplesBySource(*source, origins, mesh, provenance, fills);
          }
        }
      } else {
        // Set only without --dem; with it the coverage decides and --keep-missing changes nothing.
        update.zeroIsMissing = args.keepMissing;
      }
      // Needs covered, filled and both units set by now. It overwrites the grid's values, which
      // still held GRID's depths until here.
      const UpdateCounts counts = applyHeights(grid, gridName, heights, heightsName, update);
      const std::string kept = std::string(update.heights ? "height" : "depth") + " from " + gridName;
      // Both groups lacked a height from the run. Of 100 nodes with 90 updated, 7 filled and 3
      // kept, the note speaks of 10 nodes, then 7 and 3, and "the other 90".
      const int64_t uncovered = counts.kept + counts.filled;
      if (args.dem && uncovered > 0) {
        std::string treatment = "they keep their " + kept;
        if (args.fill == "bilinear") {
          treatment = std::to_string(counts.filled) + " take the bilinear value of the four samples around them, " +
                      std::to_string(counts.kept) + " keep their " + kept +
                      " (no four samples with heights around them)";
        }
        note(std::to_string(uncovered) + " of " + std::to_string(heights.size()) +
             " nodes received no height from the run (no element around them has a sample of " +
             args.dem->first + "): " + treatment + "; the other " + std::to_string(counts.updated) +
             " have the run's height");
      }
      // At most one of the two counts is above 0 here: zeros are counted in kept with
      // --keep-missing and in zeroHeights without it. Their sum is thus the number of zeros either
      // way.
      if (!args.dem && (counts.zeroHeights > 0 || counts.kept > 0)) {
        // Real rasters hold exact zeros, and the run writes 0 where it has
        // no samples: only the DEM pair tells the two apart.
        std::cerr << program << ": warning: "
                  << std::to_string(counts.zeroHeights + counts.kept) << " of "
                  << std::to_string(heights.size()) << " nodes have a height of exactly 0 in "
                  << heightsName << "; without --dem HEADER SAMPLES this tool cannot tell them from "
                  << "nodes that received no samples, so they "
                  << (args.keepMissing ? "keep their " + kept : std::string("are written as 0"))
                  << '\n';
      }
    }
    // Moves come after the heights, because the DEM was sampled at the coordinates the run used.
    if (!args.targetCrs.empty()) reprojectGrid(grid, gridName, args.sourceCrs, args.targetCrs);
    // The shift is in the units of the target system: after a move from degrees to a metric
    // system, "--shift 100 0" means 100 metres east.
    if (args.shift) shiftGrid(grid, args.shift->first, args.shift->second);
    writeGridFile(grid, args.names.back());
    // --provenance requires --dem, and --dem a BATHY_TOPO, so provenance has been filled whenever
    // this is reached. The grid passed on already has its final values and coordinates.
    if (!args.provenanceFile.empty()) writeProvenance(args.provenanceFile, grid, provenance, sourceNames, bySource);
    return 0;
  } catch (const UsageError& error) {
    // Problems with the arguments that show only after parsing end like those found by
    // parseArguments, with the usage error's exit; a ToolError gives status 1.
    usageError(error.what());
  } catch (const ToolError& error) {
    std::cerr << program << ": " << error.what() << '\n';
    return 1;
  }
}
