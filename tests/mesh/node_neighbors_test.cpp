#include "mesh/node_neighbors.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mesh/grid_file.h"
#include "mesh/mesh_entities.h"
#include "mesh_test_support.h"
#include "units/unit_pool.h"

namespace th {
namespace {

using testing::CoutCapture;
using testing::loadRealMesh;
using testing::ScratchDirectory;
using testing::stopOf;

struct XY {
  double x, y;
};

// A mesh whose node k lies at nodes[k - 1] and whose element j has the
// vertices triangles[j - 1], as the grid reader would build it.
MeshState makeMesh(const std::vector<XY>& nodes, const std::vector<std::array<int32_t, 3>>& triangles) {
  MeshState mesh;
  mesh.numNodes = static_cast<int32_t>(nodes.size());
  mesh.numElements = static_cast<int32_t>(triangles.size());
  for (std::size_t k = 0; k < nodes.size(); ++k) {
    mesh.nodes.push_back(newPoint(static_cast<int32_t>(k + 1), nodes[k].x, nodes[k].y, 0.0));
  }
  for (std::size_t j = 0; j < triangles.size(); ++j) {
    const auto& v = triangles[j];
    mesh.triangles.push_back(newTriangle(static_cast<int32_t>(j + 1), mesh.nodes[v[0] - 1],
                                         mesh.nodes[v[1] - 1], mesh.nodes[v[2] - 1]));
  }
  return mesh;
}

// A node's lists in the fixed rows of the first layout (the node and its
// neighbours, the triangle in each gap, zeros after), read from the lists
// findBlockNeighbors left in mesh.neighbors.
struct NodeLists {
  int32_t id = 0;
  int32_t numNeighborPoints = 0;
  int32_t numNeighborShapes = 0;
  std::array<int32_t, maxNodeConnections> neighborPoints{};
  std::array<int32_t, maxNodeConnections> neighborShapes{};
};

NodeLists listsOf(const MeshState& mesh, int32_t n) {
  NodeLists lists;
  lists.id = nodeAt(mesh, n).id;
  lists.numNeighborPoints = getNumNeighborPoints(mesh, n);
  lists.numNeighborShapes = getNumNeighborShapes(mesh, n);
  int32_t count = maxNodeConnections;
  getNeighborPoints(mesh, n, count, lists.neighborPoints.data());
  getNeighborShapes(mesh, n, lists.neighborShapes.data());
  return lists;
}

// The lists of nodes first..last into mesh.neighbors, points kept, from a
// table of those nodes' rows.
NeighborFinding findBlock(MeshState& mesh, int32_t first, int32_t last) {
  NodeTriangleTable table = nodeTriangleTable(mesh, first, last);
  mesh.neighbors.keepPoints = true;
  return findBlockNeighbors(mesh, table.view(), first, last, mesh.neighbors);
}

std::vector<int32_t> pointsOf(const NodeLists& p) {
  return std::vector<int32_t>(p.neighborPoints.begin(),
                              p.neighborPoints.begin() + p.numNeighborPoints);
}

std::vector<int32_t> shapesOf(const NodeLists& p) {
  return std::vector<int32_t>(p.neighborShapes.begin(),
                              p.neighborShapes.begin() + p.numNeighborShapes);
}

// Entries past numNeighborShapes must all be 0.
void expectUnusedShapesZero(const NodeLists& p) {
  for (int32_t k = std::max(p.numNeighborShapes, 0); k < maxNodeConnections; ++k) {
    EXPECT_EQ(p.neighborShapes[k], 0) << "entry " << k + 1 << " of node " << p.id;
  }
}

const double s3 = std::sqrt(3.0) / 2.0;

// Node 1 in the middle of a hexagon of nodes 2..7 (counter-clockwise from +x),
// six counter-clockwise triangles, and node 8 in no triangle.
MeshState hexagon() {
  return makeMesh({{0, 0}, {1, 0}, {0.5, s3}, {-0.5, s3}, {-1, 0}, {-0.5, -s3}, {0.5, -s3}, {5, 5}},
                  {{1, 2, 3}, {1, 3, 4}, {1, 4, 5}, {1, 5, 6}, {1, 6, 7}, {1, 7, 2}});
}

TEST(BuildNodeNeighbors, OrdersTheNeighboursClockwiseAndFillsEachGap) {
  MeshState mesh = hexagon();
  buildNodeNeighbors(mesh);

  // Interior node: bearings 0 (node 2), 60 (7), 120 (6), 180 (5), 240 (4),
  // 300 (3); slot k holds the triangle between neighbours k and k + 1.
  const NodeLists centre = listsOf(mesh, 1);
  EXPECT_EQ(centre.numNeighborPoints, 7);
  EXPECT_EQ(pointsOf(centre), (std::vector<int32_t>{1, 2, 7, 6, 5, 4, 3}));
  EXPECT_EQ(centre.numNeighborShapes, 6);
  EXPECT_EQ(shapesOf(centre), (std::vector<int32_t>{6, 5, 4, 3, 2, 1}));
  expectUnusedShapesZero(centre);

  // Boundary node 2 at (1, 0): node 7 at bearing 120, node 1 at 180, node 3
  // at 240; the gap from 3 round to 7 lies outside the mesh.
  const NodeLists boundary = listsOf(mesh, 2);
  EXPECT_EQ(pointsOf(boundary), (std::vector<int32_t>{2, 7, 1, 3}));
  EXPECT_EQ(boundary.numNeighborShapes, 3);
  EXPECT_EQ(shapesOf(boundary), (std::vector<int32_t>{6, 1, 0}));
  expectUnusedShapesZero(boundary);

  const NodeLists alone = listsOf(mesh, 8);
  EXPECT_EQ(pointsOf(alone), (std::vector<int32_t>{8}));
  EXPECT_EQ(alone.numNeighborShapes, 0);
  expectUnusedShapesZero(alone);

  // Every triangle fills one gap at each of its three corners.
  int filled = 0;
  for (int32_t n = 1; n <= mesh.numNodes; ++n) {
    for (int32_t shape : shapesOf(listsOf(mesh, n))) filled += shape != 0;
  }
  EXPECT_EQ(filled, 18);
}

TEST(BuildNodeNeighbors, ListsEastSouthWestNorthAndLeavesClockwiseTrianglesOut) {
  // Node 1 at the origin; 2 east, 3 north, 4 west, 5 south.
  const std::vector<XY> cross{{0, 0}, {1, 0}, {0, 1}, {-1, 0}, {0, -1}};
  MeshState ccw = makeMesh(cross, {{1, 2, 3}, {1, 3, 4}, {1, 4, 5}, {1, 5, 2}});
  buildNodeNeighbors(ccw);
  EXPECT_EQ(pointsOf(listsOf(ccw, 1)), (std::vector<int32_t>{1, 2, 5, 4, 3}));
  EXPECT_EQ(shapesOf(listsOf(ccw, 1)), (std::vector<int32_t>{4, 3, 2, 1}));
  // Node 3 sees 2 at bearing 45, 1 at 90, 4 at 135.
  EXPECT_EQ(pointsOf(listsOf(ccw, 3)), (std::vector<int32_t>{3, 2, 1, 4}));
  EXPECT_EQ(shapesOf(listsOf(ccw, 3)), (std::vector<int32_t>{1, 2, 0}));

  // Triangle 2 listed clockwise: still an edge source, but in no slot.
  MeshState cw = makeMesh(cross, {{1, 2, 3}, {1, 4, 3}, {1, 4, 5}, {1, 5, 2}});
  buildNodeNeighbors(cw);
  EXPECT_EQ(pointsOf(listsOf(cw, 1)), (std::vector<int32_t>{1, 2, 5, 4, 3}));
  EXPECT_EQ(shapesOf(listsOf(cw, 1)), (std::vector<int32_t>{4, 3, 0, 1}));
  EXPECT_EQ(shapesOf(listsOf(cw, 3)), (std::vector<int32_t>{1, 0, 0}));
  EXPECT_EQ(pointsOf(listsOf(cw, 4)), (std::vector<int32_t>{4, 1, 5, 3}));
  EXPECT_EQ(shapesOf(listsOf(cw, 4)), (std::vector<int32_t>{3, 0, 0}));
}

// The ordering rule written out plainly: each neighbour's bearing, then
// rounds that take the smallest bearing above the last one taken (the first
// found of equal bearings; none left repeats the last neighbour taken).
std::vector<int32_t> orderedByBearing(const std::vector<XY>& nodes, const std::vector<int32_t>& found) {
  std::vector<double> angles;
  for (const int32_t m : found) {
    const double dx = nodes[m - 1].x - nodes[0].x, dy = nodes[m - 1].y - nodes[0].y;
    const double d = std::sqrt(dx * dx + dy * dy);
    const double alpha = std::acos(dx / d) * 57.29577951308232;
    angles.push_back(dy != 0.0 ? (dy < 0.0 ? alpha : 360.0 - alpha) : (dx > 0.0 ? 0.0 : 180.0));
  }
  std::vector<int32_t> row{1};
  double floor = -1.0;
  std::size_t best = 0;
  for (std::size_t k = 0; k < found.size(); ++k) {
    double bestAngle = 400.0;
    for (std::size_t p = 0; p < found.size(); ++p) {
      if (angles[p] < bestAngle && angles[p] > floor) {
        bestAngle = angles[p];
        best = p;
      }
    }
    row.push_back(found[best]);
    floor = bestAngle;
  }
  return row;
}

TEST(BuildNodeNeighbors, OrdersBearingsAsThePlainRuleDoesEvenWhereTheyAlmostTie) {
  // Node 1 and its neighbours 2..; the fan's triangles (1, k, k + 1) list
  // the neighbours in the order found.
  struct Case {
    const char* label;
    std::vector<XY> nodes;
  };
  const double tiny = 1e-15;
  std::vector<Case> cases{
      {"one bearing twice, nearer first", {{0, 0}, {1, 0}, {0, -1}, {0, -3}, {-1, 0}, {0, 2}}},
      {"one bearing twice, farther first", {{0, 0}, {0, -3}, {0, -1}, {-1, 1}, {1, 1}}},
      {"bearings a rounding apart", {{5, 5}, {6, 4}, {6 + tiny * 4, 4}, {4, 4}, {5, 7}}},
      {"on the axes", {{0, 0}, {-2, 0}, {0, -2}, {2, 0}, {0, 2}}},
      {"just off the +x axis", {{0, 0}, {1, -1e-300}, {2, 0}, {0, 1}, {-1, 1e-300}, {-1, 0}}},
      {"around 180 from both sides", {{0, 0}, {-1, -1e-9}, {-1, 1e-9}, {-1, 0}, {1, 1}, {1, -1}}},
      {"large coordinates", {{5e6, -3e6}, {5e6 + 1e-3, -3e6}, {5e6 + 1e-3, -3e6 - 1e-9}, {5e6, -3e6 + 1}}},
  };
  std::mt19937_64 random(17);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  for (int trial = 0; trial < 200; ++trial) {
    Case c{"drawn", {{unit(random) * 1e5, unit(random) * 1e5}}};
    const int count = 3 + trial % 13;
    for (int k = 0; k < count; ++k) {
      // Some neighbours repeat an earlier one's bearing at another distance.
      if (k > 1 && trial % 3 == 0 && k % 4 == 0) {
        const XY& e = c.nodes[static_cast<std::size_t>(k - 1)];
        c.nodes.push_back({c.nodes[0].x + (e.x - c.nodes[0].x) * 2, c.nodes[0].y + (e.y - c.nodes[0].y) * 2});
      } else {
        c.nodes.push_back({c.nodes[0].x + unit(random), c.nodes[0].y + unit(random)});
      }
    }
    cases.push_back(c);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const auto last = static_cast<int32_t>(c.nodes.size());
    std::vector<std::array<int32_t, 3>> fan;
    std::vector<int32_t> found;
    for (int32_t k = 2; k <= last; ++k) {
      fan.push_back({1, k, k == last ? 2 : k + 1});
      found.push_back(k);
    }
    MeshState mesh = makeMesh(c.nodes, fan);
    ASSERT_EQ(findBlock(mesh, 1, 1).order, NeighborFinding::none);
    EXPECT_EQ(pointsOf(listsOf(mesh, 1)), orderedByBearing(c.nodes, found));
  }
}

TEST(BuildNodeNeighbors, GivesTheGapToTheLaterCopyOfATriangleListedTwice) {
  MeshState mesh = makeMesh({{0, 0}, {1, 0}, {0, 1}}, {{1, 2, 3}, {2, 3, 1}});
  buildNodeNeighbors(mesh);
  EXPECT_EQ(pointsOf(listsOf(mesh, 1)), (std::vector<int32_t>{1, 2, 3}));
  EXPECT_EQ(shapesOf(listsOf(mesh, 1)), (std::vector<int32_t>{0, 2}));
}

TEST(BuildNodeNeighbors, SkipsTrianglesNamingNoNode) {
  MeshState mesh = hexagon();
  // Records the reader could not fill, and a vertex id beyond the nodes.
  mesh.triangles.push_back(Triangle{});
  mesh.triangles.push_back(newTriangle(8, mesh.nodes[0], mesh.nodes[7], newPoint(9, 3.0, 3.0, 0.0)));
  mesh.numElements = static_cast<int32_t>(mesh.triangles.size());
  buildNodeNeighbors(mesh);
  EXPECT_EQ(pointsOf(listsOf(mesh, 1)), (std::vector<int32_t>{1, 2, 7, 6, 5, 4, 3}));
  EXPECT_EQ(shapesOf(listsOf(mesh, 1)), (std::vector<int32_t>{6, 5, 4, 3, 2, 1}));
  EXPECT_EQ(pointsOf(listsOf(mesh, 8)), (std::vector<int32_t>{8}));
}

// Node 1 at the origin with a fan of ring nodes 2..count+1 on the upper half
// circle, each ring pair closing a counter-clockwise triangle with node 1.
MeshState fan(int32_t count) {
  std::vector<XY> nodes{{0, 0}};
  std::vector<std::array<int32_t, 3>> triangles;
  for (int32_t k = 0; k < count; ++k) {
    const double angle = 0.1 + 3.0 * k / count;  // radians, between 0 and pi
    nodes.push_back({std::cos(angle), std::sin(angle)});
    if (k > 0) triangles.push_back({1, k + 1, k + 2});
  }
  return makeMesh(nodes, triangles);
}

// What a stop hands the run for standard output and standard error, and its
// status. The finder itself writes nothing anywhere.
struct SeenStop {
  int status = 0;
  std::string errorText;
  std::string printed;
};

template <typename F>
SeenStop seenStopOf(F&& f) {
  SeenStop seen;
  const ProcessStop stop = stopOf([&] {
    CoutCapture capture;
    try {
      f();
    } catch (...) {
      EXPECT_EQ(capture.text(), "");
      throw;
    }
  });
  seen.status = stop.status;
  seen.errorText = stop.errorText;
  seen.printed = stop.reportText;
  return seen;
}

const std::string fatalHeading =
    "\n !!! WARNING - FATAL ERROR in subroutine findNeighbors !!!\n";
const std::string fatalClosing = " !!!!!! Execution will now be terminated !!!!!!\n";
const std::string capacityMessage =
    fatalHeading + " The dimensioning parameter maxNodeConnections is too small\n" +
    " There is a problem with the dynamic memory allocation\n" + fatalClosing;

TEST(BuildNodeNeighbors, AcceptsFifteenNeighboursAndStopsAtTheSixteenth) {
  MeshState full = fan(15);
  buildNodeNeighbors(full);
  const NodeLists centre = listsOf(full, 1);
  EXPECT_EQ(centre.numNeighborPoints, 16);
  EXPECT_EQ(centre.numNeighborShapes, 15);
  // Ring angles rise counter-clockwise, so bearings fall: the last ring node
  // comes first; the open side of the fan is the one empty slot.
  std::vector<int32_t> expectedPoints{1};
  for (int32_t k = 16; k >= 2; --k) expectedPoints.push_back(k);
  EXPECT_EQ(pointsOf(centre), expectedPoints);
  EXPECT_EQ(centre.neighborShapes[14], 0);
  for (int32_t k = 0; k < 14; ++k) EXPECT_EQ(centre.neighborShapes[k], 14 - k);

  MeshState over = fan(16);
  const SeenStop stop = seenStopOf([&] { buildNodeNeighbors(over); });
  EXPECT_EQ(stop.status, exitFatalMesh);
  EXPECT_EQ(stop.errorText, "terrain_heights: fatal mesh error: node 1 has more than 15 neighbours");
  EXPECT_EQ(stop.printed, capacityMessage);
}

TEST(BuildNodeNeighbors, StopsOnATriangleListedMoreOftenThanANodeCanHold) {
  std::vector<std::array<int32_t, 3>> copies(17, {1, 2, 3});
  MeshState mesh = makeMesh({{0, 0}, {1, 0}, {0, 1}}, copies);
  const SeenStop stop = seenStopOf([&] { buildNodeNeighbors(mesh); });
  EXPECT_EQ(stop.status, exitFatalMesh);
  EXPECT_EQ(stop.errorText,
            "terrain_heights: fatal mesh error: node 1 lies in more than 16 triangles");
  EXPECT_EQ(stop.printed, capacityMessage);
}

TEST(BuildNodeNeighbors, StopsOnNeighboursWithTheSameCoordinates) {
  struct Case {
    const char* label;
    MeshState mesh;
    std::string line;
    std::string summary;
  };
  std::vector<Case> cases;
  // Node 5 repeats node 2's position; the triangle meets 5 first, but node 2
  // is the lower number and is ordered first.
  cases.push_back({"edge between equal positions",
                   makeMesh({{0, 0}, {1, 0}, {0, 1}, {2, 2}, {1, 0}}, {{1, 2, 3}, {5, 4, 2}}),
                   " Nodes       2 and       5 have the same coordinates\n",
                   "nodes 2 and 5 are neighbours with the same coordinates"});
  cases.push_back({"triangle naming a node twice",
                   makeMesh({{0, 0}, {1, 0}, {0, 1}}, {{1, 2, 3}, {3, 2, 3}}),
                   " Nodes       3 and       3 have the same coordinates\n",
                   "nodes 3 and 3 are neighbours with the same coordinates"});
  // The whole search, and the ranks' blocks around a middle block holding
  // both nodes, one of them, neither, or none at all: the first finding of
  // the blocks stops with the same message.
  const std::vector<std::array<int32_t, 2>> blocks{{1, 5}, {1, 1}, {2, 2}, {3, 3}, {4, 5}, {6, 5}};
  for (Case& c : cases) {
    {
      MeshState mesh = c.mesh;
      const SeenStop stop = seenStopOf([&] { buildNodeNeighbors(mesh); });
      EXPECT_EQ(stop.status, exitFatalMesh) << c.label;
      EXPECT_EQ(stop.errorText, "terrain_heights: fatal mesh error: " + c.summary) << c.label;
      EXPECT_EQ(stop.printed, fatalHeading + c.line + fatalClosing) << c.label;
    }
    for (const auto& [first, last] : blocks) {
      SCOPED_TRACE(std::string(c.label) + ", block " + std::to_string(first) + ".." +
                   std::to_string(last));
      MeshState mesh = c.mesh;
      const int32_t n = static_cast<int32_t>(mesh.nodes.size());
      NeighborFinding firstFinding;
      const std::vector<std::array<int32_t, 2>> division{{1, first - 1}, {first, last}, {last + 1, n}};
      for (const auto& [from, to] : division) {
        if (from > to) continue;
        const NeighborFinding finding = findBlock(mesh, from, to);
        if (finding.order < firstFinding.order) firstFinding = finding;
      }
      ASSERT_NE(firstFinding.order, NeighborFinding::none);
      const SeenStop stop = seenStopOf([&] { stopOnNeighborFinding(firstFinding); });
      EXPECT_EQ(stop.status, exitFatalMesh);
      EXPECT_EQ(stop.errorText, "terrain_heights: fatal mesh error: " + c.summary);
      EXPECT_EQ(stop.printed, fatalHeading + c.line + fatalClosing);
    }
  }
}

// The plain tables of a mesh, filled by findNeighbors from the node
// coordinates and the ids of the triangles' vertex copies.
NeighborTables tablesOf(const MeshState& mesh) {
  NeighborTables tables;
  const auto numElements = static_cast<int32_t>(mesh.triangles.size());
  allocateNeighborTables(tables, static_cast<int32_t>(mesh.nodes.size()), numElements);
  for (int32_t i = 1; i <= tables.numNodes; ++i) {
    tables.nodeX[i - 1] = nodeAt(mesh, i).x;
    tables.nodeY[i - 1] = nodeAt(mesh, i).y;
  }
  for (int32_t j = 1; j <= numElements; ++j) {
    for (int k = 1; k <= 3; ++k) {
      tables.elementNodes[(j - 1) * 3 + (k - 1)] = getVertex(mesh, triangleAt(mesh, j), k).id;
    }
  }
  findNeighbors(tables);
  return tables;
}

TEST(FindNeighbors, ClearsItsTablesSoARepeatedCallGivesTheSameResult) {
  const MeshState mesh = hexagon();
  NeighborTables tables = tablesOf(mesh);
  const NeighborTables first = tables;
  findNeighbors(tables);
  EXPECT_EQ(tables.neighborCount, first.neighborCount);
  EXPECT_EQ(tables.neighborPointTable, first.neighborPointTable);
  EXPECT_EQ(tables.neighborShapeTable, first.neighborShapeTable);
  EXPECT_EQ(tables.neighborCount[0], 7);
  EXPECT_EQ(tableRow(tables.neighborShapeTable, 1)[5], 1);
  EXPECT_EQ(tables.nodeElementCount[0], 6);
}

TEST(BuildNodeNeighbors, PutsEveryTriangleOfTheRealMeshInASlotAtEachCorner) {
  ScratchDirectory dir;
  MeshState mesh;
  loadRealMesh(mesh);
  buildNodeNeighbors(mesh);

  // All its triangles are counter-clockwise: each fills exactly one slot at
  // each of its corners, and the slot lies between two of its vertices.
  std::vector<int> slots(mesh.triangles.size() + 1, 0);
  for (int32_t i = 1; i <= mesh.numNodes; ++i) {
    const NodeLists p = listsOf(mesh, i);
    ASSERT_EQ(p.neighborPoints[0], i);
    ASSERT_EQ(p.numNeighborShapes, p.numNeighborPoints - 1);
    for (int32_t k = 1; k <= p.numNeighborShapes; ++k) {
      const int32_t e = p.neighborShapes[k - 1];
      if (e == 0) continue;
      ++slots[e];
      const Triangle& t = triangleAt(mesh, e);
      const int32_t a = p.neighborPoints[k];
      const int32_t b = p.neighborPoints[k == p.numNeighborShapes ? 1 : k + 1];
      int found = 0;
      for (int v = 1; v <= 3; ++v) {
        const int32_t id = getVertex(mesh, t, v).id;
        found += id == i || id == a || id == b;
      }
      ASSERT_EQ(found, 3) << "node " << i << " slot " << k;
    }
  }
  for (std::size_t e = 1; e < slots.size(); ++e) ASSERT_EQ(slots[e], 3) << "triangle " << e;
}

// The one orientation rule is the finder's: with elements of the real mesh
// turned clockwise at random, every element isClockwise passes fills a slot
// at each corner, and every element it names fills one only at a corner no
// other element holds (where the gap it would fill wraps round the node).
TEST(BuildNodeNeighbors, FillsSlotsAsIsClockwiseSays) {
  ScratchDirectory dir;
  MeshState mesh;
  loadRealMesh(mesh);
  std::mt19937 random(29);
  int64_t turned = 0;
  for (Triangle& t : mesh.triangles) {
    if (random() % 3 != 0) continue;
    std::swap(t.vertexIds[1], t.vertexIds[2]);
    ++turned;
  }
  ASSERT_GT(turned, 100);
  std::vector<int> elementsAt(mesh.nodes.size() + 1, 0);
  for (const Triangle& t : mesh.triangles) {
    for (int32_t n : t.vertexIds) ++elementsAt[n];
  }
  buildNodeNeighbors(mesh);
  std::vector<int> slots(mesh.triangles.size() + 1, 0);
  for (int32_t i = 1; i <= mesh.numNodes; ++i) {
    const NodeLists p = listsOf(mesh, i);
    for (int32_t k = 0; k < p.numNeighborShapes; ++k) ++slots[p.neighborShapes[k]];
  }
  int64_t clockwise = 0, cornersAlone = 0;
  for (int32_t e = 1; e <= mesh.numElements; ++e) {
    const Triangle& t = triangleAt(mesh, e);
    if (!isClockwise(triangleShape(mesh, t))) {
      ASSERT_EQ(slots[e], 3) << "triangle " << e;
      continue;
    }
    ++clockwise;
    int alone = 0;
    for (int32_t n : t.vertexIds) alone += elementsAt[n] == 1;
    cornersAlone += alone;
    ASSERT_EQ(slots[e], alone) << "triangle " << e;
  }
  EXPECT_EQ(clockwise, turned);
  EXPECT_LT(cornersAlone, clockwise / 10);
}

// The lists of nodes first..last must hold what the plain tables hold, in
// the rows of the first layout, and cover no other node.
void expectListsMatchTables(const MeshState& mesh, const NeighborTables& tables, int32_t first, int32_t last) {
  ASSERT_EQ(mesh.neighbors.first, first);
  ASSERT_EQ(mesh.neighbors.last, last);
  for (int32_t i = first; i <= last; ++i) {
    const NodeLists p = listsOf(mesh, i);
    const int32_t count = tables.neighborCount[i - 1];
    ASSERT_EQ(p.numNeighborPoints, count) << "node " << i;
    ASSERT_EQ(p.numNeighborShapes, count - 1) << "node " << i;
    const int32_t* points = tableRow(tables.neighborPointTable, i);
    ASSERT_EQ(std::vector<int32_t>(p.neighborPoints.begin(), p.neighborPoints.end()),
              std::vector<int32_t>(points, points + maxNodeConnections))
        << "node " << i;
    // The table's row, after the gaps, holds zeros as the lists do.
    const int32_t* shapes = tableRow(tables.neighborShapeTable, i);
    ASSERT_EQ(std::vector<int32_t>(p.neighborShapes.begin(), p.neighborShapes.end()),
              std::vector<int32_t>(shapes, shapes + maxNodeConnections))
        << "node " << i;
  }
}

// Lists kept over the table's rows instead: each of the block's rows holds
// the gap triangles of the plain tables without their empty gaps, then
// zeros, and mesh.neighbors reads them there.
void expectTableRowsHoldTheGaps(MeshState& mesh, const NeighborTables& tables, int32_t first, int32_t last) {
  NodeTriangleTable table = nodeTriangleTable(mesh, first, last);
  ASSERT_EQ(findBlockNeighbors(mesh, table.view(), first, last, mesh.neighbors, ListsGo::overTable).order,
            NeighborFinding::none);
  ASSERT_TRUE(mesh.neighbors.overTable());
  for (int32_t i = first; i <= last; ++i) {
    const GapTriangles gaps = gapTriangles(mesh, i);
    ASSERT_EQ(gaps.count, table.start[i - first + 1] - table.start[i - first]) << "node " << i;
    std::vector<int32_t> expected;
    for (const int32_t* shape = tableRow(tables.neighborShapeTable, i);
         shape != tableRow(tables.neighborShapeTable, i) + maxNodeConnections; ++shape) {
      if (*shape != 0) expected.push_back(*shape);
    }
    expected.resize(static_cast<std::size_t>(gaps.count), 0);
    ASSERT_EQ(std::vector<int32_t>(gaps.entries, gaps.entries + gaps.count), expected) << "node " << i;
  }
  EXPECT_THROW(getNumNeighborShapes(mesh, std::max(first, 1)), std::logic_error);
  mesh.neighbors = NodeNeighbors{};
}

// Every field of the shared node and triangle records, which the finder
// must leave as they were.
std::string sharedRecordsText(const MeshState& mesh) {
  std::ostringstream text;
  for (const MeshNode& p : mesh.nodes) text << p.id << ' ' << p.x << ' ' << p.y << '\n';
  for (const Triangle& t : mesh.triangles) {
    text << t.id << ' ' << t.vertexIds[0] << ' ' << t.vertexIds[1] << ' ' << t.vertexIds[2] << ' ' << t.area << ' '
         << t.numSamples << ' ' << t.zMean << ' ' << t.zStdDev << '\n';
  }
  return text.str();
}

TEST(BlockNeighbors, FillsTheBlockAsTheTablesDoAndWritesNoSharedRecord) {
  struct Case {
    const char* label;
    MeshState mesh;
  };
  std::vector<Case> cases;
  {
    MeshState real;
    loadRealMesh(real);
    cases.push_back({"real mesh", std::move(real)});
  }
  // Clockwise and repeated triangles, records naming no node, an isolated
  // node: every irregular slot the finder knows.
  MeshState odd = makeMesh({{0, 0}, {1, 0}, {0.5, s3}, {-0.5, s3}, {-1, 0}, {-0.5, -s3}, {0.5, -s3}, {5, 5}},
                           {{1, 2, 3}, {1, 4, 3}, {1, 4, 5}, {5, 6, 1}, {1, 5, 6}, {1, 6, 7}});
  odd.triangles.push_back(Triangle{});
  odd.numElements = static_cast<int32_t>(odd.triangles.size());
  cases.push_back({"irregular fan", std::move(odd)});

  for (Case& c : cases) {
    const NeighborTables tables = tablesOf(c.mesh);
    const int32_t n = static_cast<int32_t>(c.mesh.nodes.size());
    const std::string records = sharedRecordsText(c.mesh);
    const std::vector<std::array<int32_t, 2>> blocks{{1, n}, {1, n / 2}, {n / 2 + 1, n}, {2, 2}, {n + 1, n}};
    for (const auto& [first, last] : blocks) {
      SCOPED_TRACE(std::string(c.label) + ", block " + std::to_string(first) + ".." + std::to_string(last));
      // The lists start as those of an earlier, different block.
      ASSERT_EQ(findBlock(c.mesh, last + 1, n).order, NeighborFinding::none);
      ASSERT_EQ(findBlock(c.mesh, first, last).order, NeighborFinding::none);
      expectListsMatchTables(c.mesh, tables, first, last);
      expectTableRowsHoldTheGaps(c.mesh, tables, first, last);
      ASSERT_EQ(sharedRecordsText(c.mesh), records);
    }
    buildNodeNeighbors(c.mesh);
    expectListsMatchTables(c.mesh, tables, 1, n);
  }
}


// ---- Blocks of nodes worked out on one shared mesh --------------------------

// Divisions of the nodes 1..n into contiguous blocks {first, last}: the whole
// mesh, and 2, 3 and 7 blocks both of equal sizes and growing ones (the last
// blocks the largest, the first ones single nodes or empty on small meshes).
std::vector<std::vector<std::array<int32_t, 2>>> divisionsOf(int32_t n) {
  std::vector<std::vector<std::array<int32_t, 2>>> divisions{{{1, n}}};
  for (const int64_t count : {2, 3, 7}) {
    std::vector<std::array<int32_t, 2>> even, growing;
    for (int64_t b = 0; b < count; ++b) {
      even.push_back({static_cast<int32_t>(1 + b * n / count),
                      static_cast<int32_t>((b + 1) * n / count)});
      growing.push_back({static_cast<int32_t>(1 + b * b * n / (count * count)),
                         static_cast<int32_t>((b + 1) * (b + 1) * n / (count * count))});
    }
    divisions.push_back(even);
    divisions.push_back(growing);
  }
  return divisions;
}

std::string divisionText(const std::vector<std::array<int32_t, 2>>& blocks) {
  std::string text;
  for (const auto& [first, last] : blocks) {
    text += " " + std::to_string(first) + ".." + std::to_string(last);
  }
  return text;
}

// Every list of a node, for comparing them whole.
std::string listsText(const NodeLists& p) {
  std::ostringstream text;
  text << p.id << " | " << p.numNeighborPoints << ' ' << p.numNeighborShapes << " |";
  for (const int32_t v : p.neighborPoints) text << ' ' << v;
  text << " |";
  for (const int32_t v : p.neighborShapes) text << ' ' << v;
  return text.str();
}

// The lists of nodes 1..n of the plain tables, as listsText gives them.
std::vector<std::string> tableListsText(const MeshState& mesh, const NeighborTables& tables) {
  std::vector<std::string> texts;
  for (int32_t i = 1; i <= tables.numNodes; ++i) {
    NodeLists p;
    p.id = nodeAt(mesh, i).id;
    p.numNeighborPoints = tables.neighborCount[i - 1];
    p.numNeighborShapes = p.numNeighborPoints - 1;
    std::copy_n(tableRow(tables.neighborPointTable, i), maxNodeConnections, p.neighborPoints.begin());
    std::copy_n(tableRow(tables.neighborShapeTable, i), maxNodeConnections, p.neighborShapes.begin());
    texts.push_back(listsText(p));
  }
  return texts;
}

// Runs every block of the division on the one mesh, each into lists of its
// own, the blocks of even index first, then the odd ones; returns the
// finding of smallest order and, through text, the lists of every node as
// the blocks left them.
NeighborFinding findByBlocks(MeshState& mesh, const std::vector<std::array<int32_t, 2>>& blocks,
                             std::vector<std::string>* text = nullptr) {
  NeighborFinding first;
  if (text != nullptr) text->assign(mesh.nodes.size(), "");
  for (const std::size_t start : {0, 1}) {
    for (std::size_t b = start; b < blocks.size(); b += 2) {
      const NeighborFinding found = findBlock(mesh, blocks[b][0], blocks[b][1]);
      // Each order names one check of one node: two blocks never share one.
      if (found.order != NeighborFinding::none) {
        EXPECT_NE(found.order, first.order);
      }
      if (found.order < first.order) first = found;
      if (text != nullptr && found.order == NeighborFinding::none) {
        for (int32_t i = blocks[b][0]; i <= blocks[b][1]; ++i) (*text)[i - 1] = listsText(listsOf(mesh, i));
      }
    }
  }
  return first;
}

TEST(BlockNeighbors, FillsEachBlockAsTheTablesDoAndWritesNoSharedRecord) {
  struct Case {
    const char* label;
    MeshState mesh;
  };
  std::vector<Case> cases;
  {
    MeshState real;
    loadRealMesh(real);
    cases.push_back({"real mesh", std::move(real)});
  }
  cases.push_back({"hexagon with a lone node", hexagon()});
  cases.push_back({"fifteen neighbours", fan(15)});
  // Clockwise and repeated triangles, a record naming no node and one naming
  // a node beyond the mesh.
  MeshState odd =
      makeMesh({{0, 0}, {1, 0}, {0.5, s3}, {-0.5, s3}, {-1, 0}, {-0.5, -s3}, {0.5, -s3}, {5, 5}},
               {{1, 2, 3}, {1, 4, 3}, {1, 4, 5}, {5, 6, 1}, {1, 5, 6}, {1, 6, 7}, {7, 2, 1}});
  odd.triangles.push_back(Triangle{});
  odd.triangles.push_back(newTriangle(9, odd.nodes[6], odd.nodes[7], newPoint(9, 3.0, 3.0, 0.0)));
  odd.numElements = static_cast<int32_t>(odd.triangles.size());
  cases.push_back({"irregular fan", std::move(odd)});

  for (const Case& c : cases) {
    const std::vector<std::string> expected = tableListsText(c.mesh, tablesOf(c.mesh));
    const auto n = static_cast<int32_t>(c.mesh.nodes.size());
    for (const auto& blocks : divisionsOf(n)) {
      SCOPED_TRACE(std::string(c.label) + ", blocks" + divisionText(blocks));
      MeshState mesh = c.mesh;
      const std::string records = sharedRecordsText(mesh);
      std::vector<std::string> lists;
      EXPECT_EQ(findByBlocks(mesh, blocks, &lists).order, NeighborFinding::none);
      for (int32_t i = 1; i <= n; ++i) ASSERT_EQ(lists[i - 1], expected[i - 1]) << "node " << i;
      ASSERT_EQ(sharedRecordsText(mesh), records);
    }
  }
}

TEST(BlockNeighbors, ReportsTheFindingAtWhichTheWholeSearchStops) {
  struct Case {
    const char* label;
    MeshState mesh;
  };
  std::vector<Case> cases;
  cases.push_back({"sixteen neighbours", fan(16)});
  using Triangles = std::vector<std::array<int32_t, 3>>;
  cases.push_back({"seventeen copies of a triangle",
                   makeMesh({{0, 0}, {1, 0}, {0, 1}}, Triangles(17, {1, 2, 3}))});
  cases.push_back({"neighbours with the same coordinates",
                   makeMesh({{0, 0}, {1, 0}, {0, 1}, {2, 2}, {1, 0}}, {{1, 2, 3}, {5, 4, 2}})});
  cases.push_back({"triangle naming a node twice",
                   makeMesh({{0, 0}, {1, 0}, {0, 1}}, {{1, 2, 3}, {3, 2, 3}})});
  {
    // A node named twice by one triangle is counted twice: the ninth such
    // triangle is node 1's seventeenth, met at its second corner.
    MeshState twice = makeMesh({{0, 0}, {1, 0}, {0, 1}}, Triangles(9, {1, 1, 2}));
    cases.push_back({"triangles naming a node twice, counted twice", std::move(twice)});
  }
  {
    // Fourteen neighbours, then a triangle making node 1 its own neighbour
    // twice over: the second of the two appends overflows.
    MeshState self = fan(14);
    self.triangles.push_back(newTriangle(14, self.nodes[0], self.nodes[0], self.nodes[14]));
    self.numElements = static_cast<int32_t>(self.triangles.size());
    cases.push_back({"a node its own neighbour", std::move(self)});
  }
  {
    // Nodes 1..3 overflow at element 34, nodes 4..6 at element 17: the later
    // block's finding comes first.
    Triangles triangles(17, {4, 5, 6});
    triangles.resize(34, {1, 2, 3});
    cases.push_back({"two overflowing triangles, the later nodes first",
                     makeMesh({{0, 0}, {1, 0}, {0, 1}, {5, 5}, {6, 5}, {5, 6}}, triangles)});
  }
  {
    // Nodes 1 and 2 share coordinates; the fan's centre, the last node,
    // has sixteen neighbours. Every capacity check comes before any check of
    // coordinates, whatever the nodes' numbers.
    std::vector<XY> nodes{{0, 0}, {0, 0}, {0, 1}};
    std::vector<std::array<int32_t, 3>> triangles{{1, 2, 3}};
    const int32_t centre = 3 + 16 + 1;
    for (int32_t k = 0; k < 16; ++k) {
      const double angle = 0.1 + 3.0 * k / 16;
      nodes.push_back({10 + std::cos(angle), 10 + std::sin(angle)});
      if (k > 0) triangles.push_back({centre, 3 + k, 4 + k});
    }
    nodes.push_back({10, 10});
    cases.push_back({"coincident low nodes, overflowing last node", makeMesh(nodes, triangles)});
  }
  {
    // Two full fans, centres 1 and 32, then a triangle joining the centres:
    // the append to node 32 comes first and overflows; the one to node 1,
    // in another block, would overflow next.
    std::vector<XY> nodes(33);
    std::vector<std::array<int32_t, 3>> triangles;
    nodes[0] = {0, 0};
    nodes[31] = {10, 0};
    nodes[32] = {5, -5};
    for (int32_t k = 0; k < 15; ++k) {
      const double angle = 0.1 + 3.0 * k / 15;
      nodes[1 + k] = {std::cos(angle), std::sin(angle)};
      nodes[16 + k] = {10 + std::cos(angle), std::sin(angle)};
      if (k > 0) {
        triangles.push_back({1, 1 + k, 2 + k});
        triangles.push_back({32, 16 + k, 17 + k});
      }
    }
    triangles.push_back({32, 1, 33});
    cases.push_back({"two full fans joined", makeMesh(nodes, triangles)});
  }
  {
    // Two pairs of coincident neighbours: the lower node is met first.
    cases.push_back({"two coincident pairs",
                     makeMesh({{0, 0}, {1, 0}, {0, 1}, {2, 2}, {3, 2}, {2, 3}, {2, 3}, {0, 1}},
                              {{4, 5, 6}, {5, 7, 6}, {1, 2, 3}, {2, 8, 3}})});
  }

  for (const Case& c : cases) {
    // The plain search over the whole mesh, and the finder over all nodes.
    const SeenStop expected = seenStopOf([&] { tablesOf(c.mesh); });
    ASSERT_EQ(expected.status, exitFatalMesh) << c.label;
    MeshState whole = c.mesh;
    const SeenStop built = seenStopOf([&] { buildNodeNeighbors(whole); });
    EXPECT_EQ(built.errorText, expected.errorText) << c.label;
    EXPECT_EQ(built.printed, expected.printed) << c.label;
    for (const auto& blocks : divisionsOf(static_cast<int32_t>(c.mesh.nodes.size()))) {
      SCOPED_TRACE(std::string(c.label) + ", blocks" + divisionText(blocks));
      MeshState mesh = c.mesh;
      const NeighborFinding first = findByBlocks(mesh, blocks);
      ASSERT_NE(first.order, NeighborFinding::none);
      const SeenStop seen = seenStopOf([&] { stopOnNeighborFinding(first); });
      EXPECT_EQ(seen.status, expected.status);
      EXPECT_EQ(seen.errorText, expected.errorText);
      EXPECT_EQ(seen.printed, expected.printed);
    }
  }
}

// Many small meshes drawn at random, with the faults drawn in: low node
// numbers named far more often (too many triangles), a few long fans (too
// many neighbours), repeated positions, corners named twice, and corners
// naming no node. Whatever the division, the blocks end as the whole search
// does: the same stop, or the same records.
TEST(BlockNeighbors, MatchesTheWholeSearchOnDrawnMeshes) {
  std::mt19937 draw(20240611);
  auto below = [&draw](uint32_t n) { return static_cast<int32_t>(draw() % n); };
  int passed = 0, tooManyNeighbors = 0, tooManyTriangles = 0, sameCoordinates = 0;
  for (int trial = 0; trial < 400; ++trial) {
    // A fan's centre is every triangle's first corner, its other corners
    // drawn evenly among enough nodes to overflow its row.
    const bool fan = below(4) == 0;
    const int32_t n = fan ? 16 + below(10) : 3 + below(22);
    std::vector<XY> nodes;
    for (int32_t i = 0; i < n; ++i) {
      if (i > 0 && below(40) == 0) {
        nodes.push_back(nodes[below(i)]);
      } else {
        nodes.push_back({static_cast<double>(below(1000)), static_cast<double>(below(1000))});
      }
    }
    MeshState mesh = makeMesh(nodes, {});
    const int32_t numElements = 1 + below(50);
    for (int32_t j = 1; j <= numElements; ++j) {
      std::array<int32_t, 3> v{};
      for (int k = 0; k < 3; ++k) {
        do {
          v[k] = fan ? (k == 0 ? n : 1 + below(n)) : 1 + std::min(below(n), below(n));
        } while (std::find(v.begin(), v.begin() + k, v[k]) != v.begin() + k);
      }
      if (below(60) == 0) v[1] = v[0];
      std::array<Point, 3> corners{};
      for (int k = 0; k < 3; ++k) corners[k] = nodeAt(mesh, v[k]);
      if (below(50) == 0) corners[below(3)].id = below(2) == 0 ? 0 : n + 1;
      mesh.triangles.push_back(newTriangle(j, corners[0], corners[1], corners[2]));
    }
    mesh.numElements = numElements;

    bool stopped = false;
    SeenStop expected;
    std::vector<std::string> wholeLists;
    try {
      wholeLists = tableListsText(mesh, tablesOf(mesh));
    } catch (const ProcessStop& stop) {
      stopped = true;
      expected.status = stop.status;
      expected.errorText = stop.errorText;
      expected.printed = stop.reportText;
    }
    for (const auto& blocks : divisionsOf(n)) {
      SCOPED_TRACE("trial " + std::to_string(trial) + ", blocks" + divisionText(blocks));
      MeshState shared = mesh;
      std::vector<std::string> lists;
      const NeighborFinding first = findByBlocks(shared, blocks, &lists);
      if (!stopped) {
        ASSERT_EQ(first.order, NeighborFinding::none);
        for (int32_t i = 1; i <= n; ++i) ASSERT_EQ(lists[i - 1], wholeLists[i - 1]) << "node " << i;
        continue;
      }
      ASSERT_NE(first.order, NeighborFinding::none);
      const SeenStop seen = seenStopOf([&] { stopOnNeighborFinding(first); });
      ASSERT_EQ(seen.errorText, expected.errorText);
      ASSERT_EQ(seen.printed, expected.printed);
      ASSERT_EQ(seen.status, expected.status);
    }
    if (!stopped) {
      ++passed;
    } else if (expected.errorText.find("neighbours with") != std::string::npos) {
      ++sameCoordinates;
    } else if (expected.errorText.find("neighbours") != std::string::npos) {
      ++tooManyNeighbors;
    } else {
      ++tooManyTriangles;
    }
  }
  // The draw must reach every outcome often enough to mean something.
  EXPECT_GE(passed, 40);
  EXPECT_GE(tooManyNeighbors, 20);
  EXPECT_GE(tooManyTriangles, 40);
  EXPECT_GE(sameCoordinates, 40);
}

}  // namespace
}  // namespace th
