// One mesh per machine. The ranks of a machine keep the node and triangle
// records in one shared-memory window, sized from the grid's counts, and
// parse the grid file into it together, each a share of its lines; a grid
// that cannot be read in shares (a FIFO, a pipe, a file with unreadable
// lines) is read whole by the machine's first rank. Every rank still prints
// what it would print had it read the grid alone. A rank alone on its
// machine reads the grid into its own arrays, as it always did.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "mesh/mesh_entities.h"
#include "parallel/run_context.h"

namespace th {

// Reads the grid named inputGridName into mesh (shared on the machine when
// it has more than one rank, with run.meshWindow made), reporting on
// run.report; then opens the run's outputs (the output grid and
// bathy_topo.out). Collective over run.machine. Stops as reading it alone
// would, every rank with the same message.
void loadMachineMesh(RunContext& run, std::string_view inputGridName, std::string_view outputGridName,
                     MeshState& mesh);

// Sizes mesh's arrays for its counts in a new window that the machine's
// ranks share (run.meshWindow), constructing nothing: each record is written
// by the rank that computes it. Collective over run.machine.
void placeMeshInWindow(RunContext& run, MeshState& mesh);

// The message (with the program's name) for ranks that did not load the
// same mesh from the grid named inputGridName.
std::string differentMeshesMessage(std::string_view inputGridName);

// The message (with the program's name) for a grid replaced or changed
// while the ranks opened or read it.
std::string changedGridMessage(std::string_view inputGridName);

// What the ranks of a machine find out about the grid, agreed by all of
// them, and how they read it accordingly.
struct LoadFacts {
  bool aloneOnMachine = false;
  bool regularFile = false;   // a regular file on every rank, which every rank can open
  bool countsBacked = false;  // the head read completely, its counts backed by the file's size
  bool windowFits = false;    // the machine's shared memory can hold the mesh
};
enum class LoadPlan {
  alone,           // the only rank of its machine reads the grid into its own arrays
  inShares,        // every rank parses a share of the file's bytes into the window
  everyRankReads,  // every rank reads the whole file into its own arrays
  firstRankReads,  // the first rank reads it and hands the machine the records
};
LoadPlan chooseLoadPlan(const LoadFacts& facts);

// Releases the mesh and, collectively over run.machine, its window.
void releaseMachineMesh(RunContext& run, MeshState& mesh);

}  // namespace th
