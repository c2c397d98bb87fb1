// The node phase: each node's area-weighted height from the mean heights of
// the sampled triangles around it, the gather of all heights on rank 0 and
// the file "bathy_topo.out" it writes.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#include "mesh/mesh_entities.h"
#include "parallel/run_context.h"
#include "units/unit_pool.h"

namespace th {

// The mean of the zMean of the triangles in the node's neighbour shapes that
// have at least one sample, each weighted by its area; 0 when there is none
// (or their areas do not add up to a positive weight). Needs the statistics
// of all triangles (after the exchange) and the neighbour lists.
double computeNodeHeight(const MeshState& mesh, int32_t n);

// The weight rule itself: visit(t) for each triangle t of the node's
// neighbour shapes (mesh.neighbors) that has at least one sample, in list order. Triangles
// without samples have mean 0: they must not pull the height toward 0, so
// they carry no weight at all.
template <class Visit>
void forEachWeightedTriangle(const MeshState& mesh, int32_t n, Visit visit) {
  const GapTriangles gaps = gapTriangles(mesh, n);
  for (int32_t k = 0; k < gaps.count && k < maxNodeConnections; ++k) {
    const int32_t e = gaps.entries[k];
    if (e == 0 || getNumSamples(triangleAt(mesh, e)) <= 0) continue;
    visit(triangleAt(mesh, e));
  }
}

// Whether computeNodeHeight gives the node a height from samples: its
// weighted triangles add up to a positive area. False where the run writes 0
// for want of samples, which a height of 0 alone cannot tell.
bool nodeReceivesHeight(const MeshState& mesh, int32_t n);

// Why a node gets no height (nodeReceivesHeight false), from what its
// neighbour lists hold.
enum class MissingHeight {
  inNoElement,       // no element names it
  noGapFilled,       // elements name it, but none fills a gap around it: they run clockwise
  noSampledElement,  // the elements filling its gaps got no sample
  noArea,            // those that got samples add up to no positive area
};
MissingHeight whyNoHeight(const MeshState& mesh, int32_t n);

// The nodes without a height, by cause; counts over any division of the
// nodes add up to those over all.
struct NodeShortfall {
  int64_t inNoElement = 0;
  int64_t noGapFilled = 0;
  int64_t noSampledElement = 0;
  int64_t noArea = 0;
  int64_t withoutHeight() const { return inNoElement + noGapFilled + noSampledElement + noArea; }
};

// What the node loop leaves for the datum offset line: the rank's land points
// (nodes with a height other than 0 and NaN) and the sum, in node order, of
// their heights minus their nodeDepths; and the rank's nodes without a height.
struct NodeLoopResult {
  int32_t landCount = 0;
  double datumOffsetSum = 0.0;
  NodeShortfall shortfall;
};

// Heights of nodes first..last into nodeHeights, with a node
// report on out for each reportInterval-th land point.
NodeLoopResult runNodeLoop(MeshState& mesh, int32_t first, int32_t last, std::ostream& out);

// Collective over the run's world: the node partition's blocks of nodeHeights
// gathered on rank 0, which contributes its block in place.
void gatherNodeHeights(const RunContext& run, MeshState& mesh, int32_t first, int32_t last, const int32_t* counts,
                       const int32_t* displacements);

// Writes the numNodes lines of "bathy_topo.out" through unit 25 and commits
// the file; a failed write stops the process with status 4.
void writeBathyTopo(UnitPool& pool, const MeshState& mesh);

// The same by rank 0 for the run, every rank called after the gather with
// the node partition's blocks: the ranks that share rank 0's mesh format
// their own blocks' lines side by side and send rank 0 the text; rank 0
// formats the others from the gathered heights and writes all in node order.
void writeBathyTopo(const RunContext& run, const MeshState& mesh, const int32_t* counts,
                    const int32_t* displacements);

// ---- The lines ---------------------------------------------------------------------
// One line of "bathy_topo.out", 36 characters without its line end.
std::string bathyTopoLine(int32_t n, double height);
std::string nodeReportLine(int32_t n, double height);
std::string datumOffsetLine(int32_t landCount, double datumOffset);

}  // namespace th
