#include "mesh/mesh_entities.h"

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
  };
  const std::vector<Row> rows{
      {"large coordinates", {{{1000000, 2000000}, {1000001, 2000000}, {1000000, 2000001}}},
       0.5, 1000000, 1000001, 2000000, 2000001},
      {"same vertices clockwise", {{{1000000, 2000000}, {1000000, 2000001}, {1000001, 2000000}}},
       0.5, 1000000, 1000001, 2000000, 2000001},
      {"collinear", {{{0, 0}, {2, 1}, {4, 2}}}, 0.0, 0, 4, 0, 2},
      {"negative coordinates", {{{-3, -1}, {-1, -1}, {-2, 3}}}, 4.0, -3, -1, -1, 3},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    const Triangle t = newTriangle(9, newPoint(1, r.v[0][0], r.v[0][1], 5.0),
                                   newPoint(2, r.v[1][0], r.v[1][1], 6.0),
                                   newPoint(3, r.v[2][0], r.v[2][1], 7.0));
    EXPECT_EQ(getArea(t), r.area);
    EXPECT_EQ(getWest(t), r.west);
    EXPECT_EQ(getEast(t), r.east);
    EXPECT_EQ(getSouth(t), r.south);
    EXPECT_EQ(getNorth(t), r.north);
    EXPECT_EQ(getNumSamples(t), 0);
    // The vertex copies come back as loaded nodes: z 0, no neighbours.
    const Point second = getVertex(t, 2);
    EXPECT_EQ(second.id, 2);
    EXPECT_EQ(second.x, r.v[1][0]);
    EXPECT_EQ(second.y, r.v[1][1]);
    EXPECT_EQ(second.z, 0.0);
    EXPECT_EQ(getNumNeighborPoints(second), 0);
  }
}

TEST(Point, NeighbourListsAndCounts) {
  Point p = newPoint(5, 1.5f, -2.25f, 0.0f);
  EXPECT_EQ(getX(p), 1.5);
  EXPECT_EQ(getNumNeighborPoints(p), 0);
  EXPECT_EQ(getNumNeighborShapes(p), 0);
  std::array<int32_t, 16> shapes;
  shapes.fill(-1);
  getNeighborShapes(p, shapes.data());
  EXPECT_EQ(shapes, (std::array<int32_t, 16>{}));

  const int32_t points[] = {5, 8, 9};
  const int32_t triangles[] = {4, 0, 7};
  setNeighbors(p, 3, 3, points, triangles);
  int32_t n = 10;
  std::array<int32_t, 16> list{};
  getNeighborPoints(p, n, list.data());
  EXPECT_EQ(n, 3);
  EXPECT_EQ(std::vector<int32_t>(list.begin(), list.begin() + 3), (std::vector<int32_t>{5, 8, 9}));
  n = 2;
  list.fill(0);
  getNeighborPoints(p, n, list.data());
  EXPECT_EQ(n, 2);
  EXPECT_EQ(list[1], 8);
  EXPECT_EQ(list[2], 0);

  resetPoint(p);
  EXPECT_EQ(getId(p), 0);
  EXPECT_EQ(getNumNeighborPoints(p), 0);
  EXPECT_EQ(p.neighborPoints[2], 9);  // the lists stay as they were
  EXPECT_EQ(p.neighborShapes[2], 7);

  Triangle t;
  setStatistics(t, 1.5, -4, 0.25);
  EXPECT_EQ(t.numSamples, -4);
  EXPECT_EQ(getNumSamples(t), -4);
}

TEST(MeshPrints, FixedColumnLayouts) {
  std::ostringstream point;
  printPoint(newPoint(5, 1.5, -2.25, 0.0), point);
  EXPECT_EQ(point.str(), "      5. (       1.500,      -2.250,       0.000)\n");

  std::ostringstream empty;
  printNeighbors(newPoint(5, 0.0, 0.0, 0.0), empty);
  const std::string zeros10 = "       0       0       0       0       0       0       0       0       0       0\n";
  const std::string zeros6 = "       0       0       0       0       0       0\n";
  EXPECT_EQ(empty.str(), "\n     0 neighboring points for point #     5:\n\n"
                         "     0 neighboring shapes for point #     5:\n" + zeros10 + zeros6);

  std::ostringstream triangle;
  printTriangle(newTriangle(12, newPoint(1, 0.0, 0.0, 0.0), newPoint(2, 4.0, 0.0, 0.0),
                            newPoint(3, 0.0, 3.0, 0.0)),
                triangle);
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
