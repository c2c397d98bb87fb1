#include "terrain/triangle_exchange.h"

#include <mpi.h>

#include <algorithm>
#include <type_traits>
#include <vector>

namespace th {

static_assert(std::is_same_v<int32_t, int>, "counts and displacements are handed to MPI as int arrays");

void exchangeTriangles(MeshState& mesh, int32_t first, int32_t last, const int32_t* counts,
                       const int32_t* displacements) {
  // One array per statistic, indexed by element number - 1, each gathered in
  // place: every rank writes its own block where it belongs and receives the
  // others' around it. The values and the order of the collectives are those
  // of separate send and receive arrays. The triangle records are large, so
  // they are read once to fill all three arrays and written once from them
  // (20 bytes per element meanwhile). One entry at least, so that no buffer
  // is a null pointer.
  const std::size_t size = std::max<std::size_t>(mesh.numElements, 1);
  std::vector<int32_t> numSamples(size, -999);
  std::vector<double> stdDevs(size, -999.0), means(size, -999.0);
  for (int32_t e = first; e <= last; ++e) {
    const Triangle& t = triangleAt(mesh, e);
    numSamples[e - 1] = getNumSamples(t);  // the low 32 bits
    stdDevs[e - 1] = getZStdDev(t);
    means[e - 1] = getZMean(t);
  }
  MPI_Allgatherv(MPI_IN_PLACE, 0, MPI_DATATYPE_NULL, numSamples.data(), counts, displacements, MPI_INT32_T,
                 MPI_COMM_WORLD);
  MPI_Allgatherv(MPI_IN_PLACE, 0, MPI_DATATYPE_NULL, stdDevs.data(), counts, displacements, MPI_DOUBLE,
                 MPI_COMM_WORLD);
  MPI_Allgatherv(MPI_IN_PLACE, 0, MPI_DATATYPE_NULL, means.data(), counts, displacements, MPI_DOUBLE,
                 MPI_COMM_WORLD);
  // The count is sign-extended back into the 64-bit field, as setStatistics does.
  for (int32_t e = 1; e <= mesh.numElements; ++e) {
    setStatistics(triangleAt(mesh, e), means[e - 1], numSamples[e - 1], stdDevs[e - 1]);
  }
}

}  // namespace th
