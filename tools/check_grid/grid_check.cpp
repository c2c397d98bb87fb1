#include "tools/check_grid/grid_check.h"

#include <algorithm>
#include <cstdint>
#include <deque>

#include "mesh/mesh_entities.h"

namespace th::tools {

namespace {

constexpr std::size_t examplesKept = 5;
// The main program keeps the node itself and at most this many neighbours.
constexpr std::size_t maxNeighbours = maxNodeConnections - 1;

class FindingList {
 public:
  Finding& add(std::string what, std::string noun) {
    findings_.push_back({std::move(what), std::move(noun), 0, {}});
    return findings_.back();
  }
  static void note(Finding& finding, std::string example) {
    if (finding.examples.size() < examplesKept) finding.examples.push_back(std::move(example));
    ++finding.count;
  }
  std::vector<Finding> nonEmpty() && {
    std::vector<Finding> result;
    for (Finding& f : findings_) {
      if (f.count > 0) result.push_back(std::move(f));
    }
    return result;
  }

 private:
  std::deque<Finding> findings_;  // references handed out stay valid
};

}  // namespace

std::vector<Finding> checkGrid(const GridFile& grid, const std::optional<RasterExtent>& raster) {
  const auto numNodes = static_cast<int64_t>(grid.nodes.size());
  FindingList list;
  Finding& numbering = list.add("node numbers not 1..N in order", "node line");
  Finding& outOfRange =
      list.add("elements naming nodes outside 1.." + std::to_string(numNodes), "element");
  Finding& clockwise =
      list.add("clockwise elements (they fill no gap: their samples reach no node)", "element");
  Finding& flat = list.add("elements of zero area (they add nothing to any node)", "element");
  Finding& crowded =
      list.add("nodes with more than 15 neighbours (the main program stops)", "node");
  Finding& coincident =
      list.add("neighbouring nodes at the same position (the main program stops)", "pair");
  Finding& outside = list.add("elements outside the raster (they get no samples)", "element");
  Finding& crossing =
      list.add("elements crossing the raster's edge (only partly sampled)", "element");

  for (int64_t k = 1; k <= numNodes; ++k) {
    const int32_t id = grid.nodes[k - 1].id;
    if (id != k) FindingList::note(numbering, std::to_string(k) + " (numbered " + std::to_string(id) + ")");
  }

  // Neighbours as the main program collects them: the nodes sharing an edge,
  // a node named twice in one element being its own neighbour.
  std::vector<std::vector<int32_t>> neighbours(numNodes + 1);
  const auto link = [&](int32_t a, int32_t b) {
    auto& list = neighbours[a];
    if (std::find(list.begin(), list.end(), b) != list.end()) return;
    list.push_back(b);
    if (a != b) neighbours[b].push_back(a);
  };
  for (const GridElement& element : grid.elements) {
    const auto [a, b, c] = element.nodes;
    if (std::min({a, b, c}) < 1 || std::max({a, b, c}) > numNodes) {
      FindingList::note(outOfRange, std::to_string(element.id));
      continue;
    }
    link(a, b);
    link(a, c);
    link(b, c);
    const GridNode& p = grid.nodes[a - 1];
    const GridNode& q = grid.nodes[b - 1];
    const GridNode& r = grid.nodes[c - 1];
    // Relative to the first vertex, so that large coordinates keep their
    // precision.
    const double cross = (q.x - p.x) * (r.y - p.y) - (r.x - p.x) * (q.y - p.y);
    if (cross < 0) FindingList::note(clockwise, std::to_string(element.id));
    if (cross == 0) FindingList::note(flat, std::to_string(element.id));
    if (raster) {
      const double west = std::min({p.x, q.x, r.x}), east = std::max({p.x, q.x, r.x});
      const double south = std::min({p.y, q.y, r.y}), north = std::max({p.y, q.y, r.y});
      if (east < raster->west || west > raster->east || north < raster->south ||
          south > raster->north) {
        FindingList::note(outside, std::to_string(element.id));
      } else if (west < raster->west || east > raster->east || south < raster->south ||
                 north > raster->north) {
        FindingList::note(crossing, std::to_string(element.id));
      }
    }
  }

  for (int64_t n = 1; n <= numNodes; ++n) {
    if (neighbours[n].size() > maxNeighbours) {
      FindingList::note(crowded, std::to_string(n) + " (" + std::to_string(neighbours[n].size()) +
                                     " neighbours)");
    }
    const GridNode& node = grid.nodes[n - 1];
    for (int32_t m : neighbours[n]) {
      const GridNode& other = grid.nodes[m - 1];
      if (m >= n && other.x == node.x && other.y == node.y) {
        FindingList::note(coincident, std::to_string(n) + " and " + std::to_string(m));
      }
    }
  }
  return std::move(list).nonEmpty();
}

std::string findingLine(const Finding& finding) {
  return finding.what + ": " + std::to_string(finding.count) + " " + finding.noun +
         (finding.count == 1 ? "" : "s") + ": " + firstFew(finding.examples, examplesKept) +
         (finding.count > static_cast<int64_t>(finding.examples.size()) ? ", ..." : "");
}

}  // namespace th::tools
