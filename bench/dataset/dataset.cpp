#include "dataset.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <numbers>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "raster/dem_mosaic.h"
#include "raster/dem_raster.h"

namespace th::bench {
namespace {

static_assert(std::endian::native == std::endian::little,
              "the sample file holds little-endian reals, written here in host order");

// The program's fixed sample spacing (the float nearest 1/10800, widened).
constexpr double cellSize = 9.259259240934625e-05;
// The south-west sample; the header texts must read back as exactly these.
constexpr double westDegrees = -94.0;
constexpr double southDegrees = 29.0;
constexpr const char* westText = "-94.000000";
constexpr const char* southText = "29.000000";

using th::noDataValue;
constexpr double metersPerFoot = 0.3048006096012192;
constexpr double lowestGround = -60.0;  // feet
constexpr double highestGround = 40.0;
constexpr double missingShare = 0.03;   // of the raster, in patches

// Mesh: cells between the mesh and the raster's edge, so that every
// triangle's extent lies inside the raster; node spacing in cells.
constexpr double margin = 3.0;
constexpr double finestSpacing = 2.0;
constexpr double coarsestSpacing = 40.0;
constexpr int32_t neighborLimit = 15;

// ---- Deterministic noise ----------------------------------------------------

uint64_t mix(uint64_t z) {
  z += 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

uint64_t hashOf(uint64_t seed, int64_t a, int64_t b) {
  return mix(mix(seed ^ mix(static_cast<uint64_t>(a))) + static_cast<uint64_t>(b));
}

// Uniform in [-1, 1).
double signedUnit(uint64_t h) { return static_cast<double>(h >> 11) * 0x1.0p-52 - 1.0; }

double smooth(double t) { return t * t * (3.0 - 2.0 * t); }

struct Octave {
  double wavelength;  // cells
  double amplitude;
  uint64_t seed;
};

// One octave of value noise along one raster row: the lattice is blended in
// y once per row, so a sample costs one blend in x. Only the stretch
// first..first + length of the row is prepared (a tile's columns).
class OctaveRow {
 public:
  void prepare(const Octave& octave, double v, int32_t first, int32_t length) {
    const double fy = v / octave.wavelength;
    const auto iy = static_cast<int64_t>(std::floor(fy));
    const double ty = smooth(fy - static_cast<double>(iy));
    inverseWavelength_ = 1.0 / octave.wavelength;
    base_ = static_cast<int64_t>(first * inverseWavelength_);
    const auto cells = static_cast<int64_t>((first + length) * inverseWavelength_) + 2;
    values_.resize(static_cast<std::size_t>(cells - base_) + 1);
    for (int64_t ix = base_; ix <= cells; ++ix) {
      const double south = signedUnit(hashOf(octave.seed, ix, iy));
      const double north = signedUnit(hashOf(octave.seed, ix, iy + 1));
      values_[static_cast<std::size_t>(ix - base_)] = octave.amplitude * (south + (north - south) * ty);
    }
  }
  // first <= u <= first + length.
  double at(double u) const {
    const double fx = u * inverseWavelength_;
    const auto ix = static_cast<int64_t>(fx);
    const double tx = smooth(fx - static_cast<double>(ix));
    const std::size_t k = static_cast<std::size_t>(ix - base_);
    return values_[k] + (values_[k + 1] - values_[k]) * tx;
  }

 private:
  double inverseWavelength_ = 1.0;
  int64_t base_ = 0;
  std::vector<double> values_;
};

// ---- Terrain ----------------------------------------------------------------
// Positions in cells: u east of the west column, v north of the south row.
// Land to the north of a meandering shoreline, sea to the south. On a coast
// the shoreline also climbs `rise` rows per column, the whole band with it.

struct Terrain {
  // One raster of n x n cells.
  Terrain(int32_t n, uint64_t seed) : Terrain(n, n, n, 0.0, n, 0.05 * n, seed) {}
  Terrain(const CoastLayout& coast, uint64_t seed)
      : Terrain(coast.columns, coast.latticeRows(), coast.bandRows, coast.rise, coast.meanderLength,
                coast.meanderAmplitude, seed) {}

  Terrain(int32_t numColumns, int32_t numRows, int32_t band, double climb, double waveLength, double waveAmplitude,
          uint64_t seed)
      : columns(numColumns), rows(numRows), bandRows(band), rise(climb), meanderLength(waveLength) {
    shoreline = 0.5 * (bandRows - 1);
    amplitude = waveAmplitude;
    phase1 = 2.0 * std::numbers::pi * (0.5 + 0.5 * signedUnit(hashOf(seed, 1, 0)));
    phase2 = 2.0 * std::numbers::pi * (0.5 + 0.5 * signedUnit(hashOf(seed, 2, 0)));
    // Relief of fixed physical size (a cell is about 10 m).
    relief = {{{512.0, 5.0, mix(seed + 11)},
               {128.0, 2.5, mix(seed + 12)},
               {32.0, 1.0, mix(seed + 13)},
               {8.0, 0.3, mix(seed + 14)}}};
    gaps = {{{160.0, 1.0, mix(seed + 21)}, {40.0, 0.35, mix(seed + 22)}}};
    gapThreshold = calibrateGaps();
  }

  // The shoreline's offset north of the band's middle row at u.
  double meander(double u) const {
    const double t = 2.0 * std::numbers::pi * u / meanderLength;
    return amplitude * (0.6 * std::sin(t + phase1) + 0.4 * std::sin(2.3 * t + phase2));
  }

  // The shoreline's offset north of shoreline at column c: the meander and,
  // on a coast, the climb (0 on one raster, adding nothing).
  double shoreOffset(int32_t c) const { return meander(c) + rise * c; }

  // Smooth height, feet, at s cells north of the shoreline: a coastal plain
  // rising inland and a shelf deepening offshore.
  double profile(double s) const {
    if (s >= 0.0) return highestGround * (1.0 - std::exp(-s / (0.18 * bandRows)));
    return lowestGround * (1.0 - std::exp(s / (0.15 * bandRows)));
  }

  // The gap noise's level above which missingShare of the raster lies.
  double calibrateGaps() const {
    constexpr int probes = 256;
    std::vector<double> levels;
    levels.reserve(probes * probes);
    std::array<OctaveRow, 2> noise;
    for (int j = 0; j < probes; ++j) {
      const double v = (j + 0.5) * rows / probes;
      for (std::size_t k = 0; k < gaps.size(); ++k) noise[k].prepare(gaps[k], v, 0, columns);
      for (int i = 0; i < probes; ++i) {
        const double u = (i + 0.5) * columns / probes;
        levels.push_back(noise[0].at(u) + noise[1].at(u));
      }
    }
    const auto cut = levels.begin() + static_cast<std::ptrdiff_t>((1.0 - missingShare) * levels.size());
    std::nth_element(levels.begin(), cut, levels.end());
    return *cut;
  }

  int32_t columns, rows;  // of the raster or the lattice
  int32_t bandRows;       // the mesh's band: the raster's rows, or a coast's across the shore
  double rise;
  double meanderLength;
  double shoreline, amplitude, phase1, phase2;
  std::array<Octave, 4> relief;
  std::array<Octave, 2> gaps;
  double gapThreshold;
};

struct RasterStats {
  int64_t usable = 0, missing = 0;
  double lowest = HUGE_VAL, highest = -HUGE_VAL;
};

// Fills the records of rows first..last (1-based, from the north) of the
// columns colFirst..colFirst + numCols - 1 (0-based) in block, whose record 0
// is row blockFirst. offsets: the shore's offset at every column.
void fillRows(const Terrain& terrain, const std::vector<double>& offsets, int32_t colFirst, int32_t numCols,
              int32_t blockFirst, int32_t first, int32_t last, char* block, RasterStats& stats) {
  std::array<OctaveRow, 4> relief;
  std::array<OctaveRow, 2> gaps;
  std::vector<double> row(static_cast<std::size_t>(numCols));
  for (int32_t r = first; r <= last; ++r) {
    const double v = static_cast<double>(terrain.rows - r);
    for (std::size_t k = 0; k < relief.size(); ++k) relief[k].prepare(terrain.relief[k], v, colFirst, numCols);
    for (std::size_t k = 0; k < gaps.size(); ++k) gaps[k].prepare(terrain.gaps[k], v, colFirst, numCols);
    for (int32_t i = 0; i < numCols; ++i) {
      const int32_t c = colFirst + i;
      const double u = c;
      if (gaps[0].at(u) + gaps[1].at(u) > terrain.gapThreshold) {
        row[i] = noDataValue;
        ++stats.missing;
        continue;
      }
      const double s = v - terrain.shoreline - offsets[c];
      const double roughness = s < 0.0 ? 0.6 : 1.0;  // the sea floor is smoother
      double h = terrain.profile(s) +
                 roughness * (relief[0].at(u) + relief[1].at(u) + relief[2].at(u) + relief[3].at(u));
      h = std::clamp(h, lowestGround, highestGround);
      // Survey rasters carry single-precision heights.
      row[i] = static_cast<double>(static_cast<float>(h));
      ++stats.usable;
      stats.lowest = std::min(stats.lowest, row[i]);
      stats.highest = std::max(stats.highest, row[i]);
    }
    encodeDemRecord(row.data(), numCols,
                    block + static_cast<std::size_t>(r - blockFirst) * demRecordLength(numCols));
  }
}

// ---- Output helpers ---------------------------------------------------------

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

File openForWrite(const std::filesystem::path& path) {
  File f(std::fopen(path.c_str(), "wb"));
  if (!f) throw std::runtime_error("cannot create " + path.string() + ": " + std::strerror(errno));
  return f;
}

void writeAll(std::FILE* f, const void* data, std::size_t bytes, const std::filesystem::path& path) {
  if (bytes != 0 && std::fwrite(data, 1, bytes, f) != bytes)
    throw std::runtime_error("cannot write " + path.string() + ": " + std::strerror(errno));
}

void finish(File f, const std::filesystem::path& partial, const std::filesystem::path& path) {
  std::FILE* raw = f.release();
  if (std::fflush(raw) != 0 || std::ferror(raw) != 0) {
    std::fclose(raw);
    throw std::runtime_error("cannot write " + partial.string() + ": " + std::strerror(errno));
  }
  if (std::fclose(raw) != 0) throw std::runtime_error("cannot close " + partial.string());
  std::filesystem::rename(partial, path);
}

// Text assembled in a buffer and written in large pieces.
class TextWriter {
 public:
  TextWriter(std::FILE* f, std::filesystem::path path) : file_(f), path_(std::move(path)) {
    buffer_.resize(1 << 22);
  }
  ~TextWriter() = default;
  void text(std::string_view s) {
    reserve(s.size());
    std::memcpy(buffer_.data() + used_, s.data(), s.size());
    used_ += s.size();
  }
  void character(char c) {
    reserve(1);
    buffer_[used_++] = c;
  }
  void integer(int64_t value) {
    reserve(24);
    used_ = static_cast<std::size_t>(std::to_chars(buffer_.data() + used_, buffer_.data() + buffer_.size(), value).ptr -
                                     buffer_.data());
  }
  void fixed(double value, int decimals) {
    reserve(48);
    const auto result = std::to_chars(buffer_.data() + used_, buffer_.data() + buffer_.size(), value,
                                      std::chars_format::fixed, decimals);
    if (result.ec != std::errc()) throw std::runtime_error("cannot format a coordinate");
    used_ = static_cast<std::size_t>(result.ptr - buffer_.data());
  }
  void flush() {
    writeAll(file_, buffer_.data(), used_, path_);
    written_ += used_;
    used_ = 0;
  }
  uint64_t written() const { return written_ + used_; }

 private:
  void reserve(std::size_t bytes) {
    if (used_ + bytes > buffer_.size()) flush();
  }
  std::FILE* file_;
  std::filesystem::path path_;
  std::vector<char> buffer_;
  std::size_t used_ = 0;
  uint64_t written_ = 0;
};

// The value the program will read back from a coordinate written with ten
// decimals: every check of the mesh is made on these.
double asWritten(double value) {
  char text[64];
  const auto printed = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, 10);
  double back = 0.0;
  std::from_chars(text, printed.ptr, back);
  return back;
}

// ---- Mesh plan --------------------------------------------------------------
// Rows of nodes run west to east, one on the shoreline and the others at
// graded distances north and south of it; each row bends with the shoreline,
// less the farther it lies, and the outermost rows are straight along the
// mesh's edge. Nodes within a row are spaced as far apart as the row is from
// its neighbours, so triangles are roughly right-angled and isotropic.

struct Grading {
  double slope = 0.0;    // growth of the spacing per cell of distance
  double plateau = 0.0;  // distance over which the finest spacing holds
  double spacingAt(double distance) const {
    return std::min(coarsestSpacing, finestSpacing + slope * std::max(0.0, distance - plateau));
  }
};

struct RowPlan {
  double v;        // cells north of the south row, before bending
  double spacing;  // intended node spacing, cells
  int32_t count;   // nodes
};

struct MeshPlan {
  std::vector<RowPlan> rows;  // south to north
  double width = 0.0;         // cells between the first and the last column
  double halfHeight = 0.0;    // cells from the shoreline row to the outermost rows
  double shoreline = 0.0;
  int64_t numElements = 0;
  int64_t numNodes = 0;
};

// columns: the raster's; bandRows: the band's (a raster's rows).
MeshPlan planMesh(int32_t columns, int32_t bandRows, const Grading& grading) {
  MeshPlan plan;
  plan.width = (columns - 1) - 2.0 * margin;
  plan.halfHeight = 0.5 * (bandRows - 1) - margin;
  plan.shoreline = 0.5 * (bandRows - 1);
  // Distances of the rows on one side; the last one is stretched onto the
  // edge by scaling them all a little.
  std::vector<double> distances;
  std::vector<double> spacings;
  double d = 0.0;
  while (d < plan.halfHeight) {
    const double step = grading.spacingAt(d);
    d += step;
    distances.push_back(d);
    spacings.push_back(grading.spacingAt(d));
  }
  const double stretch = plan.halfHeight / distances.back();
  for (double& distance : distances) distance *= stretch;

  auto rowAt = [&](double v, double spacing) {
    const auto intervals = std::max<int64_t>(1, std::llround(plan.width / spacing));
    return RowPlan{v, spacing, static_cast<int32_t>(intervals + 1)};
  };
  for (std::size_t k = distances.size(); k-- > 0;)
    plan.rows.push_back(rowAt(plan.shoreline - distances[k], spacings[k]));
  plan.rows.push_back(rowAt(plan.shoreline, finestSpacing));
  for (std::size_t k = 0; k < distances.size(); ++k)
    plan.rows.push_back(rowAt(plan.shoreline + distances[k], spacings[k]));
  plan.rows.front().v = margin;  // exactly on the edge, whatever the rounding
  plan.rows.back().v = (bandRows - 1) - margin;

  for (std::size_t k = 0; k < plan.rows.size(); ++k) {
    plan.numNodes += plan.rows[k].count;
    if (k > 0) plan.numElements += plan.rows[k - 1].count + plan.rows[k].count - 2;
  }
  return plan;
}

// The grading whose mesh comes closest to the wanted number of elements:
// spacings from the finest to the coarsest, reaching the coarsest by three
// quarters of the way out; when that gives too few elements, a band of the
// finest spacing along the shoreline widens until there are enough.
Grading chooseGrading(int32_t columns, int32_t bandRows, int64_t targetElements) {
  const double halfHeight = 0.5 * (bandRows - 1) - margin;
  if (halfHeight < 4.0 * coarsestSpacing) throw std::runtime_error("the raster is too small for a graded mesh");
  const double gentlest = (coarsestSpacing - finestSpacing) / (0.75 * halfHeight);
  auto elements = [&](const Grading& g) { return planMesh(columns, bandRows, g).numElements; };

  Grading grading{gentlest, 0.0};
  if (elements(grading) >= targetElements) {
    double low = gentlest, high = 100.0;  // more slope, fewer elements
    for (int i = 0; i < 80; ++i) {
      const double middle = std::sqrt(low * high);
      (elements({middle, 0.0}) >= targetElements ? low : high) = middle;
    }
    grading.slope = low;
    return grading;
  }
  if (elements({gentlest, halfHeight}) < targetElements)
    throw std::runtime_error("the raster cannot hold that many elements at the finest spacing");
  double low = 0.0, high = halfHeight;  // more plateau, more elements
  for (int i = 0; i < 80; ++i) {
    const double middle = 0.5 * (low + high);
    (elements({gentlest, middle}) < targetElements ? low : high) = middle;
  }
  grading.plateau = high;
  return grading;
}

// ---- Writers ----------------------------------------------------------------

void writeHeader(const std::filesystem::path& dir, int32_t n) {
  const std::string text = formatDemHeader(n, n, westText, southText);
  const auto partial = dir / (std::string(demHeaderFileName) + ".partial");
  File f = openForWrite(partial);
  writeAll(f.get(), text.data(), text.size(), partial);
  finish(std::move(f), partial, dir / demHeaderFileName);
}

std::vector<double> shoreOffsets(const Terrain& terrain) {
  std::vector<double> offsets(static_cast<std::size_t>(terrain.columns));
  for (int32_t c = 0; c < terrain.columns; ++c) offsets[c] = terrain.shoreOffset(c);
  return offsets;
}

void addStats(const std::vector<RasterStats>& stats, DatasetSummary& summary) {
  summary.lowestHeight = HUGE_VAL;
  summary.highestHeight = -HUGE_VAL;
  for (const auto& s : stats) {
    summary.usableSamples += s.usable;
    summary.missingSamples += s.missing;
    summary.lowestHeight = std::min(summary.lowestHeight, s.lowest);
    summary.highestHeight = std::max(summary.highestHeight, s.highest);
  }
}

void writeSamples(const std::filesystem::path& dir, const Terrain& terrain, int threads,
                  DatasetSummary& summary) {
  const int32_t n = terrain.columns;
  const std::vector<double> offsets = shoreOffsets(terrain);

  const auto recordBytes = static_cast<std::size_t>(demRecordLength(n));
  const int32_t blockRows = std::max<int32_t>(1, static_cast<int32_t>((32u << 20) / recordBytes));
  std::vector<char> block(recordBytes * blockRows, 0);
  const int workers = std::max(1, threads);
  std::vector<RasterStats> stats(static_cast<std::size_t>(workers));

  const auto partial = dir / (std::string(sampleFileName) + ".partial");
  File f = openForWrite(partial);
  for (int32_t first = 1; first <= n; first += blockRows) {
    const int32_t last = std::min(n, first + blockRows - 1);
    const int32_t rows = last - first + 1;
    std::vector<std::thread> pool;
    for (int w = 1; w < workers; ++w) {
      const int32_t from = first + rows * w / workers, to = first + rows * (w + 1) / workers - 1;
      if (from <= to)
        pool.emplace_back(fillRows, std::cref(terrain), std::cref(offsets), 0, n, first, from, to, block.data(),
                          std::ref(stats[w]));
    }
    fillRows(terrain, offsets, 0, n, first, first, first + rows / workers - 1, block.data(), stats[0]);
    for (auto& t : pool) t.join();
    writeAll(f.get(), block.data(), recordBytes * rows, partial);
  }
  finish(std::move(f), partial, dir / sampleFileName);
  addStats(stats, summary);
  summary.sampleFileBytes = recordBytes * static_cast<uint64_t>(n);
}

// ---- A coast's tiles ----------------------------------------------------------

struct TileSlot {
  int32_t slotRow = 0, slotColumn = 0;  // on the tile grid, from 0
  int32_t firstColumn = 0, firstRow = 0;  // on the lattice, from 1
  int32_t numCols = 0, numRows = 0;
};

// The slots of the tile grid that hold a sample within the strip of the
// shoreline, north to south, west to east.
std::vector<TileSlot> planTiles(const Terrain& terrain, const CoastLayout& coast,
                                const std::vector<double>& offsets) {
  const int32_t slotRows = (terrain.rows + coast.tileRows - 1) / coast.tileRows;
  const int32_t slotColumns = (terrain.columns + coast.tileColumns - 1) / coast.tileColumns;
  std::vector<uint8_t> wanted(static_cast<std::size_t>(slotRows) * slotColumns, 0);
  for (int32_t c = 0; c < terrain.columns; ++c) {
    // The strip's rows at this column: v within stripHalfWidth of the shore,
    // row r at v = rows - r.
    const double shore = terrain.shoreline + offsets[c];
    const auto north = static_cast<int32_t>(std::floor(terrain.rows - (shore + coast.stripHalfWidth)));
    const auto south = static_cast<int32_t>(std::ceil(terrain.rows - (shore - coast.stripHalfWidth)));
    const int32_t first = std::max(1, north), last = std::min(terrain.rows, south);
    for (int32_t r = first; r <= last; r += coast.tileRows)
      wanted[static_cast<std::size_t>((r - 1) / coast.tileRows) * slotColumns + c / coast.tileColumns] = 1;
    if (first <= last)
      wanted[static_cast<std::size_t>((last - 1) / coast.tileRows) * slotColumns + c / coast.tileColumns] = 1;
  }
  std::vector<TileSlot> slots;
  for (int32_t i = 0; i < slotRows; ++i)
    for (int32_t j = 0; j < slotColumns; ++j) {
      if (!wanted[static_cast<std::size_t>(i) * slotColumns + j]) continue;
      TileSlot slot;
      slot.slotRow = i;
      slot.slotColumn = j;
      slot.firstRow = i * coast.tileRows + 1;
      slot.firstColumn = j * coast.tileColumns + 1;
      slot.numRows = std::min(coast.tileRows, terrain.rows - i * coast.tileRows);
      slot.numCols = std::min(coast.tileColumns, terrain.columns - j * coast.tileColumns);
      slots.push_back(slot);
    }
  return slots;
}

std::string tileName(const TileSlot& slot, const char* extension) {
  char text[64];
  std::snprintf(text, sizeof text, "%s/r%03dc%03d.%s", tilesDirName, slot.slotRow + 1, slot.slotColumn + 1,
                extension);
  return text;
}

std::string degreesText(double degrees) {
  char text[32];
  std::snprintf(text, sizeof text, "%.6f", degrees);
  return text;
}

void writeTile(const std::filesystem::path& dir, const Terrain& terrain, const std::vector<double>& offsets,
               const TileSlot& slot, std::vector<char>& block, RasterStats& stats) {
  // The header names the tile's south-west sample; the index places it
  // exactly, the header only within a small part of a cell.
  const double west = westDegrees + (slot.firstColumn - 1) * cellSize;
  const double south = southDegrees + (terrain.rows - (slot.firstRow + slot.numRows - 1)) * cellSize;
  const std::string header = formatDemHeader(slot.numCols, slot.numRows, degreesText(west), degreesText(south));
  const auto headerPath = dir / tileName(slot, "asc");
  const auto headerPartial = dir / (tileName(slot, "asc") + ".partial");
  File h = openForWrite(headerPartial);
  writeAll(h.get(), header.data(), header.size(), headerPartial);
  finish(std::move(h), headerPartial, headerPath);

  const auto recordBytes = static_cast<std::size_t>(demRecordLength(slot.numCols));
  block.resize(recordBytes * slot.numRows);
  fillRows(terrain, offsets, slot.firstColumn - 1, slot.numCols, slot.firstRow, slot.firstRow,
           slot.firstRow + slot.numRows - 1, block.data(), stats);
  const auto samplePartial = dir / (tileName(slot, "bin") + ".partial");
  File f = openForWrite(samplePartial);
  writeAll(f.get(), block.data(), block.size(), samplePartial);
  finish(std::move(f), samplePartial, dir / tileName(slot, "bin"));
}

// The tiles in parallel, each whole by one thread (its bytes do not depend
// on which), then the index naming them.
void writeTiles(const std::filesystem::path& dir, const Terrain& terrain, const CoastLayout& coast, int threads,
                DatasetSummary& summary) {
  const std::vector<double> offsets = shoreOffsets(terrain);
  const std::vector<TileSlot> slots = planTiles(terrain, coast, offsets);
  if (slots.empty()) throw std::runtime_error("no tile meets the shore strip");
  std::filesystem::remove_all(dir / tilesDirName);
  std::filesystem::create_directories(dir / tilesDirName);

  const int workers = std::max(1, threads);
  std::vector<RasterStats> stats(static_cast<std::size_t>(workers));
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  std::string failure;
  auto work = [&](int w) {
    std::vector<char> block;
    for (std::size_t k = next++; k < slots.size() && !failed; k = next++) {
      try {
        writeTile(dir, terrain, offsets, slots[k], block, stats[w]);
      } catch (const std::exception& e) {
        if (!failed.exchange(true)) failure = e.what();
      }
    }
  };
  std::vector<std::thread> pool;
  for (int w = 1; w < workers; ++w) pool.emplace_back(work, w);
  work(0);
  for (auto& t : pool) t.join();
  if (failed) throw std::runtime_error(failure);

  std::vector<DemMosaicEntry> entries;
  for (const TileSlot& slot : slots) {
    entries.push_back({slot.firstColumn, slot.firstRow, tileName(slot, "asc"), tileName(slot, "bin")});
    summary.sampleFileBytes += static_cast<uint64_t>(demRecordLength(slot.numCols)) * slot.numRows;
  }
  const std::string index = formatDemMosaicIndex(westDegrees, southDegrees, terrain.columns, terrain.rows, entries);
  const auto partial = dir / (std::string(indexFileName) + ".partial");
  File f = openForWrite(partial);
  writeAll(f.get(), index.data(), index.size(), partial);
  finish(std::move(f), partial, dir / indexFileName);
  addStats(stats, summary);
  summary.numTiles = static_cast<int32_t>(slots.size());
}

double orientation(double ax, double ay, double bx, double by, double cx, double cy) {
  return (bx - ax) * (cy - ay) - (by - ay) * (cx - ax);
}

void writeGrid(const std::filesystem::path& dir, const DatasetOptions& options, const Terrain& terrain,
               DatasetSummary& summary) {
  const MeshPlan plan = planMesh(terrain.columns, terrain.bandRows,
                                 chooseGrading(terrain.columns, terrain.bandRows, options.size.targetElements));
  if (plan.numNodes > INT32_MAX || plan.numElements > INT32_MAX) throw std::runtime_error("mesh too large");
  const auto numNodes = static_cast<int32_t>(plan.numNodes);
  const auto numElements = static_cast<int32_t>(plan.numElements);
  const uint64_t jitterSeed = mix(options.seed + 31);

  const auto partial = dir / (std::string(gridFileName) + ".partial");
  File f = openForWrite(partial);
  TextWriter out(f.get(), partial);
  out.text(options.size.coast ? "Benchmark coast " : "Benchmark coastline ");
  out.text(options.size.name);
  out.text(": ");
  out.integer(terrain.columns);
  out.text(" x ");
  out.integer(terrain.rows);
  out.text(options.size.coast ? " lattice of tiles, seed " : " raster, seed ");
  out.integer(static_cast<int64_t>(options.seed));
  out.character('\n');
  out.integer(numElements);
  out.character(' ');
  out.integer(numNodes);
  out.character('\n');

  // Nodes, row by row from the south, west to east: neighbours across a
  // row differ in number by about one row's length.
  std::vector<double> xs(static_cast<std::size_t>(numNodes)), ys(xs.size());
  std::vector<int32_t> rowStart(plan.rows.size() + 1);
  int32_t id = 0;
  for (std::size_t k = 0; k < plan.rows.size(); ++k) {
    const RowPlan& row = plan.rows[k];
    rowStart[k] = id;
    const double spacing = plan.width / (row.count - 1);
    const bool edgeRow = k == 0 || k + 1 == plan.rows.size();
    const double gap = edgeRow ? 0.0 : std::min(row.v - plan.rows[k - 1].v, plan.rows[k + 1].v - row.v);
    const double bend = 1.0 - std::abs(row.v - plan.shoreline) / plan.halfHeight;
    for (int32_t i = 0; i < row.count; ++i) {
      double u = margin + i * spacing;
      double v = row.v;
      if (!edgeRow) {
        const uint64_t h = hashOf(jitterSeed, static_cast<int64_t>(k), i);
        if (i > 0 && i + 1 < row.count) u += 0.2 * spacing * signedUnit(h);
        v += bend * terrain.meander(u) + 0.15 * gap * signedUnit(mix(h));
      }
      const double x = asWritten(westDegrees + u * cellSize);
      // A coast's band climbs with the shoreline (on one raster, by 0).
      const double y = asWritten(southDegrees + (v + terrain.rise * u) * cellSize);
      xs[id] = x;
      ys[id] = y;
      ++id;
      // The grid's own vertical value: an older survey of the smooth
      // terrain, metres, positive down.
      const double depth = -terrain.profile(v - terrain.shoreline - terrain.meander(u)) * metersPerFoot +
                           0.25 * signedUnit(hashOf(jitterSeed, -1 - static_cast<int64_t>(k), i));
      out.integer(id);
      out.character(' ');
      out.fixed(x, 10);
      out.character(' ');
      out.fixed(y, 10);
      out.character(' ');
      out.fixed(depth, 4);
      out.character('\n');
    }
  }
  rowStart[plan.rows.size()] = id;

  // Elements, strip by strip from the south, west to east, zipping each
  // pair of rows together along the shorter diagonal.
  std::vector<uint8_t> neighbors(static_cast<std::size_t>(numNodes), 0);
  for (std::size_t k = 0; k < plan.rows.size(); ++k)
    for (int32_t a = rowStart[k]; a < rowStart[k + 1]; ++a)
      neighbors[a] = static_cast<uint8_t>((a > rowStart[k]) + (a + 1 < rowStart[k + 1]));
  int32_t element = 0;
  auto emit = [&](int32_t a, int32_t b, int32_t c) {
    if (!(orientation(xs[a], ys[a], xs[b], ys[b], xs[c], ys[c]) > 0.0))
      throw std::runtime_error("generated a triangle that is not counter-clockwise");
    out.integer(++element);
    out.text(" 3 ");
    out.integer(a + 1);
    out.character(' ');
    out.integer(b + 1);
    out.character(' ');
    out.integer(c + 1);
    out.character('\n');
  };
  auto link = [&](int32_t a, int32_t b) {
    ++neighbors[a];
    ++neighbors[b];
  };
  auto distance2 = [&](int32_t a, int32_t b) {
    const double dx = xs[a] - xs[b], dy = ys[a] - ys[b];
    return dx * dx + dy * dy;
  };
  for (std::size_t k = 0; k + 1 < plan.rows.size(); ++k) {
    const int32_t lowEnd = rowStart[k + 1] - 1, highEnd = rowStart[k + 2] - 1;
    int32_t low = rowStart[k], high = rowStart[k + 1];
    link(low, high);
    while (low < lowEnd || high < highEnd) {
      bool advanceLow = high == highEnd || (low < lowEnd && distance2(low + 1, high) <= distance2(low, high + 1));
      // Jitter may bend the shorter diagonal out of the strip; the other one
      // then makes a valid pair.
      if (advanceLow && high < highEnd &&
          !(orientation(xs[low], ys[low], xs[low + 1], ys[low + 1], xs[high], ys[high]) > 0.0))
        advanceLow = false;
      else if (!advanceLow && low < lowEnd &&
               !(orientation(xs[low], ys[low], xs[high + 1], ys[high + 1], xs[high], ys[high]) > 0.0))
        advanceLow = true;
      if (advanceLow) {
        emit(low, low + 1, high);
        link(low + 1, high);
        ++low;
      } else {
        emit(low, high + 1, high);
        link(low, high + 1);
        ++high;
      }
    }
  }
  out.flush();
  if (element != numElements) throw std::runtime_error("element count differs from the plan");
  const int32_t most = *std::max_element(neighbors.begin(), neighbors.end());
  if (most > neighborLimit) throw std::runtime_error("a node has more neighbours than the program accepts");

  summary.gridFileBytes = out.written();
  finish(std::move(f), partial, dir / gridFileName);
  summary.numNodes = numNodes;
  summary.numElements = numElements;
  summary.maxNeighbors = most;
  summary.finestSpacing = finestSpacing;
  double coarsest = 0.0;
  for (const RowPlan& row : plan.rows) coarsest = std::max(coarsest, plan.width / (row.count - 1));
  summary.coarsestSpacing = coarsest;
}

void writeSmallText(const std::filesystem::path& dir, const char* name, const std::string& text) {
  const auto partial = dir / (std::string(name) + ".partial");
  File f = openForWrite(partial);
  writeAll(f.get(), text.data(), text.size(), partial);
  finish(std::move(f), partial, dir / name);
}

}  // namespace

int32_t CoastLayout::latticeRows() const {
  return bandRows + static_cast<int32_t>(std::ceil(rise * (columns - 1)));
}

std::optional<DatasetSize> presetSize(std::string_view name) {
  if (name == "S") return DatasetSize{"S", 2160, 50'000, std::nullopt};
  if (name == "M") return DatasetSize{"M", 5400, 500'000, std::nullopt};
  if (name == "L") return DatasetSize{"L", 10800, 2'000'000, std::nullopt};
  if (name == "XL") return DatasetSize{"XL", 10800, 10'000'000, std::nullopt};
  // 13 degrees of coast climbing 1.3 degrees northward, a band of 1/3 degree
  // across the shore (about 37 km), tiles of 1/6 x 1/18 degree within 400
  // cells (3.7 km) of the shoreline.
  if (name == "C")
    return DatasetSize{"C", 0, 3'000'000, CoastLayout{140400, 3600, 0.1, 1800, 600, 400.0, 16000.0, 300.0}};
  return std::nullopt;
}

uint64_t estimatedBytes(const DatasetSize& size) {
  const auto elements = static_cast<uint64_t>(size.targetElements);
  const uint64_t grid = elements * 36 + elements / 2 * 48 + 4096;
  if (!size.coast) {
    const auto n = static_cast<uint64_t>(size.rasterSize);
    return 16 * n * n + grid;
  }
  // Each column of tiles holds the strip, the climb across one tile and the
  // meander's swing, in at most this many tiles.
  const CoastLayout& c = *size.coast;
  const double spread = 2.0 * c.stripHalfWidth + c.rise * c.tileColumns + 2.0 * c.meanderAmplitude;
  const auto tilesPerColumn = static_cast<uint64_t>(std::ceil(spread / c.tileRows)) + 1;
  const auto tileColumns = static_cast<uint64_t>((c.columns + c.tileColumns - 1) / c.tileColumns);
  return 16 * tilesPerColumn * tileColumns * static_cast<uint64_t>(c.tileColumns) * c.tileRows + grid;
}

DatasetSummary writeDataset(const DatasetOptions& options, const std::filesystem::path& dir) {
  const std::optional<CoastLayout>& coast = options.size.coast;
  const int32_t n = options.size.rasterSize;
  if (!coast && (n < 2 || n > 99999)) throw std::runtime_error("the raster size must fit the header's 5 columns");
  if (coast && (coast->columns < 2 || coast->bandRows < 2 || coast->rise < 0.0 || coast->tileColumns < 1 ||
                coast->tileColumns > 99999 || coast->tileRows < 1 || coast->tileRows > 99999 ||
                coast->meanderLength <= 0.0 || coast->rise * (coast->columns - 1) > 2e9))
    throw std::runtime_error("the coast's layout is out of range");
  std::filesystem::create_directories(dir);
  // Whatever stood here is no longer a complete dataset.
  std::filesystem::remove(dir / summaryFileName);

  DatasetSummary summary;
  summary.rasterSize = coast ? 0 : n;
  const Terrain terrain = coast ? Terrain(*coast, options.seed) : Terrain(n, options.seed);
  summary.latticeColumns = terrain.columns;
  summary.latticeRows = terrain.rows;
  if (coast) {
    writeTiles(dir, terrain, *coast, options.threads, summary);
    writeGrid(dir, options, terrain, summary);
    writeSmallText(dir, namesFileName,
                   std::string(gridFileName) + "\n" + outputGridFileName + "\n" + indexFileName + "\n");
    char text[1024];
    const int length = std::snprintf(
        text, sizeof text,
        "size=%s\nseed=%llu\nlattice_columns=%d\nlattice_rows=%d\ntiles=%d\nelements=%d\nnodes=%d\n"
        "max_neighbors=%d\nfinest_spacing_cells=%.2f\ncoarsest_spacing_cells=%.2f\nusable_samples=%lld\n"
        "missing_samples=%lld\nlowest_height_feet=%.2f\nhighest_height_feet=%.2f\nsample_file_bytes=%llu\n"
        "grid_file_bytes=%llu\n",
        options.size.name.c_str(), static_cast<unsigned long long>(options.seed), terrain.columns, terrain.rows,
        summary.numTiles, summary.numElements, summary.numNodes, summary.maxNeighbors, summary.finestSpacing,
        summary.coarsestSpacing, static_cast<long long>(summary.usableSamples),
        static_cast<long long>(summary.missingSamples), summary.lowestHeight, summary.highestHeight,
        static_cast<unsigned long long>(summary.sampleFileBytes),
        static_cast<unsigned long long>(summary.gridFileBytes));
    writeSmallText(dir, summaryFileName, std::string(text, static_cast<std::size_t>(length)));
    return summary;
  }
  writeHeader(dir, n);
  writeGrid(dir, options, terrain, summary);
  writeSamples(dir, terrain, options.threads, summary);
  writeSmallText(dir, namesFileName,
                 std::string(gridFileName) + "\n" + outputGridFileName + "\n" + demHeaderFileName + "\n" +
                     sampleFileName + "\n");

  char text[1024];
  const int length = std::snprintf(
      text, sizeof text,
      "size=%s\nseed=%llu\nraster=%d\nelements=%d\nnodes=%d\nmax_neighbors=%d\nfinest_spacing_cells=%.2f\n"
      "coarsest_spacing_cells=%.2f\nusable_samples=%lld\nmissing_samples=%lld\nlowest_height_feet=%.2f\n"
      "highest_height_feet=%.2f\nsample_file_bytes=%llu\ngrid_file_bytes=%llu\n",
      options.size.name.c_str(), static_cast<unsigned long long>(options.seed), n, summary.numElements,
      summary.numNodes, summary.maxNeighbors, summary.finestSpacing, summary.coarsestSpacing,
      static_cast<long long>(summary.usableSamples), static_cast<long long>(summary.missingSamples),
      summary.lowestHeight, summary.highestHeight, static_cast<unsigned long long>(summary.sampleFileBytes),
      static_cast<unsigned long long>(summary.gridFileBytes));
  writeSmallText(dir, summaryFileName, std::string(text, static_cast<std::size_t>(length)));
  return summary;
}

}  // namespace th::bench
