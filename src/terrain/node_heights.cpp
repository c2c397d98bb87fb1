#include "terrain/node_heights.h"

#include <mpi.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <string_view>
#include <vector>

#include "common/process_stop.h"
#include "common/text_format.h"
#include "mesh/grid_file.h"
#include "terrain/element_sampling.h"

namespace th {

double computeNodeHeight(const MeshState& mesh, int32_t n) {
  const Point& node = nodeAt(mesh, n);
  int32_t shapeList[maxNodeConnections] = {};
  const int32_t m = getNumNeighborShapes(node);
  getNeighborShapes(node, shapeList);
  double weightSum = 0.0;
  if (m <= 0) return 0.0;
  double weightedSum = 0.0;
  for (int32_t k = 0; k < m && k < maxNodeConnections; ++k) {
    const int32_t e = shapeList[k];
    // Triangles without samples have mean 0: they must not pull the height
    // toward 0, so they carry no weight at all.
    if (e == 0 || getNumSamples(triangleAt(mesh, e)) <= 0) continue;
    const Triangle& t = triangleAt(mesh, e);
    weightedSum = getZMean(t) * getArea(t) + weightedSum;
    weightSum = weightSum + getArea(t);
  }
  // Also false for a NaN weight: such a node gets 0 like one without data.
  if (weightSum > 0.0) return weightedSum / weightSum;
  return 0.0;
}

NodeLoopResult runNodeLoop(MeshState& mesh, int32_t first, int32_t last, std::ostream& out) {
  NodeLoopResult result;
  for (int32_t n = first; n <= last; ++n) {
    const double h = computeNodeHeight(mesh, n);
    setZ(nodeAt(mesh, n), h);
    mesh.nodeHeights[n - 1] = h;
    if (h != 0.0 && !std::isnan(h)) {
      result.datumOffsetSum = (result.datumOffsetSum - mesh.nodeDepths[n - 1]) + h;
      ++result.landCount;
      if (n % reportInterval == 0) out << nodeReportLine(n, h) << '\n';
    }
  }
  return result;
}

void gatherNodeHeights(const RunContext& run, MeshState& mesh, int32_t first, int32_t last, const int32_t* counts,
                       const int32_t* displacements) {
  const int rank = run.rank;
  // The heights of the ranks that share rank 0's mesh are in place once
  // they meet; only other machines' blocks travel.
  syncMachine(run);
  if (oneMeshForTheJob(run)) return;
  double spare = 0.0;  // a valid address when the mesh has no node
  double* heights = mesh.nodeHeights.empty() ? &spare : mesh.nodeHeights.data();
  if (rank == 0) {
    std::vector<int32_t> sent(counts, counts + run.numRanks);
    for (int32_t q = 1; q < run.numRanks; ++q) {
      if (sharesMeshWith(run, q)) sent[q] = 0;
    }
    // Rank 0's block already lies at its place: displacement 0, first = 1.
    MPI_Gatherv(MPI_IN_PLACE, 0, MPI_DATATYPE_NULL, heights, sent.data(), displacements, MPI_DOUBLE, 0,
                run.world);
  } else {
    const int32_t count = sharesMeshWith(run, 0) ? 0 : last - first + 1;
    double* block = count > 0 ? heights + (first - 1) : heights;
    MPI_Gatherv(block, count, MPI_DOUBLE, nullptr, nullptr, nullptr, MPI_DOUBLE, 0, run.world);
  }
}

namespace {

// One line of "bathy_topo.out", without its line end.
char* appendBathyTopoLine(char* out, int32_t n, double height) {
  return appendListReal(appendListInteger(out, n), height);
}

[[noreturn]] void stopBathyTopoWrite(const std::string& reason) {
  stopWithMessage(exitInputOutput, std::string("cannot write '") + bathyTopoFile + "': " + reason);
}

}  // namespace

std::string bathyTopoLine(int32_t n, double height) {
  char line[64];
  return std::string(line, appendBathyTopoLine(line, n, height));
}

void writeBathyTopo(UnitPool& pool, const MeshState& mesh) {
  TextOutputFile* file = textOutput(pool, bathyTopoUnit);
  if (file == nullptr) stopBathyTopoWrite("the file is not open");
  // With no node the result is an empty file, put in place like any other:
  // an earlier file must not pass for this run's result.
  constexpr std::size_t chunkSize = 1 << 20;
  std::vector<char> chunk(chunkSize + 64);
  char* out = chunk.data();
  for (int32_t n = 1; n <= mesh.numNodes; ++n) {
    out = appendBathyTopoLine(out, n, mesh.nodeHeights[n - 1]);
    *out++ = '\n';
    const std::size_t used = static_cast<std::size_t>(out - chunk.data());
    if (used >= chunkSize || n == mesh.numNodes) {
      if (!file->writeText(std::string_view(chunk.data(), used))) stopBathyTopoWrite(std::strerror(errno));
      out = chunk.data();
    }
  }
  if (!file->commit()) stopBathyTopoWrite(std::strerror(errno));
}

std::string nodeReportLine(int32_t n, double height) {
  return "Area-weighted terrain height at node #" + formatInteger(n, 7) + " is " +
         formatFixed(height * metersPerFoot, 10, 4) + " meters";
}

std::string datumOffsetLine(int32_t landCount, double datumOffset) {
  return "Average z datum offset over " + formatInteger(landCount, 6) + " land points is " +
         formatFixed(datumOffset, 10, 4) + " feet or " + formatFixed(datumOffset * metersPerFoot, 10, 4) +
         " meters";
}

}  // namespace th
