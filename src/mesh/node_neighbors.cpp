#include "mesh/node_neighbors.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <iostream>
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
  std::cout << '\n'
            << fatalHeading << '\n'
            << " The dimensioning parameter maxNodeConnections is too small\n"
            << " There is a problem with the dynamic memory allocation\n"
            << fatalClosing << '\n'
            << std::flush;
  stopProcess(exitFatalMesh, "terrain_heights: fatal mesh error: " + summary);
}

[[noreturn]] void stopOnCoincidentNodes(int32_t node, int32_t neighbor) {
  std::cout << '\n'
            << fatalHeading << '\n'
            << " Nodes " << formatInteger(node, 7) << " and " << formatInteger(neighbor, 7)
            << " have the same coordinates\n"
            << fatalClosing << '\n'
            << std::flush;
  stopProcess(exitFatalMesh, "terrain_heights: fatal mesh error: nodes " + std::to_string(node) +
                                 " and " + std::to_string(neighbor) +
                                 " are neighbours with the same coordinates");
}

std::size_t lengthOf(int32_t count) { return count < 1 ? 0 : static_cast<std::size_t>(count); }

// Appends value to a node's row of neighbours in discovery order.
void appendNeighbor(NeighborTables& tables, int32_t node, int32_t value) {
  int32_t& count = tables.neighborCount[node - 1];
  if (++count > maxNeighbors) {
    stopOnCapacity("node " + std::to_string(node) + " has more than " +
                   std::to_string(maxNeighbors) + " neighbours");
  }
  tableRow(tables.neighborPointTable, node)[count - 1] = value;
}

// Phase 2: every triangle is recorded at its corners, and its vertices become
// each other's neighbours.
void collectNeighbors(NeighborTables& tables) {
  const int32_t numNodes = tables.numNodes;
  auto isNode = [numNodes](int32_t n) { return n >= 1 && n <= numNodes; };
  for (int32_t j = 1; j <= tables.numElements; ++j) {
    const int32_t* corners = &tables.elementNodes[static_cast<std::size_t>(j - 1) * 3];
    const int32_t s = corners[0], t = corners[1], u = corners[2];
    // A record the reader could not fill names node 0: it has no corners.
    if (!isNode(s) || !isNode(t) || !isNode(u)) continue;

    for (const int32_t corner : {s, t, u}) {
      int32_t& count = tables.nodeElementCount[corner - 1];
      // More triangles than columns only come from triangles listed twice.
      if (++count > maxNodeConnections) {
        stopOnCapacity("node " + std::to_string(corner) + " lies in more than " +
                       std::to_string(maxNodeConnections) + " triangles");
      }
      tableRow(tables.neighborShapeTable, corner)[count - 1] = j;
    }

    const std::array<std::array<int32_t, 2>, 3> pairs{{{s, t}, {s, u}, {t, u}}};
    for (const auto& [a, b] : pairs) {
      const int32_t* row = tableRow(tables.neighborPointTable, a);
      const int32_t* rowEnd = row + tables.neighborCount[a - 1];
      // The relation is kept symmetric, so one side tells.
      if (std::find(row, rowEnd, b) != rowEnd) continue;
      appendNeighbor(tables, a, b);
      appendNeighbor(tables, b, a);
    }
  }
}

// Phase 3: each node's neighbours in increasing bearing, clockwise from +x,
// after the node itself.
void orderNeighbors(NeighborTables& tables) {
  std::array<int32_t, maxNodeConnections> list{};
  std::array<double, maxNodeConnections> neighborAngles{};
  for (int32_t i = 1; i <= tables.numNodes; ++i) {
    int32_t* row = tableRow(tables.neighborPointTable, i);
    const int32_t n = tables.neighborCount[i - 1];
    const double xi = tables.nodeX[i - 1], yi = tables.nodeY[i - 1];
    for (int32_t k = 0; k < n; ++k) {
      const int32_t m = row[k];
      list[k] = m;
      const double dx = tables.nodeX[m - 1] - xi;
      const double dy = tables.nodeY[m - 1] - yi;
      const double d = std::sqrt(dx * dx + dy * dy);
      if (d == 0.0) stopOnCoincidentNodes(i, m);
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
    double floor = -1.0;
    int32_t best = 0;
    for (int32_t k = 0; k < n; ++k) {
      double bestAngle = 400.0;
      for (int32_t p = 0; p < n; ++p) {
        if (neighborAngles[p] < bestAngle && neighborAngles[p] > floor) {
          bestAngle = neighborAngles[p];
          best = p;
        }
      }
      row[k + 1] = list[best];
      floor = bestAngle;
    }
    row[0] = i;
    tables.neighborCount[i - 1] = n + 1;
  }
}

// Phase 4: the gap between consecutive neighbours A and B (B next clockwise)
// is filled by the triangle at i whose vertices run i, B, A, which is the
// counter-clockwise one.
void pairTrianglesWithGaps(NeighborTables& tables) {
  std::array<int32_t, maxNodeConnections> list{};
  for (int32_t i = 1; i <= tables.numNodes; ++i) {
    const int32_t* points = tableRow(tables.neighborPointTable, i);
    int32_t* shapes = tableRow(tables.neighborShapeTable, i);
    const int32_t w = tables.nodeElementCount[i - 1];
    const int32_t n = tables.neighborCount[i - 1] - 1;
    std::copy_n(shapes, w, list.begin());
    std::fill_n(shapes, w, 0);
    for (int32_t k = 1; k <= n; ++k) {
      const int32_t a = points[k];
      const int32_t b = k == n ? points[1] : points[k + 1];
      for (int32_t p = 0; p < w; ++p) {
        const int32_t e = list[p];
        if (e == 0) continue;
        const int32_t* v = &tables.elementNodes[static_cast<std::size_t>(e - 1) * 3];
        int32_t f = 0, g = 0;
        if (v[0] == i) {
          f = v[1];
          g = v[2];
        } else if (v[1] == i) {
          f = v[2];
          g = v[0];
        } else {
          f = v[0];
          g = v[1];
        }
        // No break: of two copies of one triangle the later one keeps the gap.
        if (f == b && g == a) {
          shapes[k - 1] = e;
          list[p] = 0;
        }
      }
    }
  }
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
  // Phase 1: clear, so that a repeated call gives the same result.
  std::fill(tables.neighborCount.begin(), tables.neighborCount.end(), 0);
  std::fill(tables.nodeElementCount.begin(), tables.nodeElementCount.end(), 0);
  std::fill(tables.neighborPointTable.begin(), tables.neighborPointTable.end(), 0);
  std::fill(tables.neighborShapeTable.begin(), tables.neighborShapeTable.end(), 0);
  collectNeighbors(tables);
  orderNeighbors(tables);
  pairTrianglesWithGaps(tables);
}

void buildNodeNeighbors(MeshState& mesh) {
  // The tables are needed only here; releasing them on return keeps the
  // mesh itself as the only large storage of the run.
  NeighborTables tables;
  allocateNeighborTables(tables, static_cast<int32_t>(mesh.nodes.size()),
                         static_cast<int32_t>(mesh.triangles.size()));
  for (int32_t i = 0; i < tables.numNodes; ++i) {
    tables.nodeX[i] = mesh.nodes[i].x;
    tables.nodeY[i] = mesh.nodes[i].y;
  }
  // Node numbers are the ids of the triangles' vertex copies.
  for (std::size_t j = 0; j < mesh.triangles.size(); ++j) {
    const Triangle& t = mesh.triangles[j];
    for (int k = 0; k < 3; ++k) tables.elementNodes[j * 3 + k] = t.vertexIds[k];
  }
  findNeighbors(tables);
  for (int32_t i = 1; i <= tables.numNodes; ++i) {
    const int32_t count = tables.neighborCount[i - 1];
    setNeighbors(mesh.nodes[i - 1], count, count - 1, tableRow(tables.neighborPointTable, i),
                 tableRow(tables.neighborShapeTable, i));
  }
}

}  // namespace th
