/*
 * Traces each node's value back to the samples behind it and writes the result as CSV.
 * nodeProvenance runs first, because samplesBySource picks its way of counting from the methods it
 * assigns, and writeProvenance then divides the counts of the second by the sample totals of the
 * first. The three share one node index k, and the per-source counts lie in a flat array with one
 * block of source entries per node.
 */
#include "tools/update_grid/node_provenance.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/process_stop.h"
#include "terrain/element_sampling.h"
#include "terrain/node_heights.h"
#include "units/unit_pool.h"

namespace th::tools {

const char* nodeMethodName(NodeMethod method) {
  switch (method) {
    case NodeMethod::triangles: return "triangles";
    case NodeMethod::interpolated: return "interpolated";
    case NodeMethod::kept: return "kept";
    case NodeMethod::none: return "none";
  }
  return "none";
}

// The length of covered sets the length of the result, so fills must be empty or at least as long.
// An uncovered node whose fill failed matches no branch and keeps the defaults, none with 0
// samples.
std::vector<NodeProvenance> nodeProvenance(const MeshState& mesh, const std::vector<bool>& covered,
                                           const std::vector<NodeFill>& fills) {
  std::vector<NodeProvenance> nodes(covered.size());
  for (std::size_t k = 0; k < covered.size(); ++k) {
    NodeProvenance& node = nodes[k];
    if (covered[k]) {
      node.method = NodeMethod::triangles;
      // Node numbers in the mesh start at 1, hence k + 1. A triangle visited for several nodes
      // adds its samples to each of them, so totals over nodes can exceed the number of distinct
      // samples.
      forEachWeightedTriangle(mesh, static_cast<int32_t>(k + 1),
                              [&](const Triangle& t) { node.samples += getNumSamples(t); });
    } else if (fills.empty()) {
      node.method = NodeMethod::kept;
    } else if (fills[k].filled) {
      node.method = NodeMethod::interpolated;
      node.samples = 4;
    }
  }
  return nodes;
}

// Works in two passes: the raster is read once per element to tally its samples by source, then
// each node adds up the tallies of its triangles, so elements shared between nodes are not read
// again.
std::vector<int64_t> samplesBySource(DemSource& source, SampleOrigins& origins, const MeshState& mesh,
                                     const std::vector<NodeProvenance>& nodes, const std::vector<NodeFill>& fills) {
  const int32_t count = origins.sourceCount();
  const auto tally = [count](int64_t* into, int64_t origin) {
    // Origins outside 1..count are dropped, so a node's counts may add up to less than its
    // samples.
    if (origin >= 1 && origin <= count) ++into[origin - 1];
  };
  const DemRaster& dem = source.raster();
  try {
    // Each element's samples by source, counted as the run counts them:
    // usable samples inside by the exact rule.
    std::vector<int64_t> byElement(static_cast<std::size_t>(mesh.numElements) * count, 0);
    for (int32_t e = 1; e <= mesh.numElements; ++e) {
      const TriangleShape t = triangleShape(mesh, triangleAt(mesh, e));
      const RasterWindow w = rasterWindow(t, dem);
      if (w.empty()) continue;
      // Elements count from 1 but blocks from 0: with 3 sources, element 4 owns entries 9 to 11.
      int64_t* into = &byElement[static_cast<std::size_t>(e - 1) * count];
      for (int32_t r = w.rowStart; r <= w.rowEnd; ++r) {
        const double* values = source.rowSamples(r, w.colStart, w.colEnd);
        const int64_t* from = origins.row(r, w.colStart, w.colEnd);
        const double y = sampleY(dem, r);
        for (int32_t c = w.colStart; c <= w.colEnd; ++c) {
          if (isMissingSample(values[c - w.colStart])) continue;
          const double x = sampleX(dem, c);
          if (extentContainsPoint(t, x, y) && containsPoint(t, x, y)) tally(into, from[c - w.colStart]);
        }
      }
    }
    std::vector<int64_t> byNode(nodes.size() * count, 0);
    for (std::size_t k = 0; k < nodes.size(); ++k) {
      int64_t* into = &byNode[k * count];
      if (nodes[k].method == NodeMethod::triangles) {
        forEachWeightedTriangle(mesh, static_cast<int32_t>(k + 1), [&](const Triangle& t) {
          // The triangle's position, not its number: the grid may number elements otherwise.
          const auto position = static_cast<std::size_t>(&t - &triangleAt(mesh, 1));
          // The subtraction above needs t to refer into the mesh's own contiguous triangle array;
          // a copy would give a meaningless position.
          const int64_t* element = &byElement[position * count];
          for (int32_t s = 0; s < count; ++s) into[s] += element[s];
        });
      } else if (nodes[k].method == NodeMethod::interpolated) {
        const LatticeCell& cell = fills[k].cell;
        for (int64_t r = cell.row; r <= cell.row + 1; ++r) {
          // Both entries are tallied before the next row is asked for, since that call may
          // overwrite the buffer.
          const int64_t* from = origins.row(r, cell.col, cell.col + 1);
          tally(into, from[0]);
          tally(into, from[1]);
        }
      }
    }
    source.checkIntact();
    return byNode;
  } catch (const ProcessStop& stop) {
    // Rethrown as ToolError, the type writeProvenance also throws, so a caller can handle both
    // alike.
    throw ToolError(std::string(withoutProgramName(stop.errorText)));
  }
}

namespace {

// A CSV field: quoted when it holds a comma, a quote or a line end.
std::string csvField(const std::string& text) {
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string quoted = "\"";
  // Inner quotes are doubled: a"b,c becomes "a""b,c".
  for (const char c : text) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
  return quoted + "\"";
}

}  // namespace

void writeProvenance(const std::string& path, const GridFile& grid, const std::vector<NodeProvenance>& nodes,
                     const std::vector<std::string>& sourceNames, const std::vector<int64_t>& bySource) {
  // Also the stride into bySource, which must be empty or hold this many entries per node whenever
  // there are several sources.
  const std::size_t count = sourceNames.size() > 1 ? sourceNames.size() : 0;
  UnitPool pool;
  setVerbose(pool, false);
  const int32_t unit = checkOutUnit(pool);
  if (!openTextOutput(pool, unit, path, 0, true)) throw ToolError(path + ": cannot create: " + std::strerror(errno));
  TextOutputFile& out = *textOutput(pool, unit);
  std::string header = "node,method,samples";
  for (std::size_t s = 0; s < count; ++s) header += "," + csvField(sourceNames[s]);
  bool ok = out.writeLine(header);
  for (std::size_t k = 0; k < nodes.size() && ok; ++k) {
    std::string line = std::to_string(grid.nodes[k].id) + "," + nodeMethodName(nodes[k].method) + "," +
                       std::to_string(nodes[k].samples);
    for (std::size_t s = 0; s < count; ++s) {
      // The comma is written even when the share is not, which keeps the columns aligned: node 17
      // with no samples and two sources gives 17,none,0,,
      line += ',';
      // A share of the samples behind the value; empty where there are none.
      if (nodes[k].samples > 0 && !bySource.empty()) {
        char share[32];
        // For example, 3 of 12 samples print as 0.25 and 1 of 3 as 0.333333.
        std::snprintf(share, sizeof share, "%.6g",
                      static_cast<double>(bySource[k * count + s]) / static_cast<double>(nodes[k].samples));
        line += share;
      }
    }
    ok = out.writeLine(line);
  }
  // After a failed line the loop has stopped and commit is not called.
  if (!ok || !out.commit()) throw ToolError(path + ": cannot write: " + std::strerror(errno));
}

}  // namespace th::tools
