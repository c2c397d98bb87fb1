#include "mesh/node_neighbors.h"

#include <array>
#include <cmath>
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

std::vector<int32_t> pointsOf(const Point& p) {
  return std::vector<int32_t>(p.neighborPoints.begin(),
                              p.neighborPoints.begin() + p.numNeighborPoints);
}

std::vector<int32_t> shapesOf(const Point& p) {
  return std::vector<int32_t>(p.neighborShapes.begin(),
                              p.neighborShapes.begin() + p.numNeighborShapes);
}

// Entries past numNeighborShapes must all be 0.
void expectUnusedShapesZero(const Point& p) {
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
  const Point& centre = nodeAt(mesh, 1);
  EXPECT_EQ(centre.numNeighborPoints, 7);
  EXPECT_EQ(pointsOf(centre), (std::vector<int32_t>{1, 2, 7, 6, 5, 4, 3}));
  EXPECT_EQ(centre.numNeighborShapes, 6);
  EXPECT_EQ(shapesOf(centre), (std::vector<int32_t>{6, 5, 4, 3, 2, 1}));
  expectUnusedShapesZero(centre);

  // Boundary node 2 at (1, 0): node 7 at bearing 120, node 1 at 180, node 3
  // at 240; the gap from 3 round to 7 lies outside the mesh.
  const Point& boundary = nodeAt(mesh, 2);
  EXPECT_EQ(pointsOf(boundary), (std::vector<int32_t>{2, 7, 1, 3}));
  EXPECT_EQ(boundary.numNeighborShapes, 3);
  EXPECT_EQ(shapesOf(boundary), (std::vector<int32_t>{6, 1, 0}));
  expectUnusedShapesZero(boundary);

  const Point& alone = nodeAt(mesh, 8);
  EXPECT_EQ(pointsOf(alone), (std::vector<int32_t>{8}));
  EXPECT_EQ(alone.numNeighborShapes, 0);
  expectUnusedShapesZero(alone);

  // Every triangle fills one gap at each of its three corners.
  int filled = 0;
  for (const Point& p : mesh.nodes) {
    for (int32_t shape : shapesOf(p)) filled += shape != 0;
  }
  EXPECT_EQ(filled, 18);
}

TEST(BuildNodeNeighbors, ListsEastSouthWestNorthAndLeavesClockwiseTrianglesOut) {
  // Node 1 at the origin; 2 east, 3 north, 4 west, 5 south.
  const std::vector<XY> cross{{0, 0}, {1, 0}, {0, 1}, {-1, 0}, {0, -1}};
  MeshState ccw = makeMesh(cross, {{1, 2, 3}, {1, 3, 4}, {1, 4, 5}, {1, 5, 2}});
  buildNodeNeighbors(ccw);
  EXPECT_EQ(pointsOf(nodeAt(ccw, 1)), (std::vector<int32_t>{1, 2, 5, 4, 3}));
  EXPECT_EQ(shapesOf(nodeAt(ccw, 1)), (std::vector<int32_t>{4, 3, 2, 1}));
  // Node 3 sees 2 at bearing 45, 1 at 90, 4 at 135.
  EXPECT_EQ(pointsOf(nodeAt(ccw, 3)), (std::vector<int32_t>{3, 2, 1, 4}));
  EXPECT_EQ(shapesOf(nodeAt(ccw, 3)), (std::vector<int32_t>{1, 2, 0}));

  // Triangle 2 listed clockwise: still an edge source, but in no slot.
  MeshState cw = makeMesh(cross, {{1, 2, 3}, {1, 4, 3}, {1, 4, 5}, {1, 5, 2}});
  buildNodeNeighbors(cw);
  EXPECT_EQ(pointsOf(nodeAt(cw, 1)), (std::vector<int32_t>{1, 2, 5, 4, 3}));
  EXPECT_EQ(shapesOf(nodeAt(cw, 1)), (std::vector<int32_t>{4, 3, 0, 1}));
  EXPECT_EQ(shapesOf(nodeAt(cw, 3)), (std::vector<int32_t>{1, 0, 0}));
  EXPECT_EQ(pointsOf(nodeAt(cw, 4)), (std::vector<int32_t>{4, 1, 5, 3}));
  EXPECT_EQ(shapesOf(nodeAt(cw, 4)), (std::vector<int32_t>{3, 0, 0}));
}

TEST(BuildNodeNeighbors, GivesTheGapToTheLaterCopyOfATriangleListedTwice) {
  MeshState mesh = makeMesh({{0, 0}, {1, 0}, {0, 1}}, {{1, 2, 3}, {2, 3, 1}});
  buildNodeNeighbors(mesh);
  EXPECT_EQ(pointsOf(nodeAt(mesh, 1)), (std::vector<int32_t>{1, 2, 3}));
  EXPECT_EQ(shapesOf(nodeAt(mesh, 1)), (std::vector<int32_t>{0, 2}));
}

TEST(BuildNodeNeighbors, SkipsTrianglesNamingNoNode) {
  MeshState mesh = hexagon();
  // Records the reader could not fill, and a vertex id beyond the nodes.
  mesh.triangles.push_back(Triangle{});
  mesh.triangles.push_back(newTriangle(8, mesh.nodes[0], mesh.nodes[7], newPoint(9, 3.0, 3.0, 0.0)));
  mesh.numElements = static_cast<int32_t>(mesh.triangles.size());
  buildNodeNeighbors(mesh);
  EXPECT_EQ(pointsOf(nodeAt(mesh, 1)), (std::vector<int32_t>{1, 2, 7, 6, 5, 4, 3}));
  EXPECT_EQ(shapesOf(nodeAt(mesh, 1)), (std::vector<int32_t>{6, 5, 4, 3, 2, 1}));
  EXPECT_EQ(pointsOf(nodeAt(mesh, 8)), (std::vector<int32_t>{8}));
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

const std::string fatalHeading =
    "\n !!! WARNING - FATAL ERROR in subroutine findNeighbors !!!\n";
const std::string fatalClosing = " !!!!!! Execution will now be terminated !!!!!!\n";
const std::string capacityMessage =
    fatalHeading + " The dimensioning parameter maxNodeConnections is too small\n" +
    " There is a problem with the dynamic memory allocation\n" + fatalClosing;

TEST(BuildNodeNeighbors, AcceptsFifteenNeighboursAndStopsAtTheSixteenth) {
  MeshState full = fan(15);
  buildNodeNeighbors(full);
  const Point& centre = nodeAt(full, 1);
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
  std::string printed;
  const ProcessStop stop = stopOf([&] {
    CoutCapture capture;
    try {
      buildNodeNeighbors(over);
    } catch (...) {
      printed = capture.text();
      throw;
    }
  });
  EXPECT_EQ(stop.status, exitFatalMesh);
  EXPECT_EQ(stop.errorText, "terrain_heights: fatal mesh error: node 1 has more than 15 neighbours");
  EXPECT_EQ(printed, capacityMessage);
}

TEST(BuildNodeNeighbors, StopsOnATriangleListedMoreOftenThanANodeCanHold) {
  std::vector<std::array<int32_t, 3>> copies(17, {1, 2, 3});
  MeshState mesh = makeMesh({{0, 0}, {1, 0}, {0, 1}}, copies);
  std::string printed;
  const ProcessStop stop = stopOf([&] {
    CoutCapture capture;
    try {
      buildNodeNeighbors(mesh);
    } catch (...) {
      printed = capture.text();
      throw;
    }
  });
  EXPECT_EQ(stop.status, exitFatalMesh);
  EXPECT_EQ(stop.errorText,
            "terrain_heights: fatal mesh error: node 1 lies in more than 16 triangles");
  EXPECT_EQ(printed, capacityMessage);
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
  // Every rank checks the whole mesh, whatever block of nodes it orders:
  // the block holding both nodes, one of them, neither, or none at all.
  const std::vector<std::array<int32_t, 2>> blocks{{1, 5}, {1, 1}, {2, 2}, {3, 3}, {4, 5}, {6, 5}};
  for (Case& c : cases) {
    for (const auto& [first, last] : blocks) {
      SCOPED_TRACE(std::string(c.label) + ", block " + std::to_string(first) + ".." +
                   std::to_string(last));
      MeshState mesh = c.mesh;
      std::string printed;
      const ProcessStop stop = stopOf([&] {
        CoutCapture capture;
        try {
          buildNodeNeighbors(mesh, first, last);
        } catch (...) {
          printed = capture.text();
          throw;
        }
      });
      EXPECT_EQ(stop.status, exitFatalMesh);
      EXPECT_EQ(stop.errorText, "terrain_heights: fatal mesh error: " + c.summary);
      EXPECT_EQ(printed, fatalHeading + c.line + fatalClosing);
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
      tables.elementNodes[(j - 1) * 3 + (k - 1)] = getVertex(triangleAt(mesh, j), k).id;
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
    const Point& p = nodeAt(mesh, i);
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
        const int32_t id = getVertex(t, v).id;
        found += id == i || id == a || id == b;
      }
      ASSERT_EQ(found, 3) << "node " << i << " slot " << k;
    }
  }
  for (std::size_t e = 1; e < slots.size(); ++e) ASSERT_EQ(slots[e], 3) << "triangle " << e;
}

// The records must hold what setNeighbors stores from the plain tables, for
// the nodes of the block, and nothing for the others.
void expectRecordsMatchTables(const MeshState& mesh, const NeighborTables& tables, int32_t first,
                              int32_t last) {
  for (int32_t i = 1; i <= tables.numNodes; ++i) {
    const Point& p = nodeAt(mesh, i);
    Point expected = p;
    if (i >= first && i <= last) {
      const int32_t count = tables.neighborCount[i - 1];
      setNeighbors(expected, count, count - 1, tableRow(tables.neighborPointTable, i),
                   tableRow(tables.neighborShapeTable, i));
    } else {
      setNeighbors(expected, 0, 0, nullptr, nullptr);
    }
    ASSERT_EQ(p.numNeighborPoints, expected.numNeighborPoints) << "node " << i;
    ASSERT_EQ(p.numNeighborShapes, expected.numNeighborShapes) << "node " << i;
    ASSERT_EQ(p.neighborPoints, expected.neighborPoints) << "node " << i;
    ASSERT_EQ(p.neighborShapes, expected.neighborShapes) << "node " << i;
  }
}

TEST(BuildNodeNeighbors, FillsTheBlockAsTheTablesDoAndLeavesTheOtherNodesEmpty) {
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
    const std::vector<std::array<int32_t, 2>> blocks{{1, n}, {1, n / 2}, {n / 2 + 1, n}, {2, 2}, {n + 1, n}};
    for (const auto& [first, last] : blocks) {
      SCOPED_TRACE(std::string(c.label) + ", block " + std::to_string(first) + ".." + std::to_string(last));
      // The records start with the lists of an earlier, different block.
      buildNodeNeighbors(c.mesh, last + 1, n);
      buildNodeNeighbors(c.mesh, first, last);
      expectRecordsMatchTables(c.mesh, tables, first, last);
    }
    buildNodeNeighbors(c.mesh);
    expectRecordsMatchTables(c.mesh, tables, 1, n);
  }
}

}  // namespace
}  // namespace th
