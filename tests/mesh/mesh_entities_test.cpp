/*
 * Checks the small functions on points, triangles, node numbering, neighbour lists and printing
 * against hand-worked results. The meshes are built directly in memory, so no grid file is read
 * and no neighbour search runs. A triangle is examined together with its mesh, whose nodes supply
 * the coordinates, so the nodes must be filled first. The neighbour tests write the compact arrays
 * of mesh.neighbors themselves and read them back through the getters.
 */
#include "mesh/mesh_entities.h"

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace th {
namespace {

TEST(Triangle, ExtentAndAreaRelativeToTheLowerLeftCorner) {
  struct Row {
    const char* label;
    std::array<std::array<double, 2>, 3> v;
    double area, west, east, south, north;
    bool clockwise;
  };
  // Areas follow from half of base times height: the vertices (-3, -1), (-1, -1), (-2, 3) have
  // base 2 and height 4, so 4.0. The expected values are exact in binary, which is why they can be
  // compared without a tolerance.
  const std::vector<Row> rows{
      {"large coordinates", {{{1000000, 2000000}, {1000001, 2000000}, {1000000, 2000001}}},
       0.5, 1000000, 1000001, 2000000, 2000001, false},
      {"same vertices clockwise", {{{1000000, 2000000}, {1000000, 2000001}, {1000001, 2000000}}},
       0.5, 1000000, 1000001, 2000000, 2000001, true},
      {"collinear", {{{0, 0}, {2, 1}, {4, 2}}}, 0.0, 0, 4, 0, 2, false},
      {"collinear the other way", {{{4, 2}, {2, 1}, {0, 0}}}, 0.0, 0, 4, 0, 2, false},
      {"negative coordinates", {{{-3, -1}, {-1, -1}, {-2, 3}}}, 4.0, -3, -1, -1, 3, false},
      {"negative coordinates clockwise", {{{-2, 3}, {-1, -1}, {-3, -1}}}, 4.0, -3, -1, -1, 3, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    MeshState mesh;
    // The nonzero z values give the later check for z 0 its meaning; with zeros here it could not
    // fail.
    mesh.nodes = {newPoint(1, r.v[0][0], r.v[0][1], 5.0), newPoint(2, r.v[1][0], r.v[1][1], 6.0),
                  newPoint(3, r.v[2][0], r.v[2][1], 7.0)};
    const Triangle t = newTriangle(9, mesh.nodes[0], mesh.nodes[1], mesh.nodes[2]);
    EXPECT_EQ(meshTriangle(mesh, 9, {1, 2, 3}).area, getArea(t));
    const TriangleShape shape = triangleShape(mesh, t);
    EXPECT_EQ(getArea(t), r.area);
    EXPECT_EQ(shape.area, r.area);
    EXPECT_EQ(getWest(shape), r.west);
    EXPECT_EQ(getEast(shape), r.east);
    EXPECT_EQ(getSouth(shape), r.south);
    EXPECT_EQ(getNorth(shape), r.north);
    // The area is the signed area's magnitude, its sign the orientation.
    EXPECT_EQ(0.5 * std::fabs(signedDoubleArea(shape)), r.area);
    // Collinear vertices have signed area 0 and must count as not clockwise in either listing
    // order.
    EXPECT_EQ(isClockwise(shape), r.clockwise);
    EXPECT_EQ(getNumSamples(t), 0);
    // The vertices come back as loaded nodes: z 0.
    const Point second = getVertex(mesh, t, 2);
    EXPECT_EQ(second.id, 2);
    // getVertex numbers the vertices from 1, so vertex 2 is v[1].
    EXPECT_EQ(second.x, r.v[1][0]);
    EXPECT_EQ(second.y, r.v[1][1]);
    EXPECT_EQ(second.z, 0.0);
  }
}

TEST(MisnumberedNodes, CountsAndFirstWithinTheRange) {
  MeshState mesh;
  for (int32_t id : {1, 5, 3, 2, 4, 6}) mesh.nodes.push_back(newPoint(id, 0.0, 0.0, 0.0));
  struct Row {
    int32_t first, last;
    int64_t count;
    int32_t firstFound;
  };
  // A node is misnumbered when its id differs from its position counted from 1. Positions 2, 4 and
  // 5 hold ids 5, 2 and 4, so 3..6 gives count 2 and first 4. The result is the position, not the
  // id found there. The empty range 6..5 gives zeros.
  const Row rows[] = {{1, 6, 3, 2}, {1, 1, 0, 0}, {3, 6, 2, 4}, {5, 6, 1, 5}, {6, 5, 0, 0}};
  for (const Row& r : rows) {
    const MisnumberedNodes found = misnumberedNodes(mesh, r.first, r.last);
    EXPECT_EQ(found.count, r.count) << r.first << ".." << r.last;
    EXPECT_EQ(found.first, r.firstFound) << r.first << ".." << r.last;
  }
}

TEST(NodeNeighbors, CompactListsAndCounts) {
  Point p = newPoint(5, 1.5f, -2.25f, 0.0f);
  EXPECT_EQ(getX(p), 1.5);
  resetPoint(p);
  EXPECT_EQ(getId(p), 0);
  EXPECT_EQ(getX(p), 0.0);

  // The block 5..7: node 5 with two neighbours and a gap without a
  // triangle, node 6 alone, node 7 with one neighbour.
  MeshState mesh;
  for (int32_t n = 1; n <= 7; ++n) mesh.nodes.push_back(newPoint(n, 0.0, 0.0, 0.0));
  mesh.neighbors.first = 5;
  mesh.neighbors.last = 7;
  mesh.neighbors.keepPoints = true;
  // Offsets into shapes, one more than there are nodes: node 5 owns [0, 2), node 6 [2, 2), node 7
  // [2, 3). Each points list is one longer because it starts with the node itself, so it begins at
  // the shape offset plus the node's index in the block: 0, 3 and 4.
  mesh.neighbors.shapeStart = {0, 2, 2, 3};
  mesh.neighbors.shapes = {4, 0, 7};
  mesh.neighbors.points = {5, 8, 9, 6, 7, 1};
  struct Row {
    int32_t node, points, shapes;
    std::vector<int32_t> pointList, shapeList;
  };
  const std::vector<Row> rows{{5, 3, 2, {5, 8, 9}, {4, 0}}, {6, 1, 0, {6}, {}}, {7, 2, 1, {7, 1}, {7}}};
  for (const Row& r : rows) {
    SCOPED_TRACE("node " + std::to_string(r.node));
    EXPECT_EQ(getNumNeighborPoints(mesh, r.node), r.points);
    EXPECT_EQ(getNumNeighborShapes(mesh, r.node), r.shapes);
    std::array<int32_t, 16> list;
    // The -1 filling tells entries that were written, zeros included, from untouched ones.
    list.fill(-1);
    // On entry n is the room in the list; on return it is the number of entries given.
    int32_t n = 10;
    getNeighborPoints(mesh, r.node, n, list.data());
    EXPECT_EQ(n, r.points);
    EXPECT_EQ(std::vector<int32_t>(list.begin(), list.begin() + n), r.pointList);
    EXPECT_EQ(list[n], -1);  // nothing written past the count
    list.fill(-1);
    getNeighborShapes(mesh, r.node, list.data());
    std::vector<int32_t> row = r.shapeList;
    row.resize(16, 0);  // the fixed row: the shapes, then zeros
    EXPECT_EQ(std::vector<int32_t>(list.begin(), list.end()), row);
  }
  // With room for two, node 5's list 5, 8, 9 is cut after 8, and list[2] keeps its initial 0.
  int32_t n = 2;
  std::array<int32_t, 16> list{};
  getNeighborPoints(mesh, 5, n, list.data());
  EXPECT_EQ(n, 2);
  EXPECT_EQ(list[1], 8);
  EXPECT_EQ(list[2], 0);
  // Without the points kept, none are given.
  mesh.neighbors.keepPoints = false;
  // The previous call left n at 2, so the room is set again.
  n = 10;
  getNeighborPoints(mesh, 5, n, list.data());
  EXPECT_EQ(n, 0);
  EXPECT_EQ(getNumNeighborShapes(mesh, 5), 2);

  Triangle t;
  // A negative sample count is stored as given, not clamped.
  setStatistics(t, 1.5, -4, 0.25);
  EXPECT_EQ(t.numSamples, -4);
  EXPECT_EQ(getNumSamples(t), -4);
}

TEST(MeshPrints, FixedColumnLayouts) {
  std::ostringstream point;
  printPoint(newPoint(5, 1.5, -2.25, 0.0), point);
  EXPECT_EQ(point.str(), "      5. (       1.500,      -2.250,       0.000)\n");

  std::ostringstream empty;
  // A node in no triangle: itself, and no shape.
  MeshState alone;
  for (int32_t n = 1; n <= 5; ++n) alone.nodes.push_back(newPoint(n, 0.0, 0.0, 0.0));
  alone.neighbors.first = alone.neighbors.last = 5;
  alone.neighbors.keepPoints = true;
  // A block of one node still needs two offsets; equal ones mean no shapes.
  alone.neighbors.shapeStart = {0, 0};
  alone.neighbors.points = {5};
  printNeighbors(alone, 5, empty);
  // The shapes print as the full row of 16, ten and then six, each 8 wide, even when the count is
  // 0.
  const std::string zeros10 = "       0       0       0       0       0       0       0       0       0       0\n";
  const std::string zeros6 = "       0       0       0       0       0       0\n";
  EXPECT_EQ(empty.str(), "\n     1 neighboring points for point #     5:\n       5\n"
                         "     0 neighboring shapes for point #     5:\n" + zeros10 + zeros6);

  std::ostringstream triangle;
  MeshState mesh;
  mesh.nodes = {newPoint(1, 0.0, 0.0, 0.0), newPoint(2, 4.0, 0.0, 0.0), newPoint(3, 0.0, 3.0, 0.0)};
  // Triangle 12 is never added to mesh.triangles; printing needs just the mesh's nodes. Legs of 4
  // and 3 give area 6, width 4 and height 3.
  printTriangle(mesh, meshTriangle(mesh, 12, {1, 2, 3}), triangle);
  const std::string bar = "     |                                   |\n";
  EXPECT_EQ(triangle.str(),
            "Triangle #     12:\n"
            "      1. (       0.000,       0.000,       0.000)\n"
            "      2. (       4.000,       0.000,       0.000)\n"
            "      3. (       0.000,       3.000,       0.000)\n"
            "Area =         6.00000\n"
            "Rectangular extent: \n"
            "     +---------- north =        3.000 ---+\n" +
                bar + bar +
                "west =       0.000     +            east =       4.000\n" + bar + bar +
                "     +---------- south =        0.000 ---+\n"
                "Width  =        4.000\n"
                "Height =        3.000\n");
}

}  // namespace
}  // namespace th
