#include "mesh/grid_shares.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mesh/grid_file.h"
#include "mesh/mesh_entities.h"
#include "mesh_test_support.h"
#include "units/unit_pool.h"

namespace th {
namespace {

using testing::CoutCapture;
using testing::ScratchDirectory;

// A grid file's body as the caller of the shares finds it: the header and
// count lines read by the sequential reader, the body from where it stopped.
class OpenBody {
 public:
  explicit OpenBody(const std::string& path) {
    UnitPool pool;
    EXPECT_TRUE(openTextInput(pool, 10, path));
    TextInputFile& in = *textInput(pool, 10);
    std::string_view header;
    EXPECT_EQ(in.readLine(header), readOk);
    const std::array<FreeFormField, 2> fields{{{&numElements, nullptr}, {&numNodes, nullptr}}};
    EXPECT_EQ(readFreeForm(in, fields), readOk);
    body.begin = in.consumedBytes();
    body.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat info {};
    EXPECT_EQ(::fstat(body.fd, &info), 0);
    body.end = info.st_size;
  }
  ~OpenBody() { ::close(body.fd); }
  OpenBody(const OpenBody&) = delete;
  OpenBody& operator=(const OpenBody&) = delete;

  GridBody body;
  int32_t numElements = 0, numNodes = 0;
};

constexpr int64_t unlimited = std::numeric_limits<int64_t>::max();

MeshState sizedMesh(const OpenBody& grid) {
  MeshState mesh;
  mesh.numNodes = grid.numNodes;
  mesh.numElements = grid.numElements;
  mesh.nodes.resize(static_cast<std::size_t>(grid.numNodes));
  mesh.nodeDepths.resize(static_cast<std::size_t>(grid.numNodes));
  mesh.triangles.resize(static_cast<std::size_t>(grid.numElements));
  return mesh;
}

struct ShareOutcome {
  std::vector<bool> regular;  // per share
  int64_t lineStarts = 0;     // over all shares
};

// Parses the body in the shares that the cuts (ascending, inside the body)
// make, as the ranks of one machine do: each counts its line starts, the
// prefix sums give each its first line, each parses its lines; then the
// triangles of a complete body are completed in as many pieces.
ShareOutcome parseInShares(const OpenBody& grid, const std::vector<int64_t>& cuts, MeshState& mesh) {
  std::vector<int64_t> bounds{grid.body.begin};
  bounds.insert(bounds.end(), cuts.begin(), cuts.end());
  bounds.push_back(grid.body.end);
  const std::size_t shares = bounds.size() - 1;
  std::vector<int64_t> lineStarts;
  for (std::size_t s = 0; s < shares; ++s) {
    // Counted as the program counts: up to the lines the grid declares.
    lineStarts.push_back(countLineStarts(grid.body, bounds[s], bounds[s + 1],
                                         int64_t{grid.numNodes} + grid.numElements));
    EXPECT_GE(lineStarts.back(), 0);
  }
  ShareOutcome outcome;
  bool complete = false;
  for (std::size_t s = 0; s < shares; ++s) {
    const ShareLines lines = shareLines(lineStarts, s, mesh.numNodes, mesh.numElements);
    outcome.lineStarts = lines.totalLines;
    complete = lines.complete;
    outcome.regular.push_back(parseGridShare(grid.body, bounds[s], bounds[s + 1], lines.firstLine, mesh));
  }
  // As the caller does, only a complete and regular body is completed.
  if (std::find(outcome.regular.begin(), outcome.regular.end(), false) == outcome.regular.end() && complete) {
    const int32_t n = mesh.numElements;
    int32_t first = 1;
    for (std::size_t s = 1; s <= shares; ++s) {
      const int32_t last = static_cast<int32_t>(int64_t{n} * static_cast<int64_t>(s) / static_cast<int64_t>(shares));
      completeTriangles(mesh, first, last);
      first = last + 1;
    }
    mesh.nodeIdsArePositions = nodeIdsArePositions(mesh, 1, mesh.numNodes);
  }
  return outcome;
}

bool same(double a, double b) { return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b); }

// The first record in which the meshes differ, bit for bit; empty if none.
std::string firstDifference(const MeshState& expected, const MeshState& actual) {
  if (expected.nodes.size() != actual.nodes.size() || expected.triangles.size() != actual.triangles.size()) {
    return "record counts";
  }
  if (expected.nodeIdsArePositions != actual.nodeIdsArePositions) return "node numbering";
  for (std::size_t k = 0; k < expected.nodes.size(); ++k) {
    const Point& a = expected.nodes[k];
    const Point& b = actual.nodes[k];
    if (a.id != b.id || !same(a.x, b.x) || !same(a.y, b.y) || !same(a.z, b.z) ||
        !same(expected.nodeDepths[k], actual.nodeDepths[k])) {
      return "node " + std::to_string(k + 1);
    }
  }
  for (std::size_t k = 0; k < expected.triangles.size(); ++k) {
    const Triangle& a = expected.triangles[k];
    const Triangle& b = actual.triangles[k];
    bool equal = a.id == b.id && a.vertexIds == b.vertexIds && same(a.area, b.area) &&
                 a.numSamples == b.numSamples && same(a.zMean, b.zMean) && same(a.zStdDev, b.zStdDev);
    const TriangleShape shapeA = triangleShape(expected, a), shapeB = triangleShape(actual, b);
    for (int v = 0; v < 3; ++v) {
      equal = equal && same(shapeA.vertexX[v], shapeB.vertexX[v]) && same(shapeA.vertexY[v], shapeB.vertexY[v]);
    }
    equal = equal && vertexNumbers(expected, a) == vertexNumbers(actual, b);
    if (!equal) return "element " + std::to_string(k + 1);
  }
  return "";
}

MeshState loadSequentially(const std::string& path) {
  UnitPool pool;
  const int32_t unit = checkOutUnit(pool);
  EXPECT_TRUE(openForReading(pool, unit, path));
  MeshState mesh;
  CoutCapture quiet;
  loadGrid(pool, unit, "out.grd", mesh);
  return mesh;
}

// Parses in the shares the cuts make and compares every record with the
// sequential reader's.
void expectSameAsSequential(const OpenBody& grid, const MeshState& expected, const std::vector<int64_t>& cuts,
                            const std::string& label) {
  MeshState mesh = sizedMesh(grid);
  const ShareOutcome outcome = parseInShares(grid, cuts, mesh);
  std::string where;
  for (const int64_t cut : cuts) where += " " + std::to_string(cut);
  EXPECT_GE(outcome.lineStarts, int64_t{grid.numNodes} + grid.numElements) << label << ", cuts" << where;
  for (std::size_t s = 0; s < outcome.regular.size(); ++s) {
    EXPECT_TRUE(outcome.regular[s]) << label << ", share " << s << ", cuts" << where;
  }
  EXPECT_EQ(firstDifference(expected, mesh), "") << label << ", cuts" << where;
}

std::vector<int64_t> randomCuts(std::mt19937_64& random, const GridBody& body, int count) {
  std::uniform_int_distribution<int64_t> position(body.begin, body.end);
  std::vector<int64_t> cuts(static_cast<std::size_t>(count));
  for (int64_t& cut : cuts) cut = position(random);
  std::sort(cuts.begin(), cuts.end());
  return cuts;
}

std::string withCrLf(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// Five nodes and three elements in the forms the reader takes: node numbers
// that differ from their positions, tabs, commas, extra fields, a D exponent,
// a vertex count that is not 3.
const std::string tinyGrid =
    "tiny grid\n"
    "3 5\n"
    "1 0.0 0.0 -1.5\n"
    "2\t1.0, 0.0 2.25 extra fields\n"
    "7 1.0 1.0 3e2\n"
    "4 0.5D0 2.0 -0.125\n"
    "5 , 0.0 , 1.0 , 4\n"
    "10 3 1 2 3\n"
    "11 4 1 3 4 and words\n"
    "12 0 3,5,4";

TEST(GridShares, everyDivisionOfATinyGridGivesTheSequentialRecords) {
  ScratchDirectory dir;
  const std::vector<std::pair<std::string, std::string>> variants{
      {"LF, last line without a feed", tinyGrid},
      {"CRLF, last line without a feed", withCrLf(tinyGrid)},
      {"LF, lines after the last element", tinyGrid + "\n\nnot a record\n"},
      {"CRLF, lines after the last element", withCrLf(tinyGrid + "\n\nnot a record\n")},
      {"CRLF, last line ending in its carriage return", withCrLf(tinyGrid) + "\r"},
  };
  for (const auto& [label, text] : variants) {
    const std::string path = dir.write("tiny.grd", text);
    const MeshState expected = loadSequentially(path);
    ASSERT_FALSE(expected.gridIncomplete) << label;
    const OpenBody grid(path);
    const GridBody& body = grid.body;

    // Line starts of every range, against a plain count of the text.
    for (int64_t from = body.begin; from <= body.end; ++from) {
      for (int64_t to = from; to <= body.end; ++to) {
        int64_t starts = 0;
        for (int64_t p = from; p < to; ++p) starts += p == body.begin || text[static_cast<std::size_t>(p - 1)] == '\n';
        ASSERT_EQ(countLineStarts(body, from, to, unlimited), starts) << label << " [" << from << ", " << to << ")";
        ASSERT_EQ(countLineStarts(body, from, to, 2), std::min<int64_t>(starts, 2)) << label << " limit 2";
      }
    }
    // A share parsed alone writes the records of its own lines and no other.
    for (int64_t cut = body.begin; cut <= body.end; ++cut) {
      const int64_t ownedBefore = countLineStarts(body, body.begin, cut, unlimited);
      const std::array<std::pair<int64_t, int64_t>, 2> shares{{{body.begin, cut}, {cut, body.end}}};
      for (const auto& [from, to] : shares) {
        MeshState mesh = sizedMesh(grid);
        for (MeshNode& node : mesh.nodes) node.id = -1;
        for (Triangle& triangle : mesh.triangles) triangle.id = -1;
        const int64_t first = from == body.begin ? 0 : ownedBefore;
        const int64_t last = first + countLineStarts(body, from, to, unlimited);
        ASSERT_TRUE(parseGridShare(body, from, to, first, mesh)) << label << " [" << from << ", " << to << ")";
        for (int64_t line = 0; line < grid.numNodes + grid.numElements; ++line) {
          const bool owned = line >= first && line < last;
          const int32_t id = line < grid.numNodes ? mesh.nodes[line].id : mesh.triangles[line - grid.numNodes].id;
          const int32_t expectedId =
              line < grid.numNodes ? expected.nodes[line].id : expected.triangles[line - grid.numNodes].id;
          EXPECT_EQ(id, owned ? expectedId : -1) << label << " [" << from << ", " << to << "), line " << line;
        }
      }
    }
    // Every division into three shares, empty ones included.
    for (int64_t a = body.begin; a <= body.end; ++a) {
      for (int64_t b = a; b <= body.end; ++b) expectSameAsSequential(grid, expected, {a, b}, label);
    }
  }
}

TEST(GridShares, randomDivisionsOfTheRealMeshGiveTheSequentialRecords) {
  ScratchDirectory dir;
  const std::string path = TERRAIN_TEST_DATA_DIR "/mesh_siesta_key_fl.grd";
  const MeshState expected = loadSequentially(path);
  ASSERT_FALSE(expected.gridIncomplete);
  const OpenBody grid(path);
  std::mt19937_64 random(12);
  for (int division = 0; division < 24; ++division) {
    expectSameAsSequential(grid, expected, randomCuts(random, grid.body, 1 + division % 7), "real mesh");
  }
}

// Lines of up to the reader's limit, padded with blanks, so that lines
// straddle the chunks the shares read.
TEST(GridShares, linesAcrossReadChunksGiveTheSequentialRecords) {
  ScratchDirectory dir;
  constexpr std::size_t limit = TextInputFile::maxLineLength;
  const int numNodes = 12, numElements = 10;
  auto paddedGrid = [&](const std::string& lineEnd) {
    std::mt19937_64 random(7);
    std::uniform_int_distribution<std::size_t> padding(0, limit - 64);
    std::string text = "padded grid" + lineEnd + std::to_string(numElements) + " " + std::to_string(numNodes) + lineEnd;
    auto addLine = [&](const std::string& fields, std::size_t pad) {
      text += std::string(pad, ' ') + fields + lineEnd;
    };
    for (int n = 1; n <= numNodes; ++n) {
      const std::string fields = std::to_string(n) + " " + std::to_string(n * 0.37) + " " +
                                 std::to_string(n % 4 * 1.5) + " " + std::to_string(-n * 0.01);
      // Node 5's line takes exactly the limit, its carriage return included.
      addLine(fields, n == 5 ? limit - fields.size() - (lineEnd.size() - 1) : padding(random));
    }
    for (int e = 1; e <= numElements; ++e) {
      addLine(std::to_string(e) + " 3 " + std::to_string(e) + " " + std::to_string(e + 1) + " " +
                  std::to_string(e + 2),
              padding(random));
    }
    return text;
  };
  std::mt19937_64 random(8);
  for (const std::string lineEnd : {"\n", "\r\n"}) {
    const std::string label = lineEnd.size() == 1 ? "LF" : "CRLF";
    const std::string content = paddedGrid(lineEnd);
    const std::string path = dir.write("padded.grd", content);
    const MeshState expected = loadSequentially(path);
    ASSERT_FALSE(expected.gridIncomplete) << label;
    const OpenBody grid(path);
    for (int division = 0; division < 8; ++division) {
      expectSameAsSequential(grid, expected, randomCuts(random, grid.body, 1 + division % 4), label);
    }
  }
}

// Each row changes one line of the tiny grid (or adds one before it); the
// share that holds the start of that line must find it irregular, wherever
// the division falls.
TEST(GridShares, theShareThatHoldsAnIrregularLineSaysSo) {
  struct Row {
    const char* label;
    std::size_t line;  // 0-based line of tinyGrid
    bool insert;       // before that line, else in its place
    std::string text;
  };
  const std::string overlongPad(TextInputFile::maxLineLength, ' ');
  const std::vector<Row> rows{
      {"blank line among the nodes", 4, true, ""},
      {"line of blanks and a tab among the elements", 8, true, "  \t "},
      {"node line short of its depth (the next line would complete it)", 4, false, "7 1.0 1.0"},
      {"element line short of a vertex", 8, false, "11 3 1 3"},
      {"coordinate that is no number", 5, false, "4 0.5 north -0.125"},
      {"node number with a point", 5, false, "4.0 0.5 2.0 1"},
      {"empty field between two commas", 6, false, "5 0.0,,1.0 4"},
      {"vertex 0", 7, false, "10 3 1 0 3"},
      {"vertex above the node count", 9, false, "12 3 3 5 6"},
      {"negative vertex", 8, false, "11 3 -1 3 4"},
      {"overlong node line", 3, false, overlongPad + "2 1.0 0.0 2.25"},
      {"overlong last line without a feed", 9, false, overlongPad + "12 3 3 5 4"},
  };
  ScratchDirectory dir;
  std::vector<std::string> lines;
  for (std::size_t p = 0, q = 0; p <= tinyGrid.size(); p = q + 1) {
    q = std::min(tinyGrid.find('\n', p), tinyGrid.size());
    lines.push_back(tinyGrid.substr(p, q - p));
  }
  for (const Row& row : rows) {
    std::string text;
    int64_t defect = 0;
    for (std::size_t k = 0; k < lines.size(); ++k) {
      if (k == row.line) defect = static_cast<int64_t>(text.size());
      if (k == row.line && row.insert) text += row.text + "\n";
      text += (k == row.line && !row.insert ? row.text : lines[k]) + (k + 1 < lines.size() ? "\n" : "");
    }
    const OpenBody grid(dir.write("irregular.grd", text));
    // Cuts at, beside and between the line starts: the defect's share
    // begins before it, at it, or right after the feed before it.
    std::vector<int64_t> cuts{grid.body.begin, grid.body.end};
    for (int64_t p = grid.body.begin; p < grid.body.end; ++p) {
      if (text[static_cast<std::size_t>(p - 1)] == '\n') cuts.insert(cuts.end(), {p - 1, p, p + 1, p + 3});
    }
    for (const int64_t cut : cuts) {
      if (cut < grid.body.begin || cut > grid.body.end) continue;
      MeshState mesh = sizedMesh(grid);
      const ShareOutcome outcome = parseInShares(grid, {cut}, mesh);
      const std::size_t holder = defect < cut ? 0 : 1;
      EXPECT_FALSE(outcome.regular[holder]) << row.label << ", cut at " << cut;
    }
  }
}

TEST(GridShares, aFileShorterThanItsCountsHasTooFewLineStarts) {
  ScratchDirectory dir;
  const std::string text = tinyGrid.substr(0, tinyGrid.rfind('\n') + 1);  // the last element is gone
  const OpenBody grid(dir.write("short.grd", text));
  for (int64_t cut = grid.body.begin; cut <= grid.body.end; ++cut) {
    MeshState mesh = sizedMesh(grid);
    const ShareOutcome outcome = parseInShares(grid, {cut}, mesh);
    EXPECT_EQ(outcome.regular, std::vector<bool>(2, true)) << "cut at " << cut;
    EXPECT_EQ(outcome.lineStarts, int64_t{grid.numNodes} + grid.numElements - 1) << "cut at " << cut;
  }
}

// Ranges of thousands of bytes, where the count goes sixteen bytes at a time
// and its byte counters fill: a body of nothing but line feeds (each counter
// at its limit), of none, and of lines of random length.
TEST(GridShares, lineStartsOfLongRangesWhateverTheirDensity) {
  std::mt19937 random(21);
  std::string randomLines;
  while (randomLines.size() < 9000) {
    randomLines.append(std::uniform_int_distribution<std::size_t>(0, 80)(random), 'x');
    randomLines += random() % 4 == 0 ? "\r\n" : "\n";
  }
  const std::vector<std::pair<std::string, std::string>> bodies{
      {"feeds alone", std::string(9001, '\n')},
      {"no feed", std::string(9001, 'x')},
      {"random lines", randomLines},
  };
  ScratchDirectory dir;
  for (const auto& [label, body] : bodies) {
    const std::string text = "long\n1 1\n" + body;
    const OpenBody grid(dir.write("long.grd", text));
    ASSERT_EQ(grid.body.begin, 9) << label;
    std::vector<std::pair<int64_t, int64_t>> ranges{{grid.body.begin, grid.body.end}};
    for (int k = 0; k < 200; ++k) {
      std::uniform_int_distribution<int64_t> at(grid.body.begin, grid.body.end);
      const int64_t a = at(random), b = at(random);
      ranges.emplace_back(std::min(a, b), std::max(a, b));
    }
    for (const auto& [from, to] : ranges) {
      int64_t starts = 0;
      for (int64_t p = from; p < to; ++p) starts += p == grid.body.begin || text[static_cast<std::size_t>(p - 1)] == '\n';
      ASSERT_EQ(countLineStarts(grid.body, from, to, unlimited), starts) << label << " [" << from << ", " << to << ")";
      const int64_t limit = starts / 2 + 1;
      ASSERT_EQ(countLineStarts(grid.body, from, to, limit), std::min(starts, limit)) << label << " limit " << limit;
    }
  }
}

TEST(GridShares, aFileThatShrinksIsAReadFailure) {
  ScratchDirectory dir;
  const std::string path = dir.write("shrinking.grd", tinyGrid);
  const OpenBody grid(path);
  const int64_t middle = (grid.body.begin + grid.body.end) / 2;
  ASSERT_EQ(::truncate(path.c_str(), middle), 0);
  MeshState mesh = sizedMesh(grid);
  EXPECT_EQ(countLineStarts(grid.body, grid.body.begin, grid.body.end, unlimited), -1);
  EXPECT_FALSE(parseGridShare(grid.body, middle, grid.body.end, 0, mesh));
  EXPECT_FALSE(parseGridShare(grid.body, grid.body.begin, grid.body.end, 0, mesh));
}

TEST(TextInputFile, consumedBytesEndsAfterTheLastLineReturned) {
  struct Row {
    const char* label;
    std::string text;
    int64_t afterHeader, afterCounts;  // -1: the counts are not read
  };
  const std::vector<Row> rows{
      {"LF", "grid\n3 5\n1 0 0 0\n", 5, 9},
      {"CRLF", "grid\r\n3 5\r\n1 0 0 0\r\n", 6, 11},
      {"counts over two lines and a blank one", "grid\n3\n\n5 more\n1 0 0 0\n", 5, 15},
      {"last line without a feed", "grid\n3 5", 5, 8},
      {"header alone, no feed", "grid", 4, -1},
  };
  ScratchDirectory dir;
  for (const Row& row : rows) {
    UnitPool pool;
    ASSERT_TRUE(openTextInput(pool, 10, dir.write("counts.grd", row.text)));
    TextInputFile& in = *textInput(pool, 10);
    std::string_view line;
    ASSERT_EQ(in.readLine(line), readOk) << row.label;
    EXPECT_EQ(in.consumedBytes(), row.afterHeader) << row.label;
    int32_t a = 0, b = 0;
    const std::array<FreeFormField, 2> fields{{{&a, nullptr}, {&b, nullptr}}};
    const int status = readFreeForm(in, fields);
    if (row.afterCounts < 0) {
      EXPECT_NE(status, readOk) << row.label;
    } else {
      EXPECT_EQ(status, readOk) << row.label;
      EXPECT_EQ(in.consumedBytes(), row.afterCounts) << row.label;
    }
  }

  // Across the reader's buffer refills: the real mesh is longer than one.
  const std::string path = TERRAIN_TEST_DATA_DIR "/mesh_siesta_key_fl.grd";
  const std::string text = testing::readWholeFile(path);
  UnitPool pool;
  ASSERT_TRUE(openTextInput(pool, 10, path));
  TextInputFile& in = *textInput(pool, 10);
  std::string_view line;
  std::size_t expected = 0;
  while (in.readLine(line) == readOk) {
    expected = std::min(text.find('\n', expected), text.size() - 1) + 1;
    ASSERT_EQ(in.consumedBytes(), static_cast<int64_t>(expected));
  }
  EXPECT_EQ(expected, text.size());
}

}  // namespace
}  // namespace th
