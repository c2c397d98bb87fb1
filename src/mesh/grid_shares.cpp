#include "mesh/grid_shares.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/file_io.h"
#include "common/text_format.h"
#include "mesh/grid_file.h"
#include "units/unit_pool.h"

namespace th {

namespace {

// Large enough that the reads cost little beside the parsing, small enough
// that the bytes a read copies stay in the core's cache until they are
// scanned: with 4 MiB chunks, counting a share's line starts took about
// twice as long.
constexpr int64_t chunkBytes = int64_t{256} << 10;

// The longest line the sequential reader is sure to take, its carriage
// return included. A line of exactly the limit ending in "\r\n" is taken or
// refused by that reader depending on where its buffer ends, so the
// carriage return is counted here: such a line is irregular and goes to
// the reader that decides.
constexpr int64_t longestLine = static_cast<int64_t>(TextInputFile::maxLineLength);

bool readAt(const GridBody& body, char* data, int64_t size, int64_t offset) {
  return size == 0 ||
         readWholeAt(body.fd, data, static_cast<std::size_t>(size), offset) == ReadOutcome::whole;
}

// One line as the whole input: a record it cannot complete ends in
// readEndOfFile instead of going on to the next line.
class SingleLine final : public LineSource {
 public:
  void reset(std::string_view line) {
    line_ = line;
    given_ = false;
  }
  int readLine(std::string_view& line) override {
    if (given_) return readEndOfFile;
    given_ = true;
    line = line_;
    return readOk;
  }

 private:
  std::string_view line_;
  bool given_ = false;
};

// The bytes [start, end) of the body, read chunk by chunk; the unfinished
// line at the end of one chunk is kept for the next.
class BodyWindow {
 public:
  // Never more than the body holds from at on: a small share takes little.
  BodyWindow(const GridBody& body, int64_t at)
      : body_(body), capacity_(std::min(chunkBytes + longestLine + 1, body.end - at)),
        data_(new char[static_cast<std::size_t>(capacity_)]), start_(at), end_(at) {}

  int64_t end() const { return end_; }
  const char* at(int64_t offset) const { return data_.get() + (offset - start_); }
  int64_t offsetOf(const void* p) const { return start_ + (static_cast<const char*>(p) - data_.get()); }

  // Keeps the bytes from keep on (at most a line) and reads the next chunk
  // after them; false on a read error. There must be bytes left to read.
  bool advance(int64_t keep) {
    const int64_t held = end_ - keep;
    std::memmove(data_.get(), at(keep), static_cast<std::size_t>(held));
    start_ = keep;
    const int64_t size = std::min(capacity_ - held, body_.end - end_);
    if (!readAt(body_, data_.get() + held, size, end_)) return false;
    end_ += size;
    return true;
  }

 private:
  const GridBody& body_;
  int64_t capacity_;
  std::unique_ptr<char[]> data_;
  int64_t start_, end_;  // the file offsets of the bytes held
};

bool isNodeNumber(int32_t n, int32_t numNodes) { return n >= 1 && n <= numNodes; }

// The line feeds in [p, end), sixteen bytes at a time: a memchr per line
// pays a call's set-up for every 30 to 40 bytes of a grid.
int64_t countLineFeeds(const char* p, const char* end) {
  int64_t count = 0;
#if defined(__SSE2__)
  const __m128i feed = _mm_set1_epi8('\n');
  const __m128i zero = _mm_setzero_si128();
  while (end - p >= 16) {
    // Byte counters take 255 blocks at most before one sum clears them.
    const int64_t blocks = std::min<int64_t>((end - p) / 16, 255);
    __m128i counters = zero;
    for (int64_t b = 0; b < blocks; ++b, p += 16) {
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      counters = _mm_sub_epi8(counters, _mm_cmpeq_epi8(bytes, feed));
    }
    // The sums of the low and the high eight counters, each below 2^16.
    const __m128i sums = _mm_sad_epu8(counters, zero);
    count += _mm_cvtsi128_si32(sums) + _mm_extract_epi16(sums, 4);
  }
#endif
  for (; p < end; ++p) count += *p == '\n' ? 1 : 0;
  return count;
}

}  // namespace

int64_t countLineStarts(const GridBody& body, int64_t from, int64_t to, int64_t limit) {
  from = std::max(from, body.begin);
  to = std::min(to, body.end);
  if (from >= to || limit <= 0) return 0;
  int64_t count = from == body.begin ? 1 : 0;
  if (count >= limit) return count;
  // A line feed at q starts a line at q + 1, so the feeds in
  // [from - 1, to - 1) count; the one before from only past the body's start.
  int64_t q = std::max(from - 1, body.begin);
  const int64_t last = to - 1;
  std::unique_ptr<char[]> chunk(new char[static_cast<std::size_t>(std::min(chunkBytes, last - q + 1))]);
  while (q < last) {
    const int64_t size = std::min(chunkBytes, last - q);
    if (!readAt(body, chunk.get(), size, q)) return -1;
    count += countLineFeeds(chunk.get(), chunk.get() + size);
    if (count >= limit) return limit;
    q += size;
  }
  return count;
}

bool parseGridShare(const GridBody& body, int64_t from, int64_t to, int64_t firstLine, MeshState& mesh) {
  from = std::max(from, body.begin);
  to = std::min(to, body.end);
  const int64_t numNodes = mesh.numNodes;
  const int64_t lineCount = numNodes + mesh.numElements;
  if (from >= to || firstLine >= lineCount) return true;

  // The first line start at or after from: from itself, or the byte after
  // the first line feed from from - 1 on.
  int64_t lineStart = from;
  BodyWindow window(body, from > body.begin ? from - 1 : from);
  if (from > body.begin) {
    for (int64_t scan = from - 1;;) {
      if (scan >= to - 1) return true;  // no line starts in this share
      if (scan == window.end() && !window.advance(scan)) return false;
      const int64_t stop = std::min(window.end(), to - 1);
      const void* feed = std::memchr(window.at(scan), '\n', static_cast<std::size_t>(stop - scan));
      if (feed != nullptr) {
        lineStart = window.offsetOf(feed) + 1;
        break;
      }
      scan = stop;
    }
  }

  SingleLine source;
  GridNodeLine node;
  GridElementLine element;
  const auto& [na, nb, nc] = element.nodes;
  const int32_t nodeCount = mesh.numNodes;

  for (int64_t line = firstLine; lineStart < to && line < lineCount; ++line) {
    // The line's end: its line feed, or the end of the body.
    int64_t lineEnd = 0;
    for (int64_t scan = lineStart;;) {
      if (scan < window.end()) {
        const void* feed =
            std::memchr(window.at(scan), '\n', static_cast<std::size_t>(window.end() - scan));
        if (feed != nullptr) {
          lineEnd = window.offsetOf(feed);
          break;
        }
        scan = window.end();
      }
      if (scan - lineStart > longestLine) return false;
      if (scan == body.end) {
        lineEnd = body.end;
        break;
      }
      if (!window.advance(lineStart)) return false;
    }
    if (lineEnd - lineStart > longestLine) return false;
    int64_t contentEnd = lineEnd;
    if (contentEnd > lineStart && *window.at(contentEnd - 1) == '\r') --contentEnd;
    const std::string_view text(window.at(lineStart), static_cast<std::size_t>(contentEnd - lineStart));

    // The plain line in one pass; any other as the sequential reader reads
    // it, alone.
    if (line < numNodes) {
      if (!readPlainNodeLine(text, node)) {
        source.reset(text);
        if (readGridNodeLine(source, node) != readOk) return false;
      }
      mesh.nodes[line] = MeshNode(node.id, node.x, node.y);
      mesh.nodeDepths[line] = node.depth;
    } else {
      if (!readPlainElementLine(text, element)) {
        source.reset(text);
        if (readGridElementLine(source, element) != readOk) return false;
      }
      if (!isNodeNumber(na, nodeCount) || !isNodeNumber(nb, nodeCount) || !isNodeNumber(nc, nodeCount)) {
        return false;
      }
      Triangle& triangle = mesh.triangles[line - numNodes];
      triangle.id = element.id;
      triangle.vertexIds = element.nodes;
    }
    if (lineEnd == body.end) break;
    lineStart = lineEnd + 1;
  }
  return true;
}

ShareLines shareLines(const std::vector<int64_t>& lineStarts, std::size_t share, int32_t numNodes,
                      int32_t numElements) {
  ShareLines lines;
  for (std::size_t s = 0; s < lineStarts.size(); ++s) {
    if (lineStarts[s] < 0) lines.counted = false;
    if (s < share) lines.firstLine += lineStarts[s];
    lines.totalLines += lineStarts[s];
  }
  const int64_t needed = int64_t{std::max(numNodes, 0)} + std::max(numElements, 0);
  lines.complete = lines.counted && lines.totalLines >= needed;
  return lines;
}

void completeTriangles(MeshState& mesh, int32_t first, int32_t last) {
  for (int32_t e = first; e <= last; ++e) {
    Triangle& triangle = mesh.triangles[e - 1];
    triangle = meshTriangle(mesh, triangle.id, triangle.vertexIds);
  }
}

}  // namespace th
