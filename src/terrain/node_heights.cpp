#include "terrain/node_heights.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <functional>
#include <string_view>
#include <vector>

#include "common/process_stop.h"
#include "common/text_format.h"
#include "mesh/grid_file.h"
#include "parallel/block_sharing.h"
#include "terrain/element_sampling.h"

namespace th {

namespace {

struct WeightedHeight {
  double height = 0.0;
  bool received = false;
};

// The node's height and whether it has one: one rule for the run, the
// coverage of the tools and the run's account of nodes without a height.
WeightedHeight weightedHeight(const MeshState& mesh, int32_t n) {
  double weightSum = 0.0;
  double weightedSum = 0.0;
  forEachWeightedTriangle(mesh, n, [&](const Triangle& t) {
    weightedSum = getZMean(t) * getArea(t) + weightedSum;
    weightSum = weightSum + getArea(t);
  });
  // Also false for a NaN weight: such a node gets 0 like one without data.
  if (weightSum > 0.0) return {weightedSum / weightSum, true};
  return {};
}

}  // namespace

double computeNodeHeight(const MeshState& mesh, int32_t n) { return weightedHeight(mesh, n).height; }

bool nodeReceivesHeight(const MeshState& mesh, int32_t n) { return weightedHeight(mesh, n).received; }

MissingHeight whyNoHeight(const MeshState& mesh, int32_t n) {
  const GapTriangles gaps = gapTriangles(mesh, n);
  if (gaps.count <= 0) return MissingHeight::inNoElement;
  bool filled = false, sampled = false;
  for (int32_t k = 0; k < gaps.count && k < maxNodeConnections; ++k) {
    const int32_t e = gaps.entries[k];
    if (e == 0) continue;
    filled = true;
    sampled = sampled || getNumSamples(triangleAt(mesh, e)) > 0;
  }
  if (!filled) return MissingHeight::noGapFilled;
  return sampled ? MissingHeight::noArea : MissingHeight::noSampledElement;
}

NodeLoopResult runNodeLoop(MeshState& mesh, int32_t first, int32_t last, std::ostream& out) {
  NodeLoopResult result;
  for (int32_t n = first; n <= last; ++n) {
    const auto [h, received] = weightedHeight(mesh, n);
    if (!received) {
      switch (whyNoHeight(mesh, n)) {
        case MissingHeight::inNoElement: ++result.shortfall.inNoElement; break;
        case MissingHeight::noGapFilled: ++result.shortfall.noGapFilled; break;
        case MissingHeight::noSampledElement: ++result.shortfall.noSampledElement; break;
        case MissingHeight::noArea: ++result.shortfall.noArea; break;
      }
    }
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
  double spare = 0.0;  // a valid address when the mesh has no node
  double* heights = mesh.nodeHeights.empty() ? &spare : mesh.nodeHeights.data();
  collectBlocksOnFirstRank(run, heights, counts, displacements, first, last);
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

namespace {

// The lines of nodes first..last, handed to put in pieces of about 1 MiB.
template <class Put>
void formatBathyTopoLines(const MeshState& mesh, int32_t first, int32_t last, Put put) {
  constexpr std::size_t chunkSize = 1 << 20;
  std::vector<char> chunk(chunkSize + 64);
  char* out = chunk.data();
  for (int32_t n = first; n <= last; ++n) {
    out = appendBathyTopoLine(out, n, mesh.nodeHeights[n - 1]);
    *out++ = '\n';
    const std::size_t used = static_cast<std::size_t>(out - chunk.data());
    if (used >= chunkSize || n == last) {
      put(std::string_view(chunk.data(), used));
      out = chunk.data();
    }
  }
}

TextOutputFile& bathyTopoOutput(UnitPool& pool) {
  TextOutputFile* file = textOutput(pool, bathyTopoUnit);
  if (file == nullptr) stopBathyTopoWrite("the file is not open");
  return *file;
}

// About the length of one line, to reserve room for a block's text.
constexpr std::size_t bathyTopoLineBytes = 40;

}  // namespace

void writeBathyTopo(UnitPool& pool, const MeshState& mesh) {
  TextOutputFile& file = bathyTopoOutput(pool);
  // With no node the result is an empty file, put in place like any other:
  // an earlier file must not pass for this run's result.
  formatBathyTopoLines(mesh, 1, mesh.numNodes, [&file](std::string_view text) {
    if (!file.writeText(text)) stopBathyTopoWrite(std::strerror(errno));
  });
  if (!file.commit()) stopBathyTopoWrite(std::strerror(errno));
}

void writeBathyTopo(const RunContext& run, const MeshState& mesh, const int32_t* counts,
                    const int32_t* displacements) {
  TextOutputFile* file = run.rank == 0 ? &bathyTopoOutput(*run.units) : nullptr;
  writeBlocksOnFirstRank(
      run, counts, displacements, bathyTopoLineBytes,
      [&mesh](int32_t first, int32_t last, const std::function<void(std::string_view)>& put) {
        formatBathyTopoLines(mesh, first, last, put);
      },
      [file](std::string_view text) {
        if (!file->writeText(text)) stopBathyTopoWrite(std::strerror(errno));
      });
  if (file != nullptr && !file->commit()) stopBathyTopoWrite(std::strerror(errno));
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
