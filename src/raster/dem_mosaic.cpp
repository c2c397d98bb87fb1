/*
 * Reads, checks and writes the text index that places raster tiles on one common lattice, and
 * finds the tiles that meet a block of it. readDemMosaic parses the lines, has checkTile read the
 * tiles' headers and compare them with the lattice, then builds a grid of buckets and uses it to
 * refuse overlaps. That order matters: the grid needs the sizes the headers give, and tilesMeeting
 * needs the grid. Problems in an index end in IndexPlace::stop. DemSourceNumberReader looks up
 * tiles through the same grid, row by row, and formatDemMosaicIndex writes the line forms that
 * readDemMosaic parses.
 */
#include "raster/dem_mosaic.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "common/file_io.h"
#include "common/process_stop.h"

namespace th {

namespace {

constexpr const char* latticeForm = "\"lattice WEST SOUTH COLUMNS ROWS [SPACING]\"";
constexpr const char* tileForm = "\"tile FIRST_COLUMN FIRST_ROW HEADER_FILE SAMPLE_FILE\"";
constexpr const char* meshForm = "\"mesh NAME\"";
constexpr const char* omittedForm = "\"omitted FIRST_COLUMN FIRST_ROW COLUMNS ROWS\"";

// Where the index's problems are told: the file and, when there is one, the
// line.
struct IndexPlace {
  std::string indexFile;
  [[noreturn]] void stop(int32_t line, const std::string& what) const {
    std::string where = "tile index '" + indexFile + "'";
    if (line > 0) where += ", line " + std::to_string(line);
    stopWithMessage(exitInputOutput, where + ": " + what);
  }
};

// A carriage return too: a line of a file written on another system may end in one.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// The words of a line; a word that starts with a double quote runs to the
// next lone one, a doubled quote inside standing for one. False, with why
// set, for a quote left open or one not followed by a blank.
bool splitWords(std::string_view line, std::vector<std::string>& words, std::string& why) {
  // On failure words keeps what was split before the bad quote, which isDemMosaicIndex relies on
  // when it ignores the result.
  words.clear();
  std::size_t i = 0;
  while (true) {
    while (i < line.size() && isBlank(line[i])) ++i;
    if (i == line.size()) return true;
    std::string word;
    if (line[i] == '"') {
      ++i;
      bool closed = false;
      while (i < line.size()) {
        // A doubled quote is looked for before a closing one. The text "a ""b"" c" with its outer
        // quotes gives the one word a "b" c.
        if (line[i] == '"') {
          if (i + 1 < line.size() && line[i + 1] == '"') {
            word.push_back('"');
            i += 2;
            continue;
          }
          ++i;
          closed = true;
          break;
        }
        word.push_back(line[i++]);
      }
      if (!closed) {
        why = "a quoted name is not closed";
        return false;
      }
      if (i < line.size() && !isBlank(line[i])) {
        why = "a closing quote must be followed by a blank or the line's end";
        return false;
      }
    } else {
      while (i < line.size() && !isBlank(line[i])) word.push_back(line[i++]);
    }
    // A quoted name with nothing inside arrives here as an empty word, so callers that need a name
    // test for that themselves.
    words.push_back(std::move(word));
  }
}

// A whole number of at most 18 digits (so that sums of two stay exact), an
// optional + before it.
bool parseWhole(std::string_view text, int64_t& value) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  // The largest value is 10^18 - 1, and two of them add up to less than 2^63. Leading zeros count
  // towards the 18 digits. A refused text leaves value as it was.
  if (text.empty() || text.size() > 18) return false;
  int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  value = v;
  return true;
}

// A finite real, read to the nearest double.
bool parseReal(std::string_view text, double& value) {
  // std::from_chars takes no leading plus sign, so it is dropped first.
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return false;
  double v = 0.0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The number must use up the whole text, so "1.5x" is refused. from_chars also reads "inf" and
  // "nan", which the finiteness test turns away.
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(v)) return false;
  value = v;
  return true;
}

// Nine significant digits are for people reading a message; shortestReal is used where the value
// must be read back unchanged.
std::string realText(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%.9g", v);
  return text;
}

// The folder the index's names are relative to: the index file's own,
// through a symbolic link at its name (a launcher may pass the index as a
// link to it).
std::string indexFolder(const std::string& indexFile) {
  struct stat info {};
  // lstat looks at the link itself, where stat would follow it and hide that there is one. If the
  // link cannot be resolved, the folder of the name as given is used.
  if (::lstat(indexFile.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
    if (char* resolved = ::realpath(indexFile.c_str(), nullptr)) {
      const std::string folder = directoryOf(resolved);
      std::free(resolved);
      return folder;
    }
  }
  return directoryOf(indexFile);
}

std::string pathInFolder(const std::string& folder, const std::string& name) {
  // An absolute name stands as it is, and the folder "." adds nothing. Otherwise "/data" and
  // "t1.hdr" give "/data/t1.hdr"; the root folder has its own case so that no double slash
  // appears.
  if (name.empty() || name[0] == '/' || folder == ".") return name;
  if (folder == "/") return "/" + name;
  return folder + "/" + name;
}

// Opens a file for reading without waiting on a FIFO; -1 with errno set,
// EINVAL standing for "not a regular file".
int openRegularFile(const std::string& path, struct stat& info) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return -1;
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    // Kept before close, which may overwrite errno.
    const int error = errno;
    ::close(fd);
    errno = S_ISREG(info.st_mode) ? error : EINVAL;
    return -1;
  }
  return fd;
}

std::string openFailure(int error) {
  return error == EINVAL ? std::string("it is not a regular file") : std::string(std::strerror(error));
}

// dem's spacing and the extent derived from it, by the operations
// readDemHeader derives a raster's extent with.
void setDemSpacing(DemRaster& dem, double spacing) {
  // The extent runs from first to last sample, one spacing fewer than there are samples: 5 rows at
  // 0.25 from south 10 give north 4 * 0.25 + 10 = 11. The counts are widened before 1 is taken
  // off, because checkTile calls this before it has refused counts of zero or below.
  dem.demCellSize = spacing;
  dem.demNorth = static_cast<double>(static_cast<int64_t>(dem.demNumRows) - 1) * dem.demCellSize + dem.demSouth;
  dem.demEast = static_cast<double>(static_cast<int64_t>(dem.demNumCols) - 1) * dem.demCellSize + dem.demWest;
}

std::string placeText(const DemMosaicTile& tile) {
  return "columns " + std::to_string(tile.firstColumn) + ".." + std::to_string(tile.lastColumn()) + ", rows " +
         std::to_string(tile.firstRow) + ".." + std::to_string(tile.lastRow());
}

// The tile's header read, its place and size checked against the lattice,
// its sample file checked to hold every row.
void checkTile(const IndexPlace& index, const DemRaster& lattice, DemMosaicTile& tile) {
  // Needs the lattice complete, spacing included. It fills tile.raster, from which the tile's last
  // row and column follow; the bucket grid and the overlap check depend on that. The first
  // mismatch ends the run with the tile's line in the index.
  struct stat info {};
  const int headerFd = openRegularFile(tile.headerFile, info);
  if (headerFd < 0) {
    index.stop(tile.line, "cannot open ASCII DEM '" + tile.headerFile + "': " + openFailure(errno));
  }
  {
    TextInputFile header(headerFd, tile.headerFile);
    try {
      readDemHeaderLines(header, tile.headerFile, tile.raster);
    } catch (const ProcessStop& stop) {
      // The header reader's own stop is caught and told again with the index's name and the tile's
      // line, so that the user sees which entry led to the bad header.
      index.stop(tile.line, std::string(withoutProgramName(stop.errorText)));
    }
  }
  // The header's reader fixes the spacing; a tile's samples lie at the
  // lattice's, so its extent is derived again with that (the operations of
  // the reader, as for the lattice).
  setDemSpacing(tile.raster, lattice.demCellSize);
  const DemRaster& dem = tile.raster;
  if (dem.demNumCols <= 0 || dem.demNumRows <= 0) {
    index.stop(tile.line, "DEM header '" + tile.headerFile + "' gives " + std::to_string(dem.demNumCols) +
                              " columns and " + std::to_string(dem.demNumRows) + " rows: a tile holds samples");
  }
  // The index line gave a first column and row with no upper limit; they are held against the
  // lattice here, where the header has supplied the size. parseWhole's 18 digits leave room to add
  // a 32-bit count without overflow.
  if (tile.lastColumn() > lattice.demNumCols || tile.lastRow() > lattice.demNumRows) {
    index.stop(tile.line, "the tile of '" + tile.headerFile + "' (" + placeText(tile) +
                              ") reaches beyond the lattice of " + std::to_string(lattice.demNumCols) +
                              " columns and " + std::to_string(lattice.demNumRows) + " rows");
  }
  // Where the lattice puts the tile's south-west sample, in the very
  // arithmetic that places a sample of one raster.
  const int64_t southRow = tile.lastRow();
  const double x = static_cast<double>(tile.firstColumn - 1) * lattice.demCellSize + lattice.demWest;
  // Rows count from the north, so the south edge is the tile's last row. On a lattice with north
  // 11 and spacing 0.25, a tile that ends on row 3 has its south at 11 - 2 * 0.25 = 10.5.
  const double y = lattice.demNorth - static_cast<double>(southRow - 1) * lattice.demCellSize;
  const double halfCell = 0.5 * lattice.demCellSize;
  // Written as a negated "within", so that a NaN, for which both comparisons are false, stops as
  // well. Half a cell is the limit because beyond it another lattice sample would be nearer.
  if (!(std::fabs(dem.demWest - x) <= halfCell && std::fabs(dem.demSouth - y) <= halfCell)) {
    index.stop(tile.line, "DEM header '" + tile.headerFile + "' (" + std::to_string(dem.demNumCols) +
                              " columns, " + std::to_string(dem.demNumRows) +
                              " rows) puts its south-west sample at " + realText(dem.demWest) + ", " +
                              realText(dem.demSouth) + ", more than half a cell from where its line places it: " +
                              realText(x) + ", " + realText(y) + " (lattice column " +
                              std::to_string(tile.firstColumn) + ", row " + std::to_string(southRow) + ")");
  }
  // Opened to learn that it can be read and how long it is, then closed again, so that an index of
  // many tiles does not use up the descriptors.
  const int sampleFd = openRegularFile(tile.sampleFile, info);
  if (sampleFd < 0) {
    index.stop(tile.line, "cannot open DEM sample file '" + tile.sampleFile + "': " + openFailure(errno));
  }
  ::close(sampleFd);
  if (demRowsHeld(static_cast<int64_t>(info.st_size), dem.demNumCols) < dem.demNumRows) {
    // Rows before the last take a full record; the last needs its samples alone, 8 bytes each.
    const int64_t needed = (dem.demNumRows - 1) * demRecordLength(dem.demNumCols) + 8 * int64_t{dem.demNumCols};
    index.stop(tile.line, "DEM sample file '" + tile.sampleFile + "' holds " + std::to_string(info.st_size) +
                              " bytes, fewer than the " + std::to_string(needed) + " that " +
                              std::to_string(dem.demNumRows) + " rows of " + std::to_string(dem.demNumCols) +
                              " columns take");
  }
}

}  // namespace

// ---- Reading -----------------------------------------------------------------

bool isDemMosaicIndex(std::string_view path, std::string* why) {
  const std::string name = trimmedName(path);
  // Gives the reason to a caller that asked for one and returns false, so that a refusal is a
  // single statement.
  auto no = [&](const std::string& reason) {
    if (why != nullptr) *why = reason;
    return false;
  };
  struct stat info {};
  // Only a regular file is read here: a FIFO would lose its lines to the look.
  if (::stat(name.c_str(), &info) != 0) return no(std::string("cannot open it: ") + std::strerror(errno));
  if (!S_ISREG(info.st_mode)) return no("it is not a regular file");
  // The kind of file is checked again on the open descriptor, so the answer holds for what is read
  // even if the name has come to mean another file since stat.
  const int fd = openRegularFile(name, info);
  if (fd < 0) return no("cannot open it: " + openFailure(errno));
  TextInputFile file(fd, name);
  std::string_view line;
  std::vector<std::string> words;
  std::string ignored;
  while (file.readLine(line) == readOk) {
    const std::size_t first = line.find_first_not_of(" \t\r");
    if (first == std::string_view::npos || line[first] == '#') continue;
    // Whether the line splits cleanly does not matter here: the first word alone decides, and a
    // bad quote later in the line is left for readDemMosaic to report.
    splitWords(line, words, ignored);
    if (!words.empty() && words[0] == "lattice") return true;
    return no("its first word is '" + (words.empty() ? std::string() : words[0]) + "', not 'lattice'");
  }
  return no("it holds no line but comments");
}

// Returns only once the lines, the tiles' files, the overlaps and the omitted blocks have passed
// their checks; the first problem stops the run. The lines are parsed in full before a tile's
// files are opened, so a mistake in the index's text is told first.
DemMosaic readDemMosaic(std::string_view indexFileName) {
  DemMosaic mosaic;
  mosaic.indexFile_ = trimmedName(indexFileName);
  const IndexPlace index{mosaic.indexFile_};
  struct stat info {};
  const int fd = openRegularFile(mosaic.indexFile_, info);
  if (fd < 0) index.stop(0, "cannot open it: " + openFailure(errno));
  const std::string folder = indexFolder(mosaic.indexFile_);

  DemRaster& lattice = mosaic.lattice_;
  // These double as flags: lines count from 1, so 0 means that no such line has been met, and
  // otherwise the number serves the message about a second one.
  int32_t latticeLine = 0, meshLine = 0;
  {
    TextInputFile file(fd, mosaic.indexFile_);
    std::string_view line;
    std::vector<std::string> words;
    std::string why;
    int32_t lineNumber = 0;
    int status = readOk;
    while ((status = file.readLine(line)) == readOk) {
      ++lineNumber;
      const std::size_t first = line.find_first_not_of(" \t\r");
      if (first == std::string_view::npos || line[first] == '#') continue;
      if (!splitWords(line, words, why)) index.stop(lineNumber, why);
      // There is a first word, because the line holds a character that is not blank. It can be
      // empty, from a bare pair of quotes, and then falls through to the unknown keyword.
      const std::string& keyword = words[0];
      if (keyword == "lattice") {
        if (latticeLine != 0) {
          index.stop(lineNumber, "a second lattice line (the lattice is given on line " +
                                     std::to_string(latticeLine) + ")");
        }
        int64_t numCols = 0, numRows = 0;
        if (words.size() != 5 && words.size() != 6) {
          index.stop(lineNumber, std::string("expected ") + latticeForm + ", found " +
                                     std::to_string(words.size()) + " words");
        }
        if (!parseReal(words[1], lattice.demWest)) {
          index.stop(lineNumber, "WEST '" + words[1] + "' is not a finite real number");
        }
        if (!parseReal(words[2], lattice.demSouth)) {
          index.stop(lineNumber, "SOUTH '" + words[2] + "' is not a finite real number");
        }
        for (int k : {3, 4}) {
          int64_t& value = k == 3 ? numCols : numRows;
          // The upper limit keeps the casts to int32_t below exact.
          if (!parseWhole(words[k], value) || value < 1 || value > INT32_MAX) {
            index.stop(lineNumber, std::string(k == 3 ? "COLUMNS" : "ROWS") + " '" + words[k] +
                                       "' is not a whole number from 1 to " + std::to_string(INT32_MAX));
          }
        }
        lattice.demNumCols = static_cast<int32_t>(numCols);
        lattice.demNumRows = static_cast<int32_t>(numRows);
        lattice.demNoData = static_cast<int32_t>(noDataValue);
        double spacing = fixedDemCellSize;
        // parseReal writes spacing before it is compared with 0, so the order of the two tests
        // matters. Without a sixth word the fixed spacing stays.
        if (words.size() == 6 && !(parseReal(words[5], spacing) && spacing > 0.0)) {
          index.stop(lineNumber, "SPACING '" + words[5] + "' is not a positive finite real number (degrees)");
        }
        setDemSpacing(lattice, spacing);
        // Finite fields can still give an infinite extent: 11 columns at a spacing of 1e308 put
        // the east edge at 10 * 1e308, which overflows a double.
        if (!demExtentFinite(lattice)) index.stop(lineNumber, "the lattice reaches beyond the finite reals");
        latticeLine = lineNumber;
      } else if (keyword == "tile") {
        if (latticeLine == 0) {
          index.stop(lineNumber, std::string("the lattice must come before the tiles: ") + latticeForm);
        }
        if (words.size() != 5) {
          index.stop(lineNumber, std::string("expected ") + tileForm + ", found " + std::to_string(words.size()) +
                                     " words (a name holding a blank goes in double quotes)");
        }
        DemMosaicTile tile;
        tile.line = lineNumber;
        for (int k : {1, 2}) {
          int64_t& value = k == 1 ? tile.firstColumn : tile.firstRow;
          // No upper limit yet: how far the tile reaches is known once checkTile has read its
          // header.
          if (!parseWhole(words[k], value) || value < 1) {
            index.stop(lineNumber, std::string(k == 1 ? "FIRST_COLUMN" : "FIRST_ROW") + " '" + words[k] +
                                       "' is not a whole number from 1");
          }
        }
        for (int k : {3, 4}) {
          if (words[k].empty()) index.stop(lineNumber, std::string(k == 3 ? "HEADER_FILE" : "SAMPLE_FILE") + " is empty");
        }
        tile.headerFile = pathInFolder(folder, words[3]);
        tile.sampleFile = pathInFolder(folder, words[4]);
        // Tiles stay in the order of their lines, and the overlap check depends on it: a smaller
        // index means an earlier line.
        mosaic.tiles_.push_back(std::move(tile));
      } else if (keyword == "mesh") {
        if (latticeLine == 0) {
          index.stop(lineNumber, std::string("the lattice must come before the mesh line: ") + latticeForm);
        }
        if (meshLine != 0) {
          index.stop(lineNumber, "a second mesh line (the mesh is named on line " + std::to_string(meshLine) + ")");
        }
        if (words.size() != 2 || words[1].empty()) {
          index.stop(lineNumber, std::string("expected ") + meshForm + ", found " + std::to_string(words.size()) +
                                     " words (a name holding a blank goes in double quotes)");
        }
        mosaic.cutForMesh_ = words[1];
        meshLine = lineNumber;
      } else if (keyword == "omitted") {
        if (latticeLine == 0) {
          index.stop(lineNumber, std::string("the lattice must come before the omitted tiles: ") + latticeForm);
        }
        if (words.size() != 5) {
          index.stop(lineNumber, std::string("expected ") + omittedForm + ", found " +
                                     std::to_string(words.size()) + " words");
        }
        static constexpr const char* fields[] = {"FIRST_COLUMN", "FIRST_ROW", "COLUMNS", "ROWS"};
        int64_t values[4] = {};
        for (int k = 0; k < 4; ++k) {
          if (!parseWhole(words[k + 1], values[k]) || values[k] < 1) {
            index.stop(lineNumber, std::string(fields[k]) + " '" + words[k + 1] + "' is not a whole number from 1");
          }
        }
        // First and count become first and last: "omitted 11 21 5 10" covers columns 11..15 and
        // rows 21..30. The sums fit in 64 bits because parseWhole takes at most 18 digits.
        DemMosaicOmission block{lineNumber, values[0], values[1], values[0] + values[2] - 1, values[1] + values[3] - 1};
        if (block.lastColumn > lattice.demNumCols || block.lastRow > lattice.demNumRows) {
          index.stop(lineNumber, "the omitted block (" + omissionText(block) + ") reaches beyond the lattice of " +
                                     std::to_string(lattice.demNumCols) + " columns and " +
                                     std::to_string(lattice.demNumRows) + " rows");
        }
        mosaic.omitted_.push_back(block);
      } else {
        index.stop(lineNumber, "unknown keyword '" + keyword + "': a line is " + latticeForm + ", " + tileForm +
                                   ", " + meshForm + ", " + omittedForm + ", blank, or a comment starting with #");
      }
    }
    // The loop also ends on a failed read. lineNumber counts the lines that were read, so the one
    // that failed is the next.
    if (status != readEndOfFile) index.stop(lineNumber + 1, "cannot read the line (a read error, or over 1 MiB long)");
    if (latticeLine == 0) index.stop(0, std::string("no lattice line: the index starts with ") + latticeForm);
    if (mosaic.tiles_.empty()) index.stop(latticeLine, "the lattice has no tile");
    // Left-out tiles are only told of with the mesh they were left out for.
    if (!mosaic.omitted_.empty() && meshLine == 0) {
      index.stop(mosaic.omitted_.front().line,
                 std::string("omitted tiles without the mesh the index was cut for: add ") + meshForm);
    }
  }

  // Must come before the grid is built, since the tiles' sizes are known only from their headers.
  for (DemMosaicTile& tile : mosaic.tiles_) checkTile(index, lattice, tile);

  // Overlaps, each named at the later of the two lines.
  mosaic.buildTileGrid();
  std::vector<int32_t> found;
  for (std::size_t k = 0; k < mosaic.tiles_.size(); ++k) {
    const DemMosaicTile& tile = mosaic.tiles_[k];
    mosaic.tilesMeeting(tile.firstRow, tile.lastRow(), tile.firstColumn, tile.lastColumn(), found);
    // The tile lies on the lattice and so finds itself, which means found is not empty here. The
    // list is ordered by place, not by line, hence the search for the smallest index. Anything
    // below k is a tile on an earlier line that shares samples with this one.
    const int32_t earlier = *std::min_element(found.begin(), found.end());
    if (static_cast<std::size_t>(earlier) < k) {
      const DemMosaicTile& other = mosaic.tiles_[earlier];
      index.stop(tile.line, "the tile of '" + tile.headerFile + "' (" + placeText(tile) + ") overlaps the tile of '" +
                                other.headerFile + "' on line " + std::to_string(other.line) + " (" +
                                placeText(other) + ")");
    }
  }
  // An omitted block holds no tile: a tile there would be read, and the
  // block would blame its absence wrongly.
  for (const DemMosaicOmission& block : mosaic.omitted_) {
    mosaic.tilesMeeting(block.firstRow, block.lastRow, block.firstColumn, block.lastColumn, found);
    if (!found.empty()) {
      // The list runs from west to east, so the message names the westernmost tile in the block.
      const DemMosaicTile& tile = mosaic.tiles_[found.front()];
      index.stop(block.line, "the omitted block (" + omissionText(block) + ") meets the tile of '" +
                                 tile.headerFile + "' on line " + std::to_string(tile.line) + " (" +
                                 placeText(tile) + ")");
    }
  }
  return mosaic;
}

std::string omissionText(const DemMosaicOmission& block) {
  return "columns " + std::to_string(block.firstColumn) + ".." + std::to_string(block.lastColumn) + ", rows " +
         std::to_string(block.firstRow) + ".." + std::to_string(block.lastRow);
}

void DemMosaic::omittedMeeting(int64_t rowStart, int64_t rowEnd, int64_t colStart, int64_t colEnd,
                               std::vector<int32_t>& found) const {
  // Asked only for elements without a sample, over the few blocks a cut
  // leaves (runs of whole tile rows): a plain scan.
  found.clear();
  for (std::size_t k = 0; k < omitted_.size(); ++k) {
    const DemMosaicOmission& block = omitted_[k];
    // Two ranges meet when each starts no later than the other ends: 11..15 meets 15..20, but not
    // 16..20. Both ends are inclusive.
    if (block.firstRow <= rowEnd && block.lastRow >= rowStart && block.firstColumn <= colEnd &&
        block.lastColumn >= colStart) {
      found.push_back(static_cast<int32_t>(k));
    }
  }
}

// ---- Finding the tiles of a block -------------------------------------------------

void DemMosaic::buildTileGrid() {
  // Buckets the size of a typical tile, made larger while there would be
  // many more buckets than tiles (a lattice mostly of holes).
  auto median = [&](auto size) {
    std::vector<int64_t> sizes;
    sizes.reserve(tiles_.size());
    for (const DemMosaicTile& tile : tiles_) sizes.push_back(size(tile));
    // Finds the middle value without a full sort; for an even number of tiles it is the upper of
    // the two middle ones. Sizes 40, 100, 100, 100 give 100, so a few narrow edge tiles do not
    // shrink the buckets. It needs at least one tile, which readDemMosaic has made sure of.
    std::nth_element(sizes.begin(), sizes.begin() + sizes.size() / 2, sizes.end());
    return std::max<int64_t>(1, sizes[sizes.size() / 2]);
  };
  bucketRows_ = median([](const DemMosaicTile& t) { return int64_t{t.raster.demNumRows}; });
  bucketColumns_ = median([](const DemMosaicTile& t) { return int64_t{t.raster.demNumCols}; });
  // Division rounded up, so that a partly filled last bucket counts: 10 rows in buckets of 4 give
  // 13 / 4 = 3.
  auto count = [](int64_t n, int64_t size) { return (n + size - 1) / size; };
  const int64_t maxBuckets = 4 * static_cast<int64_t>(tiles_.size()) + 64;
  // One tile of 100 by 100 on a lattice of 1000 by 1000 would need 10 * 10 = 100 buckets where 4 +
  // 64 = 68 are allowed; doubling the bucket rows leaves 5 * 10 = 50. The product cannot overflow,
  // as both counts fit in 31 bits.
  while (count(lattice_.demNumRows, bucketRows_) * count(lattice_.demNumCols, bucketColumns_) > maxBuckets) {
    if (count(lattice_.demNumRows, bucketRows_) >= count(lattice_.demNumCols, bucketColumns_)) {
      bucketRows_ *= 2;
    } else {
      bucketColumns_ *= 2;
    }
  }
  numBucketRows_ = count(lattice_.demNumRows, bucketRows_);
  numBucketColumns_ = count(lattice_.demNumCols, bucketColumns_);

  // The lists of all buckets lie end to end in bucketTiles_, and bucket b owns the entries from
  // bucketStart_[b] up to bucketStart_[b + 1]. The extra entry at the end gives the last bucket
  // its limit.
  bucketStart_.assign(static_cast<std::size_t>(numBucketRows_ * numBucketColumns_ + 1), 0);
  auto forEachBucket = [&](const DemMosaicTile& tile, auto visit) {
    int64_t rowFrom = 0, rowTo = 0, columnFrom = 0, columnTo = 0;
    bucketRange(tile.firstRow, tile.lastRow(), bucketRows_, numBucketRows_, rowFrom, rowTo);
    bucketRange(tile.firstColumn, tile.lastColumn(), bucketColumns_, numBucketColumns_, columnFrom, columnTo);
    for (int64_t br = rowFrom; br <= rowTo; ++br) {
      for (int64_t bc = columnFrom; bc <= columnTo; ++bc) visit(br * numBucketColumns_ + bc);
    }
  };
  // The first pass counts, one entry further on, so that the running sum turns counts into starts
  // in place. Counts 2, 0, 1 become starts 0, 2, 2, 3, and the equal pair marks an empty bucket.
  for (const DemMosaicTile& tile : tiles_) forEachBucket(tile, [&](int64_t b) { ++bucketStart_[b + 1]; });
  for (std::size_t b = 1; b < bucketStart_.size(); ++b) bucketStart_[b] += bucketStart_[b - 1];
  bucketTiles_.assign(static_cast<std::size_t>(bucketStart_.back()), 0);
  // The write positions are a copy, because bucketStart_ has to keep the starts for later lookups.
  std::vector<int64_t> next(bucketStart_.begin(), bucketStart_.end() - 1);
  // The second pass must visit the same buckets as the first, or entries would spill into a
  // neighbour's list. A tile that spans several buckets is entered in each of them.
  for (std::size_t k = 0; k < tiles_.size(); ++k) {
    forEachBucket(tiles_[k], [&](int64_t b) { bucketTiles_[next[b]++] = static_cast<int32_t>(k); });
  }
}

void DemMosaic::bucketRange(int64_t first, int64_t last, int64_t size, int64_t count, int64_t& from,
                            int64_t& to) const {
  // Rows and columns count from 1, buckets from 0. With buckets of 4, rows 4..5 fall into 3 / 4 =
  // 0 and 4 / 4 = 1.
  from = std::clamp<int64_t>((first - 1) / size, 0, count - 1);
  to = std::clamp<int64_t>((last - 1) / size, 0, count - 1);
}

void DemMosaic::tilesMeeting(int64_t rowStart, int64_t rowEnd, int64_t colStart, int64_t colEnd,
                             std::vector<int32_t>& found) const {
  found.clear();
  // The block may reach past the lattice and is cut to it. One that lies wholly outside, or is
  // empty to begin with, leaves found empty, as does a grid that has not been built.
  rowStart = std::max<int64_t>(rowStart, 1);
  colStart = std::max<int64_t>(colStart, 1);
  rowEnd = std::min<int64_t>(rowEnd, lattice_.demNumRows);
  colEnd = std::min<int64_t>(colEnd, lattice_.demNumCols);
  if (rowStart > rowEnd || colStart > colEnd || numBucketRows_ == 0) return;
  int64_t rowFrom = 0, rowTo = 0, columnFrom = 0, columnTo = 0;
  bucketRange(rowStart, rowEnd, bucketRows_, numBucketRows_, rowFrom, rowTo);
  bucketRange(colStart, colEnd, bucketColumns_, numBucketColumns_, columnFrom, columnTo);
  for (int64_t br = rowFrom; br <= rowTo; ++br) {
    for (int64_t bc = columnFrom; bc <= columnTo; ++bc) {
      const int64_t b = br * numBucketColumns_ + bc;
      for (int64_t i = bucketStart_[b]; i < bucketStart_[b + 1]; ++i) {
        const int32_t k = bucketTiles_[i];
        const DemMosaicTile& tile = tiles_[k];
        // Sharing a bucket does not mean meeting the block, so the tile's own extent is tested as
        // well.
        if (tile.firstRow <= rowEnd && tile.lastRow() >= rowStart && tile.firstColumn <= colEnd &&
            tile.lastColumn() >= colStart) {
          found.push_back(k);
        }
      }
    }
  }
  // A tile over several buckets is listed once.
  std::sort(found.begin(), found.end());
  // unique drops neighbours only, which is why the list is sorted by tile number first. The second
  // sort then puts it in order of place: west to east, and north to south among tiles that start
  // on the same column.
  found.erase(std::unique(found.begin(), found.end()), found.end());
  std::sort(found.begin(), found.end(), [&](int32_t a, int32_t b) {
    return tiles_[a].firstColumn != tiles_[b].firstColumn ? tiles_[a].firstColumn < tiles_[b].firstColumn
                                                          : tiles_[a].firstRow < tiles_[b].firstRow;
  });
}

// ---- Writing -----------------------------------------------------------------

namespace {

// The counterpart of splitWords: a name that is empty or holds a space, a tab or a quote is put in
// quotes, with inner quotes doubled. The name a "b" is written as "a ""b""" and reads back
// unchanged.
std::string indexName(const std::string& name) {
  if (!name.empty() && name.find_first_of(" \t\"") == std::string::npos) return name;
  std::string quoted = "\"";
  for (char c : name) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + "\"";
}

// to_chars without a precision gives the shortest text that reads back as the same double, so the
// lattice keeps its exact place through writing and reading.
std::string shortestReal(double v) {
  char text[40];
  const auto [end, ec] = std::to_chars(text, text + sizeof text, v);
  return ec == std::errc() ? std::string(text, end) : realText(v);
}

}  // namespace

std::string formatDemMosaicIndex(double west, double south, int64_t numCols, int64_t numRows,
                                 const std::vector<DemMosaicEntry>& tiles, double spacing,
                                 const DemMosaicCut& cut) {
  // The fixed spacing goes unwritten: such an index is byte for byte what
  // it was before a lattice could have another.
  const bool ownSpacing = spacing != fixedDemCellSize;
  std::string text = ownSpacing ? "# A raster in tiles: the lattice (west, south, columns, rows, spacing in\n"
                                  "# degrees), then each tile's first column and row on it, header and sample file.\n"
                                : "# A raster in tiles: the lattice (west, south, columns, rows), then each tile's\n"
                                  "# first column and row on it, header and sample file.\n";
  // The lattice goes first because readDemMosaic refuses tile, mesh and omitted lines that come
  // before it.
  text += "lattice " + shortestReal(west) + " " + shortestReal(south) + " " + std::to_string(numCols) + " " +
          std::to_string(numRows) + (ownSpacing ? " " + shortestReal(spacing) : std::string()) + "\n";
  // Omitted blocks are written only along with a mesh name, as the reader stops at omissions that
  // name no mesh; without the name, cut.omitted is passed over.
  if (!cut.meshName.empty()) {
    text += "# Cut for one mesh: the tiles it does not need are left out, in blocks\n"
            "# (first column, first row, columns, rows).\n";
    text += "mesh " + indexName(cut.meshName) + "\n";
    for (const DemMosaicOmission& block : cut.omitted) {
      // Last places turn back into counts: columns 11..15 are written as 11 and 15 - 11 + 1 = 5.
      text += "omitted " + std::to_string(block.firstColumn) + " " + std::to_string(block.firstRow) + " " +
              std::to_string(block.lastColumn - block.firstColumn + 1) + " " +
              std::to_string(block.lastRow - block.firstRow + 1) + "\n";
    }
  }
  for (const DemMosaicEntry& tile : tiles) {
    text += "tile " + std::to_string(tile.firstColumn) + " " + std::to_string(tile.firstRow) + " " +
            indexName(tile.headerName) + " " + indexName(tile.sampleName) + "\n";
  }
  return text;
}

// ---- Which source gave each sample ---------------------------------------------

DemSourceNumberReader::DemSourceNumberReader(const DemMosaic& mosaic)
    : mosaic_(mosaic), files_(mosaic.tiles().size()) {}

DemSourceNumberReader::~DemSourceNumberReader() = default;

// Fills destination[0..colEnd - colStart] for row r of the lattice; a column that no tile covers
// keeps 0. The call changes found_, files_ and heldFiles_, so one reader must not serve two calls
// at once.
void DemSourceNumberReader::read(int64_t r, int64_t colStart, int64_t colEnd, int64_t* destination) {
  if (colStart > colEnd) return;
  std::fill(destination, destination + (colEnd - colStart + 1), int64_t{0});
  mosaic_.tilesMeeting(r, r, colStart, colEnd, found_);
  for (const int32_t k : found_) {
    const DemMosaicTile& tile = mosaic_.tiles()[k];
    // Owns the file for this turn of the loop only, unless it is handed to files_ below; otherwise
    // it goes when the turn ends.
    std::unique_ptr<RecordFile> opened;
    const RecordFile* file = files_[k].get();
    if (file == nullptr) {
      struct stat info {};
      const int fd = openRegularFile(tile.sampleFile, info);
      if (fd < 0) {
        stopWithMessage(exitInputOutput,
                        "cannot open DEM sample file '" + tile.sampleFile + "': " + openFailure(errno));
      }
      opened = std::make_unique<RecordFile>(fd, tile.sampleFile, demRecordLength(tile.raster.demNumCols),
                                            static_cast<int64_t>(info.st_size));
      // The plain pointer is taken before the move. Moving the unique_ptr does not move the file
      // object, so the pointer holds in both cases.
      file = opened.get();
      // A few descriptors are kept for the next rows; beyond them, each
      // read opens its tile again, so that no count of tiles exhausts them.
      if (heldFiles_ < maxHeldFiles) {
        files_[k] = std::move(opened);
        ++heldFiles_;
      }
    }
    // The part of the request inside this tile, in lattice columns. For a request of 150..250, a
    // tile on columns 201..300 gives 201..250.
    const int64_t first = std::max(colStart, tile.firstColumn), last = std::min(colEnd, tile.lastColumn());
    // Lattice places become places in the tile, counted from 1. For that tile with first row 51
    // and r = 60, this reads row 10, columns 1..50, into destination from 201 - 150 = 51 on.
    readDemSourceNumbers(*file, tile.raster, r - tile.firstRow + 1, first - tile.firstColumn + 1,
                         last - tile.firstColumn + 1, destination + (first - colStart));
  }
}

}  // namespace th
