/*
 * Runs the main program's sampling on a grid held in memory and derives from it which nodes get
 * heights and which samples are implausible. The grid is first turned into a mesh state, sampling
 * then fills in its triangles, and node coverage is read from those results. The search for
 * implausible samples goes through the raster again with a source of its own, using only the shape
 * of the elements. A ProcessStop raised by the shared code is turned into a ToolError, so a tool
 * can report it and exit in its own way.
 */
#include "tools/common/sample_coverage.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <iostream>
#include <memory>

#include "common/process_stop.h"
#include "driver/platform.h"
#include "mesh/grid_file.h"
#include "mesh/node_neighbors.h"
#include "raster/dem_source.h"
#include "terrain/element_sampling.h"
#include "terrain/node_heights.h"

namespace th::tools {

namespace {

// The program's stop texts name the file and the fault; only its own name
// in front of them is not the tool's.
ToolError fromStop(const ProcessStop& stop, const std::string& fallback) {
  return ToolError(std::string(withoutProgramName(stop.errorText.empty() ? fallback : stop.errorText)));
}

// A mosaic has many sample files, so messages about it name pair.headerPath instead.
std::string samplesName(const DemPair& pair) { return pair.mosaic ? pair.headerPath : pair.samplesPath; }

}  // namespace

std::unique_ptr<DemSource> sampleSource(DemPair& pair) {
  if (pair.mosaic) return std::make_unique<DemMosaicSource>(*pair.mosaic);
  return std::make_unique<DemFileSource>(pair.pool, pair.headerPath, pair.samplesPath);
}

MeshState meshStateFromGrid(const GridFile& grid) {
  MeshState mesh;
  mesh.numNodes = static_cast<int32_t>(grid.nodes.size());
  mesh.numElements = static_cast<int32_t>(grid.elements.size());
  // The header becomes exactly 256 characters: a longer one is cut, and one of 20 gets 236 blanks.
  mesh.gridHeader = grid.header.substr(0, 256);
  mesh.gridHeader.resize(256, ' ');
  mesh.nodes.reserve(grid.nodes.size());
  mesh.nodeDepths.reserve(grid.nodes.size());
  mesh.triangles.reserve(grid.elements.size());
  // The grid reader's own record rules, so that the tools sample the mesh
  // the run builds.
  for (const GridNode& node : grid.nodes) appendNodeRecord(mesh, {node.id, node.x, node.y, node.value});
  mesh.nodeHeights.assign(grid.nodes.size(), 0.0);
  for (const GridElement& element : grid.elements) {
    if (!appendElementRecord(mesh, {element.id, element.vertexCount, element.nodes})) {
      mesh.gridIncomplete = true;
      break;
    }
  }
  // After an early stop this fills the list up to the declared count, so loops from 1 to
  // numElements still find a record for each element.
  mesh.triangles.resize(grid.elements.size());
  return mesh;
}

void sampleMesh(DemPair& pair, MeshState& mesh) {
  // The mode is not restored afterwards, so inside tests made later, as in findImplausibleSamples,
  // run under it too.
  setFloatingPointMode();
  // A stream without a buffer is in a failed state and drops whatever is written to it.
  std::ostream discarded(nullptr);  // the run's element reports
  try {
    std::unique_ptr<DemSource> source = sampleSource(pair);
    ElementPhase phase = makeElementPhase(*source);
    for (int32_t e = 1; e <= mesh.numElements; ++e) sampleTriangle(phase, mesh, e, discarded);
  } catch (const ProcessStop& stop) {
    throw fromStop(stop, samplesName(pair) + ": cannot read the DEM samples");
  }
}

std::vector<bool> nodeCoverage(MeshState& mesh, const std::string& gridName) {
  try {
    // The neighbour lists are built before any node is asked about, and this is the step that can
    // stop on an unusable mesh.
    buildNodeNeighbors(mesh);
  } catch (const ProcessStop& stop) {
    throw ToolError(gridName + ": the run would stop on this mesh: " +
                    fromStop(stop, "fatal mesh error").what());
  }
  std::vector<bool> covered(static_cast<std::size_t>(mesh.numNodes), false);
  // Nodes count from 1 and the vector from 0, so node 1 is stored at covered[0].
  for (int32_t n = 1; n <= mesh.numNodes; ++n) covered[n - 1] = nodeReceivesHeight(mesh, n);
  return covered;
}

bool isImplausibleHeight(double value, double limit) {
  // The negated comparison also catches NaN, for which every ordinary comparison is false. With a
  // limit of 36089 feet, -9999.5 is caught by lying within 1 of the no-data value, and -32767 only
  // by its own test; with 11000 metres the limit alone catches -32767.
  return !(std::fabs(value) < limit) || std::fabs(value - noDataValue) < 1.0 || value == -32767.0 ||
         value == -32768.0;
}

std::vector<ImplausibleSample> findImplausibleSamples(DemPair& pair, const MeshState& mesh,
                                                      double limit) {
  std::vector<ImplausibleSample> found;
  try {
    std::unique_ptr<DemSource> sourceHeld = sampleSource(pair);
    DemSource& source = *sourceHeld;
    const DemRaster& dem = source.raster();
    for (int32_t e = 1; e <= mesh.numElements; ++e) {
      const TriangleShape t = triangleShape(mesh, e);
      const RasterWindow w = rasterWindow(t, dem);
      if (w.empty()) continue;
      // The break below leaves only the column loop; this flag ends the row loop too, which keeps
      // the result to one entry per element.
      bool seen = false;
      for (int32_t r = w.rowStart; r <= w.rowEnd && !seen; ++r) {
        const double* values = source.rowSamples(r, w.colStart, w.colEnd);
        const double y = sampleY(dem, r);
        for (int32_t c = w.colStart; c <= w.colEnd; ++c) {
          // The row's values start at colStart, not at column 0: with colStart 100, column 103 is
          // values[3].
          const double z = values[c - w.colStart];
          // The cheap tests on the value come first, so the geometry is worked out only for
          // suspicious samples. Exact no-data is skipped because it is not taken for a height.
          if (isMissingSample(z) || !isImplausibleHeight(z, limit)) continue;
          const double x = sampleX(dem, c);
          if (extentContainsPoint(t, x, y) && containsPoint(t, x, y)) {
            found.push_back({e, z});
            seen = true;
            break;
          }
        }
      }
    }
    // A sample file that shrank while mapped reads as zeros: say so instead.
    source.checkIntact();
  } catch (const ProcessStop& stop) {
    throw fromStop(stop, samplesName(pair) + ": cannot read the DEM samples");
  }
  return found;
}

void writeNodeCoverage(const std::vector<bool>& covered, const std::string& path) {
  UnitPool pool;
  setVerbose(pool, false);
  const int32_t unit = checkOutUnit(pool);
  if (!openTextOutput(pool, unit, path, 0, true)) {
    throw ToolError(path + ": cannot create: " + std::strerror(errno));
  }
  TextOutputFile& out = *textOutput(pool, unit);
  bool ok = out.writeLine("terrain-heights node coverage " + std::to_string(covered.size()));
  // Stops at the first failed line, so that later writes do not replace the errno reported below.
  for (std::size_t k = 0; k < covered.size() && ok; ++k) ok = out.writeLine(covered[k] ? "1" : "0");
  // The file is committed only when every line was written, since a false ok skips the call to
  // commit.
  if (!ok || !out.commit()) throw ToolError(path + ": cannot write: " + std::strerror(errno));
}

}  // namespace th::tools
