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
// node records (findBlockNeighbors, buildNodeNeighbors); these tables keep
// the straightforward form that the records' result is checked against.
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

// The first fatal finding of a neighbour search, placed by order in the
// sequence in which the search over the whole mesh meets its checks: every
// capacity check of element j (its three corners, then each of its pairs'
// two appends), elements in turn, then every node's neighbours in turn for
// the same coordinates. The findings of several blocks of nodes combine by
// taking the smallest order.
struct NeighborFinding {
  static constexpr int64_t none = INT64_MAX;
  // What was found (kind); node is the node the message names, neighbor the
  // second node of two with the same coordinates.
  static constexpr int32_t tooManyNeighbors = 1;
  static constexpr int32_t tooManyTriangles = 2;
  static constexpr int32_t sameCoordinates = 3;
  int64_t order = none;
  int32_t kind = 0;
  int32_t node = 0;
  int32_t neighbor = 0;
};

// The four neighbour fields of the nodes first..last, exactly as
// buildNodeNeighbors(mesh) leaves them, for ranks that share one copy of the
// mesh: it reads every triangle's vertex numbers and any node's
// coordinates, but reads and writes the neighbour fields of the nodes
// first..last alone, so that the other blocks can be worked out at the same
// time on the same records. It does not stop: it returns the first finding
// among the checks that concern its nodes (order none if they pass), after
// which its nodes' fields are unfinished. Over any division of the nodes
// into blocks, the finding of smallest order is the one at which the search
// over the whole mesh stops.
NeighborFinding findBlockNeighbors(MeshState& mesh, int32_t first, int32_t last);

// Writes the fatal message of a finding and stops the process (exit status
// 3), exactly as the search over the whole mesh does when it meets it.
[[noreturn]] void stopOnNeighborFinding(const NeighborFinding& finding);

}  // namespace th
