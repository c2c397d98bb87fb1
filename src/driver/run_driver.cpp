#include "driver/run_driver.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <iostream>
#include <new>
#include <utility>

#include "common/file_io.h"
#include "common/phase_log.h"
#include "common/process_stop.h"
#include "common/text_format.h"
#include "driver/platform.h"
#include "mesh/grid_file.h"
#include "parallel/block_partition.h"
#include "parallel/collectives.h"
#include "terrain/element_sampling.h"
#include "terrain/machine_mesh.h"
#include "terrain/terrain_heights.h"

namespace th {

void startCpuTimer(CpuTimer& timer) { timer.cpuStart = static_cast<float>(processCpuSeconds()); }

float cpuTimeElapsed(CpuTimer& timer) {
  timer.cpuStop = static_cast<float>(processCpuSeconds());
  return timer.cpuStop - timer.cpuStart;
}

namespace {

struct NameStep {
  const char* prompt;
  const char* what;
  std::string FileNames::*name;
};

constexpr NameStep nameSteps[] = {
    {"Enter the filename for the input  grid: ", "input grid", &FileNames::inputGridFile},
    {"Enter the filename for the output grid: ", "output grid", &FileNames::outputGridFile},
    {"Enter the filename of the ascii DEM: ", "ASCII DEM", &FileNames::asciiDemFile},
    {"Enter the filename of the Direct Access DEM: ", "direct-access DEM", &FileNames::directAccessDemFile},
};

[[noreturn]] void usageError(const std::string& what) {
  stopWithMessage(exitInputOutput, what + " (terrain_heights --help tells the usage)");
}

}  // namespace

void getFileNames(std::istream& in, std::ostream& out, FileNames& names) {
  std::string line;
  names.tileIndex = false;
  for (const NameStep& step : nameSteps) {
    // A tile index stands for the whole DEM pair: no fourth name.
    if (names.tileIndex) break;
    out << step.prompt << '\n';
    out.flush();
    if (!std::getline(in, line)) {
      stopWithMessage(exitInputOutput, std::string("standard input ended before the name of the ") +
                                           step.what + " was read");
    }
    // A carriage return ending the line belongs to the line end.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    line.resize(fileNameLength, ' ');
    if (line.find('\0') != std::string::npos) {
      stopWithMessage(exitInputOutput, std::string("the name of the ") + step.what +
                                           " on standard input holds a NUL byte");
    }
    std::string& name = names.*step.name;
    name = line;
    out << name << '\n';
    if (step.name == &FileNames::asciiDemFile) names.tileIndex = isDemMosaicIndex(name);
  }
}

std::string usageText() {
  return "usage: terrain_heights [--] INPUT_GRID OUTPUT_GRID ASCII_DEM SAMPLE_FILE\n"
         "       terrain_heights [--] INPUT_GRID OUTPUT_GRID TILE_INDEX\n"
         "       terrain_heights              (the names, one per line, on standard input)\n"
         "       terrain_heights --help | --version\n"
         "Writes bathy_topo.out, the terrain height of every node, in the current folder.\n"
         "Each name is at most 80 bytes.\n";
}

CommandLine parseCommandLine(int argc, const char* const* argv) {
  CommandLine command;
  bool optionsEnded = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (!optionsEnded && arg == "--") {
      optionsEnded = true;
    } else if (!optionsEnded && (arg == "--help" || arg == "-h")) {
      command.help = true;
    } else if (!optionsEnded && arg == "--version") {
      command.version = true;
    } else if (!optionsEnded && arg.size() > 1 && arg[0] == '-') {
      usageError("unknown option '" + std::string(arg) + "'");
    } else {
      command.names.emplace_back(arg);
    }
  }
  if (command.help || command.version) return command;
  if (!command.names.empty() && command.names.size() != 4 && command.names.size() != 3) {
    usageError("4 file names (3 with a tile index) expected, " + std::to_string(command.names.size()) + " given");
  }
  for (std::size_t k = 0; k < command.names.size(); ++k) {
    const std::string& name = command.names[k];
    const char* what = k == 2 && command.names.size() == 3 ? "tile index" : nameSteps[k].what;
    if (name.size() > fileNameLength) {
      usageError(std::string("the name of the ") + what + " is " + std::to_string(name.size()) +
                 " bytes long, more than the " + std::to_string(fileNameLength) + " the program takes");
    }
    if (name.find_first_of("\n\r") != std::string::npos) {
      usageError(std::string("the name of the ") + what + " holds a line break");
    }
    if (trimmedName(name).empty()) usageError(std::string("the name of the ") + what + " is empty");
  }
  return command;
}

void takeFileNames(const std::vector<std::string>& given, std::ostream& out, FileNames& names) {
  names.tileIndex = false;
  if (given.size() >= 3) {
    std::string why;
    names.tileIndex = isDemMosaicIndex(given[2], &why);
    const std::string third = trimmedName(given[2]);
    if (given.size() == 3 && !names.tileIndex) {
      usageError("3 file names given, but the third, '" + third + "', is not a tile index (" + why +
                 "); a DEM pair takes 4 names, the ASCII DEM and the sample file");
    }
    if (given.size() == 4 && names.tileIndex) {
      usageError("the third name, '" + third + "', is a tile index, which takes no fourth name: 3 file names "
                 "expected, 4 given");
    }
  }
  for (std::size_t k = 0; k < 4 && k < given.size(); ++k) {
    out << nameSteps[k].prompt << '\n';
    std::string name = given[k];
    name.resize(fileNameLength, ' ');
    names.*nameSteps[k].name = name;
    out << name << '\n';
  }
  out.flush();
}

void openGrid(RunContext& run, const FileNames& names, MeshState& mesh) {
  loadMachineMesh(run, names.inputGridFile, names.outputGridFile, mesh);
}

std::unique_ptr<DemSource> openDem(UnitPool& pool, const FileNames& names) {
  if (names.tileIndex) return std::make_unique<DemMosaicSource>(readDemMosaic(names.asciiDemFile));
  return std::make_unique<DemFileSource>(pool, names.asciiDemFile, names.directAccessDemFile);
}

namespace {

uint64_t demFingerprint(const DemSource& source) {
  const DemRaster& dem = source.raster();
  uint64_t bits[5] = {static_cast<uint32_t>(dem.demNumCols), static_cast<uint32_t>(dem.demNumRows), 0, 0,
                      source.layoutFingerprint()};
  std::memcpy(&bits[2], &dem.demWest, 8);
  std::memcpy(&bits[3], &dem.demSouth, 8);
  uint64_t h = 0;
  for (uint64_t word : bits) h = (h ^ word) * 0x100000001b3ULL + (h >> 29);
  return h;
}

}  // namespace

void checkRanksAgree(const RunContext& run, const MeshState& mesh, const DemSource& dem, const FileNames& names) {
  if (run.numRanks == 1) return;
  // Ranks on one machine read one copy; machines compare digests of theirs,
  // each rank digesting a share.
  uint64_t meshPrint = 0;
  if (!oneMeshForTheJob(run)) {
    // A rank with its own copy digests all of it.
    const int32_t shareRank = meshIsShared(run) ? run.machineRank : 0;
    const int32_t shareRanks = meshIsShared(run) ? run.machineRanks : 1;
    const Share nodes = shareOf(static_cast<int64_t>(mesh.nodes.size()), shareRanks, shareRank);
    const Share elements = shareOf(static_cast<int64_t>(mesh.triangles.size()), shareRanks, shareRank);
    uint64_t records =
        meshRecordsFingerprint(mesh, static_cast<int32_t>(nodes.first), static_cast<int32_t>(nodes.last),
                               static_cast<int32_t>(elements.first), static_cast<int32_t>(elements.last));
    if (meshIsShared(run)) sumOverRanks(run.machine, &records, 1);
    meshPrint = meshFingerprint(mesh, records);
  }
  const std::vector<bool> agree = ranksAgree(run.world, {meshPrint, demFingerprint(dem)});
  const bool meshesAgree = agree[0], demsAgree = agree[1];
  if (meshesAgree && demsAgree) return;
  std::string text;
  if (run.rank == 0) {
    text = !meshesAgree ? differentMeshesMessage(names.inputGridFile)
                        : programMessage(std::string("the ranks read different ") +
                                         (names.tileIndex ? "tile indexes or tiles" : "DEM headers") + " from '" +
                                         trimmedName(names.asciiDemFile) +
                                         "': every rank must be given the same file, unchanged during the run");
  }
  throw ProcessStop{exitInputOutput, text, /*everyRankStops=*/true};
}

namespace {

std::string shortNumber(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%.9g", v);
  return text;
}

// Elements outside the raster that lie inside it once its longitudes are
// shifted by shift degrees.
int64_t elementsInsideOnlyShifted(const MeshState& mesh, const DemRaster& dem, double shift) {
  DemRaster shifted = dem;
  shifted.demWest += shift;
  shifted.demEast += shift;
  int64_t count = 0;
  for (const Triangle& t : mesh.triangles) {
    const TriangleShape shape = triangleShape(mesh, t);
    count += rasterWindow(shape, dem).empty() && !rasterWindow(shape, shifted).empty();
  }
  return count;
}

// A raster kept in longitudes 0..360 beside a mesh in -180..180 (or the other
// way round) shares no sample with it though both cover the same ground.
std::string longitudeRangeWarning(const MeshState& mesh, const DemRaster& dem, const FileNames& names,
                                  bool noneInside) {
  const bool beyond180 =
      dem.demEast > 180.0 || dem.demWest < -180.0 ||
      std::any_of(mesh.nodes.begin(), mesh.nodes.end(), [](const MeshNode& p) { return p.x > 180.0 || p.x < -180.0; });
  if (!beyond180) return {};
  for (const double shift : {-360.0, 360.0}) {
    const int64_t count = elementsInsideOnlyShifted(mesh, dem, shift);
    if (count == 0) continue;
    const std::string where = "the raster of '" + trimmedName(names.asciiDemFile) + "' (longitudes " +
                              shortNumber(dem.demWest) + " to " + shortNumber(dem.demEast) + ")";
    const std::string fix = "would lie inside it with its longitudes shifted by " + shortNumber(shift) +
                            " degrees; give the mesh and the raster in one longitude range (-180..180 or 0..360)";
    if (noneInside) {
      return "warning: no element of the grid '" + trimmedName(names.inputGridFile) + "' lies inside " + where +
             ", so every height will be 0, but " + std::to_string(count) + " elements " + fix;
    }
    return "warning: " + std::to_string(count) + " elements of the grid '" + trimmedName(names.inputGridFile) +
           "' lie outside " + where + " and get no samples, but " + fix;
  }
  return {};
}

}  // namespace

std::vector<std::string> rasterWarnings(const MeshState& mesh, const DemRaster& dem, const FileNames& names,
                                        bool* everyHeightZero) {
  const std::string header = trimmedName(names.asciiDemFile);
  const char* headerKind = names.tileIndex ? "tile index" : "DEM header";
  bool unused = false;
  bool& zero = everyHeightZero != nullptr ? *everyHeightZero : unused;
  zero = false;
  if (!demExtentFinite(dem)) {
    zero = true;
    return {"warning: " + std::string(headerKind) + " '" + header + "' places the raster at no finite position (west " +
            shortNumber(dem.demWest) + ", south " + shortNumber(dem.demSouth) + ", east " +
            shortNumber(dem.demEast) + ", north " + shortNumber(dem.demNorth) +
            "): no element can lie inside it, and every height will be 0"};
  }
  if (mesh.numElements == 0) return {};
  const bool noneInside = !anyElementInsideRaster(mesh, dem);
  zero = noneInside;
  const std::string longitudes = longitudeRangeWarning(mesh, dem, names, noneInside);
  if (!longitudes.empty()) return {longitudes};
  if (noneInside) {
    return {"warning: no element of the grid '" + trimmedName(names.inputGridFile) +
            "' lies inside the raster of '" + header +
            "', so every height will be 0; is the mesh in another coordinate system than the raster?"};
  }
  return {};
}

namespace {

// "3 of 5 elements": the noun after the total.
std::string countOf(int64_t count, int64_t total, const std::string& noun) {
  return std::to_string(count) + " of " + std::to_string(total) + " " + noun + (total == 1 ? "" : "s");
}

// The causes with a count, in the order given, as "N cause, M cause".
std::string causeList(std::initializer_list<std::pair<int64_t, std::string>> causes) {
  std::string text;
  for (const auto& [count, cause] : causes) {
    if (count == 0) continue;
    if (!text.empty()) text += ", ";
    text += std::to_string(count) + " " + cause;
  }
  return text;
}

// Of the elements over missing samples only (as noteShortfall tells them:
// inside the lattice, holding sample positions, none in a left-out block),
// those under no tile at all.
int64_t elementsInHoles(const MeshState& mesh, const DemMosaic& mosaic) {
  const DemRaster& dem = mosaic.lattice();
  const SampleColumns columns = sampleColumns(dem);
  std::vector<int32_t> found;
  int64_t count = 0;
  for (const Triangle& t : mesh.triangles) {
    const TriangleShape shape = triangleShape(mesh, t);
    if (!extentInsideRaster(shape, dem)) continue;
    const RasterWindow w = rasterWindow(shape, dem);
    if (w.empty()) continue;
    mosaic.omittedMeeting(w.rowStart, w.rowEnd, w.colStart, w.colEnd, found);
    if (std::any_of(found.begin(), found.end(), [&](int32_t k) {
          return holdsSamplePositionIn(shape, dem, columns, w, mosaic.omitted()[k]);
        })) {
      continue;
    }
    if (!holdsSamplePosition(shape, dem, columns, w)) continue;
    mosaic.tilesMeeting(w.rowStart, w.rowEnd, w.colStart, w.colEnd, found);
    count += found.empty();
  }
  return count;
}

}  // namespace

std::string noUsableSampleWarning(const MeshState& mesh, const UnsampledElements& job, const DemSource& source,
                                  const FileNames& names) {
  if (job.elements == 0 || job.withoutSample < job.elements) return {};
  const DemRaster& dem = source.raster();
  const auto* tiles = dynamic_cast<const DemMosaicSource*>(&source);
  const int64_t holes = tiles != nullptr && job.missingSamples > 0 ? elementsInHoles(mesh, tiles->mosaic()) : 0;
  return "warning: none of the " + std::to_string(job.elements) + " elements of the grid '" +
         trimmedName(names.inputGridFile) + "' got a usable sample from '" + trimmedName(names.asciiDemFile) +
         "', so every height in " + bathyTopoFile + " will be 0: " +
         causeList({{job.outsideRaster, "outside its raster or across its edge"},
                    {job.betweenSamples, "between its sample positions (smaller than its sample spacing, " +
                                             shortNumber(dem.demCellSize) + " degrees)"},
                    {job.omittedTiles, "in tiles left out of the index (cut for mesh '" +
                                           (tiles != nullptr ? tiles->mosaic().cutForMesh() : std::string()) + "')"},
                    {holes, "in the holes of the tile index (no tile under them)"},
                    {job.missingSamples - holes, "over missing samples only (-9999 or NaN)"}});
}

std::vector<std::string> shortfallWarnings(const RunShortfall& shortfall, const DemRaster& dem,
                                           const FileNames& names, const std::string& cutForMesh) {
  std::vector<std::string> lines;
  const std::string grid = "the grid '" + trimmedName(names.inputGridFile) + "'";
  const std::string raster = "'" + trimmedName(names.asciiDemFile) + "'";
  // A grid's first two lines are its header and counts; each record then
  // takes one line.
  const MisnumberedNodes& misnumbered = shortfall.misnumbered;
  if (misnumbered.count > 0) {
    lines.push_back("warning: " + countOf(misnumbered.count, shortfall.nodes, "node line") + " of " + grid +
                    (misnumbered.count == 1 ? " carries another number than its position"
                                            : " carry another number than their position") +
                    " (the first: line " +
                    std::to_string(int64_t{misnumbered.first} + 2) + ", node line " +
                    std::to_string(misnumbered.first) + ", numbered " + std::to_string(shortfall.firstMisnumberedId) +
                    "); elements name their nodes by position, so the run builds them from other nodes than "
                    "the numbers say: put the node lines in the order of their numbers");
  }
  const ElementShortfall& elements = shortfall.elementCauses;
  if (elements.clockwise > 0) {
    lines.push_back("warning: " + countOf(elements.clockwise, shortfall.elements, "element") + " of " + grid +
                    (elements.clockwise == 1 ? " is" : " are") + " clockwise (the first: element " +
                    std::to_string(shortfall.firstClockwiseId) + ", line " +
                    std::to_string(2 + shortfall.nodes + elements.firstClockwise) +
                    "): their samples reach no node that another element holds; list each element's nodes "
                    "counter-clockwise");
  }
  if (elements.withoutSample() > 0) {
    lines.push_back(
        "warning: " + countOf(elements.withoutSample(), shortfall.elements, "element") + " of " + grid +
        " got no usable sample: " +
        causeList({{elements.betweenSamples, "between the sample positions of " + raster +
                                                 " (smaller than its sample spacing, " +
                                                 shortNumber(dem.demCellSize) + " degrees)"},
                   {elements.outsideRaster, "outside its raster or across its edge"},
                   {elements.omittedTiles, "in tiles left out of the index (cut for mesh '" + cutForMesh + "')"},
                   {elements.missingSamples, "over missing samples only"}}));
  }
  const NodeShortfall& nodes = shortfall.nodeCauses;
  if (nodes.withoutHeight() > 0) {
    lines.push_back("warning: " + countOf(nodes.withoutHeight(), shortfall.nodes, "node") + " of " + grid +
                    " got no height (0 in " + bathyTopoFile + "): " +
                    causeList({{nodes.noSampledElement, "where no element around got a sample"},
                               {nodes.noGapFilled, "where every element around is clockwise"},
                               {nodes.inNoElement, "in no element"},
                               {nodes.noArea, "where the sampled elements around have no area"}}));
  }
  return lines;
}

std::vector<std::string> closingReport(int32_t myRank, float cpuSeconds, double wallSeconds) {
  const float quotient = cpuSeconds / 60.0f;
  // Truncation toward zero; a quotient beyond any integer prints as asterisks.
  const long long minutes = std::isfinite(quotient) && std::fabs(quotient) < 1e15f
                                ? static_cast<long long>(quotient)
                                : 1000000000000000LL;
  const float seconds = std::fmod(cpuSeconds, 60.0f);
  const std::string rank = "rank= " + formatInteger(myRank, 4);
  return {
      rank + " Execution required " + formatInteger(minutes, 3) + " minutes and " +
          formatFixed(seconds, 9, 6) + " seconds.",
      rank + formatText(" cputime = ", 12) + formatFixed(cpuSeconds, 15, 0) + " seconds",
      rank + " walltime = " + formatFixed(wallSeconds, 15, 0) + " seconds",
  };
}

void killJob(std::string_view message) {
  stopProcess(exitFatalMesh, "Program terminated by SUBROUTINE killJob", std::string(message) + "\n");
}

// Ends the process for a stop: its text on standard error, its status. When
// other ranks run, they may already wait in a collective for this one, so
// the whole job is ended rather than left hanging.
void writeErrorLine(const std::string& text) {
  // One write for the whole line, so that the lines of several ranks and of
  // the launcher do not run into each other.
  const std::string line = text + "\n";
  writeWhole(STDERR_FILENO, line.data(), line.size());
}

int stopRun(const ProcessStop& stop, const RunContext& run) {
  std::ostream& report = run.report != nullptr ? *run.report : std::cout;
  report << stop.reportText;
  report.flush();
  if (!stop.errorText.empty()) writeErrorLine(stop.errorText);
  // Closing the files first drops any uncommitted replacement of an output
  // file, so no temporary file outlives the process.
  if (run.units != nullptr) run.units->openFiles.clear();
  const int numRanks = mpiRunning() ? run.numRanks : 1;
  if (numRanks > 1 && stop.everyRankStops) {
    // Every rank is here: none ends before the message is out, and the job
    // ends in order, with this status on every rank.
    barrier(run.world);
    return stop.status;
  }
  if (numRanks > 1) {
    // Other ranks may wait in a collective for this one, and not every
    // launcher ends a job when one process exits. The pause first lets the
    // launcher forward what this rank (and a rank failing alike) has written,
    // which an abort may otherwise cut off.
    ::usleep(500000);
    abortJob(run, stop.status);
  }
  return stop.status;
}

namespace {

// A digest of an environment setting as a rank sees it; unset differs from
// every value, the empty one included.
uint64_t settingDigest(const char* setting) {
  uint64_t h = 0xcbf29ce484222325ULL;
  if (setting == nullptr) return h ^ 1;
  for (const char* c = setting; *c != '\0'; ++c) h = (h ^ static_cast<unsigned char>(*c)) * 0x100000001b3ULL;
  return (h ^ 2) * 0x100000001b3ULL;
}

// Each rank's phase log, at the end of a run that completes. A log that
// cannot be written costs one line on standard error, never the run.
void writeRankPhaseLog(const PhaseLog& phases, const char* prefix, int32_t rank) {
  const std::string path = phaseLogPath(prefix, rank);
  const std::string failure = writePhaseLog(phases, path);
  if (!failure.empty()) writeErrorLine(programMessage("cannot write the phase log '" + path + "': " + failure));
}

}  // namespace

int runTerrainHeights(int argc, char** argv) {
  // The phase log, when asked for, times the run from its very start.
  const char* phaseLogPrefix = std::getenv(phaseLogSetting);
  if (phaseLogPrefix != nullptr && *phaseLogPrefix == '\0') phaseLogPrefix = nullptr;
  PhaseLog phases;
  PhaseLog* const phaseLog = phaseLogPrefix != nullptr ? &phases : nullptr;
  PhaseMark totalPhase(phaseLog, "total");
  PhaseMark startPhase(phaseLog, "mpiStart");
  setFloatingPointMode();
  returnLargeBlocksWhenFreed();
  // Declared first, so that MPI is finalized after every MPI object the run
  // owns is freed, whichever way the run ends in order.
  MpiSession mpi(argc, argv);
  // From here a stop signal ends any rank with status 128 + N, whatever
  // handler the MPI library's network layer set, and stops a pending rename.
  const StopSignalWatch stopSignals;
  if (const char* mark = std::getenv(stopMarkSetting); mark != nullptr) heedStopMark(mark);
  writeStandardOutputByLines();
  UnitPool pool;
  pool.report = &std::cout;
  // The setting shapes the collectives, so every rank must see the same
  // value: ranks that differ would wait in different ones for ever.
  const char* setting = std::getenv(ranksPerMachineSetting);
  const bool settingAgrees = ranksAgree(MPI_COMM_WORLD, {settingDigest(setting)})[0];
  const MachineGrouping grouping = settingAgrees ? parseRanksPerMachine(setting) : MachineGrouping{};
  RunContext run = makeRunContext(MPI_COMM_WORLD, pool, std::cout, grouping.ranksPerMachine);
  run.phaseLog = phaseLog;
  startPhase.finish();
  const int32_t myRank = run.rank;
  CpuTimer cpuTimer;
  startCpuTimer(cpuTimer);
  const double wallStart = wallTime();

  FileNames names;
  MeshState mesh;
  double wallEnd = 0.0;
  try {
    if (!settingAgrees) {
      throw ProcessStop{exitInputOutput,
                        myRank == 0 ? programMessage(std::string(ranksPerMachineSetting) +
                                                     " differs among the ranks (rank 0 has " +
                                                     (setting == nullptr ? std::string("none")
                                                                         : "'" + std::string(setting) + "'") +
                                                     "): every rank must be given the same value, or none")
                                    : "",
                        /*everyRankStops=*/true};
    }
    if (!grouping.error.empty()) stopWithMessage(exitInputOutput, grouping.error);
    const CommandLine command = parseCommandLine(argc, argv);
    if (command.help || command.version) {
      // Every rank would print the same text: rank 0 speaks for the job.
      if (myRank == 0) std::cout << (command.help ? usageText() : "terrain_heights " TERRAIN_VERSION "\n");
      std::cout.flush();
      return exitSuccess;
    }
    if (command.names.empty()) {
      getFileNames(std::cin, std::cout, names);
    } else {
      takeFileNames(command.names, std::cout, names);
    }
    {
      const PhaseMark phase(phaseLog, "gridLoad");
      openGrid(run, names, mesh);
    }
    PhaseMark demPhase(phaseLog, "demOpen");
    const std::unique_ptr<DemSource> demSource = openDem(pool, names);
    const DemRaster& dem = demSource->raster();
    demPhase.finish();
    {
      const PhaseMark phase(phaseLog, "rankChecks");
      checkRanksAgree(run, mesh, *demSource, names);
    }
    bool zeroSaid = false;  // on rank 0: that every height will be 0, and why
    {
      const PhaseMark phase(phaseLog, "rasterWarnings");
      if (myRank == 0) {
        for (const std::string& warning : rasterWarnings(mesh, dem, names, &zeroSaid)) {
          writeErrorLine(programMessage(warning));
        }
      }
    }
    // A run in which no element got a sample says so before it writes.
    bool noneSampledSaid = false;
    const auto sayIfNoneSampled = [&](const UnsampledElements& job) {
      if (myRank != 0 || zeroSaid || mesh.gridIncomplete) return;
      const std::string warning = noUsableSampleWarning(mesh, job, *demSource, names);
      if (warning.empty()) return;
      writeErrorLine(programMessage(warning));
      noneSampledSaid = true;
    };
    RunShortfall shortfall = computeTerrainHeights(run, mesh, *demSource, sayIfNoneSampled);
    if (noneSampledSaid) {
      // Said with its causes: counts of elements without a sample and of
      // nodes without a height would only repeat it.
      ElementShortfall clockwiseOnly;
      clockwiseOnly.clockwise = shortfall.elementCauses.clockwise;
      clockwiseOnly.firstClockwise = shortfall.elementCauses.firstClockwise;
      shortfall.elementCauses = clockwiseOnly;
      shortfall.nodeCauses = NodeShortfall{};
    }
    // A partial grid is said to be one at the end; what its missing lines
    // left (records no line filled) would only repeat it.
    if (myRank == 0 && !mesh.gridIncomplete) {
      const auto* tiles = dynamic_cast<const DemMosaicSource*>(demSource.get());
      for (const std::string& warning :
           shortfallWarnings(shortfall, dem, names, tiles != nullptr ? tiles->mosaic().cutForMesh() : "")) {
        writeErrorLine(programMessage(warning));
      }
    }
    {
      const PhaseMark phase(phaseLog, "release");
      releaseMachineMesh(run, mesh);
    }
    wallEnd = wallTime();
  } catch (const ProcessStop& stop) {
    return stopRun(stop, run);
  } catch (const std::bad_alloc&) {
    // Whatever asked for it, the input is what made the run this large.
    return stopRun(ProcessStop{exitInputOutput,
                               programMessage("not enough memory for the input grid '" +
                                              trimmedName(names.inputGridFile) + "' (" +
                                              std::to_string(mesh.numNodes) + " nodes and " +
                                              std::to_string(mesh.numElements) + " elements declared)")},
                   run);
  }
  barrier(run.world);
  const float cpuSeconds = cpuTimeElapsed(cpuTimer);
  for (const std::string& line : closingReport(myRank, cpuSeconds, wallEnd - wallStart)) {
    std::cout << line << '\n';
  }
  std::cout.flush();
  // A result computed from a grid with unread lines is never reported as
  // success.
  const int status = mesh.gridIncomplete ? exitIncompleteGrid : exitSuccess;
  if (mesh.gridIncomplete) {
    writeErrorLine(programMessage("lines of the input grid '" + trimmedName(names.inputGridFile) +
                                  "' could not be read (reported above); the result comes from a partial grid"));
  }
  // Written before the last meeting: a launcher may end a rank that is
  // still writing once another has exited with status 5.
  if (phaseLog != nullptr) {
    totalPhase.finish();
    writeRankPhaseLog(phases, phaseLogPrefix, myRank);
  }
  // No rank exits before every rank's report is out: a launcher ends the
  // other ranks as soon as one exits with a status other than 0.
  barrier(run.world);
  return status;
}

}  // namespace th
