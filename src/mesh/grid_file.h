// The grid file: loadGrid reads it into the mesh state and opens the run's two
// output files; dumpGrid writes a mesh back in the same layout.
#pragma once

#include <array>
#include <cstdint>
#include <iostream>
#include <ostream>
#include <string>
#include <string_view>

#include "mesh/mesh_entities.h"
#include "units/unit_pool.h"

namespace th {

// The fixed unit and name of the node-height output file.
constexpr int32_t bathyTopoUnit = 25;
constexpr const char* bathyTopoFile = "bathy_topo.out";

// Reads the grid from gridUnit (open for reading, at its start) into mesh,
// reporting read failures on report and going on; then opens the output
// grid on a pool unit (not emptied) and bathy_topo.out on unit 25.
void loadGrid(UnitPool& pool, int32_t gridUnit, std::string_view outputGridFile, MeshState& mesh,
              std::ostream& report = std::cout);

// The records of the format, read from one source the same way by every
// reader of grid files (the sequential reader, the share parser and the
// companion tools), so that all of them read the same mesh. Each returns the
// free-form reader's status (readOk, readError, readEndOfFile); a field not
// read keeps the value it had.
struct GridNodeLine {
  int32_t id = 0;
  double x = 0.0;
  double y = 0.0;
  double depth = 0.0;  // positive downward
};
struct GridElementLine {
  int32_t id = 0;
  int32_t vertexCount = 0;
  std::array<int32_t, 3> nodes{};  // node numbers (line positions), unchecked
};
// The count line: number of elements, then of nodes.
int readGridCounts(LineSource& source, int32_t& numElements, int32_t& numNodes);
int readGridNodeLine(LineSource& source, GridNodeLine& node);
int readGridElementLine(LineSource& source, GridElementLine& element);
// The fast path of the two, for a reader that has the line in hand: true,
// with the record's fields set, when the line alone holds them in plain form
// (readPlainFields); false for any other line, which the caller then gives
// to readGridNodeLine or readGridElementLine as the start of its source.
bool readPlainNodeLine(std::string_view line, GridNodeLine& node);
bool readPlainElementLine(std::string_view line, GridElementLine& element);

// The run's records from those lines, appended in line order: the node at its
// line position whatever number it carries, its depth, and the triangle of
// the nodes at the three positions named. An element naming a node outside
// 1..N appends nothing and returns false: the run stops reading elements
// there. Every element needs its nodes in place.
void appendNodeRecord(MeshState& mesh, const GridNodeLine& line);
bool appendElementRecord(MeshState& mesh, const GridElementLine& line);

// The steps of loadGrid, for a loader that reads the records in another way.
// The header and count lines into gridHeader, numNodes, numElements and
// gridIncomplete (reset first).
void readGridHead(TextInputFile& grid, MeshState& mesh, std::ostream& report);
// The node and element lines that follow, one after the other, into arrays
// on the heap sized for the counts.
void readGridRecords(TextInputFile& grid, MeshState& mesh, std::ostream& report);
// The same, into arrays already sized for the counts (a machine's shared
// window): record k written at index k, as the share parser writes it, and
// the records after a line that cannot be read left as default records, as
// readGridRecords leaves them.
void readGridRecordsInPlace(TextInputFile& grid, MeshState& mesh, std::ostream& report);
// The output grid (created if absent, not emptied) on a pool unit, and
// bathy_topo.out on unit 25, created only when first written.
void openRunOutputs(UnitPool& pool, std::string_view outputGridFile);

// Whether a file's own size and its blocks on disk can hold the declared
// lines. A count line such as "2147483647 2147483647" would otherwise take
// memory without bound. Only a regular file has a size, and a sparse one has
// far fewer blocks than its size: neither a FIFO nor a file of holes can
// vouch for its counts, so for them the storage grows as lines are read.
enum class CountBacking { backed, unknown, impossible };
CountBacking countBacking(const std::string& path, int32_t numNodes, int32_t numElements);

// Writes the mesh in the grid file's layout to a unit open for writing.
void dumpGrid(UnitPool& pool, int32_t unit, const MeshState& mesh);

}  // namespace th
