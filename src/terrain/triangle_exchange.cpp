#include "terrain/triangle_exchange.h"

#include <algorithm>
#include <memory>

#include "mesh/mesh_entities.h"
#include "parallel/block_sharing.h"

namespace th {

void exchangeTriangles(const RunContext& run, MeshState& mesh, int32_t first, int32_t last, const int32_t* counts,
                       const int32_t* displacements) {
  // What the collectives would leave in the own block: the count
  // sign-extended back from its low 32 bits, as setStatistics does. Only a
  // count beyond 32 bits changes, so the record is written only then.
  for (int32_t e = first; e <= last; ++e) {
    Triangle& t = triangleAt(mesh, e);
    const int32_t count = getNumSamples(t);
    if (t.numSamples != count) setStatistics(t, getZMean(t), count, getZStdDev(t));
  }
  const RecordBlockSharing sharing(run, {mesh.numElements, first, last, counts, displacements});
  if (sharing.valuesTravel()) {
    // One array per statistic, indexed by element number - 1, each shared
    // in place: every rank writes its own block where it belongs and
    // receives the others' around it. The values and the order of the
    // collectives are those of separate send and receive arrays. The
    // triangle records are large: each is read or written once, and the
    // arrays (20 bytes per element) are written only where something is
    // stored: the own block, the presets where no block covers an element,
    // and what the collectives bring. One entry at least, so that no buffer
    // is a null pointer.
    const std::size_t size = static_cast<std::size_t>(std::max(mesh.numElements, 1));
    const std::unique_ptr<int32_t[]> numSamples(new int32_t[size]);
    const std::unique_ptr<double[]> stdDevs(new double[size]), means(new double[size]);
    for (const auto& [from, to] : sharing.uncoveredRecords()) {
      for (int64_t i = from - 1; i < to; ++i) {
        numSamples[i] = -999;
        stdDevs[i] = -999.0;
        means[i] = -999.0;
      }
    }
    for (int32_t e = first; e <= last; ++e) {
      const Triangle& t = triangleAt(mesh, e);
      numSamples[e - 1] = getNumSamples(t);
      stdDevs[e - 1] = getZStdDev(t);
      means[e - 1] = getZMean(t);
    }
    sharing.share(numSamples.get());
    sharing.share(stdDevs.get());
    sharing.share(means.get());
    for (const auto& [from, to] : sharing.recordsToStore()) {
      for (int64_t e = from; e <= to; ++e) {
        setStatistics(triangleAt(mesh, static_cast<int32_t>(e)), means[e - 1], numSamples[e - 1], stdDevs[e - 1]);
      }
    }
  }
  sharing.finish();
}

}  // namespace th
