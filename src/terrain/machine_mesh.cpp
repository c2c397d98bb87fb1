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
#include "parallel/collectives.h"
#include "units/unit_pool.h"

namespace th {

namespace {

std::size_t lengthOf(int32_t count) { return count < 1 ? 0 : static_cast<std::size_t>(count); }

// Each array starts on its own cache line, so that no two arrays share one.
constexpr std::size_t arrayAlignment = 64;
std::size_t alignedUp(std::size_t bytes) { return (bytes + arrayAlignment - 1) & ~(arrayAlignment - 1); }

template <class T>
void placeArray(RecordArray<T>& values, char* base, std::size_t& offset, std::size_t count) {
  const std::size_t bytes = count * sizeof(T);
  values = RecordArray<T>(RecordAllocator<T>(RecordRegion{base + offset, bytes}));
  values.resize(count);  // constructs nothing: the pages are touched where the records are written
  offset += alignedUp(bytes);
}

std::size_t windowBytesFor(std::size_t numNodes, std::size_t numElements) {
  return alignedUp(numNodes * sizeof(Point)) + alignedUp(numElements * sizeof(Triangle)) +
         2 * alignedUp(numNodes * sizeof(double)) + arrayAlignment;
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

// The node and element lines parsed in byte shares, one per machine rank,
// straight into the window, read at offsets from the file the head came
// from. False, with nothing reported, when any share holds a line the
// sequential reader would not read as exactly one record: the machine then
// reads the grid the sequential way.
bool parseInShares(const RunContext& run, const TextInputFile& grid, MeshState& mesh) {
  const int64_t bodyStart = grid.consumedBytes();
  struct stat info {};
  bool usable = ::fstat(grid.fd(), &info) == 0 && S_ISREG(info.st_mode);
  const GridBody body{grid.fd(), bodyStart, usable ? static_cast<int64_t>(info.st_size) : bodyStart};
  // Every rank takes the lines that start in its bytes; the machine's
  // ranks agree on the file's size through the first rank's.
  int64_t end = body.end;
  broadcast(run.machine, &end, 1);
  usable = usable && end == body.end && end >= bodyStart;
  const Share bytes = machineShare(run, std::max<int64_t>(end - bodyStart, 0));
  const int64_t from = bodyStart + bytes.first - 1;
  const int64_t to = bodyStart + bytes.last;
  const int64_t lines = usable ? countLineStarts(body, from, to) : -1;
  const std::vector<int64_t> shareLines = gatherFromEveryRank(run.machine, lines);
  int64_t firstLine = 0, totalLines = 0;
  bool counted = true;
  for (int32_t r = 0; r < run.machineRanks; ++r) {
    if (shareLines[r] < 0) counted = false;
    if (r < run.machineRank) firstLine += shareLines[r];
    totalLines += shareLines[r];
  }
  // Missing lines are failures the sequential reader reports one by one.
  const int64_t needed = static_cast<int64_t>(lengthOf(mesh.numNodes)) + lengthOf(mesh.numElements);
  const bool regular = counted && totalLines >= needed && parseGridShare(body, from, to, firstLine, mesh);
  syncMachine(run);
  if (!onEveryRank(run.machine, regular)) return false;

  // The triangles' coordinates and areas come from the nodes, which every
  // share has written by now; the heights start at 0.
  const Share elements = machineShare(run, mesh.numElements);
  completeTriangles(mesh, static_cast<int32_t>(elements.first), static_cast<int32_t>(elements.last));
  const Share nodes = machineShare(run, mesh.numNodes);
  std::fill(mesh.nodeHeights.begin() + (nodes.first - 1), mesh.nodeHeights.begin() + nodes.last, 0.0);
  syncMachine(run);
  return true;
}

// Where both MPI libraries keep shared memory. A window larger than what is
// free there fails to allocate or, worse, faults (SIGBUS) when its pages are
// first written; containers often give it 64 MiB.
constexpr const char* sharedMemoryDirectory = "/dev/shm";
// Room left for the MPI library's own shared segments.
constexpr std::size_t sharedMemoryMargin = std::size_t{32} << 20;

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
  if (!fits && run.machineRank == 0) {
    const std::string line =
        programMessage("warning: " + std::string(sharedMemoryDirectory) + " has " +
                       std::to_string(available >> 20) + " MiB free, too little for one copy of the mesh (" +
                       std::to_string(bytes >> 20) + " MiB) that the " + std::to_string(run.machineRanks) +
                       " ranks of this machine would share: each keeps its own copy instead") +
        "\n";
    writeWhole(STDERR_FILENO, line.data(), line.size());
  }
  return fits;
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

// The machine's first rank reads the grid the sequential way into its own
// arrays and hands the machine what it found: the stop, the report text,
// the head of the file; then copies the records into the window, or, where
// the machine's shared memory cannot hold them, every rank keeps its own.
void readOnFirstRank(RunContext& run, std::string_view inputGridName, TextInputFile* grid, MeshState& mesh,
                     std::ostringstream& report) {
  const bool regularFile = grid != nullptr;  // else only the first rank has opened it
  MeshState loaded;
  ProcessStop stop;
  int32_t stopped = 0;
  if (run.machineRank == 0) {
    try {
      int32_t unit = 0;
      if (grid == nullptr) {
        unit = openGridUnit(*run.units, inputGridName);
        grid = textInput(*run.units, unit);
        readGridHead(*grid, loaded, report);
      } else {
        loaded.gridHeader = mesh.gridHeader;
        loaded.numNodes = mesh.numNodes;
        loaded.numElements = mesh.numElements;
        loaded.gridIncomplete = mesh.gridIncomplete;
      }
      readGridRecords(*grid, loaded, report);
      if (unit != 0) closeAndReturnUnit(*run.units, unit);
    } catch (const ProcessStop& caught) {
      stop = caught;
      stopped = 1;
    }
  }
  broadcast(run.machine, &stopped, 1);
  if (stopped != 0) {
    broadcast(run.machine, &stop.status, 1);
    broadcastText(run.machine, stop.errorText);
    throw stop;
  }
  std::string text = report.str();
  broadcastText(run.machine, text);
  report.str(text);
  report.seekp(0, std::ios::end);
  int32_t head[3] = {loaded.numNodes, loaded.numElements, loaded.gridIncomplete ? 1 : 0};
  broadcast(run.machine, head, 3);
  std::string header = loaded.gridHeader;
  broadcastText(run.machine, header);
  const bool placed = meshIsShared(run);
  mesh.numNodes = head[0];
  mesh.numElements = head[1];
  mesh.gridIncomplete = head[2] != 0;
  mesh.gridHeader = header;
  if (!placed && !windowFits(run, mesh)) {
    if (run.machineRank == 0) {
      mesh.nodes = std::move(loaded.nodes);
      mesh.triangles = std::move(loaded.triangles);
      mesh.nodeDepths = std::move(loaded.nodeDepths);
      mesh.nodeHeights = std::move(loaded.nodeHeights);
    } else if (regularFile) {
      // The same file, read again from where the head ended.
      std::ostringstream sameReport;
      readGridRecords(*grid, mesh, sameReport);
    }
    if (!regularFile) {
      broadcastRecords(mesh.nodes, run);
      broadcastRecords(mesh.triangles, run);
      broadcastRecords(mesh.nodeDepths, run);
      broadcastRecords(mesh.nodeHeights, run);
    }
    return;
  }
  if (!placed) placeMeshInWindow(run, mesh);
  if (run.machineRank == 0) {
    std::copy(loaded.nodes.begin(), loaded.nodes.end(), mesh.nodes.begin());
    std::copy(loaded.triangles.begin(), loaded.triangles.end(), mesh.triangles.begin());
    std::copy(loaded.nodeDepths.begin(), loaded.nodeDepths.end(), mesh.nodeDepths.begin());
    std::fill(mesh.nodeHeights.begin(), mesh.nodeHeights.end(), 0.0);
  }
  syncMachine(run);
}

}  // namespace

Share machineShare(const RunContext& run, int64_t count) { return shareOf(count, run.machineRanks, run.machineRank); }

std::string differentMeshesMessage(std::string_view inputGridName) {
  return programMessage("the ranks loaded different meshes from the input grid '" + trimmedName(inputGridName) +
                        "': it must be a regular file that nothing changes during the run (a FIFO or pipe "
                        "shares its lines among the ranks), and every rank must be given the same name");
}

void loadMachineMesh(RunContext& run, std::string_view inputGridName, std::string_view outputGridName,
                     MeshState& mesh) {
  UnitPool& pool = *run.units;
  std::ostream& out = *run.report;
  const std::string path = trimmedName(inputGridName);
  struct stat info {};
  const bool found = ::stat(path.c_str(), &info) == 0;
  if (run.numRanks > 1) {
    // The ranks of a machine read one file into one mesh: each must name
    // that same file. Decided over the whole job, so that every rank stops.
    const uint64_t identity = found ? (static_cast<uint64_t>(info.st_dev) * 0x9e3779b97f4a7c15ULL) ^
                                          static_cast<uint64_t>(info.st_ino)
                                    : 0;
    const bool sameOnMachine = ranksAgree(run.machine, {identity})[0];
    if (!onEveryRank(run.world, sameOnMachine)) {
      throw ProcessStop{exitInputOutput, run.rank == 0 ? differentMeshesMessage(inputGridName) : "",
                        /*everyRankStops=*/true};
    }
  }
  if (run.machineRanks == 1) {
    const int32_t unit = openGridUnit(pool, inputGridName);
    loadGrid(pool, unit, outputGridName, mesh, out);
    closeAndReturnUnit(pool, unit);
    return;
  }

  // Only a regular file can be read in shares, or even opened by every
  // rank: the lines of a FIFO go to whichever rank reads first.
  const bool regular = onEveryRank(run.machine, found && S_ISREG(info.st_mode));

  std::ostringstream report;
  int32_t unit = 0;
  TextInputFile* grid = nullptr;
  bool splittable = false;
  if (regular) {
    unit = openGridUnit(pool, inputGridName);
    grid = textInput(pool, unit);
    readGridHead(*grid, mesh, report);
    splittable = !mesh.gridIncomplete && countBacking(path, mesh.numNodes, mesh.numElements) == CountBacking::backed;
  }
  splittable = onEveryRank(run.machine, splittable);
  bool parsed = false;
  if (splittable && !windowFits(run, mesh)) {
    // Every rank reads the whole grid itself, as if alone on its machine.
    readGridRecords(*grid, mesh, report);
    parsed = true;
  } else if (splittable) {
    placeMeshInWindow(run, mesh);
    parsed = parseInShares(run, *grid, mesh);
  }
  if (!parsed) readOnFirstRank(run, inputGridName, grid, mesh, report);
  if (unit != 0) closeAndReturnUnit(pool, unit);
  out << report.str();
  out.flush();
  openRunOutputs(pool, outputGridName);
}

void releaseMachineMesh(RunContext& run, MeshState& mesh) {
  releaseMesh(mesh);
  RecordArray<double>().swap(mesh.nodeHeights);
  run.meshWindow.reset();
}

}  // namespace th
