/*
 * Builds, looks up, fingerprints and prints the points, nodes and triangles of a mesh. Node and
 * element numbers are 1-based positions in the arrays of MeshState; a mesh triangle stores such
 * positions in vertexIds, and triangleShape turns them into coordinates, so the nodes must be in
 * place before meshTriangle computes an area. Neighbour lists are runs in shared arrays, cut by
 * start offsets; gapTriangles reads them in either storage form, the other readers only when they
 * are not kept over a table. The fingerprints and the prints at the end read the same records and
 * change nothing.
 */
#include "mesh/mesh_entities.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "common/text_format.h"

namespace th {

// ---- Point ------------------------------------------------------------------

Point newPoint(int32_t id, double x, double y, double z) {
  Point p;
  p.id = id;
  p.x = x;
  p.y = y;
  p.z = z;
  return p;
}

Point newPoint(int32_t id, float x, float y, float z) {
  return newPoint(id, static_cast<double>(x), static_cast<double>(y), static_cast<double>(z));
}

void resetPoint(Point& p) { p = Point{}; }

void setId(Point& p, int32_t id) { p.id = id; }
void setX(Point& p, double value) { p.x = value; }
void setY(Point& p, double value) { p.y = value; }
void setZ(Point& p, double value) { p.z = value; }
void scaleZ(Point& p, double factor) { p.z = p.z * factor; }
int32_t getId(const Point& p) { return p.id; }
double getX(const Point& p) { return p.x; }
double getY(const Point& p) { return p.y; }
double getZ(const Point& p) { return p.z; }
// ---- Neighbour lists ----------------------------------------------------------

namespace {

// Turns node number n into its 0-based row, counted from lists.first. It is also the gate for
// readers that need shapeStart: over a table it throws instead of letting them index it. n itself
// is not range checked.
std::size_t rowOf(const NodeNeighbors& lists, int32_t n) {
  if (lists.overTable()) {
    throw std::logic_error("neighbour lists kept over their table hold no count of gaps and no points");
  }
  return static_cast<std::size_t>(n - lists.first);
}

}  // namespace

// Works in both storage forms, so it computes the row itself instead of calling rowOf, which
// throws over a table. The result points into the lists' storage and copies nothing.
GapTriangles gapTriangles(const MeshState& mesh, int32_t n) {
  const NodeNeighbors& lists = mesh.neighbors;
  const auto row = static_cast<std::size_t>(n - lists.first);
  if (lists.overTable()) {
    return {lists.tableEntries + lists.tableStart[row],
            static_cast<int32_t>(lists.tableStart[row + 1] - lists.tableStart[row])};
  }
  return {lists.shapes.data() + lists.shapeStart[row], lists.shapeStart[row + 1] - lists.shapeStart[row]};
}

// A row's length is the difference of two consecutive starts, so shapeStart needs one entry more
// than there are rows.
int32_t getNumNeighborShapes(const MeshState& mesh, int32_t n) {
  const NodeNeighbors& lists = mesh.neighbors;
  return lists.shapeStart[rowOf(lists, n) + 1] - lists.shapeStart[rowOf(lists, n)];
}

int32_t getNumNeighborPoints(const MeshState& mesh, int32_t n) { return getNumNeighborShapes(mesh, n) + 1; }

const int32_t* neighborShapes(const MeshState& mesh, int32_t n) {
  const NodeNeighbors& lists = mesh.neighbors;
  return lists.shapes.data() + lists.shapeStart[rowOf(lists, n)];
}

// On entry count is the room in list, on return the number of points copied. With keepPoints off,
// or a negative count, it becomes 0 and list is not written.
void getNeighborPoints(const MeshState& mesh, int32_t n, int32_t& count, int32_t* list) {
  const NodeNeighbors& lists = mesh.neighbors;
  count = lists.keepPoints ? std::max(0, std::min(count, getNumNeighborPoints(mesh, n))) : 0;
  // Each row holds one point more than it has shapes, so the points of a row start row places
  // later than its shapes. With 2 and 3 shapes in rows 0 and 1, row 2 starts at shape 5 and at
  // point 5 + 2 = 7, which is 3 + 4.
  const std::size_t start = static_cast<std::size_t>(lists.shapeStart[rowOf(lists, n)]) + rowOf(lists, n);
  std::copy_n(lists.points.begin() + static_cast<std::ptrdiff_t>(start), count, list);
}

// list must have room for maxNodeConnections entries whatever the node's count: shapes beyond that
// are dropped, and unused places are filled with 0.
void getNeighborShapes(const MeshState& mesh, int32_t n, int32_t* list) {
  const int32_t count = std::min(getNumNeighborShapes(mesh, n), maxNodeConnections);
  std::copy_n(neighborShapes(mesh, n), count, list);
  std::fill(list + count, list + maxNodeConnections, 0);
}

// ---- Triangle ---------------------------------------------------------------

double signedDoubleArea(double x1, double y1, double x2, double y2, double x3, double y3,
                        double west, double south) {
  // Coordinates are taken relative to west and south before multiplying, so large offsets do not
  // cost digits in the products. The sign gives the orientation: (0,0), (4,0), (0,3),
  // counterclockwise, gives 0 * -3 + -4 * -3 = 12, and the reverse order -12.
  const double x1r = x1 - west, y1r = y1 - south;
  const double x2r = x2 - west, y2r = y2 - south;
  const double x3r = x3 - west, y3r = y3 - south;
  return (x1r - x3r) * (y2r - y3r) + (x3r - x2r) * (y1r - y3r);
}

// Drops the orientation: both vertex orders of the triangle with double area 12 or -12 give 6.
double triangleArea(double x1, double y1, double x2, double y2, double x3, double y3,
                    double west, double south) {
  return 0.5 * std::fabs(signedDoubleArea(x1, y1, x2, y2, x3, y3, west, south));
}

double signedDoubleArea(const TriangleShape& t) {
  return signedDoubleArea(t.vertexX[0], t.vertexY[0], t.vertexX[1], t.vertexY[1], t.vertexX[2], t.vertexY[2],
                          getWest(t), getSouth(t));
}

namespace {

double areaOf(const TriangleShape& shape) {
  return triangleArea(shape.vertexX[0], shape.vertexY[0], shape.vertexX[1], shape.vertexY[1], shape.vertexX[2],
                      shape.vertexY[2], getWest(shape), getSouth(shape));
}

}  // namespace

TriangleShape triangleShape(const Point& p1, const Point& p2, const Point& p3) {
  TriangleShape shape;
  shape.vertexX = {p1.x, p2.x, p3.x};
  shape.vertexY = {p1.y, p2.y, p3.y};
  // The corners must be set first, since areaOf takes both them and the west and south offsets
  // from the shape.
  shape.area = areaOf(shape);
  return shape;
}

// Stores the ids the points carry, not positions. The mesh lookups read vertexIds as positions, so
// they find these corners only where the two agree.
Triangle newTriangle(int32_t id, const Point& p1, const Point& p2, const Point& p3) {
  Triangle t;
  t.id = id;
  t.vertexIds = {p1.id, p2.id, p3.id};
  t.area = triangleShape(p1, p2, p3).area;
  return t;
}

void resetTriangle(Triangle& t) { t = Triangle{}; }
int32_t getId(const Triangle& t) { return t.id; }
void setId(Triangle& t, int32_t id) { t.id = id; }

double getArea(const Triangle& t) { return t.area; }
int32_t getNumSamples(const Triangle& t) { return static_cast<int32_t>(t.numSamples); }
double getZMean(const Triangle& t) { return t.zMean; }
double getZStdDev(const Triangle& t) { return t.zStdDev; }

void setStatistics(Triangle& t, double mean, int32_t count, double stdDev) {
  t.numSamples = count;
  t.zMean = mean;
  t.zStdDev = stdDev;
}

// ---- Mesh state -------------------------------------------------------------

MeshNode& nodeAt(MeshState& mesh, int32_t n) { return mesh.nodes[n - 1]; }
// No range check: n must lie in 1..nodes.size().
const MeshNode& nodeAt(const MeshState& mesh, int32_t n) { return mesh.nodes[n - 1]; }
Triangle& triangleAt(MeshState& mesh, int32_t e) { return mesh.triangles[e - 1]; }
const Triangle& triangleAt(const MeshState& mesh, int32_t e) { return mesh.triangles[e - 1]; }

namespace {

// Tests against the nodes actually stored, not mesh.numNodes. The lower bound matters for 0, which
// would pass the size test and then index before the array.
bool namesNode(const MeshState& mesh, int32_t n) {
  return n >= 1 && static_cast<std::size_t>(n) <= mesh.nodes.size();
}

}  // namespace

Triangle meshTriangle(const MeshState& mesh, int32_t id, const std::array<int32_t, 3>& nodeNumbers) {
  Triangle t;
  t.id = id;
  t.vertexIds = nodeNumbers;
  // The shape arrives with t's still unset area; areaOf ignores that field and works from the
  // corners alone.
  t.area = areaOf(triangleShape(mesh, t));
  return t;
}

TriangleShape triangleShape(const MeshState& mesh, const Triangle& t) {
  TriangleShape shape;
  for (int k = 0; k < 3; ++k) {
    const int32_t n = t.vertexIds[k];
    // A vertex that names no stored node keeps the shape's default coordinates; no error is
    // raised.
    if (!namesNode(mesh, n)) continue;
    shape.vertexX[k] = mesh.nodes[n - 1].x;
    shape.vertexY[k] = mesh.nodes[n - 1].y;
  }
  // Copied, not recomputed, so it is only as current as the triangle's own area.
  shape.area = t.area;
  return shape;
}

TriangleShape triangleShape(const MeshState& mesh, int32_t e) { return triangleShape(mesh, mesh.triangles[e - 1]); }

// Translates positions into the ids the nodes carry: if the node at position 5 has id 12, vertex 5
// becomes 12. A vertex naming no node gives 0, except on the shortcut, which returns vertexIds
// unchecked.
std::array<int32_t, 3> vertexNumbers(const MeshState& mesh, const Triangle& t) {
  if (mesh.nodeIdsArePositions) return t.vertexIds;
  std::array<int32_t, 3> numbers{};
  for (int k = 0; k < 3; ++k) {
    if (namesNode(mesh, t.vertexIds[k])) numbers[k] = mesh.nodes[t.vertexIds[k] - 1].id;
  }
  return numbers;
}

// k runs from 1 to 3. The z is 0.0, not the node's depth.
Point getVertex(const MeshState& mesh, const Triangle& t, int k) {
  const TriangleShape shape = triangleShape(mesh, t);
  return newPoint(vertexNumbers(mesh, t)[k - 1], shape.vertexX[k - 1], shape.vertexY[k - 1], 0.0);
}

// Checks first..last inclusive and returns true for an empty range. It only reports; the mesh flag
// of the same name is not touched.
bool nodeIdsArePositions(const MeshState& mesh, int32_t first, int32_t last) {
  for (int32_t n = first; n <= last; ++n) {
    if (mesh.nodes[n - 1].id != n) return false;
  }
  return true;
}

MisnumberedNodes misnumberedNodes(const MeshState& mesh, int32_t first, int32_t last) {
  MisnumberedNodes found;
  for (int32_t n = first; n <= last; ++n) {
    if (mesh.nodes[n - 1].id == n) continue;
    // The count is tested before it is raised, so first is set once. Ids 1, 3, 2, 4 give count 2
    // and first 2.
    if (found.count++ == 0) found.first = n;
  }
  return found;
}

namespace {

// A 64-bit mix step: every bit of a word reaches every bit of the state.
inline uint64_t mixWord(uint64_t state, uint64_t word) {
  state ^= word + 0x9e3779b97f4a7c15ULL + (state << 6) + (state >> 2);
  state *= 0xbf58476d1ce4e5b9ULL;
  // Multiplication carries changes only towards higher bits; this shift brings them back down
  // before the next word.
  return state ^ (state >> 31);
}

// Takes the exact bit pattern, so values that compare equal, such as 0.0 and -0.0, still give
// different words.
inline uint64_t bitsOf(double v) {
  uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  return bits;
}

}  // namespace

uint64_t meshRecordsFingerprint(const MeshState& mesh, int32_t firstNode, int32_t lastNode, int32_t firstElement,
                               int32_t lastElement) {
  // A sum of one digest per record: any division of the records among
  // ranks adds up to the same value.
  uint64_t sum = 0;
  // Both ranges are cut to the records stored, so numbers outside the arrays add nothing. Ranges
  // to be summed must not overlap, or a shared record is added twice.
  const int32_t nodeEnd = std::min(lastNode, static_cast<int32_t>(mesh.nodes.size()));
  for (int32_t n = std::max(firstNode, 1); n <= nodeEnd; ++n) {
    const MeshNode& p = mesh.nodes[n - 1];
    // The position goes into the digest, so exchanging two different records changes the sum
    // although addition ignores order. Nodes and elements start from different states, which keeps
    // equal positions in the two arrays apart.
    uint64_t h = mixWord(0x6e6f6465ULL, static_cast<uint32_t>(n));
    h = mixWord(h, static_cast<uint32_t>(p.id));
    h = mixWord(h, bitsOf(p.x));
    h = mixWord(h, bitsOf(p.y));
    h = mixWord(h, static_cast<std::size_t>(n) <= mesh.nodeDepths.size() ? bitsOf(mesh.nodeDepths[n - 1]) : 0);
    sum += h;
  }
  const int32_t elementEnd = std::min(lastElement, static_cast<int32_t>(mesh.triangles.size()));
  for (int32_t e = std::max(firstElement, 1); e <= elementEnd; ++e) {
    const Triangle& t = mesh.triangles[e - 1];
    uint64_t h = mixWord(0x656c656dULL, static_cast<uint32_t>(e));
    h = mixWord(h, static_cast<uint32_t>(t.id));
    // Two vertices share one word. The cast to uint32_t comes before widening, since a negative
    // number would otherwise sign-extend over the upper half.
    h = mixWord(h, (static_cast<uint64_t>(static_cast<uint32_t>(t.vertexIds[0])) << 32) |
                       static_cast<uint32_t>(t.vertexIds[1]));
    h = mixWord(h, static_cast<uint32_t>(t.vertexIds[2]));
    h = mixWord(h, bitsOf(t.area));
    sum += h;
  }
  return sum;
}

// recordsFingerprint must be the sum over all records; the counts and the incomplete flag are
// mixed in here once, not per share.
uint64_t meshFingerprint(const MeshState& mesh, uint64_t recordsFingerprint) {
  uint64_t h = mixWord(0, static_cast<uint32_t>(mesh.numNodes));
  h = mixWord(h, static_cast<uint32_t>(mesh.numElements));
  h = mixWord(h, mesh.gridIncomplete ? 1 : 0);
  return mixWord(h, recordsFingerprint);
}

uint64_t meshFingerprint(const MeshState& mesh) {
  return meshFingerprint(mesh, meshRecordsFingerprint(mesh, 1, static_cast<int32_t>(mesh.nodes.size()), 1,
                                                      static_cast<int32_t>(mesh.triangles.size())));
}

// Swaps each array with an empty temporary, which takes the old contents with it. The counts and
// flags keep their values, so afterwards numNodes and numElements no longer describe the arrays.
void releaseMesh(MeshState& mesh) {
  mesh.neighbors = NodeNeighbors{};
  RecordArray<double>().swap(mesh.nodeDepths);
  RecordArray<Triangle>().swap(mesh.triangles);
  RecordArray<MeshNode>().swap(mesh.nodes);
}

// ---- Diagnostic prints ------------------------------------------------------

void printPoint(const Point& p, std::ostream& out) {
  out << formatInteger(p.id, 7) << ". (" << formatFixed(p.x, 12, 3) << ','
      << formatFixed(p.y, 12, 3) << ',' << formatFixed(p.z, 12, 3) << ")\n";
}

std::string pointLine(const Point& p) {
  std::string line = formatInteger(p.id, 10);
  line += ' ';
  line += formatFixed(p.x, 18, 10);
  line += ' ';
  line += formatFixed(p.y, 18, 10);
  line += ' ';
  line += formatFixed(p.z, 15, 10);
  return line;
}

std::string triangleLine(const Triangle& t) {
  std::string line = formatInteger(t.id, 6);
  // The constant 3 is the number of vertices that follow. These are written as stored, without
  // translation by vertexNumbers.
  line += formatInteger(3, 5);
  for (int32_t id : t.vertexIds) line += formatInteger(id, 7);
  return line;
}

void writePoint(const Point& p, std::ostream& out) { out << pointLine(p) << '\n'; }

void writeTriangle(const Triangle& t, std::ostream& out) { out << triangleLine(t) << '\n'; }

namespace {

// Ten values to a line: 23 values give lines of 10, 10 and 3, and 20 give two lines with no blank
// one after. An empty list is a single blank line.
void printList(const int32_t* values, int32_t count, std::ostream& out) {
  if (count <= 0) {
    out << '\n';
    return;
  }
  for (int32_t i = 0; i < count; ++i) {
    out << ' ' << formatInteger(values[i], 7);
    if ((i + 1) % 10 == 0 || i + 1 == count) out << '\n';
  }
}

}  // namespace

void printNeighbors(const MeshState& mesh, int32_t n, std::ostream& out) {
  const int32_t id = nodeAt(mesh, n).id;
  std::array<int32_t, maxNodeConnections> row{};
  // Passes the room in row, and comes back as the number of points to print.
  int32_t count = maxNodeConnections;
  getNeighborPoints(mesh, n, count, row.data());
  out << '\n';
  out << formatInteger(getNumNeighborPoints(mesh, n), 6) << " neighboring points for point #"
      << formatInteger(id, 6) << ":\n";
  printList(row.data(), count, out);
  getNeighborShapes(mesh, n, row.data());
  out << formatInteger(getNumNeighborShapes(mesh, n), 6) << " neighboring shapes for point #"
      << formatInteger(id, 6) << ":\n";
  // Prints the whole row, so the zeros that fill unused places appear too.
  printList(row.data(), maxNodeConnections, out);
}

// The corners are looked up in mesh, so t.vertexIds must hold positions, while the printed area is
// the stored one.
void printTriangle(const MeshState& mesh, const Triangle& t, std::ostream& out) {
  const std::string bar = "     |                                   |\n";
  out << "Triangle #" << formatInteger(t.id, 7) << ":\n";
  for (int k = 1; k <= 3; ++k) printPoint(getVertex(mesh, t, k), out);
  out << "Area = " << formatFixed(t.area, 15, 5) << '\n';
  out << "Rectangular extent: \n";
  const TriangleShape shape = triangleShape(mesh, t);
  const double north = getNorth(shape), south = getSouth(shape), east = getEast(shape), west = getWest(shape);
  out << "     +---------- north = " << formatFixed(north, 12, 3) << " ---+\n";
  out << bar << bar;
  out << "west =" << formatFixed(west, 12, 3) << "     +            east ="
      << formatFixed(east, 12, 3) << '\n';
  out << bar << bar;
  out << "     +---------- south = " << formatFixed(south, 12, 3) << " ---+\n";
  out << "Width  = " << formatFixed(east - west, 12, 3) << '\n';
  out << "Height = " << formatFixed(north - south, 12, 3) << '\n';
}

}  // namespace th
