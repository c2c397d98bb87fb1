// The mesh's records: Point (a node), Triangle (an element) and the mesh
// state every rank holds in full. Arrays are stored from 0, numbers count
// from 1: node n is nodes[n - 1], element e is triangles[e - 1].
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <new>
#include <ostream>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace th {

// Capacity of a node's neighbour lists: the node itself and 15 neighbours.
constexpr int32_t maxNodeConnections = 16;

// A node as a value: the number its line carries, its coordinates, and z
// (0 once loaded, or a height: the grid file's node line shows it).
struct Point {
  int32_t id = 0;
  double x = 0.0;
  double y = 0.0;
  double z = 0.0;
};

Point newPoint(int32_t id, double x, double y, double z);

// A node as the mesh keeps it: the number its line carries and its
// coordinates. Its depth and its computed height are kept apart, in
// nodeDepths and nodeHeights. As a Point it is the node as loaded (z 0);
// made from a Point it keeps all but z.
struct MeshNode {
  int32_t id = 0;
  double x = 0.0;
  double y = 0.0;
  MeshNode() = default;
  MeshNode(int32_t nodeId, double nodeX, double nodeY) : id(nodeId), x(nodeX), y(nodeY) {}
  MeshNode(const Point& p) : id(p.id), x(p.x), y(p.y) {}  // NOLINT: a node is a Point without its height
  operator Point() const { return newPoint(id, x, y, 0.0); }  // NOLINT
};

// A triangle as the mesh keeps it: its number, the node numbers its element
// line names (positions: node n is nodes[n - 1]; 0 for a record no line
// filled), its area and its statistics. Its vertices' coordinates are read
// from the nodes through those numbers (triangleShape): nodes never change
// once loaded, so copies would only repeat them.
struct Triangle {
  int32_t id = 0;
  std::array<int32_t, 3> vertexIds{};
  double area = 0.0;
  int64_t numSamples = 0;
  double zMean = 0.0;    // sum of heights while sampling, then the mean
  double zStdDev = 0.0;  // sum of squared heights while sampling, then the deviation
};

// A triangle's geometry: its vertices' coordinates and its area, as the
// sampling reads them. Its extent (north, south, east, west) is the largest
// and smallest of the coordinates, which are exact.
struct TriangleShape {
  std::array<double, 3> vertexX{};
  std::array<double, 3> vertexY{};
  double area = 0.0;
};

// Where a mesh array keeps its records: the heap (the default), or a fixed
// region of memory the ranks of one machine share. An array in a region is
// sized by every rank alike, but its records are written only by the rank
// that parses or computes them, so sizing it constructs nothing: the region's
// pages are first touched where the records are written.
struct RecordRegion {
  void* base = nullptr;
  std::size_t bytes = 0;
};

template <class T>
struct RecordAllocator {
  using value_type = T;
  // Moving or swapping a mesh array takes its storage along; a copy is a
  // private array on the heap.
  using propagate_on_container_move_assignment = std::true_type;
  using propagate_on_container_swap = std::true_type;
  RecordRegion region;

  RecordAllocator() = default;
  explicit RecordAllocator(RecordRegion r) : region(r) {}
  template <class U>
  RecordAllocator(const RecordAllocator<U>& other) : region(other.region) {}
  RecordAllocator select_on_container_copy_construction() const { return RecordAllocator(); }

  T* allocate(std::size_t n) {
    if (region.base == nullptr) return std::allocator<T>().allocate(n);
    if (n > region.bytes / sizeof(T)) throw std::bad_alloc();
    return static_cast<T*>(region.base);
  }
  void deallocate(T* p, std::size_t n) {
    if (region.base == nullptr) std::allocator<T>().deallocate(p, n);
  }
  // A record sized into a region is left as the region holds it.
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    if constexpr (sizeof...(Args) == 0) {
      if (region.base != nullptr) return;
    }
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
  friend bool operator==(const RecordAllocator& a, const RecordAllocator& b) {
    return a.region.base == b.region.base;
  }
};

template <class T>
using RecordArray = std::vector<T, RecordAllocator<T>>;

// The neighbour lists of the nodes first..last (a rank's block), in compact
// form: node n's entries start at shapeStart[n - first]. shapes holds, for
// each of its neighbours in clockwise order, the triangle filling the gap
// after it (0 for none): numNeighborShapes entries. Where keepPoints is set,
// points holds the node itself and then those neighbours (one entry more
// than shapes, from shapeStart[n - first] + (n - first)); the node loop
// needs only the shapes.
// The run keeps them in less: over the rows of the table of the triangles
// at each node they were found from (overTable). Node n's row, entries
// tableStart[n - first] to tableStart[n - first + 1] - 1 of tableEntries,
// then holds its gap triangles in the same order but without the empty
// gaps, and zeros after them; the gaps' count and the points are not kept.
struct NodeNeighbors {
  int32_t first = 1;
  int32_t last = 0;
  bool keepPoints = false;
  std::vector<int32_t> shapeStart;  // last - first + 2 entries
  std::vector<int32_t> shapes;
  std::vector<int32_t> points;
  const int64_t* tableStart = nullptr;  // last - first + 2 entries, in the table
  const int32_t* tableEntries = nullptr;
  bool overTable() const { return tableStart != nullptr; }
};

struct MeshState {
  int32_t numNodes = 0;
  int32_t numElements = 0;
  std::string gridHeader = std::string(256, ' ');
  RecordArray<MeshNode> nodes;
  RecordArray<Triangle> triangles;
  RecordArray<double> nodeDepths;   // the grid file's own vertical value per node
  RecordArray<double> nodeHeights;  // the computed terrain height per node
  // Whether every node carries its position as its number. Then a
  // triangle's vertex numbers are also the numbers its nodes carry, which
  // the neighbour finder and the grid writer read; otherwise those are
  // looked up in the nodes (vertexNumbers).
  bool nodeIdsArePositions = true;
  // The neighbour lists of the rank's own nodes, in its private memory.
  NodeNeighbors neighbors;
  // Set when a header, count, node or element line could not be read: the
  // run goes on, but its result must not be reported as success.
  bool gridIncomplete = false;
};

// ---- Point ------------------------------------------------------------------
Point newPoint(int32_t id, double x, double y, double z);
Point newPoint(int32_t id, float x, float y, float z);
void resetPoint(Point& p);
void setId(Point& p, int32_t id);
void setX(Point& p, double value);
void setY(Point& p, double value);
void setZ(Point& p, double value);
void scaleZ(Point& p, double factor);
int32_t getId(const Point& p);
double getX(const Point& p);
double getY(const Point& p);
double getZ(const Point& p);
// ---- Triangle ---------------------------------------------------------------
// The record of the nodes p1, p2, p3, numbered as they carry their numbers.
Triangle newTriangle(int32_t id, const Point& p1, const Point& p2, const Point& p3);
void resetTriangle(Triangle& t);
int32_t getId(const Triangle& t);
void setId(Triangle& t, int32_t id);
double getArea(const Triangle& t);
int32_t getNumSamples(const Triangle& t);  // the low 32 bits
double getZMean(const Triangle& t);
double getZStdDev(const Triangle& t);
void setStatistics(Triangle& t, double mean, int32_t count, double stdDev);

// The shape of the triangle of p1, p2, p3, with the area newTriangle gives it.
TriangleShape triangleShape(const Point& p1, const Point& p2, const Point& p3);
inline double getNorth(const TriangleShape& t) {
  return std::max(std::max(t.vertexY[0], t.vertexY[1]), t.vertexY[2]);
}
inline double getSouth(const TriangleShape& t) {
  return std::min(std::min(t.vertexY[0], t.vertexY[1]), t.vertexY[2]);
}
inline double getEast(const TriangleShape& t) {
  return std::max(std::max(t.vertexX[0], t.vertexX[1]), t.vertexX[2]);
}
inline double getWest(const TriangleShape& t) {
  return std::min(std::min(t.vertexX[0], t.vertexX[1]), t.vertexX[2]);
}

// The area rule: half the absolute cross product of the vertices taken
// relative to the extent's lower-left corner, which keeps the products small
// for large coordinates.
double triangleArea(double x1, double y1, double x2, double y2, double x3, double y3,
                    double west, double south);
// That cross product with its sign: positive when the vertices, in the order
// given, run counter-clockwise, negative when they run clockwise.
double signedDoubleArea(double x1, double y1, double x2, double y2, double x3, double y3,
                        double west, double south);
double signedDoubleArea(const TriangleShape& t);
// The one orientation rule of the program and its tools: a triangle is
// clockwise when its signed area, in the order the element line lists its
// nodes, is negative. The neighbour finder gives such a triangle no gap but
// at a corner no other triangle holds, so its samples reach hardly any node.
// Zero-area triangles are neither.
inline bool isClockwise(const TriangleShape& t) { return signedDoubleArea(t) < 0.0; }

// ---- Neighbour lists ----------------------------------------------------------
// Of node n, which must lie in mesh.neighbors' block. The gap triangles in
// either form of the lists: count entries, 0 for a gap without one.
struct GapTriangles {
  const int32_t* entries = nullptr;
  int32_t count = 0;
};
GapTriangles gapTriangles(const MeshState& mesh, int32_t n);
// These need the lists' own form (std::logic_error over a table).
int32_t getNumNeighborPoints(const MeshState& mesh, int32_t n);  // the neighbours + 1 (the node itself)
int32_t getNumNeighborShapes(const MeshState& mesh, int32_t n);
const int32_t* neighborShapes(const MeshState& mesh, int32_t n);  // getNumNeighborShapes entries
// count := min(count, numNeighborPoints); list[0..count-1] := the first
// count entries of the node and its neighbours (count 0 without keepPoints).
void getNeighborPoints(const MeshState& mesh, int32_t n, int32_t& count, int32_t* list);
// The maxNodeConnections slots of a fixed row: the shapes, then zeros.
void getNeighborShapes(const MeshState& mesh, int32_t n, int32_t* list);

// ---- Mesh state -------------------------------------------------------------
MeshNode& nodeAt(MeshState& mesh, int32_t n);
const MeshNode& nodeAt(const MeshState& mesh, int32_t n);
Triangle& triangleAt(MeshState& mesh, int32_t e);
const Triangle& triangleAt(const MeshState& mesh, int32_t e);
// The record of element id over the nodes at the positions named (each in
// 1..nodes.size()), its area from their coordinates.
Triangle meshTriangle(const MeshState& mesh, int32_t id, const std::array<int32_t, 3>& nodeNumbers);
// A triangle's vertices' coordinates, read from the nodes its vertex
// numbers name, and its area. A number that names no node (a record no
// line filled) stands for a vertex at 0, 0.
TriangleShape triangleShape(const MeshState& mesh, const Triangle& t);
TriangleShape triangleShape(const MeshState& mesh, int32_t e);
// The numbers a triangle's nodes carry (0 for a vertex that names no node):
// its vertex numbers while every node carries its position.
std::array<int32_t, 3> vertexNumbers(const MeshState& mesh, const Triangle& t);
// Vertex k (1..3) as a freshly loaded node: the number it carries, its
// coordinates, z 0.
Point getVertex(const MeshState& mesh, const Triangle& t, int k);
// Whether nodes first..last (1-based, within the mesh) carry their positions.
bool nodeIdsArePositions(const MeshState& mesh, int32_t first, int32_t last);
// The nodes among first..last that carry another number than their
// position, and the first of them (0 for none). Elements name their nodes
// by position, so in a grid whose node lines are out of order they are
// built from other nodes than the numbers say.
struct MisnumberedNodes {
  int64_t count = 0;
  int32_t first = 0;
};
MisnumberedNodes misnumberedNodes(const MeshState& mesh, int32_t first, int32_t last);
// Releases the neighbour lists, nodeDepths, triangles and nodes; the counts
// keep their values.
void releaseMesh(MeshState& mesh);
// A cheap digest of what was loaded: the counts, every node's number,
// coordinates and depth, every triangle's number, vertex numbers (positions)
// and area (which follows from its vertices' coordinates), and whether lines were
// unreadable. Ranks that read the same grid get the same value.
uint64_t meshFingerprint(const MeshState& mesh);
// The records' part of it, for nodes firstNode..lastNode and elements
// firstElement..lastElement: parts of any division add up (mod 2^64) to the
// part over all records.
uint64_t meshRecordsFingerprint(const MeshState& mesh, int32_t firstNode, int32_t lastNode, int32_t firstElement,
                               int32_t lastElement);
// The fingerprint from the counts, the unreadable-lines flag and the records' part.
uint64_t meshFingerprint(const MeshState& mesh, uint64_t recordsFingerprint);

// ---- Diagnostic prints ------------------------------------------------------
void printPoint(const Point& p, std::ostream& out);
std::string pointLine(const Point& p);        // the grid file's node-line layout
std::string triangleLine(const Triangle& t);  // the grid file's element-line layout, vertexIds as they are
void writePoint(const Point& p, std::ostream& out);
void writeTriangle(const Triangle& t, std::ostream& out);
void printNeighbors(const MeshState& mesh, int32_t n, std::ostream& out);
void printTriangle(const MeshState& mesh, const Triangle& t, std::ostream& out);

}  // namespace th
