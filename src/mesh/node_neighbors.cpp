#include "mesh/node_neighbors.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <stdexcept>
#include <string>

#include "common/process_stop.h"
#include "common/text_format.h"

namespace th {

namespace {

constexpr int32_t maxNeighbors = maxNodeConnections - 1;  // column 1 holds the node itself
constexpr double degreesPerRadian = 57.29577951308232;

const char* const fatalHeading = " !!! WARNING - FATAL ERROR in subroutine findNeighbors !!!";
const char* const fatalClosing = " !!!!!! Execution will now be terminated !!!!!!";

[[noreturn]] void stopOnCapacity(const std::string& summary) {
  stopProcess(exitFatalMesh, programMessage("fatal mesh error: " + summary),
              std::string("\n") + fatalHeading + "\n" +
                  " The dimensioning parameter maxNodeConnections is too small\n"
                  " There is a problem with the dynamic memory allocation\n" +
                  fatalClosing + "\n");
}

[[noreturn]] void stopOnCoincidentNodes(int32_t node, int32_t neighbor) {
  stopProcess(exitFatalMesh,
              programMessage("fatal mesh error: nodes " + std::to_string(node) + " and " + std::to_string(neighbor) +
                             " are neighbours with the same coordinates"),
              std::string("\n") + fatalHeading + "\n" + " Nodes " + formatInteger(node, 7) + " and " +
                  formatInteger(neighbor, 7) + " have the same coordinates\n" + fatalClosing + "\n");
}

// The checks of one element, in the order the search meets them: its three
// corners' triangle counts, then for each of its three pairs the append to
// the first node's row and the append to the second's.
constexpr int64_t stepsPerElement = 9;

NeighborFinding capacityFinding(int32_t kind, int32_t element, int32_t step, int32_t node) {
  return NeighborFinding{static_cast<int64_t>(element - 1) * stepsPerElement + step, kind, node, 0};
}

// Coincident neighbours are only checked once every element is collected,
// so they come after every capacity check of the mesh.
NeighborFinding coincidentFinding(int32_t numElements, int32_t node, int32_t position,
                                  int32_t neighbor) {
  const int64_t afterElements = static_cast<int64_t>(std::max(numElements, 0)) * stepsPerElement;
  const int64_t inRows = static_cast<int64_t>(node - 1) * maxNodeConnections + position;
  return NeighborFinding{afterElements + inRows, NeighborFinding::sameCoordinates, node, neighbor};
}

std::size_t lengthOf(int32_t count) { return count < 1 ? 0 : static_cast<std::size_t>(count); }

// The finder runs on one of two stores with the same shape: the flat tables,
// or the node records themselves, whose neighbour fields are the rows (the
// triangle count lives in numNeighborShapes while the finder runs). Working
// in the records needs no storage beyond the mesh.
struct TableStore {
  NeighborTables& tables;
  int32_t numNodes() const { return tables.numNodes; }
  int32_t numElements() const { return tables.numElements; }
  double x(int32_t n) const { return tables.nodeX[n - 1]; }
  double y(int32_t n) const { return tables.nodeY[n - 1]; }
  std::array<int32_t, 3> corners(int32_t j) const {
    const int32_t* v = &tables.elementNodes[static_cast<std::size_t>(j - 1) * 3];
    return {v[0], v[1], v[2]};
  }
  int32_t& neighborCount(int32_t n) { return tables.neighborCount[n - 1]; }
  int32_t* points(int32_t n) { return tableRow(tables.neighborPointTable, n); }
  int32_t& elementCount(int32_t n) { return tables.nodeElementCount[n - 1]; }
  int32_t* shapes(int32_t n) { return tableRow(tables.neighborShapeTable, n); }
  void prefetchCorners(int32_t j) const { __builtin_prefetch(&tables.elementNodes[static_cast<std::size_t>(j - 1) * 3]); }
  void prefetchCoordinates(int32_t n) const {
    __builtin_prefetch(&tables.nodeX[n - 1]);
    __builtin_prefetch(&tables.nodeY[n - 1]);
  }
};

// One node's rows while the finder works on it: the fixed rows of the
// search over the whole mesh, for this node alone.
struct NodeStore {
  const MeshState& mesh;
  int32_t count = 0;         // neighbours, then neighbours + 1 once ordered
  int32_t triangleCount = 0;
  std::array<int32_t, maxNodeConnections> pointRow{};
  std::array<int32_t, maxNodeConnections> shapeRow{};
  explicit NodeStore(const MeshState& m) : mesh(m) {}
  double x(int32_t n) const { return mesh.nodes[n - 1].x; }
  double y(int32_t n) const { return mesh.nodes[n - 1].y; }
  std::array<int32_t, 3> corners(int32_t j) const { return vertexNumbers(mesh, mesh.triangles[j - 1]); }
  int32_t& neighborCount(int32_t) { return count; }
  int32_t* points(int32_t) { return pointRow.data(); }
  int32_t& elementCount(int32_t) { return triangleCount; }
  int32_t* shapes(int32_t) { return shapeRow.data(); }
};

// Appends value to a node's row of neighbours in discovery order.
template <class Store>
void appendNeighbor(Store& store, int32_t node, int32_t value) {
  int32_t& count = store.neighborCount(node);
  if (++count > maxNeighbors) {
    stopOnNeighborFinding(NeighborFinding{0, NeighborFinding::tooManyNeighbors, node, 0});
  }
  store.points(node)[count - 1] = value;
}

// Phase 1: every count and row empty, so that a repeated call gives the same
// result.
template <class Store>
void clearRows(Store& store) {
  for (int32_t i = 1; i <= store.numNodes(); ++i) {
    store.neighborCount(i) = 0;
    store.elementCount(i) = 0;
    std::fill_n(store.points(i), maxNodeConnections, 0);
    std::fill_n(store.shapes(i), maxNodeConnections, 0);
  }
}

// Phase 2: every triangle is recorded at its corners, and its vertices become
// each other's neighbours.
template <class Store>
void collectNeighbors(Store& store) {
  const int32_t numNodes = store.numNodes();
  auto isNode = [numNodes](int32_t n) { return n >= 1 && n <= numNodes; };
  for (int32_t j = 1; j <= store.numElements(); ++j) {
    const std::array<int32_t, 3> corners = store.corners(j);
    const int32_t s = corners[0], t = corners[1], u = corners[2];
    // A record the reader could not fill names node 0: it has no corners.
    if (!isNode(s) || !isNode(t) || !isNode(u)) continue;

    for (const int32_t corner : {s, t, u}) {
      int32_t& count = store.elementCount(corner);
      // More triangles than columns only come from triangles listed twice.
      if (++count > maxNodeConnections) {
        stopOnNeighborFinding(NeighborFinding{0, NeighborFinding::tooManyTriangles, corner, 0});
      }
      store.shapes(corner)[count - 1] = j;
    }

    const std::array<std::array<int32_t, 2>, 3> pairs{{{s, t}, {s, u}, {t, u}}};
    for (const auto& [a, b] : pairs) {
      const int32_t* row = store.points(a);
      const int32_t* rowEnd = row + store.neighborCount(a);
      // The relation is kept symmetric, so one side tells.
      if (std::find(row, rowEnd, b) != rowEnd) continue;
      appendNeighbor(store, a, b);
      appendNeighbor(store, b, a);
    }
  }
}

// The distance of node m from node i, as the ordering computes it.
template <class Store>
double distanceBetween(const Store& store, int32_t i, int32_t m, double& dx, double& dy) {
  dx = store.x(m) - store.x(i);
  dy = store.y(m) - store.y(i);
  return std::sqrt(dx * dx + dy * dy);
}

// Phase 3 for one node: its neighbours in increasing bearing, clockwise from
// +x, after the node itself. Returns -1, or the position of the first
// neighbour at the node's own coordinates, the row then left as collected.
//
// The bearing of a neighbour is acos(dx / d) in degrees where dy < 0, 360
// minus that where dy > 0, and 0 or 180 on the x axis. Its rank among the
// node's bearings follows from a cheaper key, dx / d shifted onto [0, 4]
// along the same turn, wherever the keys lie apart: keys more than
// keyMargin apart belong to bearings more than 1e-8 degrees apart, so far
// beyond what rounding moves a bearing that they cannot come out equal or
// swapped. Only where two keys lie closer, or a ratio falls outside [-1, 1],
// are the bearings themselves worked out and ordered by the selection that
// settles their ties.
constexpr double keyMargin = 1e-9;

template <class Store>
void selectByBearing(Store& store, int32_t i, const std::array<int32_t, maxNodeConnections>& list, int32_t n) {
  std::array<double, maxNodeConnections> neighborAngles;
  for (int32_t k = 0; k < n; ++k) {
    double dx = 0.0, dy = 0.0;
    const double d = distanceBetween(store, i, list[k], dx, dy);
    if (dy != 0.0) {
      const double alpha = std::acos(dx / d) * degreesPerRadian;
      neighborAngles[k] = dy < 0.0 ? alpha : 360.0 - alpha;
    } else {
      neighborAngles[k] = dx > 0.0 ? 0.0 : 180.0;
    }
  }
  // Selection by increasing bearing. Of equal bearings the first found
  // stays and the others are never taken; a round that finds nothing
  // repeats the last neighbour taken.
  int32_t* row = store.points(i);
  double floor = -1.0;
  int32_t best = 0;
  for (int32_t k = 0; k < n; ++k) {
    double bestAngle = 400.0;
    for (int32_t p = 0; p < n; ++p) {
      // Selects without a branch: the bearings come in no order a branch
      // predictor could learn.
      const double angle = neighborAngles[p];
      const bool better = (angle < bestAngle) & (angle > floor);
      bestAngle = better ? angle : bestAngle;
      best = better ? p : best;
    }
    row[k + 1] = list[best];
    floor = bestAngle;
  }
}

template <class Store>
int32_t orderNeighbors(Store& store, int32_t i) {
  // Written for every neighbour before any is read.
  std::array<int32_t, maxNodeConnections> list;
  std::array<double, maxNodeConnections> keys;
  int32_t* row = store.points(i);
  const int32_t n = store.neighborCount(i);
  bool keysOrder = true;
  for (int32_t k = 0; k < n; ++k) {
    const int32_t m = row[k];
    list[k] = m;
    double dx = 0.0, dy = 0.0;
    const double d = distanceBetween(store, i, m, dx, dy);
    if (d == 0.0) return k;
    if (dy != 0.0) {
      const double ratio = dx / d;
      keysOrder &= (ratio >= -1.0) & (ratio <= 1.0);  // false for NaN too
      keys[k] = dy < 0.0 ? 1.0 - ratio : 3.0 + ratio;
    } else {
      keys[k] = dx > 0.0 ? 0.0 : 2.0;
    }
  }
  std::array<int32_t, maxNodeConnections> order;
  if (keysOrder) {
    for (int32_t k = 0; k < n; ++k) {
      int32_t q = k;
      for (; q > 0 && keys[order[q - 1]] > keys[k]; --q) order[q] = order[q - 1];
      order[q] = k;
    }
    for (int32_t k = 0; k + 1 < n && keysOrder; ++k) keysOrder = keys[order[k + 1]] - keys[order[k]] > keyMargin;
  }
  if (keysOrder) {
    for (int32_t k = 0; k < n; ++k) row[k + 1] = list[order[k]];
  } else {
    selectByBearing(store, i, list, n);
  }
  row[0] = i;
  store.neighborCount(i) = n + 1;
  return -1;
}

// Phase 4 for one ordered node: the gap between consecutive neighbours A and
// B (B next clockwise) is filled by the triangle at i whose vertices run
// i, B, A, which is the counter-clockwise one.
template <class Store>
void pairTrianglesWithGaps(Store& store, int32_t i) {
  std::array<int32_t, maxNodeConnections> list{};
  // Each triangle's other two vertices, rotated so that its vertex list
  // starts at i: (i, f, g). Worked out once per triangle, not once per gap.
  std::array<int32_t, maxNodeConnections> following{}, last{};
  const int32_t* points = store.points(i);
  int32_t* shapes = store.shapes(i);
  const int32_t w = store.elementCount(i);
  const int32_t n = store.neighborCount(i) - 1;
  std::copy_n(shapes, w, list.begin());
  std::fill_n(shapes, w, 0);
  for (int32_t p = 0; p < w; ++p) {
    const std::array<int32_t, 3> v = store.corners(list[p]);
    if (v[0] == i) {
      following[p] = v[1];
      last[p] = v[2];
    } else if (v[1] == i) {
      following[p] = v[2];
      last[p] = v[0];
    } else {
      following[p] = v[0];
      last[p] = v[1];
    }
  }
  // A gap takes every unused triangle that fits it, and keeps the last of
  // them (of two copies of one triangle the later one): the triangles are
  // compared with the gap all at once, as pairs of vertices packed in a word,
  // and the fitting ones leave the set of unused ones.
  auto pack = [](int32_t f, int32_t g) {
    return (static_cast<uint64_t>(static_cast<uint32_t>(f)) << 32) | static_cast<uint32_t>(g);
  };
  std::array<uint64_t, maxNodeConnections> pairs;
  for (int32_t p = 0; p < w; ++p) pairs[p] = pack(following[p], last[p]);
  static_assert(maxNodeConnections < 32, "a node's triangles must fit the bits of a word");
  uint32_t unused = w > 0 ? (uint32_t{1} << w) - 1 : 0;
  for (int32_t k = 1; k <= n; ++k) {
    const int32_t a = points[k];
    const int32_t b = k == n ? points[1] : points[k + 1];
    const uint64_t gap = pack(b, a);
    uint32_t fits = 0;
    for (int32_t p = 0; p < w; ++p) fits |= static_cast<uint32_t>(pairs[p] == gap) << p;
    fits &= unused;
    if (fits != 0) {
      shapes[k - 1] = list[31 - std::countl_zero(fits)];
      unused &= ~fits;
    }
  }
}

// The four phases over the whole mesh.
template <class Store>
void findNeighborsOf(Store& store) {
  clearRows(store);
  collectNeighbors(store);
  // The records a node's step reads lie all over the mesh; those of a node a
  // few steps ahead are asked for from memory early.
  constexpr int32_t ahead = 8;
  const int32_t numNodes = store.numNodes();
  for (int32_t i = 1; i <= numNodes; ++i) {
    if (i + ahead <= numNodes) {
      const int32_t* row = store.points(i + ahead);
      for (int32_t k = 0; k < store.neighborCount(i + ahead); ++k) store.prefetchCoordinates(row[k]);
    }
    const int32_t coincident = orderNeighbors(store, i);
    if (coincident >= 0) {
      stopOnNeighborFinding(
          coincidentFinding(store.numElements(), i, coincident, store.points(i)[coincident]));
    }
  }
  for (int32_t i = 1; i <= numNodes; ++i) {
    if (i + ahead <= numNodes) {
      const int32_t* shapes = store.shapes(i + ahead);
      for (int32_t p = 0; p < store.elementCount(i + ahead); ++p) store.prefetchCorners(shapes[p]);
    }
    pairTrianglesWithGaps(store, i);
  }
}

// Phase 2 for node i alone: its triangles in element order (its row of the
// table) and, from their corners, its neighbours in the order the walk over
// all elements appends them, with that walk's capacity checks. Its rows are
// the ones the whole walk leaves up to the first finding of the whole mesh:
// whether a pair are already neighbours is read from i's own row, which
// tells the same as the other end's while the relation is symmetric, as it
// is until the first failure. Returns i's first finding.
NeighborFinding collectNodeNeighbors(NodeStore& store, const NodeTriangles& table, int32_t i) {
  constexpr std::array<std::array<int32_t, 2>, 3> pairs{{{0, 1}, {0, 2}, {1, 2}}};
  const std::size_t row = static_cast<std::size_t>(i - table.firstNode);
  const int32_t* entry = table.elements + table.start[row];
  const int32_t* const end = table.elements + table.start[row + 1];
  while (entry != end) {
    const int32_t j = *entry;
    const std::array<int32_t, 3> v = store.corners(j);
    // A corner named twice is counted twice, as the whole walk does; the
    // element's further entries in the row are those corners.
    const int32_t* const next = entry;
    for (int32_t c = 0; c < 3; ++c) {
      if (v[c] != i) continue;
      if (store.triangleCount == maxNodeConnections) {
        return capacityFinding(NeighborFinding::tooManyTriangles, j, c, i);
      }
      store.shapeRow[store.triangleCount++] = j;
      ++entry;
    }
    if (entry == next) ++entry;  // not a corner of i: a table of other corners
    for (int32_t p = 0; p < 3; ++p) {
      const int32_t a = v[pairs[p][0]], b = v[pairs[p][1]];
      if (a != i && b != i) continue;
      const int32_t sought = a == i ? b : a;
      const int32_t* row = store.pointRow.data();
      if (std::find(row, row + store.count, sought) != row + store.count) continue;
      // With a == b == i both appends go to i's row, as in the whole walk.
      if (a == i) {
        if (store.count == maxNeighbors) return capacityFinding(NeighborFinding::tooManyNeighbors, j, 3 + 2 * p, i);
        store.pointRow[store.count++] = b;
      }
      if (b == i) {
        if (store.count == maxNeighbors) return capacityFinding(NeighborFinding::tooManyNeighbors, j, 4 + 2 * p, i);
        store.pointRow[store.count++] = a;
      }
    }
  }
  return NeighborFinding{};
}

}  // namespace

void allocateNeighborTables(NeighborTables& tables, int32_t numNodes, int32_t numElements) {
  const std::size_t nodes = lengthOf(numNodes);
  const std::size_t elements = lengthOf(numElements);
  tables.numNodes = static_cast<int32_t>(nodes);
  tables.numElements = static_cast<int32_t>(elements);
  tables.nodeX.assign(nodes, 0.0);
  tables.nodeY.assign(nodes, 0.0);
  tables.elementNodes.assign(elements * 3, 0);
  tables.neighborCount.assign(nodes, 0);
  tables.neighborPointTable.assign(nodes * maxNodeConnections, 0);
  tables.neighborShapeTable.assign(nodes * maxNodeConnections, 0);
  tables.nodeElementCount.assign(nodes, 0);
}

void findNeighbors(NeighborTables& tables) {
  TableStore store{tables};
  findNeighborsOf(store);
}

NodeTriangleTable nodeTriangleTable(const MeshState& mesh, int32_t firstNode, int32_t lastNode) {
  NodeTriangleTable table;
  table.firstNode = firstNode;
  table.lastNode = lastNode;
  const auto rows = static_cast<std::size_t>(std::max(lastNode - firstNode + 1, 0));
  const auto numNodes = static_cast<uint32_t>(mesh.nodes.size());
  const auto numElements = static_cast<int32_t>(mesh.triangles.size());
  const auto span = static_cast<uint32_t>(lastNode - firstNode);
  auto rowOf = [&](int32_t n) { return static_cast<uint32_t>(n) - static_cast<uint32_t>(firstNode); };
  auto isNode = [numNodes](int32_t n) { return static_cast<uint32_t>(n) - 1u < numNodes; };
  // Counts in start[row + 1], then their sums; the entries are placed at
  // start[row], which each placement moves on, and moved back after.
  table.start.assign(rows + 1, 0);
  auto forEachCorner = [&](auto visit) {
    for (int32_t j = 1; j <= numElements; ++j) {
      const std::array<int32_t, 3> v = vertexNumbers(mesh, mesh.triangles[j - 1]);
      if (!isNode(v[0]) || !isNode(v[1]) || !isNode(v[2])) continue;
      for (const int32_t n : v) {
        if (rows > 0 && rowOf(n) <= span) visit(rowOf(n), j);
      }
    }
  };
  forEachCorner([&](uint32_t row, int32_t) { ++table.start[row + 1]; });
  for (std::size_t r = 0; r < rows; ++r) table.start[r + 1] += table.start[r];
  table.elements.resize(static_cast<std::size_t>(table.start[rows]));
  std::vector<int64_t> next(table.start.begin(), table.start.end() - (rows > 0 ? 1 : 0));
  forEachCorner([&](uint32_t row, int32_t j) { table.elements[static_cast<std::size_t>(next[row]++)] = j; });
  return table;
}

void countNodeCorners(const MeshState& mesh, int32_t first, int32_t last, int64_t* start) {
  const auto numNodes = static_cast<uint32_t>(mesh.nodes.size());
  auto isNode = [numNodes](int32_t n) { return static_cast<uint32_t>(n) - 1u < numNodes; };
  for (int32_t j = first; j <= last; ++j) {
    const std::array<int32_t, 3> v = vertexNumbers(mesh, mesh.triangles[j - 1]);
    if (!isNode(v[0]) || !isNode(v[1]) || !isNode(v[2])) continue;
    for (const int32_t n : v) std::atomic_ref<int64_t>(start[n]).fetch_add(1, std::memory_order_relaxed);
  }
}

void placeNodeCorners(const MeshState& mesh, int32_t first, int32_t last, int64_t* start, int32_t* elements) {
  const auto numNodes = static_cast<uint32_t>(mesh.nodes.size());
  auto isNode = [numNodes](int32_t n) { return static_cast<uint32_t>(n) - 1u < numNodes; };
  for (int32_t j = first; j <= last; ++j) {
    const std::array<int32_t, 3> v = vertexNumbers(mesh, mesh.triangles[j - 1]);
    if (!isNode(v[0]) || !isNode(v[1]) || !isNode(v[2])) continue;
    for (const int32_t n : v) {
      elements[std::atomic_ref<int64_t>(start[n]).fetch_add(1, std::memory_order_relaxed)] = j;
    }
  }
}

void sortNodeRows(const NodeTriangles& table, int32_t first, int32_t last) {
  for (int32_t n = first; n <= last; ++n) {
    const auto row = static_cast<std::size_t>(n - table.firstNode);
    // Equal entries (an element naming the node twice) are the same number:
    // any sort leaves them as the walk over the elements placed them.
    std::sort(table.elements + table.start[row], table.elements + table.start[row + 1]);
  }
}

void buildNodeNeighbors(MeshState& mesh) {
  const auto numNodes = static_cast<int32_t>(mesh.nodes.size());
  NodeTriangleTable table = nodeTriangleTable(mesh, 1, numNodes);
  mesh.neighbors.keepPoints = true;
  const NeighborFinding finding = findBlockNeighbors(mesh, table.view(), 1, numNodes, mesh.neighbors);
  if (finding.order != NeighborFinding::none) stopOnNeighborFinding(finding);
}

NeighborFinding findBlockNeighbors(const MeshState& mesh, const NodeTriangles& table, int32_t first, int32_t last,
                                   NodeNeighbors& lists, ListsGo where) {
  first = std::max(first, 1);
  last = std::min(last, static_cast<int32_t>(mesh.nodes.size()));
  const bool overTable = where == ListsGo::overTable;
  lists.first = first;
  lists.last = std::max(last, first - 1);
  lists.shapeStart.assign(overTable ? 0 : 1, 0);
  lists.shapes.clear();
  lists.points.clear();
  lists.tableStart = nullptr;
  lists.tableEntries = nullptr;
  if (overTable) {
    lists.keepPoints = false;
    lists.tableStart = table.start + (first - table.firstNode);
    lists.tableEntries = table.elements;
  }
  if (first > last) return NeighborFinding{};
  // A node has as many gaps as triangles, one more on the boundary: the
  // table's rows nearly give the room the lists take.
  const auto rows = static_cast<std::size_t>(last - first + 1);
  const auto entries = static_cast<std::size_t>(table.start[last - table.firstNode + 1] -
                                                table.start[first - table.firstNode]);
  if (!overTable) {
    lists.shapeStart.reserve(rows + 1);
    lists.shapes.reserve(entries + rows / 8 + 16);
    if (lists.keepPoints) lists.points.reserve(entries + rows + rows / 8 + 16);
  }

  // Every capacity check of the mesh comes before any check of coordinates:
  // the block's capacity checks all run, its nodes are ordered only up to the
  // first coincident neighbours.
  NeighborFinding capacity, coincident;
  const int32_t numElements = static_cast<int32_t>(mesh.triangles.size());
  for (int32_t i = first; i <= last; ++i) {
    NodeStore store(mesh);
    const NeighborFinding found = collectNodeNeighbors(store, table, i);
    if (found.order < capacity.order) capacity = found;
    if (capacity.order != NeighborFinding::none || coincident.order != NeighborFinding::none) continue;
    const int32_t position = orderNeighbors(store, i);
    if (position >= 0) {
      coincident = coincidentFinding(numElements, i, position, store.pointRow[position]);
      continue;
    }
    pairTrianglesWithGaps(store, i);
    const int32_t n = store.count - 1;  // neighbours, the node itself not counted
    if (overTable) {
      // Every gap triangle is a distinct entry of the node's row, which was
      // read whole into the store: the row has room for them all.
      const std::size_t row = static_cast<std::size_t>(i - table.firstNode);
      int32_t* entry = table.elements + table.start[row];
      int32_t* const end = table.elements + table.start[row + 1];
      for (int32_t k = 0; k < n; ++k) {
        if (store.shapeRow[k] != 0) *entry++ = store.shapeRow[k];
      }
      std::fill(entry, end, 0);
      continue;
    }
    lists.shapes.insert(lists.shapes.end(), store.shapeRow.begin(), store.shapeRow.begin() + n);
    if (lists.keepPoints) lists.points.insert(lists.points.end(), store.pointRow.begin(), store.pointRow.begin() + n + 1);
    lists.shapeStart.push_back(static_cast<int32_t>(lists.shapes.size()));
  }
  if (capacity.order != NeighborFinding::none) return capacity;
  if (coincident.order != NeighborFinding::none) return coincident;
  return NeighborFinding{};
}

void stopOnNeighborFinding(const NeighborFinding& finding) {
  switch (finding.kind) {
    case NeighborFinding::tooManyNeighbors:
      stopOnCapacity("node " + std::to_string(finding.node) + " has more than " +
                     std::to_string(maxNeighbors) + " neighbours");
    case NeighborFinding::tooManyTriangles:
      stopOnCapacity("node " + std::to_string(finding.node) + " lies in more than " +
                     std::to_string(maxNodeConnections) + " triangles");
    case NeighborFinding::sameCoordinates:
      stopOnCoincidentNodes(finding.node, finding.neighbor);
    default:
      throw std::logic_error("stopOnNeighborFinding: no finding of kind " +
                             std::to_string(finding.kind));
  }
}

}  // namespace th
