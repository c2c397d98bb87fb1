#include "terrain/triangle_exchange.h"

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "parallel/collectives.h"
#include "terrain/machine_mesh.h"

namespace th {

void exchangeTriangles(const RunContext& run, MeshState& mesh, int32_t first, int32_t last, const int32_t* counts,
                       const int32_t* displacements) {
  const int numRanks = run.numRanks;
  // What the collectives would leave in the own block: the count
  // sign-extended back from its low 32 bits, as setStatistics does. Only a
  // count beyond 32 bits changes, so the record is written only then.
  auto keepLowBits = [&mesh](int32_t e) {
    Triangle& t = triangleAt(mesh, e);
    const int32_t count = getNumSamples(t);
    if (t.numSamples != count) setStatistics(t, getZMean(t), count, getZStdDev(t));
  };
  if (oneMeshForTheJob(run)) {
    // One mesh for the whole job: every rank wrote its own block into it.
    for (int32_t e = first; e <= last; ++e) keepLowBits(e);
    syncMachine(run);
    return;
  }
  // One array per statistic, indexed by element number - 1, each gathered in
  // place: every rank writes its own block where it belongs and receives the
  // others' around it. The values and the order of the collectives are those
  // of separate send and receive arrays. The triangle records are large:
  // each is read or written once, and the arrays (20 bytes per element) are
  // written only where something is stored: the own block, the presets where
  // no block covers an element, and what the collectives bring. One entry at
  // least, so that no buffer is a null pointer.
  const int64_t numElements = mesh.numElements;
  const std::size_t size = static_cast<std::size_t>(std::max<int64_t>(numElements, 1));
  const std::unique_ptr<int32_t[]> numSamples(new int32_t[size]);
  const std::unique_ptr<double[]> stdDevs(new double[size]), means(new double[size]);
  auto preset = [&](int64_t begin, int64_t end) {  // entries begin..end-1
    for (int64_t i = std::max<int64_t>(begin, 0); i < std::min<int64_t>(end, numElements); ++i) {
      numSamples[i] = -999;
      stdDevs[i] = -999.0;
      means[i] = -999.0;
    }
  };
  std::vector<std::pair<int64_t, int64_t>> blocks;  // begin, end of every rank's block
  for (int q = 0; q < numRanks; ++q) {
    if (counts[q] > 0) blocks.emplace_back(displacements[q], int64_t{displacements[q]} + counts[q]);
  }
  std::sort(blocks.begin(), blocks.end());
  int64_t covered = 0;
  for (const auto& [begin, end] : blocks) {
    preset(covered, begin);
    covered = std::max(covered, end);
  }
  preset(covered, numElements);

  for (int32_t e = first; e <= last; ++e) {
    keepLowBits(e);
    const Triangle& t = triangleAt(mesh, e);
    numSamples[e - 1] = getNumSamples(t);
    stdDevs[e - 1] = getZStdDev(t);
    means[e - 1] = getZMean(t);
  }
  shareBlocks(run.world, numSamples.get(), counts, displacements);
  shareBlocks(run.world, stdDevs.get(), counts, displacements);
  shareBlocks(run.world, means.get(), counts, displacements);
  auto store = [&](int32_t e) { setStatistics(triangleAt(mesh, e), means[e - 1], numSamples[e - 1], stdDevs[e - 1]); };
  if (meshIsShared(run)) {
    // The machine's ranks share the records: each stores a share of them
    // (the machine's own blocks again, with the values they hold).
    const Share share = machineShare(run, mesh.numElements);
    for (auto e = static_cast<int32_t>(share.first); e <= share.last; ++e) store(e);
    syncMachine(run);
    return;
  }
  // The own block stands already; an empty one has first = last + 1.
  for (int32_t e = 1; e < first && e <= mesh.numElements; ++e) store(e);
  for (int32_t e = std::max(last + 1, 1); e <= mesh.numElements; ++e) store(e);
}

}  // namespace th
