#include "terrain/machine_mesh.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/file_io.h"
#include "common/process_stop.h"
#include "mesh/grid_file.h"
#include "mesh/grid_shares.h"
#include "parallel/block_sharing.h"
#include "parallel/collectives.h"
#include "units/unit_pool.h"

namespace th {

namespace {

std::size_t lengthOf(int32_t count) { return count < 1 ? 0 : static_cast<std::size_t>(count); }

template <class T>
void placeArray(RecordArray<T>& values, char* base, std::size_t& offset, std::size_t count) {
  const std::size_t bytes = count * sizeof(T);
  values = RecordArray<T>(RecordAllocator<T>(RecordRegion{base + offset, bytes}));
  values.resize(count);  // constructs nothing: the pages are touched where the records are written
  offset += windowArrayBytes(bytes);
}

std::size_t windowBytesFor(std::size_t numNodes, std::size_t numElements) {
  return windowArrayBytes(numNodes * sizeof(MeshNode)) + windowArrayBytes(numElements * sizeof(Triangle)) +
         2 * windowArrayBytes(numNodes * sizeof(double)) + windowArrayAlignment;
}

}  // namespace

// One window on the machine, held by its first rank, sized for the counts;
// every rank's arrays are placed in it at the same offsets.
void placeMeshInWindow(RunContext& run, MeshState& mesh) {
  const std::size_t numNodes = lengthOf(mesh.numNodes), numElements = lengthOf(mesh.numElements);
  run.meshWindow = std::make_unique<SharedWindow>(run.machine, windowBytesFor(numNodes, numElements),
                                                  run.machineRank == 0);
  char* start = run.meshWindow->base();
  std::size_t offset = 0;
  placeArray(mesh.nodes, start, offset, numNodes);
  placeArray(mesh.triangles, start, offset, numElements);
  placeArray(mesh.nodeDepths, start, offset, numNodes);
  placeArray(mesh.nodeHeights, start, offset, numNodes);
}

namespace {

// Opens the grid on a pool unit, stopping as the program always did when
// it cannot be opened.
int32_t openGridUnit(UnitPool& pool, std::string_view inputGridName) {
  const int32_t unit = checkOutUnit(pool);
  if (!openForReading(pool, unit, inputGridName)) {
    const std::string reason = std::strerror(errno);
    closeAndReturnUnit(pool, unit);
    stopWithMessage(exitInputOutput,
                    "cannot open input grid '" + trimmedName(inputGridName) + "': " + reason);
  }
  return unit;
}

// What tells one open file from another: a file replaced by rename has
// another inode, one rewritten in place another size or modification time.
// Only the device and inode identify a FIFO, whose time changes as it is fed.
struct FileIdentity {
  uint64_t values[5] = {0, 0, 0, 0, 0};  // device, inode, regular, size, modification (ns)
};

FileIdentity identityOf(int fd) {
  FileIdentity identity;
  struct stat info {};
  if (fd < 0 || ::fstat(fd, &info) != 0) return identity;
  const bool regular = S_ISREG(info.st_mode);
  identity.values[0] = static_cast<uint64_t>(info.st_dev);
  identity.values[1] = static_cast<uint64_t>(info.st_ino);
  identity.values[2] = regular ? 1 : 0;
  if (regular) {
    identity.values[3] = static_cast<uint64_t>(info.st_size);
    identity.values[4] = static_cast<uint64_t>(info.st_mtim.tv_sec) * 1000000000u +
                         static_cast<uint64_t>(info.st_mtim.tv_nsec);
  }
  return identity;
}

bool operator==(const FileIdentity& a, const FileIdentity& b) {
  return std::equal(std::begin(a.values), std::end(a.values), std::begin(b.values));
}

// The grid as this rank has it open.
struct OpenGrid {
  int32_t unit = 0;  // 0: not open on this rank
  TextInputFile* file = nullptr;
  FileIdentity identity;  // when opened
  // The identity of the file the machine's first rank opened and read the
  // head of: the file every rank must parse.
  FileIdentity firstRanks;
};

// The head as the machine's first rank read it, on every rank: the report
// lines, the header and counts, and where the node lines begin.
void shareHead(const RunContext& run, MeshState& mesh, std::ostringstream& report, int64_t& bodyStart) {
  std::string text = report.str();
  broadcastText(run.machine, text);
  report.str(text);
  report.seekp(0, std::ios::end);
  int64_t head[4] = {mesh.numNodes, mesh.numElements, mesh.gridIncomplete ? 1 : 0, bodyStart};
  broadcast(run.machine, head, 4);
  mesh.numNodes = static_cast<int32_t>(head[0]);
  mesh.numElements = static_cast<int32_t>(head[1]);
  mesh.gridIncomplete = head[2] != 0;
  bodyStart = head[3];
  broadcastText(run.machine, mesh.gridHeader);
}

// The node and element lines parsed in byte shares, one per machine rank,
// straight into the window, read at offsets from this rank's open file.
// False, with nothing reported, when any share holds a line the sequential
// reader would not read as exactly one record: the machine then reads the
// grid the sequential way.
bool parseInShares(const RunContext& run, const OpenGrid& grid, int64_t bodyStart, MeshState& mesh) {
  // Every rank takes the lines that start in its bytes of the file the
  // first rank measured.
  const auto end = static_cast<int64_t>(grid.firstRanks.values[3]);
  const GridBody body{grid.file->fd(), bodyStart, end};
  const Share bytes = machineShare(run, std::max<int64_t>(end - bodyStart, 0));
  // No share needs more line starts than the grid declares lines: a long
  // tail after the records is not scanned.
  const int64_t lineCount = int64_t{mesh.numNodes} + mesh.numElements;
  const int64_t from = bodyStart + bytes.first - 1;
  const int64_t to = bodyStart + bytes.last;
  PhaseMark startsPhase(run.phaseLog, "gridLineStarts");
  const std::vector<int64_t> lineStarts =
      gatherFromEveryRank(run.machine, end >= bodyStart ? countLineStarts(body, from, to, lineCount) : int64_t{-1});
  const ShareLines lines =
      shareLines(lineStarts, static_cast<std::size_t>(run.machineRank), mesh.numNodes, mesh.numElements);
  startsPhase.finish();
  PhaseMark linesPhase(run.phaseLog, "gridLines");
  const bool regular = lines.complete && parseGridShare(body, from, to, lines.firstLine, mesh);
  linesPhase.finish();
  syncMachine(run);
  if (!onEveryRank(run.machine, regular)) return false;

  // The triangles' coordinates and areas come from the nodes, which every
  // share has written by now; the heights start at 0.
  const PhaseMark trianglesPhase(run.phaseLog, "gridTriangles");
  const Share elements = machineShare(run, mesh.numElements);
  completeTriangles(mesh, static_cast<int32_t>(elements.first), static_cast<int32_t>(elements.last));
  const Share nodes = machineShare(run, mesh.numNodes);
  std::fill(mesh.nodeHeights.begin() + (nodes.first - 1), mesh.nodeHeights.begin() + nodes.last, 0.0);
  syncMachine(run);
  // The shares cover the body; the first rank read the head as well, so
  // the machine's bytes add up to the file's.
  if (run.phaseLog != nullptr) run.phaseLog->addParseBytes(to - from + (run.machineRank == 0 ? bodyStart : 0));
  return true;
}

// Where both MPI libraries keep shared memory. A window larger than what is
// free there fails to allocate or, worse, faults (SIGBUS) when its pages are
// first written; containers often give it 64 MiB.
constexpr const char* sharedMemoryDirectory = "/dev/shm";
// Room left for the MPI library's own shared segments.
constexpr std::size_t sharedMemoryMargin = std::size_t{32} << 20;

void warnOnce(const RunContext& run, const std::string& text) {
  if (run.machineRank != 0) return;
  const std::string line = programMessage("warning: " + text) + "\n";
  writeWhole(STDERR_FILENO, line.data(), line.size());
}

std::string eachKeepsItsOwn(const RunContext& run, std::size_t bytes) {
  return "one copy of the mesh (" + std::to_string(bytes >> 20) + " MiB) that the " +
         std::to_string(run.machineRanks) + " ranks of this machine would share: each keeps its own copy instead";
}

// Whether the machine's shared memory can hold a window for these counts,
// as its first rank finds it; when it cannot, its first rank says so once.
bool windowFits(const RunContext& run, const MeshState& mesh) {
  const std::size_t bytes = windowBytesFor(lengthOf(mesh.numNodes), lengthOf(mesh.numElements));
  uint64_t available = UINT64_MAX;
  if (run.machineRank == 0) {
    struct statvfs space {};
    if (::statvfs(sharedMemoryDirectory, &space) == 0) {
      available = static_cast<uint64_t>(space.f_bavail) * static_cast<uint64_t>(space.f_frsize);
    }
  }
  broadcast(run.machine, &available, 1);
  const bool fits = available >= sharedMemoryMargin && bytes <= available - sharedMemoryMargin;
  if (!fits) {
    warnOnce(run, std::string(sharedMemoryDirectory) + " has " + std::to_string(available >> 20) +
                      " MiB free, too little for " + eachKeepsItsOwn(run, bytes));
  }
  return fits;
}

// The window for the mesh, its pages committed before any record is written:
// shared memory that fills up later (another job, a file) then cannot fault
// a rank with SIGBUS halfway through. Each rank commits a share of the pages.
// False, with no window left and a warning, when the machine's shared
// memory cannot give them all.
bool placeCommittedWindow(RunContext& run, MeshState& mesh) {
  placeMeshInWindow(run, mesh);
  const std::size_t bytes = windowBytesFor(lengthOf(mesh.numNodes), lengthOf(mesh.numElements));
  if (commitInMachineShares(run, *run.meshWindow)) return true;
  RecordArray<MeshNode>().swap(mesh.nodes);
  RecordArray<Triangle>().swap(mesh.triangles);
  RecordArray<double>().swap(mesh.nodeDepths);
  RecordArray<double>().swap(mesh.nodeHeights);
  run.meshWindow.reset();
  warnOnce(run, std::string(sharedMemoryDirectory) + " could not give the pages of " + eachKeepsItsOwn(run, bytes));
  return false;
}

// The first rank's records to the other ranks of the machine, for a grid
// they cannot read themselves (a FIFO) and cannot share.
template <class T, class A>
void broadcastRecords(std::vector<T, A>& values, const RunContext& run) {
  uint64_t count = values.size();
  broadcast(run.machine, &count, 1);
  if (run.machineRank != 0) values.resize(count);
  broadcastBytes(run.machine, values.data(), count * sizeof(T));
}

// A stop met on the machine's first rank, handed to every rank of the
// machine, so that they stop alike.
template <class Work>
void onFirstRankAndShareTheStop(const RunContext& run, Work work) {
  ProcessStop stop;
  int32_t stopped = 0;
  if (run.machineRank == 0) {
    try {
      work();
    } catch (const ProcessStop& caught) {
      stop = caught;
      stopped = 1;
    }
  }
  broadcast(run.machine, &stopped, 1);
  if (stopped == 0) return;
  broadcast(run.machine, &stop.status, 1);
  broadcastText(run.machine, stop.errorText);
  throw stop;
}

// ---- The load plans --------------------------------------------------------

// The lines of a regular file that could not be parsed in shares, read
// the sequential way by the first rank straight into the window.
void readIntoWindowOnFirstRank(const RunContext& run, OpenGrid& grid, MeshState& mesh, std::ostringstream& report) {
  onFirstRankAndShareTheStop(run, [&] { readGridRecordsInPlace(*grid.file, mesh, report); });
  std::string text = report.str();
  broadcastText(run.machine, text);
  report.str(text);
  report.seekp(0, std::ios::end);
  int32_t incomplete = mesh.gridIncomplete ? 1 : 0;
  broadcast(run.machine, &incomplete, 1);
  mesh.gridIncomplete = incomplete != 0;
  syncMachine(run);
}

// Every rank reads the whole grid itself, as if alone on its machine: for a
// machine whose shared memory cannot hold the mesh.
void everyRankReads(OpenGrid& grid, MeshState& mesh, std::ostringstream& report) {
  if (grid.file->consumedBytes() == 0) {
    // Only the first rank has read the head; the others read it again from
    // the same file, its report already in hand.
    std::ostringstream again;
    readGridHead(*grid.file, mesh, again);
  }
  readGridRecords(*grid.file, mesh, report);
}

// The first rank reads a grid the others cannot read or share (a FIFO, a
// file whose counts its size does not back) the sequential way into its own
// arrays, bounded by the lines that come, and hands the machine what it
// found: the stop, the report text, the head and the records, into the
// window where the machine's shared memory holds it, else into every rank's
// own arrays.
void firstRankReads(RunContext& run, std::string_view inputGridName, OpenGrid& grid, MeshState& mesh,
                    std::ostringstream& report) {
  onFirstRankAndShareTheStop(run, [&] {
    if (grid.file == nullptr) {
      grid.unit = openGridUnit(*run.units, inputGridName);
      grid.file = textInput(*run.units, grid.unit);
      grid.identity = grid.firstRanks = identityOf(grid.file->fd());
      readGridHead(*grid.file, mesh, report);
    }
    readGridRecords(*grid.file, mesh, report);
  });
  std::string text = report.str();
  broadcastText(run.machine, text);
  report.str(text);
  report.seekp(0, std::ios::end);
  int32_t head[3] = {mesh.numNodes, mesh.numElements, mesh.gridIncomplete ? 1 : 0};
  broadcast(run.machine, head, 3);
  broadcastText(run.machine, mesh.gridHeader);
  mesh.numNodes = head[0];
  mesh.numElements = head[1];
  mesh.gridIncomplete = head[2] != 0;
  MeshState loaded;
  if (run.machineRank == 0) {
    loaded.nodes = std::move(mesh.nodes);
    loaded.triangles = std::move(mesh.triangles);
    loaded.nodeDepths = std::move(mesh.nodeDepths);
  }
  if (windowFits(run, mesh) && placeCommittedWindow(run, mesh)) {
    if (run.machineRank == 0) {
      std::copy(loaded.nodes.begin(), loaded.nodes.end(), mesh.nodes.begin());
      std::copy(loaded.triangles.begin(), loaded.triangles.end(), mesh.triangles.begin());
      std::copy(loaded.nodeDepths.begin(), loaded.nodeDepths.end(), mesh.nodeDepths.begin());
      std::fill(mesh.nodeHeights.begin(), mesh.nodeHeights.end(), 0.0);
    }
    syncMachine(run);
    return;
  }
  if (run.machineRank == 0) {
    mesh.nodes = std::move(loaded.nodes);
    mesh.triangles = std::move(loaded.triangles);
    mesh.nodeDepths = std::move(loaded.nodeDepths);
  }
  broadcastRecords(mesh.nodes, run);
  broadcastRecords(mesh.triangles, run);
  broadcastRecords(mesh.nodeDepths, run);
  mesh.nodeHeights.assign(lengthOf(mesh.numNodes), 0.0);
}

}  // namespace

LoadPlan chooseLoadPlan(const LoadFacts& facts) {
  if (facts.aloneOnMachine) return LoadPlan::alone;
  if (!facts.regularFile || !facts.countsBacked) return LoadPlan::firstRankReads;
  return facts.windowFits ? LoadPlan::inShares : LoadPlan::everyRankReads;
}

std::string differentMeshesMessage(std::string_view inputGridName) {
  return programMessage("the ranks loaded different meshes from the input grid '" + trimmedName(inputGridName) +
                        "': it must be a regular file that nothing changes during the run (a FIFO or pipe "
                        "shares its lines among the ranks), and every rank must be given the same name");
}

std::string changedGridMessage(std::string_view inputGridName) {
  return programMessage("the input grid '" + trimmedName(inputGridName) +
                        "' was replaced or changed while the ranks read it: every rank must read one file "
                        "that nothing changes during the run");
}

namespace {

// The ranks of a machine read one file into one mesh: each must name that
// same file. Decided over the whole job, so that every rank stops.
void requireOneGridName(const RunContext& run, std::string_view inputGridName, const struct stat* info) {
  if (run.numRanks == 1) return;
  const uint64_t identity =
      info != nullptr ? (static_cast<uint64_t>(info->st_dev) * 0x9e3779b97f4a7c15ULL) ^ static_cast<uint64_t>(info->st_ino)
                      : 0;
  if (!onEveryRank(run.world, ranksAgree(run.machine, {identity})[0])) {
    throw ProcessStop{exitInputOutput, run.rank == 0 ? differentMeshesMessage(inputGridName) : "",
                      /*everyRankStops=*/true};
  }
}

void openGridFile(UnitPool& pool, std::string_view inputGridName, OpenGrid& grid) {
  grid.unit = openGridUnit(pool, inputGridName);
  grid.file = textInput(pool, grid.unit);
  grid.identity = grid.firstRanks = identityOf(grid.file->fd());
}

// The facts the machine's ranks agree on, gathered once; a regular file is
// opened on every rank, and its head read by the first rank and shared.
// Only a regular file can be read in shares, or even opened by every rank:
// the lines of a FIFO go to whichever rank reads first.
LoadFacts gatherLoadFacts(const RunContext& run, std::string_view inputGridName, bool regularHere, OpenGrid& grid,
                          MeshState& mesh, std::ostringstream& report, int64_t& bodyStart) {
  LoadFacts facts;
  facts.regularFile = onEveryRank(run.machine, regularHere);
  if (!facts.regularFile) return facts;
  openGridFile(*run.units, inputGridName, grid);
  // The head is read once, by the first rank, from the file it opened;
  // every rank parses that file and no other.
  if (run.machineRank == 0) {
    readGridHead(*grid.file, mesh, report);
    bodyStart = grid.file->consumedBytes();
  }
  shareHead(run, mesh, report, bodyStart);
  broadcast(run.machine, grid.firstRanks.values, 5);
  const bool backed = !mesh.gridIncomplete && grid.firstRanks.values[3] > 0 &&
                      countBacking(trimmedName(inputGridName), mesh.numNodes, mesh.numElements) ==
                          CountBacking::backed;
  facts.countsBacked = onEveryRank(run.machine, backed);
  facts.windowFits = facts.countsBacked && windowFits(run, mesh);
  return facts;
}

// The bytes of the grid this rank read the sequential way, for the phase
// log: all it consumed of its open file (head included).
void logSequentialParse(const RunContext& run, const OpenGrid& grid) {
  if (run.phaseLog != nullptr && grid.file != nullptr) run.phaseLog->addParseBytes(grid.file->consumedBytes());
}

void runLoadPlan(RunContext& run, LoadPlan plan, std::string_view inputGridName, int64_t bodyStart, OpenGrid& grid,
                 MeshState& mesh, std::ostringstream& report) {
  if (plan == LoadPlan::alone) return;
  bool placed = false;
  if (plan == LoadPlan::inShares) {
    const PhaseMark phase(run.phaseLog, "gridWindow");
    placed = placeCommittedWindow(run, mesh);
  }
  const PhaseMark phase(run.phaseLog, "gridParse");
  switch (plan) {
    case LoadPlan::inShares:
      if (!placed) {
        everyRankReads(grid, mesh, report);
        logSequentialParse(run, grid);
      } else if (!parseInShares(run, grid, bodyStart, mesh)) {
        readIntoWindowOnFirstRank(run, grid, mesh, report);
        if (run.machineRank == 0) logSequentialParse(run, grid);
      }
      break;
    case LoadPlan::everyRankReads:
      everyRankReads(grid, mesh, report);
      logSequentialParse(run, grid);
      break;
    case LoadPlan::firstRankReads:
      firstRankReads(run, inputGridName, grid, mesh, report);
      if (run.machineRank == 0) logSequentialParse(run, grid);
      break;
    case LoadPlan::alone:
      break;
  }
}

// The proof that every rank read one file, unchanged: the one the first
// rank of its machine opened, the same after parsing as when opened.
// Decided over the whole job, so that every rank stops.
void requireOneUnchangedGrid(const RunContext& run, std::string_view inputGridName, const OpenGrid& grid) {
  const bool unchanged =
      grid.file == nullptr || (grid.identity == grid.firstRanks && identityOf(grid.file->fd()) == grid.identity);
  if (run.numRanks > 1 ? !onEveryRank(run.world, unchanged) : !unchanged) {
    throw ProcessStop{exitInputOutput, run.rank == 0 ? changedGridMessage(inputGridName) : "",
                      /*everyRankStops=*/run.numRanks > 1};
  }
}

}  // namespace

void loadMachineMesh(RunContext& run, std::string_view inputGridName, std::string_view outputGridName,
                     MeshState& mesh) {
  UnitPool& pool = *run.units;
  // The head and the facts the ranks agree on, the window, the parse, the
  // checks after it and the outputs: the parts of the grid load.
  PhaseMark headPhase(run.phaseLog, "gridHead");
  struct stat info {};
  const bool found = ::stat(trimmedName(inputGridName).c_str(), &info) == 0;
  requireOneGridName(run, inputGridName, found ? &info : nullptr);

  OpenGrid grid;
  std::ostringstream report;
  if (run.machineRanks == 1) {
    openGridFile(pool, inputGridName, grid);
    readGridHead(*grid.file, mesh, report);
    headPhase.finish();
    const PhaseMark parsePhase(run.phaseLog, "gridParse");
    readGridRecords(*grid.file, mesh, report);
    logSequentialParse(run, grid);
  } else {
    int64_t bodyStart = 0;
    const LoadFacts facts =
        gatherLoadFacts(run, inputGridName, found && S_ISREG(info.st_mode), grid, mesh, report, bodyStart);
    headPhase.finish();
    runLoadPlan(run, chooseLoadPlan(facts), inputGridName, bodyStart, grid, mesh, report);
    const PhaseMark checksPhase(run.phaseLog, "gridChecks");
    // Whatever the plan, every rank holds the same nodes: each checks a share.
    const Share nodes = machineShare(run, static_cast<int64_t>(mesh.nodes.size()));
    mesh.nodeIdsArePositions = onEveryRank(
        run.machine, nodeIdsArePositions(mesh, static_cast<int32_t>(nodes.first), static_cast<int32_t>(nodes.last)));
  }
  PhaseMark checksPhase(run.phaseLog, "gridChecks");
  requireOneUnchangedGrid(run, inputGridName, grid);
  if (grid.unit != 0) closeAndReturnUnit(pool, grid.unit);
  checksPhase.finish();
  const PhaseMark outputsPhase(run.phaseLog, "gridOutputs");
  *run.report << report.str();
  run.report->flush();
  openRunOutputs(pool, outputGridName);
}

void releaseMachineMesh(RunContext& run, MeshState& mesh) {
  releaseMesh(mesh);
  RecordArray<double>().swap(mesh.nodeHeights);
  run.meshWindow.reset();
}

}  // namespace th
