// The node neighbour finder: for every node, its neighbours ordered
// clockwise by bearing and the triangle filling each gap between them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "mesh/mesh_entities.h"

namespace th {

// The finder's work tables. Node and element numbers count from 1; row n of
// a per-node table is stored from index (n - 1) * maxNodeConnections. They
// live only while the neighbours are found: the results end up in the nodes.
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

// Fills the four neighbour fields of every node of the mesh. Stops the
// process (exit status 3) on a node with more than 15 neighbours or on two
// neighbouring nodes with the same coordinates.
void buildNodeNeighbors(MeshState& mesh);

}  // namespace th
