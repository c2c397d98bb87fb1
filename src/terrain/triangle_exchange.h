// After the element phase each rank knows the statistics of its own block of
// triangles only; the exchange gives every rank those of all triangles.
#pragma once

#include <cstdint>

#include "mesh/mesh_entities.h"
#include "parallel/run_context.h"

namespace th {

// Collective over the run's world, entered once by every rank with the element
// partition (first..last of this rank, counts and displacements of all):
// three MPI_Allgatherv, sample counts (4-byte integers, the low 32 bits),
// standard deviations, then means (8-byte reals). Afterwards every triangle
// of every rank holds the statistics its owner computed; element numbers no
// block covers would receive -999, -999.0, -999.0.
void exchangeTriangles(const RunContext& run, MeshState& mesh, int32_t first, int32_t last, const int32_t* counts,
                       const int32_t* displacements);

}  // namespace th
