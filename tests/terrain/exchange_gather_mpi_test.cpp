// The two collectives of the terrain computation, run under the MPI launcher
// on several rank counts: after exchangeTriangles every rank holds every
// triangle's statistics as its owner left them (counts cut to their low 32
// bits and sign-extended, presets where no block covers an element), and
// after gatherNodeHeights rank 0 holds every node's height. Each with a mesh
// per rank, one mesh shared by all, and ranks grouped as machines of two.
#include <mpi.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "common/process_stop.h"
#include "mesh/node_neighbors.h"
#include "parallel/block_partition.h"
#include "terrain/machine_mesh.h"
#include "terrain/element_sampling.h"
#include "terrain/node_heights.h"
#include "terrain/terrain_heights.h"
#include "terrain/triangle_exchange.h"

namespace th {
namespace {

int rank = 0, numRanks = 1;
th::RunContext run;  // of MPI_COMM_WORLD, made once MPI runs
int passed = 0, failed = 0;

void check(bool ok, const std::string& what) {
  if (ok) {
    ++passed;
  } else {
    ++failed;
    std::cerr << "rank " << rank << ": FAILED " << what << '\n';
  }
}

// The statistics the owner of element e computes; some counts do not fit
// 32 bits, one is the largest 32-bit value and one has the sign bit set.
int64_t ownerCount(int32_t e) {
  switch (e % 4) {
    case 0: return (int64_t{1} << 32) + e;  // travels as e
    case 1: return 0x80000000LL + e;        // travels as a negative count
    case 2: return 2147483647;
    default: return e;
  }
}
int64_t receivedCount(int32_t e) { return static_cast<int32_t>(static_cast<uint32_t>(ownerCount(e))); }
double ownerMean(int32_t e) { return e + 0.25; }
double ownerStdDev(int32_t e) { return e * 0.5; }

// Private, or in a window where the machine's ranks share the mesh; the
// records start at 0 either way.
MeshState meshOf(int32_t numNodes, int32_t numElements) {
  MeshState mesh;
  mesh.numNodes = numNodes;
  mesh.numElements = numElements;
  if (run.machineRanks > 1) {
    placeMeshInWindow(run, mesh);
    if (run.machineRank == 0) {
      std::fill(mesh.triangles.begin(), mesh.triangles.end(), Triangle{});
      std::fill(mesh.nodeHeights.begin(), mesh.nodeHeights.end(), 0.0);
    }
    syncMachine(run);
  } else {
    mesh.nodes.resize(numNodes);
    mesh.triangles.resize(numElements);
    mesh.nodeHeights.resize(numNodes);
  }
  return mesh;
}

void fillOwnBlock(MeshState& mesh, int32_t first, int32_t last) {
  for (int32_t e = first; e <= last; ++e) {
    Triangle& t = triangleAt(mesh, e);
    t.numSamples = ownerCount(e);
    t.zMean = ownerMean(e);
    t.zStdDev = ownerStdDev(e);
  }
}

void exchangeWithThePartition(int32_t numElements) {
  MeshState mesh = meshOf(0, numElements);
  std::vector<int32_t> counts(numRanks), displacements(numRanks);
  int32_t first = 0, last = 0;
  partitionBlocks(numElements, numRanks, rank, first, last, counts.data(), displacements.data());
  fillOwnBlock(mesh, first, last);
  exchangeTriangles(run, mesh, first, last, counts.data(), displacements.data());
  bool same = true;
  for (int32_t e = 1; e <= numElements; ++e) {
    const Triangle& t = triangleAt(mesh, e);
    same = same && t.numSamples == receivedCount(e) && t.zMean == ownerMean(e) && t.zStdDev == ownerStdDev(e);
  }
  check(same, std::to_string(numElements) + " elements: every triangle holds its owner's statistics");
  releaseMachineMesh(run, mesh);
}

// Each rank owns only the first half of its block: the rest is covered by
// no one and receives the presets.
void exchangeWithGaps(int32_t numElements) {
  MeshState mesh = meshOf(0, numElements);
  std::vector<int32_t> counts(numRanks), displacements(numRanks);
  int32_t first = 0, last = 0;
  partitionBlocks(numElements, numRanks, rank, first, last, counts.data(), displacements.data());
  for (int32_t q = 0; q < numRanks; ++q) counts[q] = counts[q] / 2;
  last = first + counts[rank] - 1;
  fillOwnBlock(mesh, first, last);
  exchangeTriangles(run, mesh, first, last, counts.data(), displacements.data());
  bool same = true;
  for (int32_t q = 0; q < numRanks; ++q) {
    const int32_t blockFirst = displacements[q] + 1;
    const int32_t blockEnd = q + 1 < numRanks ? displacements[q + 1] : numElements;
    for (int32_t e = blockFirst; e <= blockEnd; ++e) {
      const Triangle& t = triangleAt(mesh, e);
      if (e < blockFirst + counts[q]) {
        same = same && t.numSamples == receivedCount(e) && t.zMean == ownerMean(e) && t.zStdDev == ownerStdDev(e);
      } else {
        same = same && t.numSamples == -999 && t.zMean == -999.0 && t.zStdDev == -999.0;
      }
    }
  }
  check(same, std::to_string(numElements) + " elements with gaps: presets where no block covers");
  releaseMachineMesh(run, mesh);
}

void gather(int32_t numNodes) {
  MeshState mesh = meshOf(numNodes, 0);
  std::vector<int32_t> counts(numRanks), displacements(numRanks);
  int32_t first = 0, last = 0;
  partitionBlocks(numNodes, numRanks, rank, first, last, counts.data(), displacements.data());
  for (int32_t n = first; n <= last; ++n) mesh.nodeHeights[n - 1] = n * 1.5 - 7.0;
  gatherNodeHeights(run, mesh, first, last, counts.data(), displacements.data());
  if (rank == 0) {
    bool same = true;
    for (int32_t n = 1; n <= numNodes; ++n) same = same && mesh.nodeHeights[n - 1] == n * 1.5 - 7.0;
    check(same, std::to_string(numNodes) + " nodes: rank 0 holds every height");
  }
  releaseMachineMesh(run, mesh);
}

// The work estimate in machine shares equals the one rank's estimate: a
// share in the wrong place would only unbalance the blocks, which no output
// shows.
void workEstimate(int32_t numElements) {
  MeshState mesh = meshOf(3 * numElements, numElements);
  DemRaster dem;
  dem.demNumCols = dem.demNumRows = 200;
  dem.demCellSize = 0.5;
  dem.demEast = dem.demNorth = 199 * 0.5;
  if (run.machineRank == 0 || run.machineRanks == 1) {
    // Triangles of growing size, some outside the raster.
    for (int32_t e = 1; e <= numElements; ++e) {
      const double x = (e * 7) % 90, y = (e * 13) % 90, size = 0.2 + (e % 23);
      const int32_t n = 3 * e - 2;
      nodeAt(mesh, n) = newPoint(n, x, y, 0.0);
      nodeAt(mesh, n + 1) = newPoint(n + 1, x + size, y, 0.0);
      nodeAt(mesh, n + 2) = newPoint(n + 2, x, y + size, 0.0);
      triangleAt(mesh, e) = meshTriangle(mesh, e, {n, n + 1, n + 2});
    }
  }
  syncMachine(run);
  {
    const MachineRunningSums work = cumulativeElementWorkOnMachine(run, mesh, dem);
    check(std::ranges::equal(work.sums(), cumulativeElementWork(mesh, dem)),
          std::to_string(numElements) + " elements: the work estimated in shares");
  }
  syncMachine(run);
  releaseMachineMesh(run, mesh);
}

// The neighbour lists of each rank's node block, from the table the
// machine's ranks sort in shares, equal those of the search over the whole
// mesh on one rank; and a fatal finding stops every rank with the message
// of the whole search. A strip of counter-clockwise triangles, one of them
// listed twice and one record that names no node, or (overfull) one
// triangle listed 17 times.
void neighboursInShares(int32_t numElements, bool overfull) {
  const int32_t columns = numElements / 2 + 2;
  MeshState mesh = meshOf(2 * columns, numElements);
  auto fill = [&](MeshState& m) {
    for (int32_t i = 0; i < columns; ++i) {
      nodeAt(m, 2 * i + 1) = newPoint(2 * i + 1, i, 0.0, 0.0);
      nodeAt(m, 2 * i + 2) = newPoint(2 * i + 2, i + 0.25 * (i % 3), 1.0, 0.0);
    }
    for (int32_t e = 1; e <= numElements; ++e) {
      const int32_t i = (e - 1) / 2;
      std::array<int32_t, 3> v = e % 2 == 1 ? std::array<int32_t, 3>{2 * i + 1, 2 * i + 3, 2 * i + 2}
                                            : std::array<int32_t, 3>{2 * i + 3, 2 * i + 4, 2 * i + 2};
      if (overfull && e <= 17) v = {1, 3, 2};
      if (!overfull && e == 7) v = {1, 3, 2};
      triangleAt(m, e) = meshTriangle(m, e, v);
      if (!overfull && e == 5) triangleAt(m, e) = Triangle{};
    }
  };
  if (run.machineRank == 0 || run.machineRanks == 1) fill(mesh);
  syncMachine(run);
  MeshState whole;
  whole.numNodes = mesh.numNodes;
  whole.numElements = numElements;
  whole.nodes.resize(static_cast<std::size_t>(mesh.numNodes));
  whole.triangles.resize(static_cast<std::size_t>(numElements));
  fill(whole);
  std::string expectedStop;
  try {
    buildNodeNeighbors(whole);
  } catch (const ProcessStop& stop) {
    expectedStop = stop.errorText;
  }
  std::vector<int32_t> counts(numRanks), displacements(numRanks);
  int32_t first = 0, last = -1;
  partitionBlocks(mesh.numNodes, numRanks, rank, first, last, counts.data(), displacements.data());
  std::string seenStop;
  NeighborTableHold table;
  try {
    table = findNodeNeighbors(run, mesh, first, last);
  } catch (const ProcessStop& stop) {
    seenStop = stop.errorText;
  }
  const std::string what = std::to_string(numElements) + " elements" + (overfull ? ", overfull" : "");
  check(seenStop == expectedStop, what + ": the same stop as the whole search");
  if (overfull) {
    check(!seenStop.empty(), what + ": a stop");
  } else {
    // Kept over the table: the gap triangles in the same order, the empty
    // gaps left out.
    auto filled = [](const GapTriangles& gaps) {
      std::vector<int32_t> list;
      for (int32_t k = 0; k < gaps.count; ++k) {
        if (gaps.entries[k] != 0) list.push_back(gaps.entries[k]);
      }
      return list;
    };
    bool same = mesh.neighbors.first == first && mesh.neighbors.last == last && mesh.neighbors.overTable();
    for (int32_t n = first; same && n <= last; ++n) {
      same = filled(gapTriangles(mesh, n)) == filled(gapTriangles(whole, n));
    }
    check(same, what + ": the block's lists");
  }
  mesh.neighbors = NodeNeighbors{};
  table = NeighborTableHold{};
  syncMachine(run);
  releaseMachineMesh(run, mesh);
}

}  // namespace
}  // namespace th

int main(int argc, char** argv) {
  using namespace th;
  MPI_Init(&argc, &argv);
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  MPI_Comm_size(MPI_COMM_WORLD, &numRanks);
  UnitPool units;
  // A mesh per rank (machines of one rank), one for all, machines of two.
  for (int32_t ranksPerMachine : {1, 0, 2}) {
    run = makeRunContext(MPI_COMM_WORLD, units, std::cout, ranksPerMachine);
    // Sizes below, at and above the number of ranks, and none at all.
    for (int32_t n : {0, 1, 3, 10, 1001}) {
      exchangeWithThePartition(n);
      // One mesh for the whole job has no exchange to leave presets: the
      // partition always covers every element.
      if (!(run.numMachines == 1 && run.machineRanks > 1)) exchangeWithGaps(n);
      gather(n);
      workEstimate(n);
      neighboursInShares(n, false);
    }
    neighboursInShares(40, true);
    freeRunContext(run);
  }
  int counts[2] = {passed, failed}, totals[2] = {0, 0};
  MPI_Reduce(counts, totals, 2, MPI_INT, MPI_SUM, 0, MPI_COMM_WORLD);
  if (rank == 0) std::cout << totals[0] << " passed, " << totals[1] << " failed\n";
  int anyFailed = 0;
  MPI_Allreduce(&failed, &anyFailed, 1, MPI_INT, MPI_MAX, MPI_COMM_WORLD);
  MPI_Finalize();
  return anyFailed > 0 ? 1 : 0;
}
