// terrain_check_grid: lists what the main program would silently do with a
// mesh, before a long run.
#include <getopt.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "tools/check_grid/grid_check.h"
#include "tools/common/dem_sidecar.h"
#include "tools/common/output_clash.h"
#include "tools/common/sample_coverage.h"
#include "tools/common/tool_command_line.h"
#include "tools/common/tool_files.h"

namespace {

constexpr const char* program = "terrain_check_grid";

constexpr const char* usage =
    "usage: terrain_check_grid [options] GRID [DEM_HEADER DEM_SAMPLES | TILE_INDEX]\n"
    "       terrain_check_grid --coverage-only GRID DEM_HEADER DEM_SAMPLES\n"
    "       terrain_check_grid --write-coverage FILE GRID DEM_HEADER DEM_SAMPLES\n"
    "       (a tile index may stand for DEM_HEADER DEM_SAMPLES wherever they appear)\n"
    "\n"
    "Checks a grid file for what terrain_heights cannot use or stops on:\n"
    "clockwise and zero-area elements, nodes with more than 15 neighbours,\n"
    "neighbouring nodes at one position, node numbers not 1..N in order,\n"
    "element lines naming nodes out of range and, with the DEM pair, elements\n"
    "outside or crossing the raster, elements without a usable sample and\n"
    "samples with implausible heights, all decided with the program's own\n"
    "sampling. One line per kind of finding. With the DEM pair it also prints\n"
    "how many elements receive samples, and warns when none does.\n"
    "\n"
    "options:\n"
    "  --coverage-only        only the line \"N of M elements receive samples from\n"
    "                         the raster\" (and the warning when N is 0)\n"
    "  --write-coverage FILE  also write which nodes receive a height (1) and which\n"
    "                         do not (0), one line per node, for terrain_plot\n"
    "  --sidecar FILE         the DEM's sidecar (default: DEM_HEADER.json or\n"
    "                         TILE_INDEX.json when it exists); gives the samples' unit for the\n"
    "                         plausibility limit of 11000 m\n"
    "  -q, --quiet            no notes on standard error\n"
    "  --version              print the version and exit\n"
    "  --help                 print this help and exit\n"
    "\n"
    "exit status: 0 no findings, 1 findings or a file that cannot be read (the\n"
    "message names it), 2 wrong arguments, --write-coverage naming an input (the\n"
    "grid, the DEM pair or its sidecar) among them. With --coverage-only: 0 the\n"
    "inputs were read (whatever the coverage), 1 a file that cannot be read, 2\n"
    "wrong arguments.\n";

// Deeper than any sea and higher than any mountain, in metres.
constexpr double plausibleMetres = 11000.0;

// The count of names carries the mode: one is the grid alone, two add a tile index, three add a
// DEM header and its samples. names[0] is the grid in every mode, and names[1] is the path that
// the sidecar lookup and the messages use.
struct CheckOptions {
  bool coverageOnly = false;
  bool quiet = false;
  std::string coverageFile;
  std::string sidecarFile;
  std::vector<std::string> names;
};

// Returns only for arguments that main can use without further checks: one to three names, with
// the second of two confirmed as a tile index. Every other outcome, --help and --version included,
// ends the process here.
CheckOptions parseArguments(int argc, char** argv) {
  // Values from 1000 up stay clear of the character codes that getopt_long returns for short
  // options, such as 'q' and ':', so one switch can serve both.
  enum { coverageOnlyOption = 1000, writeCoverageOption, sidecarOption, versionOption, helpOption };
  static const option longOptions[] = {
      {"coverage-only", no_argument, nullptr, coverageOnlyOption},
      {"write-coverage", required_argument, nullptr, writeCoverageOption},
      {"sidecar", required_argument, nullptr, sidecarOption},
      {"quiet", no_argument, nullptr, 'q'},
      {"version", no_argument, nullptr, versionOption},
      {"help", no_argument, nullptr, helpOption},
      {nullptr, 0, nullptr, 0}};
  CheckOptions options;
  opterr = 0;  // the messages below name the option and end with the usage
  int c;
  int index = -1;
  // The leading ':' in the option string makes getopt_long return ':' for a missing value instead
  // of '?', which gives the two errors separate messages.
  while ((c = getopt_long(argc, argv, ":qh", longOptions, &index)) != -1) {
    // Runs before the switch so that an abbreviated option has no effect before it is refused. The
    // two error results are left out because they have messages of their own.
    if (c != '?' && c != ':') th::tools::requireWholeOptionName(program, argv, longOptions, index, usage);
    // getopt_long sets index only for long options. Without this reset, "--quiet -q" would still
    // hold 3 at the second word, and "-q" would be refused for not spelling out "quiet".
    index = -1;
    switch (c) {
      case coverageOnlyOption: options.coverageOnly = true; break;
      case writeCoverageOption: options.coverageFile = optarg; break;
      case sidecarOption: options.sidecarFile = optarg; break;
      case 'q': options.quiet = true; break;
      case versionOption: std::cout << th::tools::versionLine(program) << '\n'; std::exit(0);
      case 'h':
      case helpOption: std::cout << usage; std::exit(0);
      case ':':
        // With its value missing, the option is the last word read, so argv[optind - 1] is the
        // option itself.
        th::tools::exitWithUsageError(program, std::string(argv[optind - 1]) + " needs a value", usage);
      default:
        th::tools::exitWithUsageError(program, "unknown option " + std::string(argv[optind - 1]), usage);
    }
  }
  for (int i = optind; i < argc; ++i) options.names.push_back(argv[i]);
  const std::size_t n = options.names.size();
  // One raster name is a tile index, two a DEM pair, as the run tells them.
  std::string why;
  // The test of n comes first because names[1] may not exist. A refusal leaves its reason in why,
  // which the message below quotes.
  const bool isIndex = n == 2 && th::isDemMosaicIndex(options.names[1], &why);
  // Comes before the count check because two names are a valid count: a header given without its
  // samples is told what is missing, not merely shown the accepted forms.
  if (n == 2 && !isIndex) {
    th::tools::exitWithUsageError(program, options.names[1] + " is not a tile index (" + why +
                                               "): a DEM pair needs DEM_HEADER and DEM_SAMPLES", usage);
  }
  if (n < 1 || n > 3) {
    th::tools::exitWithUsageError(program, "needs GRID, GRID DEM_HEADER DEM_SAMPLES or GRID TILE_INDEX", usage);
  }
  // These three options act only on a raster, so with the grid alone they are refused rather than
  // ignored.
  if (n == 1 && (options.coverageOnly || !options.coverageFile.empty() || !options.sidecarFile.empty())) {
    th::tools::exitWithUsageError(
        program, "--coverage-only, --write-coverage and --sidecar need DEM_HEADER and DEM_SAMPLES or a tile index",
        usage);
  }
  return options;
}

std::string counted(std::size_t n, const std::string& noun) {
  return std::to_string(n) + " " + noun + (n == 1 ? "" : "s");
}

// " (a lattice 3.08641975308642e-05 degrees apart)": an index's spacing as
// its lattice line states it, every bit kept. An index of the fixed spacing
// reports as the pair holding its samples does, without it.
std::string spacingNote(double spacing) {
  // The shortest text that reads back as the same double has at most 24 characters, so 40 are
  // enough. to_chars writes no terminating zero, which is why the string below is built from the
  // two pointers.
  char text[40];
  const auto [end, ec] = std::to_chars(text, text + sizeof text, spacing);
  return " (a lattice " + std::string(text, ec == std::errc() ? end : text) + " degrees apart)";
}

}  // namespace

// Work goes from cheap to costly: arguments, name clashes, grid, raster, sidecar, then sampling.
// Findings are collected and printed at the end, so an error thrown on the way leaves standard
// output without a partial report.
int main(int argc, char** argv) {
  using namespace th::tools;
  const CheckOptions options = parseArguments(argc, argv);
  const std::string& gridName = options.names[0];
  const bool withDem = options.names.size() >= 2;
  const bool withIndex = options.names.size() == 2;
  try {
    // An index is read first: the clash check must see every tile file.
    DemPair pair;
    if (withIndex) openDemMosaic(pair, options.names[1]);
    // The clash check comes before the grid is read and well before anything is written, so a
    // mistaken output name costs no sampling time and no input file.
    if (!options.coverageFile.empty()) {
      std::vector<FileRole> inputs{{"the grid", gridName}};
      if (withIndex) {
        for (auto& [role, path] : demInputFiles(pair)) inputs.push_back({role, path});
      } else {
        inputs.push_back({"the DEM header", options.names[1]});
        inputs.push_back({"the DEM samples", options.names[2]});
      }
      // This path is empty when --sidecar was not given, and refuseOutputClashes passes over empty
      // input paths.
      inputs.push_back({"the sidecar", options.sidecarFile});
      // The conventional sidecar is protected even when --sidecar names another file or when it
      // does not exist yet; a name without a file is compared by its resolved path.
      inputs.push_back({withIndex ? "the tile index's sidecar" : "the DEM header's sidecar",
                        sidecarPathFor(options.names[1])});
      refuseOutputClashes(inputs, {{"the coverage file", options.coverageFile}});
    }
    const GridFile grid = readGridFile(gridName);
    // Stays empty for a grid given alone, which is how checkGrid and the summary line know that
    // there is no raster to compare with.
    std::optional<RasterExtent> raster;
    std::vector<Finding> samplingFindings;
    std::string coverage, warning;
    if (withDem) {
      // A tile index was already opened above for the clash check; a DEM pair needs no opening to
      // name its files, so it waits until the grid has been read.
      if (!withIndex) openDemPair(pair, options.names[1], options.names[2]);
      raster = RasterExtent{pair.dem.demWest, pair.dem.demSouth, pair.dem.demEast, pair.dem.demNorth};
      // Read before the sampling, so that a bad sidecar does not wait for it.
      std::optional<DemSidecar> sidecar;
      // Coverage alone does not depend on the unit of the heights, so in that mode no sidecar is
      // looked for and a bad one cannot stop the count.
      if (!options.coverageOnly) {
        // A sidecar named by the user must exist and be valid, while one missing under the
        // conventional name gives an empty result and the US survey foot is used.
        sidecar = options.sidecarFile.empty() ? findDemSidecar(options.names[1])
                                              : readDemSidecar(options.sidecarFile);
        if (!sidecar && !options.quiet) {
          std::cerr << program << ": note: no sidecar " << sidecarPathFor(options.names[1])
                    << ": taking the samples as US survey feet\n";
        }
      }
      th::MeshState mesh = meshStateFromGrid(grid);
      // Fills in the per-element sample results that the count, checkSampling and nodeCoverage
      // below depend on, so it has to come before them.
      sampleMesh(pair, mesh);
      const int64_t sampled = sampledElementCount(mesh);
      coverage = coverageLine(sampled, mesh.numElements);
      warning = coverageWarning(gridName, options.names[1], grid, *raster, sampled);
      // Leaves before the plausibility scan, which would go through the raster a second time, and
      // returns 0 even when the warning is printed.
      if (options.coverageOnly) {
        std::cout << coverage << '\n';
        if (!warning.empty()) std::cerr << program << ": " << warning << '\n';
        return 0;
      }
      const double metresPerUnit = sidecar ? sidecar->metresPerUnit : metresPerUsSurveyFoot;
      // The limit is converted to the unit of the samples so that they can be compared as stored.
      // For US survey feet, 11000 / 0.3048006 gives about 36089.17, shown as 36089 in the text
      // below; for metres it stays 11000.
      const double limit = plausibleMetres / metresPerUnit;
      char limitText[96];
      std::snprintf(limitText, sizeof limitText, "magnitude %.0f or more in %s, or -9999.x", limit,
                    sidecar ? sidecar->verticalUnit.c_str() : "US survey foot");
      samplingFindings =
          checkSampling(mesh, *raster, findImplausibleSamples(pair, mesh, limit), limitText, &pair);
      if (!options.coverageFile.empty()) {
        writeNodeCoverage(nodeCoverage(mesh, gridName), options.coverageFile);
      }
    }
    // Works on the grid as read from the file, not on the sampled mesh. Its findings come first in
    // the report and those from sampling are appended after them.
    std::vector<Finding> findings = checkGrid(grid, raster);
    for (Finding& f : samplingFindings) findings.push_back(std::move(f));
    // The summary line is printed in every full check. The lattice spacing is added only for a
    // tile index whose cell size differs from the fixed one, and "no findings" only when both
    // groups of checks came back empty.
    std::cout << gridName << ": " << counted(grid.nodes.size(), "node") << ", "
              << counted(grid.elements.size(), "element")
              << (raster ? ", over the raster of " + options.names[1] : std::string())
              << (withIndex && pair.dem.demCellSize != th::fixedDemCellSize ? spacingNote(pair.dem.demCellSize)
                                                                             : std::string())
              << (findings.empty() ? ": no findings" : "") << '\n';
    if (!coverage.empty()) std::cout << coverage << '\n';
    for (const Finding& finding : findings) std::cout << findingLine(finding) << '\n';
    if (!warning.empty()) std::cerr << program << ": " << warning << '\n';
    return findings.empty() ? 0 : 1;
  } catch (const UsageError& error) {
    th::tools::exitWithUsageError(program, error.what(), usage);
  } catch (const ToolError& error) {
    std::cerr << program << ": " << error.what() << '\n';
    return 1;
  }
}
