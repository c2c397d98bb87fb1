/*
 * Looks for defects in a triangle grid that would stop the main program or keep elements from
 * getting samples, and words them for a report. checkGrid needs only the grid and, if there is
 * one, the raster's extent; checkSampling needs a mesh that has already been sampled, because it
 * reads each triangle's sample count. Both register their kinds of finding first, in report order,
 * then count into them while looping and return only the kinds that occurred. The remaining
 * functions turn findings and the number of sampled elements into text.
 */
#include "tools/check_grid/grid_check.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <deque>

#include "mesh/mesh_entities.h"
#include "terrain/element_sampling.h"

namespace th::tools {

namespace {

constexpr std::size_t examplesKept = 5;
// The main program keeps the node itself and at most this many neighbours.
constexpr std::size_t maxNeighbours = maxNodeConnections - 1;

// Callers add every kind of finding first and keep the references, so the order of the add calls
// is the order of the report.
class FindingList {
 public:
  Finding& add(std::string what, std::string noun) {
    findings_.push_back({std::move(what), std::move(noun), 0, {}});
    return findings_.back();
  }
  // Counts each occurrence but stores only the first five examples. Seven occurrences leave a
  // count of 7 with 5 examples, and from that difference findingLine knows that some are not
  // shown.
  static void note(Finding& finding, std::string example) {
    if (finding.examples.size() < examplesKept) finding.examples.push_back(std::move(example));
    ++finding.count;
  }
  // Callable only on an expiring list, because it moves the findings out; references from add must
  // not be used afterwards.
  std::vector<Finding> nonEmpty() && {
    std::vector<Finding> result;
    for (Finding& f : findings_) {
      if (f.count > 0) result.push_back(std::move(f));
    }
    return result;
  }

 private:
  // A vector would move its elements when it grows and leave the earlier references dangling.
  std::deque<Finding> findings_;  // references handed out stay valid
};

}  // namespace

// Elements refer to nodes by their place in the list, not by the number on the node line, which is
// only compared. One element may count under several findings, for example as both clockwise and
// outside. Without a raster the last two findings stay empty and are dropped.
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
      list.add("elements crossing the raster's edge (they get no samples: only elements wholly inside are sampled)", "element");

  // Each line is compared with its own place, so one missing line makes all the later ones count.
  // A third line numbered 7 reads "3 (numbered 7)".
  for (int64_t k = 1; k <= numNodes; ++k) {
    const int32_t id = grid.nodes[k - 1].id;
    if (id != k) FindingList::note(numbering, std::to_string(k) + " (numbered " + std::to_string(id) + ")");
  }

  // Neighbours as the main program collects them: the nodes sharing an edge,
  // a node named twice in one element being its own neighbour.
  std::vector<std::vector<int32_t>> neighbours(numNodes + 1);
  // The lists stay symmetric: b is in a's list exactly when a is in b's, so searching one side is
  // enough. An edge shared by two elements is therefore entered once.
  const auto link = [&](int32_t a, int32_t b) {
    auto& list = neighbours[a];
    if (std::find(list.begin(), list.end(), b) != list.end()) return;
    list.push_back(b);
    // For a node linked to itself the line above has already made the entry; a second one would be
    // a duplicate.
    if (a != b) neighbours[b].push_back(a);
  };
  for (const GridElement& element : grid.elements) {
    const auto [a, b, c] = element.nodes;
    // Must come before link and the node lookups, which use these numbers as indexes. With 5
    // nodes, 0 and 6 are both rejected, and the element takes no part in the later checks.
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
    // An exact comparison: a very thin triangle with a tiny nonzero result is not reported.
    if (cross == 0) FindingList::note(flat, std::to_string(element.id));
    if (raster) {
      const double west = std::min({p.x, q.x, r.x}), east = std::max({p.x, q.x, r.x});
      const double south = std::min({p.y, q.y, r.y}), north = std::max({p.y, q.y, r.y});
      // Strict comparisons, so touching the edge from outside is not "outside". With a raster from
      // 0 to 10, an element from 10 to 12 falls through to crossing, while one from 8 to 10 counts
      // as inside.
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
      // Since the lists are symmetric, m >= n reports each pair once, from its lower number.
      // Equality is let through on purpose: a node that is its own neighbour gives "4 and 4".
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

namespace th::tools {

namespace {

// Six significant digits: 123456.789 becomes 123457. The longest result of this format fits well
// within the buffer.
std::string number(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%.6g", v);
  return text;
}

std::string range(double low, double high) { return number(low) + ".." + number(high); }

}  // namespace

namespace {

// The elements that hold a sample position in a block of the index's
// left-out tiles, and (in the order first needed) those blocks.
struct OmittedNeeds {
  std::vector<bool> element;  // by position, 1-based
  // Indexes into the mosaic's omitted list, each entered once.
  std::vector<int32_t> blocks;
};

// Narrows the search in two steps: the element's window of rows and columns selects the left-out
// blocks it meets, then the triangle itself is tested against each. Without a mosaic or left-out
// tiles the flags are all false and no block is listed.
OmittedNeeds omittedNeeds(const MeshState& mesh, const DemPair& pair) {
  OmittedNeeds needs;
  needs.element.assign(static_cast<std::size_t>(mesh.numElements) + 1, false);
  if (!pair.mosaic || pair.mosaic->omitted().empty()) return needs;
  const DemMosaic& mosaic = *pair.mosaic;
  const SampleColumns columns = sampleColumns(pair.dem);
  // Marks blocks already listed, which keeps them unique and in order of first need without
  // searching the result.
  std::vector<bool> listed(mosaic.omitted().size(), false);
  std::vector<int32_t> found;
  for (int32_t e = 1; e <= mesh.numElements; ++e) {
    const TriangleShape shape = triangleShape(mesh, triangleAt(mesh, e));
    const RasterWindow w = rasterWindow(shape, pair.dem);
    if (w.empty()) continue;
    mosaic.omittedMeeting(w.rowStart, w.rowEnd, w.colStart, w.colEnd, found);
    for (const int32_t k : found) {
      // The window is a rectangle around the triangle, so a block can meet it in a corner the
      // triangle does not cover.
      if (!holdsSamplePositionIn(shape, pair.dem, columns, w, mosaic.omitted()[k])) continue;
      // The loop goes on after the first hit, because the element may need further blocks that
      // must be listed too.
      needs.element[e] = true;
      if (!listed[k]) {
        listed[k] = true;
        needs.blocks.push_back(k);
      }
    }
  }
  return needs;
}

}  // namespace

std::vector<Finding> checkSampling(const MeshState& sampled, const RasterExtent& raster,
                                   const std::vector<ImplausibleSample>& implausible,
                                   const std::string& limitText, const DemPair* pair) {
  FindingList list;
  OmittedNeeds needs;
  std::string omittedWhat;
  if (pair != nullptr && pair->mosaic && !pair->mosaic->omitted().empty()) {
    needs = omittedNeeds(sampled, *pair);
    // Only the first three blocks are spelled out; with five, the text ends in "; ...".
    constexpr std::size_t blocksNamed = 3;
    std::string blocks;
    for (std::size_t k = 0; k < needs.blocks.size() && k < blocksNamed; ++k) {
      blocks += (k == 0 ? "" : "; ") + omissionText(pair->mosaic->omitted()[needs.blocks[k]]);
    }
    omittedWhat = "elements over tiles left out of the index, which was cut for mesh '" +
                  pair->mosaic->cutForMesh() + "' (their samples there are missing; left out: " +
                  blocks + (needs.blocks.size() > blocksNamed ? "; ..." : "") +
                  "; prepare the index with this mesh)";
  }
  // Added even when its text is empty. Then needs.element is empty too, nothing is noted here, and
  // nonEmpty drops the finding.
  Finding& omitted = list.add(omittedWhat, "element");
  Finding& empty = list.add(
      "elements inside the raster without a usable sample (no data there, or between samples)",
      "element");
  Finding& strange = list.add("elements whose samples hold implausible heights (" + limitText +
                                  "; the run averages them in)",
                              "element");
  for (int32_t e = 1; e <= sampled.numElements; ++e) {
    const Triangle& t = triangleAt(sampled, e);
    const TriangleShape shape = triangleShape(sampled, t);
    // Elements outside or across the raster's edge have findings of their own.
    const bool inside = getWest(shape) >= raster.west && getEast(shape) <= raster.east &&
                        getSouth(shape) >= raster.south && getNorth(shape) <= raster.north;
    // The size test covers the case where omittedNeeds was not called and the vector is empty.
    // Left-out tiles take precedence over the lack of samples, so an element is counted under at
    // most one of the two, even if it has samples from elsewhere.
    if (needs.element.size() > static_cast<std::size_t>(e) && needs.element[e]) {
      FindingList::note(omitted, std::to_string(t.id));
    } else if (inside && t.numSamples <= 0) {
      FindingList::note(empty, std::to_string(t.id));
    }
  }
  // The sample names its element by position; the report shows the element's own id.
  for (const ImplausibleSample& s : implausible) {
    FindingList::note(strange, std::to_string(triangleAt(sampled, s.element).id) + " (" +
                                   number(s.value) + ")");
  }
  return std::move(list).nonEmpty();
}

int64_t sampledElementCount(const MeshState& sampled) {
  int64_t count = 0;
  for (const Triangle& t : sampled.triangles) count += t.numSamples > 0 ? 1 : 0;
  return count;
}

std::string coverageLine(int64_t sampled, int64_t total) {
  return std::to_string(sampled) + " of " + std::to_string(total) + " element" +
         (total == 1 ? "" : "s") + " receive samples from the raster";
}

// Returns an empty string when at least one element was sampled or the grid has no nodes or
// elements. Otherwise the wording depends on whether the bounding boxes of mesh and raster meet.
std::string coverageWarning(const std::string& gridName, const std::string& headerName,
                            const GridFile& grid, const RasterExtent& raster, int64_t sampled) {
  if (sampled > 0 || grid.elements.empty() || grid.nodes.empty()) return {};
  // Starts from the first node, since starting from zero would stretch the box to the origin.
  double west = grid.nodes[0].x, east = west, south = grid.nodes[0].y, north = south;
  for (const GridNode& node : grid.nodes) {
    west = std::min(west, node.x);
    east = std::max(east, node.x);
    south = std::min(south, node.y);
    north = std::max(north, node.y);
  }
  const bool overlaps = !(east < raster.west || west > raster.east || north < raster.south ||
                          south > raster.north);
  const std::string extents = " (raster " + range(raster.west, raster.east) + ", " +
                              range(raster.south, raster.north) + "; mesh " + range(west, east) +
                              ", " + range(south, north) + ")";
  if (!overlaps) {
    // Only a plausibility test: coordinates around 500000 cannot be degrees and get the extra
    // hint, while small projected coordinates pass as degrees.
    const bool degrees = west >= -360 && east <= 360 && south >= -90 && north <= 90;
    return "warning: no element of '" + gridName + "' lies inside the raster of '" + headerName +
           "'" + extents + ": is the mesh in another coordinate system" +
           (degrees ? "" : " (its coordinates are not longitude and latitude in degrees)") +
           "? every height will be 0";
  }
  // Here the boxes meet or touch, so the text points to missing data or the raster's edge instead
  // of the coordinate system.
  return "warning: no element of '" + gridName + "' receives a usable sample from '" +
         headerName + "'" + extents +
         ": the raster holds no data under the mesh, or its elements only cross the raster's edge "
         "(an element not wholly inside gets no samples); "
         "every height will be 0";
}

}  // namespace th::tools
