/*
 * Reads grid files and node heights files into plain records, writes grid files back, and opens
 * DEM pairs or tile mosaics for the companion programs. The grid and heights functions each keep a
 * UnitPool of their own for the length of one call, so nothing stays open between calls. The DEM
 * functions fill a DemPair owned by the caller, whose pool outlives the call. Failures found on
 * the way leave as ToolError, with the path and, where known, the line in the text.
 */
#include "tools/common/tool_files.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "common/process_stop.h"
#include "common/text_format.h"
#include "mesh/grid_file.h"
#include "mesh/mesh_entities.h"
#include "units/unit_pool.h"

namespace th::tools {

namespace {

// Counts the lines handed out, so that a failed read can name its line.
class CountingSource final : public LineSource {
 public:
  explicit CountingSource(LineSource& source) : source_(source) {}
  int readLine(std::string_view& line) override {
    const int status = source_.readLine(line);
    // Only lines really delivered count. After a line that was read but not understood,
    // lineNumber() is that line; after a failed read it is still the last good one.
    if (status == readOk) ++lineNumber_;
    return status;
  }
  int64_t lineNumber() const { return lineNumber_; }

 private:
  LineSource& source_;
  int64_t lineNumber_ = 0;
};

// Uses errno as it stands at the call, so call it straight after the operation that failed.
std::string errnoText() { return std::strerror(errno); }

// The result is looked up in the pool by its unit, so the caller must keep the pool alive for as
// long as it reads.
TextInputFile& openInput(UnitPool& pool, const std::string& path) {
  setVerbose(pool, false);
  const int32_t unit = checkOutUnit(pool);
  if (!openForReading(pool, unit, path)) throw ToolError(path + ": cannot open: " + errnoText());
  return *textInput(pool, unit);
}

[[noreturn]] void throwReadFailure(const std::string& path, const CountingSource& source,
                                   int status, const std::string& what) {
  if (status < 0) {
    throw ToolError(path + ": the file ends after line " + std::to_string(source.lineNumber()) +
                    ", before " + what);
  }
  throw ToolError(path + ": line " + std::to_string(source.lineNumber()) + ": cannot read " +
                  what);
}

std::string countText(int64_t k, int64_t n) {
  return std::to_string(k) + " of " + std::to_string(n);
}

}  // namespace

GridFile readGridFile(const std::string& path) {
  UnitPool pool;
  TextInputFile& file = openInput(pool, path);
  CountingSource source(file);
  GridFile grid;

  std::string_view line;
  int status = source.readLine(line);
  if (status < 0) throw ToolError(path + ": the file is empty");
  if (status > 0) throw ToolError(path + ": cannot read the header line");
  grid.header = std::string(line);

  int32_t numElements = 0, numNodes = 0;
  // The count line gives elements before nodes, although the node lines come first in the file.
  status = readGridCounts(source, numElements, numNodes);
  if (status != readOk) {
    throwReadFailure(path, source, status, "the count line (number of elements, then of nodes)");
  }
  // A negative count would skip its loop below and let the lines meant for it end up in
  // trailingLines. Zero is accepted and gives an empty list.
  if (numElements < 0 || numNodes < 0) {
    throw ToolError(path + ": line " + std::to_string(source.lineNumber()) +
                    ": the counts of elements and nodes must not be negative");
  }

  // Grow as lines arrive: a count far beyond the file's length must give a
  // read error, not an allocation of that size.
  for (int32_t k = 1; k <= numNodes; ++k) {
    GridNodeLine node;
    status = readGridNodeLine(source, node);
    if (status != readOk) {
      throwReadFailure(path, source, status,
                       "node line " + countText(k, numNodes) + " (number, x, y, depth)");
    }
    grid.nodes.push_back({node.id, node.x, node.y, node.depth});
  }
  for (int32_t k = 1; k <= numElements; ++k) {
    GridElementLine element;
    status = readGridElementLine(source, element);
    if (status != readOk) {
      throwReadFailure(path, source, status,
                       "element line " + countText(k, numElements) +
                           " (number, vertex count, three node numbers)");
    }
    grid.elements.push_back({element.id, element.vertexCount, element.nodes});
  }
  while ((status = source.readLine(line)) == readOk) grid.trailingLines.emplace_back(line);
  // A negative status is the normal end here. The line that failed was not counted, hence the 1
  // added.
  if (status > 0) {
    throw ToolError(path + ": cannot read line " + std::to_string(source.lineNumber() + 1));
  }
  return grid;
}

void writeGridFile(const GridFile& grid, const std::string& path) {
  UnitPool pool;
  setVerbose(pool, false);
  const int32_t unit = checkOutUnit(pool);
  if (!openTextOutput(pool, unit, path, 0, true)) {
    throw ToolError(path + ": cannot create: " + errnoText());
  }
  TextOutputFile& out = *textOutput(pool, unit);
  const auto put = [&](std::string_view text) {
    if (!out.writeLine(text)) throw ToolError(path + ": cannot write: " + errnoText());
  };

  // The main program keeps 256 characters of the header and writes them back
  // without trailing blanks.
  std::string header = grid.header.substr(0, 256);
  // Trimming follows the cut, so blanks exposed at the 256th character go too. For a header of
  // blanks only, find_last_not_of gives npos, which wraps to 0 when 1 is added, and the whole text
  // is erased.
  header.erase(header.find_last_not_of(' ') + 1);
  put(header);
  // The counts come from the vectors, not from any stored number, so they match the lines written
  // below, in the order readGridFile expects.
  put(formatInteger(static_cast<long long>(grid.elements.size()), 6) +
      formatInteger(static_cast<long long>(grid.nodes.size()), 8));
  for (const GridNode& node : grid.nodes) put(pointLine(newPoint(node.id, node.x, node.y, node.value)));
  for (const GridElement& element : grid.elements) {
    // Only the number and the three nodes are handed on; the stored vertexCount plays no part in
    // the output.
    Triangle t;
    t.id = element.id;
    t.vertexIds = element.nodes;
    put(triangleLine(t));
  }
  for (const std::string& line : grid.trailingLines) put(line);
  // Reached only if each line was written, since put throws at the first failure and leaves the
  // output uncommitted.
  if (!out.commit()) throw ToolError(path + ": cannot write: " + errnoText());
}

// Entries keep the file's order; node numbers are not checked for range or duplicates. An empty
// file gives an empty list.
std::vector<NodeHeight> readHeightsFile(const std::string& path) {
  UnitPool pool;
  TextInputFile& file = openInput(pool, path);
  std::vector<NodeHeight> heights;
  std::string_view line;
  int64_t lineNumber = 0;
  int64_t firstBlankLine = 0;
  int status;
  while ((status = file.readLine(line)) == readOk) {
    ++lineNumber;
    const auto begin = line.find_first_not_of(" \t");
    if (begin == std::string_view::npos) {
      // A blank line is not yet an error; it becomes one only if a node line follows. Remembering
      // just the first lets any number of them end the file.
      if (firstBlankLine == 0) firstBlankLine = lineNumber;
      continue;
    }
    const auto bad = [&](const std::string& why) {
      return ToolError(path + ": line " + std::to_string(lineNumber) + ": " + why);
    };
    if (firstBlankLine != 0) throw bad("node line after the blank line " + std::to_string(firstBlankLine));
    // A token that runs to the end of the line gives npos, which min turns into the line's length.
    // For "  12 3.5" the number spans 2 to 4 and the height 5 to 8.
    const auto numberEnd = std::min(line.find_first_of(" \t", begin), line.size());
    const auto valueBegin = line.find_first_not_of(" \t", numberEnd);
    if (valueBegin == std::string_view::npos) throw bad("a node number without a height");
    const auto valueEnd = std::min(line.find_first_of(" \t", valueBegin), line.size());
    if (line.find_first_not_of(" \t", valueEnd) != std::string_view::npos) {
      throw bad("more than a node number and a height");
    }
    NodeHeight entry;
    if (!parseFreeFormInteger(line.substr(begin, numberEnd - begin), entry.node)) {
      throw bad("the node number is not an integer");
    }
    const std::string_view value = line.substr(valueBegin, valueEnd - valueBegin);
    if (!parseFreeFormReal(value, entry.height)) {
      // Non-finite heights are written as words (NaN, Infinity).
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), entry.height);
      // from_chars stops at the first character it cannot use, so the end must be compared as
      // well, or "nanx" would pass as NaN.
      if (ec != std::errc() || end != value.data() + value.size()) {
        throw bad("the height is not a number");
      }
    }
    heights.push_back(entry);
  }
  if (status > 0) throw ToolError(path + ": cannot read line " + std::to_string(lineNumber + 1));
  return heights;
}

// Leaves pair.mosaic as it is, and demInputFiles goes by that member, so pass a DemPair that has
// not held a mosaic.
void openDemPair(DemPair& pair, const std::string& headerPath, const std::string& samplesPath) {
  pair.headerPath = headerPath;
  pair.samplesPath = samplesPath;
  setVerbose(pair.pool, false);
  try {
    openDemFiles(pair.pool, headerPath, samplesPath, pair.dem, pair.demUnit);
  } catch (const ProcessStop& stop) {
    // The reader's text names the file and the problem; only the program
    // name in front of it is the main program's.
    throw ToolError(std::string(withoutProgramName(stop.errorText)));
  }
}

void openDemMosaic(DemPair& pair, const std::string& indexPath) {
  pair.headerPath = indexPath;
  pair.samplesPath.clear();
  try {
    pair.mosaic = readDemMosaic(indexPath);
  } catch (const ProcessStop& stop) {
    throw ToolError(std::string(withoutProgramName(stop.errorText)));
  }
  // Copying the lattice into dem lets callers take the raster's layout from the same member for a
  // pair and for a mosaic.
  pair.dem = pair.mosaic->lattice();
}

// A mosaic gives the index first, then two entries for each tile: three tiles make seven.
std::vector<std::pair<std::string, std::string>> demInputFiles(const DemPair& pair) {
  if (!pair.mosaic) return {{"the DEM header", pair.headerPath}, {"the DEM samples", pair.samplesPath}};
  std::vector<std::pair<std::string, std::string>> files{{"the tile index", pair.headerPath}};
  for (const DemMosaicTile& tile : pair.mosaic->tiles()) {
    const std::string line = std::to_string(tile.line);
    files.push_back({"the tile header of index line " + line, tile.headerFile});
    files.push_back({"the tile samples of index line " + line, tile.sampleFile});
  }
  return files;
}

DemRaster readDemPair(const std::string& headerPath, const std::string& samplesPath) {
  DemPair pair;
  openDemPair(pair, headerPath, samplesPath);
  // The pool ends with the local pair, so the result serves for its header values, not for reading
  // samples through the unit.
  return pair.dem;
}

std::string firstFew(const std::vector<std::string>& items, std::size_t limit) {
  std::string text;
  for (std::size_t i = 0; i < items.size() && i < limit; ++i) {
    if (i > 0) text += ", ";
    text += items[i];
  }
  // Six items with a limit of 5 give five items and then ", ..."; exactly five give no dots.
  if (items.size() > limit) text += ", ...";
  return text;
}

}  // namespace th::tools
