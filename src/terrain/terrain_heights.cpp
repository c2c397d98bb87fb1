#include "terrain/terrain_heights.h"

#include <algorithm>
#include <numeric>
#include <climits>
#include <cstdint>
#include <iterator>
#include <ostream>
#include <vector>

#include "common/phase_log.h"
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

namespace {

// The lists of nodes first..last over the machine's table of the triangles
// at each node, which its ranks build together in a window they share: a
// counting sort over the corners, each rank counting and placing those of a
// share of the elements, so that no rank reads every triangle. Each rank
// then writes its lists over its own nodes' rows. The window is returned,
// null with nothing found when the machine's shared memory cannot hold the
// table.
std::unique_ptr<SharedWindow> findWithMachineTable(const RunContext& run, MeshState& mesh, int32_t first,
                                                   int32_t last, NeighborFinding& finding) {
  PhaseMark tablePhase(run.phaseLog, "neighborTable");
  const auto numNodes = static_cast<int32_t>(mesh.nodes.size());
  const Share elements = machineShare(run, static_cast<int64_t>(mesh.triangles.size()));
  const auto firstElement = static_cast<int32_t>(elements.first), lastElement = static_cast<int32_t>(elements.last);
  // Room for three corners of every element: only elements naming a node
  // outside the mesh leave some unused.
  const std::size_t startBytes = windowArrayBytes((static_cast<std::size_t>(numNodes) + 1) * sizeof(int64_t));
  const std::size_t bytes = startBytes + mesh.triangles.size() * 3 * sizeof(int32_t);
  auto window = std::make_unique<SharedWindow>(run.machine, bytes, run.machineRank == 0);
  if (!commitInMachineShares(run, *window)) return nullptr;
  auto* start = reinterpret_cast<int64_t*>(window->base());
  auto* rows = reinterpret_cast<int32_t*>(window->base() + startBytes);

  // The corners per node, counted into start[n]; then in start[n] those of
  // the nodes before n, each rank summing a share of the nodes after the
  // shares before it.
  const Share starts = machineShare(run, int64_t{numNodes} + 1);
  std::fill(start + (starts.first - 1), start + starts.last, int64_t{0});
  syncMachine(run, *window);
  countNodeCorners(mesh, firstElement, lastElement, start);
  syncMachine(run, *window);
  const Share nodes = machineShare(run, numNodes);
  int64_t sum = 0;
  for (int64_t n = nodes.first; n <= nodes.last; ++n) sum += start[n];
  sumOverEarlierRanks(run.machine, &sum, 1);
  for (int64_t n = nodes.first; n <= nodes.last; ++n) {
    const int64_t count = start[n];
    start[n] = sum;
    sum += count;
  }
  syncMachine(run, *window);
  placeNodeCorners(mesh, firstElement, lastElement, start, rows);
  syncMachine(run, *window);
  sortNodeRows(NodeTriangles{1, numNodes, start, rows}, first, last);
  tablePhase.finish();

  const PhaseMark listsPhase(run.phaseLog, "neighborLists");
  finding = findBlockNeighbors(mesh, NodeTriangles{1, numNodes, start, rows}, first, last, mesh.neighbors,
                               ListsGo::overTable);
  return window;
}

}  // namespace

NeighborTableHold findNodeNeighbors(const RunContext& run, MeshState& mesh, int32_t first, int32_t last) {
  // Each rank writes the lists of its own block only (on a shared mesh no
  // other rank writes them), and the checks of all blocks together cover
  // the whole mesh: the first finding in the order of a search over the
  // whole mesh stops every rank with the same message.
  // A rank with its own copy of the mesh sorts the corners of its block's
  // nodes alone.
  NeighborFinding finding;
  NeighborTableHold hold;
  if (meshIsShared(run)) hold.window = findWithMachineTable(run, mesh, first, last, finding);
  if (hold.window == nullptr) {
    PhaseMark tablePhase(run.phaseLog, "neighborTable");
    hold.own = nodeTriangleTable(mesh, first, last);
    tablePhase.finish();
    const PhaseMark listsPhase(run.phaseLog, "neighborLists");
    finding = findBlockNeighbors(mesh, hold.own.view(), first, last, mesh.neighbors, ListsGo::overTable);
  }
  if (run.numRanks > 1) {
    int64_t order = finding.order;
    minOverRanks(run.world, &order, 1);
    if (order == NeighborFinding::none) return hold;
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
  if (finding.order == NeighborFinding::none) return hold;
  // The lists are unfinished: they and their table go before the stop, on
  // every rank alike.
  mesh.neighbors = NodeNeighbors{};
  hold = NeighborTableHold{};
  try {
    stopOnNeighborFinding(finding);
  } catch (ProcessStop& stop) {
    // Every rank stops here with the same message: the job ends in order.
    stop.everyRankStops = run.numRanks > 1;
    throw;
  }
}

MachineRunningSums cumulativeElementWorkOnMachine(const RunContext& run, const MeshState& mesh,
                                                  const DemRaster& dem) {
  // The work's cap keeps its total below 2^62.
  return MachineRunningSums(run, std::max(mesh.numElements, 0), [&](int32_t first, int32_t last, int64_t* out) {
    elementWork(mesh, dem, first, last, out - first);
  });
}

namespace {

// The ranks' shortfalls added up: one reduction of the counts and one of the
// first positions, nothing with a rank alone.
RunShortfall combineShortfall(const RunContext& run, const MeshState& mesh, const ElementShortfall& elements,
                              const NodeShortfall& nodes, const MisnumberedNodes& misnumbered) {
  RunShortfall total;
  total.elements = std::max(mesh.numElements, 0);
  total.nodes = std::max(mesh.numNodes, 0);
  total.elementCauses = elements;
  total.nodeCauses = nodes;
  total.misnumbered = misnumbered;
  if (run.numRanks > 1) {
    ElementShortfall& e = total.elementCauses;
    NodeShortfall& n = total.nodeCauses;
    int64_t counts[] = {e.outsideRaster, e.betweenSamples, e.missingSamples, e.clockwise, n.inNoElement,
                        n.noGapFilled,   n.noSampledElement, n.noArea,       total.misnumbered.count,
                        e.omittedTiles};
    sumOverRanks(run.world, counts, static_cast<int>(std::size(counts)));
    // 0 stands for none: it must not win the minimum.
    auto orNone = [](int32_t position) { return position > 0 ? position : INT32_MAX; };
    int32_t firsts[] = {orNone(e.firstClockwise), orNone(total.misnumbered.first)};
    minOverRanks(run.world, firsts, 2);
    e = ElementShortfall{counts[0], counts[1], counts[2], counts[3], firsts[0] == INT32_MAX ? 0 : firsts[0],
                         counts[9]};
    n = NodeShortfall{counts[4], counts[5], counts[6], counts[7]};
    total.misnumbered = MisnumberedNodes{counts[8], firsts[1] == INT32_MAX ? 0 : firsts[1]};
  }
  const int32_t firstClockwise = total.elementCauses.firstClockwise;
  if (firstClockwise > 0) total.firstClockwiseId = triangleAt(mesh, firstClockwise).id;
  if (total.misnumbered.first > 0) total.firstMisnumberedId = nodeAt(mesh, total.misnumbered.first).id;
  return total;
}

// The job's unsampled elements from each rank's own: one small reduction.
UnsampledElements unsampledElements(const RunContext& run, const MeshState& mesh, const ElementShortfall& mine) {
  int64_t counts[] = {mine.withoutSample(), mine.outsideRaster, mine.betweenSamples, mine.missingSamples,
                      mine.omittedTiles};
  if (run.numRanks > 1) sumOverRanks(run.world, counts, static_cast<int>(std::size(counts)));
  return UnsampledElements{std::max(mesh.numElements, 0), counts[0], counts[1], counts[2], counts[3], counts[4]};
}

}  // namespace

RunShortfall computeTerrainHeights(const RunContext& run, MeshState& mesh, DemSource& demSource,
                                   const std::function<void(const UnsampledElements&)>& elementsSampled) {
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
  PhaseLog* const phaseLog = run.phaseLog;

  // Element phase: the rank's block of triangles.
  // Blocks of equal estimated work, not equal counts: a graded mesh numbered
  // from the shore outward puts most of the samples in a few blocks. The
  // estimate reads every element (0.09 s for 2 million, shared among the
  // ranks of a machine): one rank, with nothing to balance, is spared it.
  PhaseMark estimatePhase(phaseLog, "workEstimate");
  if (numRanks > 1) {
    const MachineRunningSums work = cumulativeElementWorkOnMachine(run, mesh, dem);
    partitionBlocksByWork(work.sums(), numRanks, rank, first, last, counts.data(), displacements.data());
  } else {
    partitionBlocks(mesh.numElements, numRanks, rank, first, last, counts.data(), displacements.data());
  }
  estimatePhase.finish();
  ElementShortfall elementShortfall;
  double phaseStart = wallTime();
  {
    const PhaseMark mark(phaseLog, "elementLoop");
    ElementPhase phase = makeElementPhase(demSource);
    phase.shortfall = &elementShortfall;
    for (int32_t e = first; e <= last; ++e) sampleTriangle(phase, mesh, e, out);
  }  // the rest of the run reads no raster
  printTiming("elementLoopTime", phaseStart);
  if (elementsSampled) elementsSampled(unsampledElements(run, mesh, elementShortfall));

  phaseStart = wallTime();
  {
    const PhaseMark mark(phaseLog, "exchange");
    exchangeTriangles(run, mesh, first, last, counts.data(), displacements.data());
  }
  printTiming("exchangeTrianglesTime", phaseStart);

  // Node phase: the rank's block of nodes (the element partition is done
  // with). Only these nodes' neighbour lists are read, so only they are
  // ordered; the whole mesh is still checked, the same way on every rank.
  partitionBlocks(mesh.numNodes, numRanks, rank, first, last, counts.data(), displacements.data());
  PhaseMark neighborPhase(phaseLog, "neighbors");
  NeighborTableHold table = findNodeNeighbors(run, mesh, first, last);
  neighborPhase.finish();

  phaseStart = wallTime();
  PhaseMark nodePhase(phaseLog, "nodeLoop");
  const NodeLoopResult land = runNodeLoop(mesh, first, last, out);
  nodePhase.finish();
  printTiming("nodeLoopTime", phaseStart);
  // Node lines are checked one by one only when the reader found them out
  // of order.
  const MisnumberedNodes misnumbered = mesh.nodeIdsArePositions ? MisnumberedNodes{}
                                                                : misnumberedNodes(mesh, first, last);
  // The lists are done with: their memory goes before the heights' text is made.
  mesh.neighbors = NodeNeighbors{};
  table = NeighborTableHold{};

  phaseStart = wallTime();
  {
    const PhaseMark mark(phaseLog, "gather");
    gatherNodeHeights(run, mesh, first, last, counts.data(), displacements.data());
  }
  printTiming("gathervTime", phaseStart);

  {
    const PhaseMark mark(phaseLog, "writeOutput");
    writeBathyTopo(run, mesh, counts.data(), displacements.data());
  }

  // Per rank, over its own land points; never combined across ranks.
  if (land.landCount > 0) {
    out << datumOffsetLine(land.landCount, land.datumOffsetSum / land.landCount) << std::endl;
  }
  return combineShortfall(run, mesh, elementShortfall, land.shortfall, misnumbered);
}

}  // namespace th
