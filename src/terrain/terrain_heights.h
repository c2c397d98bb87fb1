// The terrain computation of a run: element sampling, triangle exchange,
// neighbour lists, node heights, their gather and the output file.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "mesh/mesh_entities.h"
#include "mesh/node_neighbors.h"
#include "raster/dem_raster.h"
#include "raster/dem_source.h"
#include "parallel/block_sharing.h"
#include "parallel/run_context.h"
#include "terrain/element_sampling.h"
#include "terrain/node_heights.h"
#include "units/unit_pool.h"

namespace th {

// What a run could not do, over the whole job: elements without a usable
// sample and clockwise elements, nodes without a height, node lines whose
// number is not their position. Positions count from 1 in grid order.
struct RunShortfall {
  int64_t elements = 0;  // of the mesh
  int64_t nodes = 0;
  ElementShortfall elementCauses;
  int32_t firstClockwiseId = 0;  // the number the first clockwise element's line carries
  NodeShortfall nodeCauses;
  MisnumberedNodes misnumbered;
  int32_t firstMisnumberedId = 0;  // the number the first of them carries
  bool any() const {
    return elementCauses.withoutSample() > 0 || elementCauses.clockwise > 0 || nodeCauses.withoutHeight() > 0 ||
           misnumbered.count > 0;
  }
};

// The elements the whole job sampled without a usable sample, by cause,
// known once the element phase is over: before any height is written.
struct UnsampledElements {
  int64_t elements = 0;       // of the mesh
  int64_t withoutSample = 0;  // all causes
  int64_t outsideRaster = 0;
  int64_t betweenSamples = 0;
  int64_t missingSamples = 0;
  int64_t omittedTiles = 0;
};

// Runs on every rank of the run's world, collectively: the rank's block of
// triangles sampled from demSource, the statistics of all
// triangles exchanged, the neighbour lists built, the heights of the rank's
// block of nodes computed and gathered on rank 0, which writes
// "bathy_topo.out" (unit 25). Reports, timing lines and the datum offset
// line go to the run's report stream. Returns the run's shortfall, the same
// on every rank: each notes its own blocks' as it samples them and computes
// their heights, and one small reduction adds them up. elementsSampled, when
// given (on every rank alike), is called on every rank with the job's
// unsampled elements once the element phase is over, before the output.
RunShortfall computeTerrainHeights(const RunContext& run, MeshState& mesh, DemSource& demSource,
                                   const std::function<void(const UnsampledElements&)>& elementsSampled = {});

// cumulativeElementWork, the ranks of a machine estimating a share of the
// elements each from the mesh they share and handing it to the others:
// collective over run.machine.
MachineRunningSums cumulativeElementWorkOnMachine(const RunContext& run, const MeshState& mesh,
                                                  const DemRaster& dem);

// The table of the triangles at each node that a rank's neighbour lists are
// kept over: its machine's, in a window the machine's ranks share, or the
// rank's own for its block. The lists in mesh.neighbors last as long as it.
struct NeighborTableHold {
  std::unique_ptr<SharedWindow> window;
  NodeTriangleTable own;
};

// The neighbour lists of nodes first..last (the rank's node block), kept
// over the returned table, and the checks of the whole mesh shared among
// the ranks: collective over the run's world; a fatal finding stops every
// rank with the same message.
NeighborTableHold findNodeNeighbors(const RunContext& run, MeshState& mesh, int32_t first, int32_t last);

// A timing line: "rank= ", the rank in 4 columns, " <name> = " right-aligned
// in 25 columns, the seconds in 15 columns with 2 decimals, " seconds".
std::string timingLine(int32_t rank, std::string_view name, double seconds);

}  // namespace th
