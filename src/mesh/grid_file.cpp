#include "mesh/grid_file.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <string>

#include "common/large_arrays.h"
#include "common/process_stop.h"
#include "common/text_format.h"

namespace th {

namespace {

// The shortest node line ("1 0 0 0" and its line end) and element line
// ("1 3 1 2 3" and its line end) a grid file can hold.
constexpr int64_t shortestNodeLine = 8;
constexpr int64_t shortestElementLine = 10;

// Counts that need less storage than this are allocated as declared, even in
// a file too short for them: the missing lines are then reported one by one.
constexpr int64_t storageWithoutSizeCheck = int64_t{64} << 20;

void reportProblem(std::ostream& report, std::string_view problem, int status) {
  report << listText("SUBROUTINE loadGrid: ") << problem << '\n';
  reportReadStatus(status, report);
}

void reportProblemAt(std::ostream& report, std::string_view problem, int32_t k, int status) {
  report << listText("SUBROUTINE loadGrid: ") << problem << listInteger(k) << '\n';
  reportReadStatus(status, report);
}

std::size_t lengthOf(int32_t count) { return count < 1 ? 0 : static_cast<std::size_t>(count); }

std::string declaredCounts(const TextInputFile& grid, int32_t numNodes, int32_t numElements) {
  return "grid file '" + grid.path() + "' declares " + std::to_string(numNodes) +
         " nodes and " + std::to_string(numElements) + " elements";
}

// Counts are judged by the storage per record of the first layout (a node
// with its neighbour lists and two values, a triangle with its vertex
// coordinates), so that which files are refused does not change with the
// records' layout.
constexpr int64_t judgedNodeBytes = 184;
constexpr int64_t judgedElementBytes = 96;

int64_t storageFor(int32_t numNodes, int32_t numElements) {
  return static_cast<int64_t>(lengthOf(numNodes)) * judgedNodeBytes +
         static_cast<int64_t>(lengthOf(numElements)) * judgedElementBytes;
}

}  // namespace

CountBacking countBacking(const std::string& path, int32_t numNodes, int32_t numElements) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return CountBacking::unknown;
  const int64_t needed = static_cast<int64_t>(lengthOf(numNodes)) * shortestNodeLine +
                         static_cast<int64_t>(lengthOf(numElements)) * shortestElementLine;
  if (needed > static_cast<int64_t>(info.st_size)) return CountBacking::impossible;
  if (needed > static_cast<int64_t>(info.st_blocks) * 512) return CountBacking::unknown;
  return CountBacking::backed;
}

namespace {

// Records for the declared count when the file backs it (one allocation,
// each page written once); otherwise a bounded start, grown as lines come.
template <class T, class A>
void reserveFor(std::vector<T, A>& values, std::size_t declared, bool backed) {
  constexpr std::size_t unbackedStart = std::size_t{1} << 16;
  reserveLarge(values, backed ? declared : std::min(declared, unbackedStart));
}

bool isNodeNumber(int32_t n, int32_t numNodes) { return n >= 1 && n <= numNodes; }

}  // namespace

int readGridCounts(LineSource& source, int32_t& numElements, int32_t& numNodes) {
  const std::array<FreeFormField, 2> fields{{{&numElements, nullptr}, {&numNodes, nullptr}}};
  return readFreeFormFast(source, fields);
}

namespace {

std::array<FreeFormField, 4> nodeFields(GridNodeLine& node) {
  return {{{&node.id, nullptr}, {nullptr, &node.x}, {nullptr, &node.y}, {nullptr, &node.depth}}};
}

std::array<FreeFormField, 5> elementFields(GridElementLine& element) {
  return {{{&element.id, nullptr},
           {&element.vertexCount, nullptr},
           {&element.nodes[0], nullptr},
           {&element.nodes[1], nullptr},
           {&element.nodes[2], nullptr}}};
}

}  // namespace

int readGridNodeLine(LineSource& source, GridNodeLine& node) { return readFreeFormFast(source, nodeFields(node)); }

int readGridElementLine(LineSource& source, GridElementLine& element) {
  return readFreeFormFast(source, elementFields(element));
}

bool readPlainNodeLine(std::string_view line, GridNodeLine& node) { return readPlainFields(line, nodeFields(node)); }

bool readPlainElementLine(std::string_view line, GridElementLine& element) {
  return readPlainFields(line, elementFields(element));
}

void appendNodeRecord(MeshState& mesh, const GridNodeLine& line) {
  mesh.nodes.push_back(MeshNode(line.id, line.x, line.y));
  mesh.nodeDepths.push_back(line.depth);
  if (static_cast<std::size_t>(line.id) != mesh.nodes.size()) mesh.nodeIdsArePositions = false;
}

bool appendElementRecord(MeshState& mesh, const GridElementLine& line) {
  const auto nodeCount = static_cast<int32_t>(mesh.nodes.size());
  const auto [na, nb, nc] = line.nodes;
  if (!(isNodeNumber(na, nodeCount) && isNodeNumber(nb, nodeCount) && isNodeNumber(nc, nodeCount))) {
    return false;
  }
  mesh.triangles.push_back(meshTriangle(mesh, line.id, line.nodes));
  return true;
}

void readGridHead(TextInputFile& gridFile, MeshState& mesh, std::ostream& report) {
  TextInputFile* grid = &gridFile;
  mesh.gridIncomplete = false;

  // 1. The header line, blank-padded or cut to 256 characters.
  std::string_view line;
  int status = grid->readLine(line);
  if (status == readOk) {
    mesh.gridHeader.assign(line.substr(0, 256));
    mesh.gridHeader.resize(256, ' ');
  } else {
    reportProblem(report, "Problem reading grid file header", status);
    mesh.gridIncomplete = true;
  }

  // 2. The count line; a count not read keeps the value it had.
  {
    const int32_t earlierElements = mesh.numElements, earlierNodes = mesh.numNodes;
    status = readGridCounts(*grid, mesh.numElements, mesh.numNodes);
    // A negative count is no count at all: it is reported like an unreadable
    // line and keeps the value it had.
    if (status == readOk && (mesh.numElements < 0 || mesh.numNodes < 0)) {
      if (mesh.numElements < 0) mesh.numElements = earlierElements;
      if (mesh.numNodes < 0) mesh.numNodes = earlierNodes;
      status = readError;
    }
  }
  if (status == readOk) {
    report << "SUBROUTINE loadGrid: BRENIX grid contains " << formatInteger(mesh.numNodes, 7) << " nodes and "
           << formatInteger(mesh.numElements, 7) << " elements.\n";
  } else {
    reportProblem(report, "Problem reading # of nodes and elements!", status);
    mesh.gridIncomplete = true;
  }
}

namespace {

// The node and element lines after the head. Appended as they are read to
// arrays on the heap that are then filled up with default records, or, in
// place, written at their index into arrays already sized for the counts.
void readRecords(TextInputFile& gridFile, MeshState& mesh, std::ostream& report, bool inPlace) {
  TextInputFile* grid = &gridFile;
  int status = readOk;

  // 3. The mesh storage, fresh and in default state. The neighbour finder's
  // tables are made by the finder itself for the time it runs.
  const bool largeCounts = storageFor(mesh.numNodes, mesh.numElements) > storageWithoutSizeCheck;
  const CountBacking backing = countBacking(grid->path(), mesh.numNodes, mesh.numElements);
  if (largeCounts && backing == CountBacking::impossible) {
    stopWithMessage(exitInputOutput,
                    declaredCounts(*grid, mesh.numNodes, mesh.numElements) + ", more than its size can hold");
  }
  // A file that stops short of large declared counts is refused rather
  // than filled up with default records: the fill would take the memory
  // the lines never backed.
  auto stopShortOfCounts = [&](const char* what, std::size_t k) {
    if (!largeCounts) return;
    stopWithMessage(exitInputOutput, declaredCounts(*grid, mesh.numNodes, mesh.numElements) + ", but its " +
                                         what + " " + std::to_string(k) + " cannot be read");
  };
  const bool backed = backing == CountBacking::backed;
  const std::size_t numNodes = lengthOf(mesh.numNodes);
  const std::size_t numElements = lengthOf(mesh.numElements);
  if (inPlace) {
    if (mesh.nodes.size() != numNodes || mesh.nodeDepths.size() != numNodes || mesh.nodeHeights.size() != numNodes ||
        mesh.triangles.size() != numElements) {
      stopWithMessage(exitInputOutput, "the mesh arrays are not sized for the grid '" + grid->path() + "'");
    }
  } else {
    // The records are appended as they are read and the arrays filled up
    // with default records afterwards, so each page is written only once.
    RecordArray<MeshNode>().swap(mesh.nodes);
    RecordArray<Triangle>().swap(mesh.triangles);
    RecordArray<double>().swap(mesh.nodeDepths);
    RecordArray<double>().swap(mesh.nodeHeights);
    reserveFor(mesh.nodes, numNodes, backed);
    reserveFor(mesh.triangles, numElements, backed);
    reserveFor(mesh.nodeDepths, numNodes, backed);
  }

  // 4. Node lines: the k-th line fills position k, whatever number it carries.
  mesh.nodeIdsArePositions = true;
  {
    GridNodeLine line;
    std::size_t k = 0;
    for (; k < numNodes; ++k) {
      status = readGridNodeLine(*grid, line);
      if (status != readOk) {
        reportProblemAt(report, "Problem reading node #", static_cast<int32_t>(k + 1), status);
        mesh.gridIncomplete = true;
        stopShortOfCounts("node", k + 1);
        break;
      }
      if (inPlace) {
        mesh.nodes[k] = MeshNode(line.id, line.x, line.y);
        mesh.nodeDepths[k] = line.depth;
        if (static_cast<std::size_t>(line.id) != k + 1) mesh.nodeIdsArePositions = false;
      } else {
        appendNodeRecord(mesh, line);
      }
    }
    if (inPlace) {
      std::fill(mesh.nodes.begin() + static_cast<std::ptrdiff_t>(k), mesh.nodes.end(), Point{});
      std::fill(mesh.nodeDepths.begin() + static_cast<std::ptrdiff_t>(k), mesh.nodeDepths.end(), 0.0);
      std::fill(mesh.nodeHeights.begin(), mesh.nodeHeights.end(), 0.0);
    } else {
      mesh.nodes.resize(numNodes);
      mesh.nodeDepths.resize(numNodes);
      assignLarge(mesh.nodeHeights, numNodes, 0.0);
    }
    // The nodes of lines not read carry number 0.
    if (k < numNodes) mesh.nodeIdsArePositions = false;
  }

  // 5. Element lines: the vertices are the nodes at the three positions named.
  {
    GridElementLine line;
    const auto nodeCount = static_cast<int32_t>(numNodes);
    std::size_t k = 0;
    for (; k < numElements; ++k) {
      status = readGridElementLine(*grid, line);
      // A node number that names no position is as unreadable as a bad field.
      if (status == readOk) {
        if (!inPlace) {
          if (!appendElementRecord(mesh, line)) status = readError;
        } else if (isNodeNumber(line.nodes[0], nodeCount) && isNodeNumber(line.nodes[1], nodeCount) &&
                   isNodeNumber(line.nodes[2], nodeCount)) {
          mesh.triangles[k] = meshTriangle(mesh, line.id, line.nodes);
        } else {
          status = readError;
        }
      }
      if (status != readOk) {
        reportProblemAt(report, "Problem reading element #", static_cast<int32_t>(k + 1), status);
        mesh.gridIncomplete = true;
        stopShortOfCounts("element", k + 1);
        break;
      }
    }
    if (inPlace) {
      std::fill(mesh.triangles.begin() + static_cast<std::ptrdiff_t>(k), mesh.triangles.end(), Triangle{});
    } else {
      mesh.triangles.resize(numElements);
    }
  }
}

}  // namespace

void readGridRecords(TextInputFile& grid, MeshState& mesh, std::ostream& report) {
  readRecords(grid, mesh, report, /*inPlace=*/false);
}

void readGridRecordsInPlace(TextInputFile& grid, MeshState& mesh, std::ostream& report) {
  readRecords(grid, mesh, report, /*inPlace=*/true);
}

void openRunOutputs(UnitPool& pool, std::string_view outputGridFile) {
  // 6. The output grid: created if absent, not emptied, nothing written; it
  // stays open on its unit to the end of the process.
  const int32_t outputUnit = checkOutUnit(pool);
  if (!openForWriting(pool, outputUnit, outputGridFile)) {
    const int error = errno;
    stopWithMessage(exitInputOutput, "cannot open output grid '" +
                                         trimmedName(outputGridFile) + "': " +
                                         outputOpenFailure(outputGridFile, error));
  }

  // 7. The node-height file, written later by rank 0 and put in place only
  // when complete; nothing is created until then.
  if (!openTextOutput(pool, bathyTopoUnit, bathyTopoFile, 0, /*replaceOnCommit=*/true)) {
    stopWithMessage(exitInputOutput, std::string("cannot open '") + bathyTopoFile +
                                         "' for writing: " + std::strerror(errno));
  }
}

void loadGrid(UnitPool& pool, int32_t gridUnit, std::string_view outputGridFile, MeshState& mesh,
              std::ostream& report) {
  TextInputFile* grid = textInput(pool, gridUnit);
  if (grid == nullptr) {
    stopWithMessage(exitInputOutput, "unit " + std::to_string(gridUnit) + " is not open for reading a grid");
  }
  readGridHead(*grid, mesh, report);
  readGridRecords(*grid, mesh, report);
  openRunOutputs(pool, outputGridFile);
}

void dumpGrid(UnitPool& pool, int32_t unit, const MeshState& mesh) {
  TextOutputFile* out = textOutput(pool, unit);
  if (out == nullptr) {
    stopWithMessage(exitInputOutput,
                    "unit " + std::to_string(unit) + " is not open for writing");
  }
  auto write = [out](std::string_view text) {
    if (!out->writeLine(text)) {
      stopWithMessage(exitInputOutput,
                      "cannot write '" + out->path() + "': " + std::strerror(errno));
    }
  };
  write(trimmedName(mesh.gridHeader));
  write(formatInteger(mesh.numElements, 6) + formatInteger(mesh.numNodes, 8));
  // Each node with the height the run has computed for it (0 before that).
  for (std::size_t k = 0; k < mesh.nodes.size(); ++k) {
    const MeshNode& node = mesh.nodes[k];
    const double height = k < mesh.nodeHeights.size() ? mesh.nodeHeights[k] : 0.0;
    write(pointLine(newPoint(node.id, node.x, node.y, height)));
  }
  // The numbers the vertices carry, as the element lines were read.
  for (const Triangle& triangle : mesh.triangles) {
    Triangle numbered = triangle;
    numbered.vertexIds = vertexNumbers(mesh, triangle);
    write(triangleLine(numbered));
  }
}

}  // namespace th
