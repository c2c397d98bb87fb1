#include "dataset.h"

#include <algorithm>
#include <array>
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
// y once per row, so a sample costs one blend in x.
class OctaveRow {
 public:
  void prepare(const Octave& octave, double v, int32_t length) {
    const double fy = v / octave.wavelength;
    const auto iy = static_cast<int64_t>(std::floor(fy));
    const double ty = smooth(fy - static_cast<double>(iy));
    inverseWavelength_ = 1.0 / octave.wavelength;
    const auto cells = static_cast<int64_t>(length * inverseWavelength_) + 2;
    values_.resize(static_cast<std::size_t>(cells) + 1);
    for (int64_t ix = 0; ix <= cells; ++ix) {
      const double south = signedUnit(hashOf(octave.seed, ix, iy));
      const double north = signedUnit(hashOf(octave.seed, ix, iy + 1));
      values_[static_cast<std::size_t>(ix)] = octave.amplitude * (south + (north - south) * ty);
    }
  }
  // u >= 0.
  double at(double u) const {
    const double fx = u * inverseWavelength_;
    const auto ix = static_cast<std::size_t>(fx);
    const double tx = smooth(fx - static_cast<double>(ix));
    return values_[ix] + (values_[ix + 1] - values_[ix]) * tx;
  }

 private:
  double inverseWavelength_ = 1.0;
  std::vector<double> values_;
};

// ---- Terrain ----------------------------------------------------------------
// Positions in cells: u east of the west column, v north of the south row.
// Land to the north of a meandering shoreline, sea to the south.

struct Terrain {
  explicit Terrain(int32_t n, uint64_t seed) : size(n) {
    shoreline = 0.5 * (n - 1);
    amplitude = 0.05 * n;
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

  // The shoreline's offset north of the raster's middle row at u.
  double meander(double u) const {
    const double t = 2.0 * std::numbers::pi * u / size;
    return amplitude * (0.6 * std::sin(t + phase1) + 0.4 * std::sin(2.3 * t + phase2));
  }

  // Smooth height, feet, at s cells north of the shoreline: a coastal plain
  // rising inland and a shelf deepening offshore.
  double profile(double s) const {
    if (s >= 0.0) return highestGround * (1.0 - std::exp(-s / (0.18 * size)));
    return lowestGround * (1.0 - std::exp(s / (0.15 * size)));
  }

  // The gap noise's level above which missingShare of the raster lies.
  double calibrateGaps() const {
    constexpr int probes = 256;
    std::vector<double> levels;
    levels.reserve(probes * probes);
    std::array<OctaveRow, 2> rows;
    for (int j = 0; j < probes; ++j) {
      const double v = (j + 0.5) * size / probes;
      for (std::size_t k = 0; k < gaps.size(); ++k) rows[k].prepare(gaps[k], v, size);
      for (int i = 0; i < probes; ++i) {
        const double u = (i + 0.5) * size / probes;
        levels.push_back(rows[0].at(u) + rows[1].at(u));
      }
    }
    const auto cut = levels.begin() + static_cast<std::ptrdiff_t>((1.0 - missingShare) * levels.size());
    std::nth_element(levels.begin(), cut, levels.end());
    return *cut;
  }

  int32_t size;
  double shoreline, amplitude, phase1, phase2;
  std::array<Octave, 4> relief;
  std::array<Octave, 2> gaps;
  double gapThreshold;
};

struct RasterStats {
  int64_t usable = 0, missing = 0;
  double lowest = HUGE_VAL, highest = -HUGE_VAL;
};

// Fills the first halves of the records of rows first..last (1-based, from
// the north) in block, whose record 0 is row blockFirst.
void fillRows(const Terrain& terrain, const std::vector<double>& meanders, int32_t blockFirst, int32_t first,
              int32_t last, char* block, RasterStats& stats) {
  const int32_t n = terrain.size;
  std::array<OctaveRow, 4> relief;
  std::array<OctaveRow, 2> gaps;
  std::vector<double> row(static_cast<std::size_t>(n));
  for (int32_t r = first; r <= last; ++r) {
    const double v = static_cast<double>(n - r);
    for (std::size_t k = 0; k < relief.size(); ++k) relief[k].prepare(terrain.relief[k], v, n);
    for (std::size_t k = 0; k < gaps.size(); ++k) gaps[k].prepare(terrain.gaps[k], v, n);
    for (int32_t c = 0; c < n; ++c) {
      const double u = c;
      if (gaps[0].at(u) + gaps[1].at(u) > terrain.gapThreshold) {
        row[c] = noDataValue;
        ++stats.missing;
        continue;
      }
      const double s = v - terrain.shoreline - meanders[c];
      const double roughness = s < 0.0 ? 0.6 : 1.0;  // the sea floor is smoother
      double h = terrain.profile(s) +
                 roughness * (relief[0].at(u) + relief[1].at(u) + relief[2].at(u) + relief[3].at(u));
      h = std::clamp(h, lowestGround, highestGround);
      // Survey rasters carry single-precision heights.
      row[c] = static_cast<double>(static_cast<float>(h));
      ++stats.usable;
      stats.lowest = std::min(stats.lowest, row[c]);
      stats.highest = std::max(stats.highest, row[c]);
    }
    encodeDemRecord(row.data(), n, block + static_cast<std::size_t>(r - blockFirst) * demRecordLength(n));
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

MeshPlan planMesh(int32_t n, const Grading& grading) {
  MeshPlan plan;
  plan.width = (n - 1) - 2.0 * margin;
  plan.halfHeight = 0.5 * (n - 1) - margin;
  plan.shoreline = 0.5 * (n - 1);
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
  plan.rows.back().v = (n - 1) - margin;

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
Grading chooseGrading(int32_t n, int64_t targetElements) {
  const double halfHeight = 0.5 * (n - 1) - margin;
  if (halfHeight < 4.0 * coarsestSpacing) throw std::runtime_error("the raster is too small for a graded mesh");
  const double gentlest = (coarsestSpacing - finestSpacing) / (0.75 * halfHeight);
  auto elements = [&](const Grading& g) { return planMesh(n, g).numElements; };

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

void writeSamples(const std::filesystem::path& dir, const Terrain& terrain, int threads,
                  DatasetSummary& summary) {
  const int32_t n = terrain.size;
  std::vector<double> meanders(static_cast<std::size_t>(n));
  for (int32_t c = 0; c < n; ++c) meanders[c] = terrain.meander(c);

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
        pool.emplace_back(fillRows, std::cref(terrain), std::cref(meanders), first, from, to, block.data(),
                          std::ref(stats[w]));
    }
    fillRows(terrain, meanders, first, first, first + rows / workers - 1, block.data(), stats[0]);
    for (auto& t : pool) t.join();
    writeAll(f.get(), block.data(), recordBytes * rows, partial);
  }
  finish(std::move(f), partial, dir / sampleFileName);

  summary.lowestHeight = HUGE_VAL;
  summary.highestHeight = -HUGE_VAL;
  for (const auto& s : stats) {
    summary.usableSamples += s.usable;
    summary.missingSamples += s.missing;
    summary.lowestHeight = std::min(summary.lowestHeight, s.lowest);
    summary.highestHeight = std::max(summary.highestHeight, s.highest);
  }
  summary.sampleFileBytes = recordBytes * static_cast<uint64_t>(n);
}

double orientation(double ax, double ay, double bx, double by, double cx, double cy) {
  return (bx - ax) * (cy - ay) - (by - ay) * (cx - ax);
}

void writeGrid(const std::filesystem::path& dir, const DatasetOptions& options, const Terrain& terrain,
               DatasetSummary& summary) {
  const int32_t n = options.size.rasterSize;
  const MeshPlan plan = planMesh(n, chooseGrading(n, options.size.targetElements));
  if (plan.numNodes > INT32_MAX || plan.numElements > INT32_MAX) throw std::runtime_error("mesh too large");
  const auto numNodes = static_cast<int32_t>(plan.numNodes);
  const auto numElements = static_cast<int32_t>(plan.numElements);
  const uint64_t jitterSeed = mix(options.seed + 31);

  const auto partial = dir / (std::string(gridFileName) + ".partial");
  File f = openForWrite(partial);
  TextWriter out(f.get(), partial);
  out.text("Benchmark coastline ");
  out.text(options.size.name);
  out.text(": ");
  out.integer(n);
  out.text(" x ");
  out.integer(n);
  out.text(" raster, seed ");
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
      const double y = asWritten(southDegrees + v * cellSize);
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

std::optional<DatasetSize> presetSize(std::string_view name) {
  if (name == "S") return DatasetSize{"S", 2160, 50'000};
  if (name == "M") return DatasetSize{"M", 5400, 500'000};
  if (name == "L") return DatasetSize{"L", 10800, 2'000'000};
  if (name == "XL") return DatasetSize{"XL", 10800, 10'000'000};
  return std::nullopt;
}

uint64_t estimatedBytes(const DatasetSize& size) {
  const auto n = static_cast<uint64_t>(size.rasterSize);
  const auto elements = static_cast<uint64_t>(size.targetElements);
  return 16 * n * n + elements * 36 + elements / 2 * 48 + 4096;
}

DatasetSummary writeDataset(const DatasetOptions& options, const std::filesystem::path& dir) {
  const int32_t n = options.size.rasterSize;
  if (n < 2 || n > 99999) throw std::runtime_error("the raster size must fit the header's 5 columns");
  std::filesystem::create_directories(dir);
  // Whatever stood here is no longer a complete dataset.
  std::filesystem::remove(dir / summaryFileName);

  DatasetSummary summary;
  summary.rasterSize = n;
  const Terrain terrain(n, options.seed);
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
