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
// (n - 1) * maxNodeConnections. The run itself finds the neighbours node by
// node from a table of the triangles at each node (findBlockNeighbors,
// buildNodeNeighbors); these tables keep the straightforward form that its
// result is checked against.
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

// The triangles at each node of firstNode..lastNode: row n holds, in
// element order, the number of every element that names n as a corner,
// once for each corner naming it, from entry start[n - firstNode] to
// start[n - firstNode + 1] - 1 of elements. An element naming a node outside
// 1..numNodes is in no row: the finder skips it. Corners are the numbers
// the nodes carry (vertexNumbers), as the finder reads them.
struct NodeTriangles {
  int32_t firstNode = 1;
  int32_t lastNode = 0;
  const int64_t* start = nullptr;  // lastNode - firstNode + 2 entries
  int32_t* elements = nullptr;     // written over where the lists are kept in it
};

// A table held by one rank, for nodes firstNode..lastNode, from every
// element (a counting sort over the corners).
struct NodeTriangleTable {
  int32_t firstNode = 1;
  int32_t lastNode = 0;
  std::vector<int64_t> start;
  std::vector<int32_t> elements;
  NodeTriangles view() { return {firstNode, lastNode, start.data(), elements.data()}; }
};
NodeTriangleTable nodeTriangleTable(const MeshState& mesh, int32_t firstNode, int32_t lastNode);

// The counting sort for ranks that sort the elements in shares into one
// table of all nodes (firstNode 1), in memory they share, without an array
// per node of their own: each counts and places the corners of its share of
// the elements with atomic additions to the table's start entries.
// 1. With start[0..numNodes] at 0: start[n] += the corners naming node n
//    among elements first..last.
void countNodeCorners(const MeshState& mesh, int32_t first, int32_t last, int64_t* start);
// 2. Once start[n] holds the corners of the nodes before n (start[1] 0): each
//    corner of elements first..last naming node n takes entry start[n] of
//    elements, which moves start[n] on by one. When all are placed, start[n]
//    is the end of node n's row and start[n - 1] its beginning, as
//    NodeTriangles reads them; the entries of a row are in no set order.
void placeNodeCorners(const MeshState& mesh, int32_t first, int32_t last, int64_t* start, int32_t* elements);
// 3. Rows first..last of the table in element order.
void sortNodeRows(const NodeTriangles& table, int32_t first, int32_t last);

// Fills mesh.neighbors for every node of the mesh (points kept), as the
// plain tables findNeighbors fills for the same mesh hold them. Stops the
// process (exit status 3) on a node with more than 15 neighbours or more
// than 16 triangles, or on two neighbouring nodes with the same coordinates.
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

// Where findBlockNeighbors leaves the lists: in their own arrays (the
// points too where keepPoints is set), or over the table's rows of the
// block's nodes (NodeNeighbors::overTable), which then needs no memory
// beyond the table's and lasts as long as the table does.
enum class ListsGo { ownArrays, overTable };

// The neighbour lists of the nodes first..last into lists (its keepPoints
// as the caller set it), exactly as the search over the whole mesh finds
// them, from a table whose rows cover those nodes and from any node's
// coordinates. Nothing else is written: a node's row is read only while
// that node is worked out, so ranks can work out their blocks at the same
// time on one mesh and one table. It does not stop: it returns the first
// finding among the checks that concern its nodes (order none if they
// pass), after which the lists are unfinished. Over any division of the
// nodes into blocks, the finding of smallest order is the one at which the
// search over the whole mesh stops.
NeighborFinding findBlockNeighbors(const MeshState& mesh, const NodeTriangles& table, int32_t first, int32_t last,
                                   NodeNeighbors& lists, ListsGo where = ListsGo::ownArrays);

// Writes the fatal message of a finding and stops the process (exit status
// 3), exactly as the search over the whole mesh does when it meets it.
[[noreturn]] void stopOnNeighborFinding(const NeighborFinding& finding);

}  // namespace th
