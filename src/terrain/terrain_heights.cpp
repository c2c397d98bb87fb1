#include "terrain/terrain_heights.h"

#include <algorithm>
#include <numeric>
#include <climits>
#include <cstdint>
#include <ostream>
#include <vector>

#include "common/process_stop.h"
#include "common/text_format.h"
#include "mesh/node_neighbors.h"
#include "parallel/block_sharing.h"
#include "parallel/collectives.h"
#include "parallel/block_partition.h"
#include "terrain/element_sampling.h"
#include "terrain/machine_mesh.h"
#include "terrain/node_heights.h"
#include "terrain/triangle_exchange.h"

namespace th {

std::string timingLine(int32_t rank, std::string_view name, double seconds) {
  std::string label = " ";
  label += name;
  label += " = ";
  return "rank= " + formatInteger(rank, 4) + formatText(label, 25) + formatFixed(seconds, 15, 2) +
         " seconds";
}

void findNodeNeighbors(const RunContext& run, MeshState& mesh, int32_t first, int32_t last) {
  // Each rank writes the lists of its own block only (on a shared mesh no
  // other rank writes them), and the checks of all blocks together cover
  // the whole mesh: the first finding in the order of a search over the
  // whole mesh stops every rank with the same message.
  NeighborFinding finding;
  {
    const NodeTriangleTable table = nodeTriangleTable(mesh, first, last);
    finding = findBlockNeighbors(mesh, table.view(), first, last, mesh.neighbors);
  }
  if (run.numRanks > 1) {
    int64_t order = finding.order;
    minOverRanks(run.world, &order, 1);
    if (order == NeighborFinding::none) return;
    constexpr int32_t noValue = INT32_MAX;
    int32_t what[3] = {noValue, noValue, noValue};
    if (finding.order == order) {
      what[0] = finding.kind;
      what[1] = finding.node;
      what[2] = finding.neighbor;
    }
    minOverRanks(run.world, what, 3);
    finding = NeighborFinding{order, what[0], what[1], what[2]};
  }
  if (finding.order == NeighborFinding::none) return;
  try {
    stopOnNeighborFinding(finding);
  } catch (ProcessStop& stop) {
    // Every rank stops here with the same message: the job ends in order.
    stop.everyRankStops = run.numRanks > 1;
    throw;
  }
}

std::vector<int64_t> cumulativeElementWorkOnMachine(const RunContext& run, const MeshState& mesh,
                                                    const DemRaster& dem) {
  const int32_t numElements = std::max(mesh.numElements, 0);
  // Entry e is element e's work, then the sum of elements 1..e.
  std::vector<int64_t> sums(static_cast<std::size_t>(numElements) + 1, 0);
  computeInMachineShares(run, numElements, sums.data() + 1, [&](int32_t first, int32_t last, int64_t* out) {
    elementWork(mesh, dem, first, last, out - (first - 1) - 1);
  });
  std::partial_sum(sums.begin(), sums.end(), sums.begin());
  return sums;
}

void computeTerrainHeights(const RunContext& run, MeshState& mesh, DemSource& demSource) {
  const DemRaster& dem = demSource.raster();
  std::ostream& out = *run.report;
  const int numRanks = run.numRanks, rank = run.rank;
  // Each rank's lines go out as soon as a phase ends, so that a long run
  // shows its progress and the ranks' lines interleave by phase.
  auto printTiming = [&](std::string_view name, double phaseStart) {
    const double elapsed = wallTime() - phaseStart;
    out << timingLine(rank, name, elapsed) << std::endl;
  };

  // The heights of every node have a place on every rank, whatever the
  // grid reader left there.
  if (mesh.nodeHeights.size() < static_cast<std::size_t>(mesh.numNodes)) mesh.nodeHeights.resize(mesh.numNodes, 0.0);
  if (mesh.nodeDepths.size() < static_cast<std::size_t>(mesh.numNodes)) mesh.nodeDepths.resize(mesh.numNodes, 0.0);

  std::vector<int32_t> counts(numRanks), displacements(numRanks);
  int32_t first = 0, last = -1;

  // Element phase: the rank's block of triangles.
  // Blocks of equal estimated work, not equal counts: a graded mesh numbered
  // from the shore outward puts most of the samples in a few blocks. The
  // estimate reads every element (0.09 s for 2 million, shared among the
  // ranks of a machine): one rank, with nothing to balance, is spared it.
  if (numRanks > 1) {
    partitionBlocksByWork(cumulativeElementWorkOnMachine(run, mesh, dem), numRanks, rank, first, last, counts.data(),
                          displacements.data());
  } else {
    partitionBlocks(mesh.numElements, numRanks, rank, first, last, counts.data(), displacements.data());
  }
  double phaseStart = wallTime();
  {
    ElementPhase phase = makeElementPhase(demSource);
    for (int32_t e = first; e <= last; ++e) sampleTriangle(phase, mesh, e, out);
  }  // the rest of the run reads no raster
  printTiming("elementLoopTime", phaseStart);

  phaseStart = wallTime();
  exchangeTriangles(run, mesh, first, last, counts.data(), displacements.data());
  printTiming("exchangeTrianglesTime", phaseStart);

  // Node phase: the rank's block of nodes (the element partition is done
  // with). Only these nodes' neighbour lists are read, so only they are
  // ordered; the whole mesh is still checked, the same way on every rank.
  partitionBlocks(mesh.numNodes, numRanks, rank, first, last, counts.data(), displacements.data());
  findNodeNeighbors(run, mesh, first, last);

  phaseStart = wallTime();
  const NodeLoopResult land = runNodeLoop(mesh, first, last, out);
  printTiming("nodeLoopTime", phaseStart);

  phaseStart = wallTime();
  gatherNodeHeights(run, mesh, first, last, counts.data(), displacements.data());
  printTiming("gathervTime", phaseStart);

  writeBathyTopo(run, mesh, counts.data(), displacements.data());

  // Per rank, over its own land points; never combined across ranks.
  if (land.landCount > 0) {
    out << datumOffsetLine(land.landCount, land.datumOffsetSum / land.landCount) << std::endl;
  }
}

}  // namespace th
