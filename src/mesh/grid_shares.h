// The node and element lines of a grid file parsed in shares: byte ranges
// that readers parse side by side, each writing its records in place, with
// values bit-identical to the sequential reader's (loadGrid). Only regular
// files qualify: the shares read at offsets, so a FIFO is read whole instead.
//
// A caller divides the body into byte ranges, counts the line starts in each
// (countLineStarts), sums the counts to give each share its first line,
// parses every share (parseGridShare) and, once all nodes are in place,
// completes the triangles (completeTriangles). If any share is irregular, or
// the line starts of the whole body number fewer than numNodes + numElements
// (a file shorter than its counts: a share then simply sees fewer lines), the
// sequential reader must read the file instead: it alone reports the read
// failures, in file order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "mesh/mesh_entities.h"

namespace th {

// The body of a grid file: the bytes from the first node line to the end of
// the file, read with pread on fd. It is never mapped, so that a file that
// shrinks meanwhile gives a read failure rather than SIGBUS.
struct GridBody {
  int fd = -1;
  int64_t begin = 0;  // the first node line's offset
  int64_t end = 0;    // the file size the caller measured
};

// The line starts in [from, to): the body's first byte and every byte that
// follows a line feed, before body.end, counted up to limit at most. -1 on a
// read error, also when the file has become shorter than body.end.
//
// With limit the count of lines the grid declares, a long tail after the
// records (blank lines, say) is not scanned: a share whose count reaches the
// limit leaves every later share's first line at or past the last record,
// which is what its whole count would give too.
int64_t countLineStarts(const GridBody& body, int64_t from, int64_t to, int64_t limit);

// Parses the lines that start in [from, to) (the last may run past to);
// firstLine is the 0-based body line index of the first of them. Body line
// L < numNodes is node L + 1; numNodes <= L < numNodes + numElements is
// element L - numNodes + 1; later lines are ignored, as the sequential
// reader ignores them. mesh.nodes, nodeDepths and triangles must be sized
// for the counts. A node line writes the whole node record and its depth;
// an element line writes only the triangle's id and vertexIds (the node
// positions it names); completeTriangles adds the area. Writes only the
// records of the lines it parses. The caller sets nodeIdsArePositions.
//
// Returns false ("irregular") where the sequential reader would not read
// exactly one record from exactly this line with these values: a line with
// too few fields (a blank one too), a field that does not parse, a vertex
// number outside 1..numNodes, a line longer than the reader takes, a read
// error.
bool parseGridShare(const GridBody& body, int64_t from, int64_t to, int64_t firstLine, MeshState& mesh);

// Where a share's lines begin, from every share's count of line starts
// (countLineStarts, in share order; -1 for a share whose bytes could not be
// read): its first line is the sum of the counts before it. counted is false
// when any count is -1; complete when every share was counted and the body
// holds at least the lines the counts declare (a file shorter than its counts
// must be read the sequential way, which reports the missing lines).
struct ShareLines {
  int64_t firstLine = 0;
  int64_t totalLines = 0;
  bool counted = true;
  bool complete = false;
};
ShareLines shareLines(const std::vector<int64_t>& lineStarts, std::size_t share, int32_t numNodes,
                      int32_t numElements);

// Elements first..last (numbers from 1, inclusive) become the records the
// sequential reader builds: their areas from the nodes named in vertexIds.
// The nodes must all be in place.
void completeTriangles(MeshState& mesh, int32_t first, int32_t last);

}  // namespace th
