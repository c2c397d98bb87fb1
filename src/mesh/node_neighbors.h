// The node neighbour finder: for every node, its neighbours ordered
// clockwise by bearing and the triangle filling each gap between them.
#pragma once

#include "mesh/mesh_entities.h"

namespace th {

// Fills the four neighbour fields of every node of the mesh. Stops the
// process (exit status 3) on a node with more than 15 neighbours or on two
// neighbouring nodes with the same coordinates.
void buildNodeNeighbors(MeshState& mesh);

}  // namespace th
