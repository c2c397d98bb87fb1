#include "terrain/triangle_exchange.h"

#include <mpi.h>

#include <algorithm>
#include <type_traits>
#include <vector>

namespace th {

static_assert(std::is_same_v<int32_t, int>, "counts and displacements are handed to MPI as int arrays");

namespace {

// One array per statistic, indexed by element number - 1, gathered in place:
// each rank writes its own block where it belongs and receives the others'
// around it. Only one such array lives at a time, and each statistic is
// stored into the triangles before the next is gathered, so the exchange
// costs 8 bytes per element at its peak instead of twice 20. The values and
// the order of the collectives are those of separate send and receive
// arrays.
template <typename Value>
std::vector<Value> gatherStatistic(const MeshState& mesh, int32_t first, int32_t last,
                                   const int32_t* counts, const int32_t* displacements,
                                   Value preset, MPI_Datatype type, Value (*get)(const Triangle&)) {
  // One entry at least, so that the buffer is never a null pointer.
  std::vector<Value> values(std::max<std::size_t>(mesh.numElements, 1), preset);
  for (int32_t e = first; e <= last; ++e) values[e - 1] = get(triangleAt(mesh, e));
  MPI_Allgatherv(MPI_IN_PLACE, 0, MPI_DATATYPE_NULL, values.data(), counts, displacements, type,
                 MPI_COMM_WORLD);
  return values;
}

int32_t countOf(const Triangle& t) { return getNumSamples(t); }  // the low 32 bits
double stdDevOf(const Triangle& t) { return getZStdDev(t); }
double meanOf(const Triangle& t) { return getZMean(t); }

}  // namespace

void exchangeTriangles(MeshState& mesh, int32_t first, int32_t last, const int32_t* counts,
                       const int32_t* displacements) {
  const int32_t numElements = mesh.numElements;

  {
    const std::vector<int32_t> numSamples = gatherStatistic<int32_t>(
        mesh, first, last, counts, displacements, -999, MPI_INT32_T, countOf);
    // Sign-extended back into the 64-bit field, as setStatistics does.
    for (int32_t e = 1; e <= numElements; ++e) triangleAt(mesh, e).numSamples = numSamples[e - 1];
  }
  {
    const std::vector<double> stdDevs = gatherStatistic<double>(
        mesh, first, last, counts, displacements, -999.0, MPI_DOUBLE, stdDevOf);
    for (int32_t e = 1; e <= numElements; ++e) triangleAt(mesh, e).zStdDev = stdDevs[e - 1];
  }
  const std::vector<double> means = gatherStatistic<double>(
      mesh, first, last, counts, displacements, -999.0, MPI_DOUBLE, meanOf);
  // The count and the deviation already stand in the record: setStatistics
  // with them and the mean leaves every triangle as the three gathered values.
  for (int32_t e = 1; e <= numElements; ++e) {
    Triangle& t = triangleAt(mesh, e);
    setStatistics(t, means[e - 1], getNumSamples(t), t.zStdDev);
  }
}

}  // namespace th
