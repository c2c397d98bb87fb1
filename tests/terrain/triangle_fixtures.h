// Triangles given by their vertices' points, for the terrain tests: each
// point becomes a node of the mesh, numbered by its position, and the
// triangle names those nodes, as a loaded grid's triangles do.
#pragma once

#include <array>
#include <cstdint>

#include "mesh/mesh_entities.h"

namespace th {

inline const Triangle& addTriangle(MeshState& mesh, int32_t id, const Point& a, const Point& b, const Point& c) {
  std::array<int32_t, 3> numbers{};
  int k = 0;
  for (Point p : {a, b, c}) {
    p.id = static_cast<int32_t>(mesh.nodes.size()) + 1;
    mesh.nodes.push_back(p);
    mesh.nodeDepths.push_back(0.0);
    numbers[k++] = p.id;
  }
  mesh.numNodes = static_cast<int32_t>(mesh.nodes.size());
  mesh.triangles.push_back(meshTriangle(mesh, id, numbers));
  mesh.numElements = static_cast<int32_t>(mesh.triangles.size());
  return mesh.triangles.back();
}

}  // namespace th
