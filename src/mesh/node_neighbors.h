// The node neighbour finder: for every node, its neighbours ordered
// clockwise by bearing and the triangle filling each gap between them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "mesh/mesh_entities.h"

namespace th {

// The finder's tables in their plain form. Node and element numbers count
// from 1; row n of a per-node table is stored from index
// (n - 1) * maxNodeConnections. The run itself finds the neighbours in the
// node records (buildNodeNeighbors); these tables keep the straightforward
// form that the records' result is checked against.
struct NeighborTables {
  int32_t numNodes = 0;
  int32_t numElements = 0;
  std::vector<double> nodeX, nodeY;          // numNodes each
  std::vector<int32_t> elementNodes;         // numElements x 3
  std::vector<int32_t> neighborCount;        // numNodes
  std::vector<int32_t> neighborPointTable;   // numNodes x maxNodeConnections
  std::vector<int32_t> neighborShapeTable;   // numNodes x maxNodeConnections
  std::vector<int32_t> nodeElementCount;     // numNodes, scratch of findNeighbors
};

// Sizes every table for these counts (a count below 1 gives no rows).
void allocateNeighborTables(NeighborTables& tables, int32_t numNodes, int32_t numElements);

// Row n of a per-node table (n in 1..numNodes).
inline int32_t* tableRow(std::vector<int32_t>& table, int32_t n) {
  return table.data() + static_cast<std::size_t>(n - 1) * maxNodeConnections;
}
inline const int32_t* tableRow(const std::vector<int32_t>& table, int32_t n) {
  return table.data() + static_cast<std::size_t>(n - 1) * maxNodeConnections;
}

// From nodeX, nodeY and elementNodes, fills neighborCount (neighbours + 1),
// neighborPointTable (the node, then its neighbours clockwise) and
// neighborShapeTable (the triangle in each gap, 0 for none). Triangles naming
// a node outside 1..numNodes are skipped. Writes the fatal message and stops
// the process (exit status 3) on a node with more than 15 neighbours or more
// than 16 triangles, or on two neighbouring nodes with the same coordinates.
void findNeighbors(NeighborTables& tables);

// Fills the four neighbour fields of every node of the mesh, as setNeighbors
// would store them from the tables findNeighbors fills for the same mesh; no
// storage beyond the mesh is needed. Stops the process (exit status 3) on a
// node with more than 15 neighbours or more than 16 triangles, or on two
// neighbouring nodes with the same coordinates.
void buildNodeNeighbors(MeshState& mesh);

// The same for the nodes first..last only, the block whose heights this rank
// computes: the ordering and the gaps, the costly part, are worked out for
// them alone, every other node is left without lists (all four fields 0).
// The checks still cover the whole mesh in the same order, so any mesh stops
// the run with the same message on every rank, whatever its block.
void buildNodeNeighbors(MeshState& mesh, int32_t first, int32_t last);

}  // namespace th
