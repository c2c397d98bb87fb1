#include "tools/prepare_dem/mosaic_prepare.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <iostream>
#include <limits>
#include <optional>

#include <cpl_json.h>
#include <ogr_spatialref.h>

#include "mesh/mesh_entities.h"
#include "raster/dem_mosaic.h"
#include "terrain/element_sampling.h"
#include "tools/common/output_clash.h"
#include "tools/common/sample_coverage.h"

namespace th::tools {

namespace {

// The lattice as the index states it and readDemMosaic reads it back.
struct Lattice {
  HeaderReal west, south;
  int64_t numCols = 0, numRows = 0;
  double cell = fixedDemCellSize;
  double north() const { return static_cast<double>(numRows - 1) * cell + south.value; }
  DemRaster raster() const {
    DemRaster dem;
    dem.demNumCols = static_cast<int32_t>(numCols);
    dem.demNumRows = static_cast<int32_t>(numRows);
    dem.demWest = west.value;
    dem.demSouth = south.value;
    dem.demCellSize = cell;
    dem.demNorth = north();
    dem.demEast = static_cast<double>(numCols - 1) * cell + west.value;
    return dem;
  }
};

// A tile: lattice columns and rows from its north-west sample.
struct Tile {
  int64_t firstCol = 0, firstRow = 0;
  int32_t numCols = 0, numRows = 0;
};

struct TileResult {
  int64_t tile = 0;
  int64_t missing = 0;
  int64_t heightsBecomingMarker = 0;
  bool written = false;
};

std::string tileName(const Tile& tile) {
  return "c" + std::to_string(tile.firstCol) + "_r" + std::to_string(tile.firstRow);
}

std::string baseName(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The tile's samples at the lattice's own positions (the arithmetic of a run
// over the index), so that the warp computes each sample where the run puts it.
DemGrid samplingGrid(const Lattice& lattice, const Tile& tile) {
  DemGrid grid;
  grid.numCols = tile.numCols;
  grid.numRows = tile.numRows;
  grid.cell = lattice.cell;
  grid.west.value = static_cast<double>(tile.firstCol - 1) * lattice.cell + lattice.west.value;
  grid.south.value = lattice.north() - static_cast<double>(tile.firstRow + tile.numRows - 2) * lattice.cell;
  return grid;
}

// The tile's header: its corner printed as the header holds it, the nearest
// printable value, within half a cell of its place as the index requires.
DemGrid headerGrid(const DemGrid& sampling) {
  DemGrid grid = sampling;
  grid.west = headerReal(sampling.west.value, 10, false);
  grid.south = headerReal(sampling.south.value, 9, false);
  return grid;
}

bool meets(const std::array<double, 4>& area, const DemGrid& grid) {
  // A cell of margin: a resampled sample half a cell past a source's edge
  // still takes a value from it.
  const double cell = grid.cell;
  return grid.west.value <= area[2] + cell && grid.east() >= area[0] - cell &&
         grid.south.value <= area[3] + cell && grid.north() >= area[1] - cell;
}

// Samples one tile from the sources in their order, each filling the samples
// the ones before it left missing, and writes it when any sample holds a
// height, with the place in the list of the source that gave each sample
// in its record's unread half (0 where missing). values, merged and from
// are scratch space kept between tiles.
TileResult prepareTile(std::vector<PreparedSource>& sources, const Lattice& lattice, const Tile& tile,
                       const std::string& folder, std::vector<double>& values, std::vector<double>& merged,
                       std::vector<int64_t>& from) {
  TileResult result;
  const DemGrid grid = samplingGrid(lattice, tile);
  const std::size_t count = static_cast<std::size_t>(grid.numCols) * grid.numRows;
  merged.assign(count, noDataValue);
  from.assign(count, 0);
  result.missing = static_cast<int64_t>(count);
  for (std::size_t s = 0; s < sources.size(); ++s) {
    PreparedSource& source = sources[s];
    if (result.missing == 0) break;
    if (!meets(source.area(), grid)) continue;
    result.heightsBecomingMarker += source.sample(grid, values);
    for (std::size_t k = 0; k < count; ++k) {
      if (merged[k] == noDataValue && values[k] != noDataValue) {
        merged[k] = values[k];
        from[k] = static_cast<int64_t>(s + 1);
        --result.missing;
      }
    }
  }
  if (result.missing == static_cast<int64_t>(count)) return result;
  const std::string path = folder + "/" + tileName(tile);
  PendingFile samples(path + ".bin");
  std::vector<char> record(static_cast<std::size_t>(demRecordLength(grid.numCols)));
  for (int32_t r = 0; r < grid.numRows; ++r) {
    const std::size_t first = static_cast<std::size_t>(r) * grid.numCols;
    encodeDemRecord(merged.data() + first, from.data() + first, grid.numCols, record.data());
    samples.write(record.data(), record.size());
  }
  PendingFile header(path + ".asc");
  header.write(demHeaderText(headerGrid(grid)));
  samples.finish();
  header.finish();
  samples.commit();
  header.commit();
  result.written = true;
  return result;
}

// The sources opened in their order, each with the settings they share.
std::vector<PreparedSource> openSources(const MosaicOptions& options, const std::vector<FileRole>& outputs,
                                        bool tell, double spacing) {
  std::vector<PreparedSource> sources;
  for (std::size_t k = 0; k < options.sources.size(); ++k) {
    PrepareOptions one = options.prepare;
    one.source = options.sources[k];
    one.progress = nullptr;
    if (!tell) {
      one.note = nullptr;
      one.warning = nullptr;
    } else if (one.note) {
      one.note("source " + std::to_string(k + 1) + " of " + std::to_string(options.sources.size()) + ": " +
               one.source);
    }
    sources.emplace_back(one, outputs, spacing);
  }
  return sources;
}

// ---- Worker processes ---------------------------------------------------------
// GDAL is not safe across threads on shared datasets, and not across a fork
// either once it has opened files (PROJ's database among them): the workers
// are forked before the parent reads anything, wait for the lattice and the
// tiles, open the sources themselves and take tiles from a shared counter.

struct Plan {
  double west = 0.0, south = 0.0, spacing = 0.0;
  int64_t numCols = 0, numRows = 0, numTiles = 0;
  uint32_t folderLength = 0;  // the tile set's folder follows the tiles
};

bool writeAll(int fd, const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool readAll(int fd, void* data, std::size_t size) {
  char* p = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t n = ::read(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// A worker's reports: 'T' and a TileResult, or 'E' and the length and text
// of the error that stopped it.
void sendError(int fd, const std::string& text) {
  const char kind = 'E';
  const uint32_t length = static_cast<uint32_t>(text.size());
  writeAll(fd, &kind, 1);
  writeAll(fd, &length, sizeof length);
  writeAll(fd, text.data(), text.size());
}

[[noreturn]] void runWorker(const MosaicOptions& options, int planFd, int reportFd, std::atomic<int64_t>* next) {
  // Ended with the parent, whatever ends it.
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  int status = 0;
  try {
    Plan plan;
    if (!readAll(planFd, &plan, sizeof plan)) ::_exit(0);  // the parent stopped before the tiles
    std::vector<Tile> tiles(static_cast<std::size_t>(plan.numTiles));
    if (!readAll(planFd, tiles.data(), tiles.size() * sizeof(Tile))) ::_exit(0);
    std::string folder(plan.folderLength, '\0');
    if (!readAll(planFd, folder.data(), folder.size())) ::_exit(0);
    Lattice lattice;
    lattice.west.value = plan.west;
    lattice.south.value = plan.south;
    lattice.numCols = plan.numCols;
    lattice.numRows = plan.numRows;
    lattice.cell = plan.spacing;
    std::vector<PreparedSource> sources = openSources(options, {}, false, plan.spacing);
    for (PreparedSource& source : sources) source.placeOn(plan.west, plan.south);
    std::vector<double> values, merged;
    std::vector<int64_t> from;
    for (int64_t k = next->fetch_add(1); k < plan.numTiles; k = next->fetch_add(1)) {
      TileResult result =
          prepareTile(sources, lattice, tiles[static_cast<std::size_t>(k)], folder, values, merged, from);
      result.tile = k;
      const char kind = 'T';
      if (!writeAll(reportFd, &kind, 1) || !writeAll(reportFd, &result, sizeof result)) break;
    }
  } catch (const std::exception& error) {
    sendError(reportFd, error.what());
    status = 1;
  } catch (...) {
    sendError(reportFd, "a tile worker stopped on an unknown error");
    status = 1;
  }
  ::_exit(status);
}

class WorkerPool {
 public:
  WorkerPool(const MosaicOptions& options, int count) {
    void* shared = ::mmap(nullptr, sizeof(std::atomic<int64_t>), PROT_READ | PROT_WRITE,
                          MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) throw ToolError(std::string("cannot share memory with workers: ") + std::strerror(errno));
    next_ = new (shared) std::atomic<int64_t>(0);
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    for (int k = 0; k < count; ++k) {
      int plan[2], report[2];
      if (::pipe2(plan, O_CLOEXEC) != 0 || ::pipe2(report, O_CLOEXEC) != 0) {
        throw ToolError(std::string("cannot start a worker: ") + std::strerror(errno));
      }
      const pid_t pid = ::fork();
      if (pid < 0) throw ToolError(std::string("cannot start a worker: ") + std::strerror(errno));
      if (pid == 0) {
        ::close(plan[1]);
        ::close(report[0]);
        for (const Worker& earlier : workers_) {
          ::close(earlier.planFd);
          ::close(earlier.reportFd);
        }
        runWorker(options, plan[0], report[1], next_);
      }
      ::close(plan[0]);
      ::close(report[1]);
      workers_.push_back({pid, plan[1], report[0]});
    }
  }

  // Workers not yet given a plan end quietly; others are stopped.
  ~WorkerPool() {
    for (Worker& worker : workers_) {
      if (worker.planFd >= 0) ::close(worker.planFd);
      if (worker.reportFd >= 0) {
        ::kill(worker.pid, SIGTERM);
        ::close(worker.reportFd);
      }
      int status = 0;
      while (::waitpid(worker.pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
    ::munmap(next_, sizeof(std::atomic<int64_t>));
  }

  // Hands every worker the plan, then gathers each tile's result as it
  // comes; the first error stops the others and is thrown.
  void run(const Lattice& lattice, const std::vector<Tile>& tiles, const std::string& folder,
           const std::function<void(const TileResult&)>& done) {
    const Plan plan{lattice.west.value, lattice.south.value, lattice.cell, lattice.numCols, lattice.numRows,
                    static_cast<int64_t>(tiles.size()), static_cast<uint32_t>(folder.size())};
    // A worker that has died cannot take its plan: SIGPIPE would end us.
    struct sigaction ignore {}, previous {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &previous);
    for (Worker& worker : workers_) {
      writeAll(worker.planFd, &plan, sizeof plan);
      writeAll(worker.planFd, tiles.data(), tiles.size() * sizeof(Tile));
      writeAll(worker.planFd, folder.data(), folder.size());
      ::close(worker.planFd);
      worker.planFd = -1;
    }
    ::sigaction(SIGPIPE, &previous, nullptr);
    std::optional<std::string> failure;
    std::vector<std::string> pending(workers_.size());
    std::size_t open = workers_.size();
    while (open > 0) {
      std::vector<pollfd> fds;
      std::vector<std::size_t> which;
      for (std::size_t k = 0; k < workers_.size(); ++k) {
        if (workers_[k].reportFd < 0) continue;
        fds.push_back({workers_[k].reportFd, POLLIN, 0});
        which.push_back(k);
      }
      if (::poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        throw ToolError(std::string("cannot hear from the workers: ") + std::strerror(errno));
      }
      for (std::size_t i = 0; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        Worker& worker = workers_[which[i]];
        char buffer[4096];
        const ssize_t n = ::read(worker.reportFd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          ::close(worker.reportFd);
          worker.reportFd = -1;
          --open;
          continue;
        }
        std::string& bytes = pending[which[i]];
        bytes.append(buffer, static_cast<std::size_t>(n));
        std::size_t used = 0;
        while (true) {
          if (bytes.size() - used >= 1 + sizeof(TileResult) && bytes[used] == 'T') {
            TileResult result;
            std::memcpy(&result, bytes.data() + used + 1, sizeof result);
            used += 1 + sizeof result;
            if (!failure) done(result);
          } else if (bytes.size() - used >= 1 + sizeof(uint32_t) && bytes[used] == 'E') {
            uint32_t length = 0;
            std::memcpy(&length, bytes.data() + used + 1, sizeof length);
            if (bytes.size() - used < 1 + sizeof length + length) break;
            if (!failure) {
              failure = bytes.substr(used + 1 + sizeof length, length);
              for (const Worker& other : workers_) ::kill(other.pid, SIGTERM);
            }
            used += 1 + sizeof length + length;
          } else {
            break;
          }
        }
        bytes.erase(0, used);
      }
    }
    for (Worker& worker : workers_) {
      int status = 0;
      while (::waitpid(worker.pid, &status, 0) < 0 && errno == EINTR) {
      }
      worker.pid = -1;
      if (!failure && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
        failure = WIFSIGNALED(status)
                      ? "a tile worker ended by signal " + std::to_string(WTERMSIG(status))
                      : "a tile worker ended with status " + std::to_string(WEXITSTATUS(status));
      }
    }
    workers_.clear();
    if (failure) throw ToolError(*failure);
  }

 private:
  struct Worker {
    pid_t pid = -1;
    int planFd = -1;
    int reportFd = -1;
  };
  std::vector<Worker> workers_;
  std::atomic<int64_t>* next_ = nullptr;
};

// ---- The lattice ----------------------------------------------------------

// The area to cover: --extent, or every source's area together.
std::array<double, 4> areaToCover(const MosaicOptions& options, const std::vector<PreparedSource>& sources) {
  if (options.prepare.extent) return sources.front().extentDegrees();
  std::array<double, 4> area = sources.front().area();
  for (const PreparedSource& source : sources) {
    area[0] = std::min(area[0], source.area()[0]);
    area[1] = std::min(area[1], source.area()[1]);
    area[2] = std::max(area[2], source.area()[2]);
    area[3] = std::max(area[3], source.area()[3]);
  }
  return area;
}

// A position as the index states it, to every bit.
HeaderReal exactReal(double value) {
  char text[40];
  const auto [end, ec] = std::to_chars(text, text + sizeof text, value);
  return HeaderReal{ec == std::errc() ? std::string(text, end) : std::to_string(value), value};
}

// The lattice over the area. A first source on the output grid gives it its
// samples, as prepareDem copies such a source; otherwise the lattice starts
// at the first printable position on or inside the west and south edges, as
// prepareDem places a warp.
Lattice latticeOver(const std::array<double, 4>& area, const PreparedSource& first, double cell) {
  Lattice lattice;
  lattice.cell = cell;
  const auto [west, south, east, north] = area;
  if (first.isOnOutputGrid()) {
    const double x0 = first.area()[0], y0 = first.area()[1];
    const double colWest = std::ceil((west - x0) / cell - 1e-6), colEast = std::floor((east - x0) / cell + 1e-6);
    const double rowSouth = std::ceil((south - y0) / cell - 1e-6), rowNorth = std::floor((north - y0) / cell + 1e-6);
    if (cell == fixedDemCellSize) {
      // Where a DEM pair of the source would put it, as its header prints it.
      lattice.west = headerReal(x0 + colWest * cell, 10, false);
      lattice.south = headerReal(y0 + rowSouth * cell, 9, false);
    } else {
      // No pair has this spacing: the lattice keeps the source's own
      // positions, which a header's few decimals would move by a large part
      // of a fine cell.
      lattice.west = exactReal(x0 + colWest * cell);
      lattice.south = exactReal(y0 + rowSouth * cell);
    }
    lattice.numCols = static_cast<int64_t>(colEast - colWest + 1);
    lattice.numRows = static_cast<int64_t>(rowNorth - rowSouth + 1);
  } else {
    lattice.west = headerReal(west, 10, true);
    lattice.south = headerReal(south, 9, true);
    lattice.numCols = static_cast<int64_t>(std::ceil((east - lattice.west.value) / cell - 1e-6));
    lattice.numRows = static_cast<int64_t>(std::ceil((north - lattice.south.value) / cell - 1e-6));
  }
  if (lattice.numCols < 1 || lattice.numRows < 1) {
    throw ToolError(first.name() + ": the area to cover holds no sample position");
  }
  // The program's lattice and windows count in 32 bits.
  constexpr int64_t most = std::numeric_limits<int32_t>::max();
  if (lattice.numCols > most || lattice.numRows > most) {
    throw ToolError("the lattice would be " + std::to_string(lattice.numCols) + " columns x " +
                    std::to_string(lattice.numRows) + " rows; at most " + std::to_string(most) + " of each");
  }
  return lattice;
}

// Two CRSs that are one, however their texts differ (EPSG:4979 made 2D
// lacks the code EPSG:4326 carries).
bool sameCrs(const std::string& wkt, const std::string& otherWkt) {
  OGRSpatialReference crs, other;
  return crs.importFromWkt(wkt.c_str()) == OGRERR_NONE && other.importFromWkt(otherWkt.c_str()) == OGRERR_NONE &&
         crs.IsSame(&other);
}

// The first source that names a CRS (one that names none is in degrees of
// whatever the others are in); the first source when none does.
const PreparedSource& horizontalReference(const std::vector<PreparedSource>& sources) {
  for (const PreparedSource& source : sources) {
    if (!source.report().targetCrsWkt.empty()) return source;
  }
  return sources.front();
}

// Every source's heights in one horizontal CRS and one vertical datum, or a
// refusal naming two that differ.
void checkSourcesAgree(const MosaicOptions& options, const std::vector<PreparedSource>& sources) {
  const PrepareReport& first = sources.front().report();
  const PreparedSource& reference = horizontalReference(sources);
  for (const PreparedSource& source : sources) {
    const PrepareReport& report = source.report();
    if (!report.targetCrsWkt.empty() && !sameCrs(report.targetCrsWkt, reference.report().targetCrsWkt)) {
      throw UsageError("the sources are in different datums: " + reference.name() + " in " +
                       reference.report().targetCrsName + ", " + source.name() + " in " +
                       report.targetCrsName + "; name the one target CRS with -t_srs");
    }
    if (report.verticalCrs != first.verticalCrs) {
      throw UsageError("the sources' heights are in different vertical datums: " + sources.front().name() +
                       " in " + first.verticalCrs + ", " + source.name() + " in " + report.verticalCrs +
                       "; name the one they are to be transformed to with --target-vertical-crs" +
                       (options.prepare.targetVerticalCrs.empty() ? "" : " (or name each source's datum with --source-srs)"));
    }
  }
}

std::string sidecarText(const MosaicOptions& options, const std::vector<PreparedSource>& sources,
                        const Lattice& lattice, const std::string& tileSet, const std::optional<MeshRecord>& mesh,
                        const std::vector<DemMosaicOmission>& omitted) {
  const PrepareReport& first = sources.front().report();
  const PrepareReport& horizontal = horizontalReference(sources).report();
  CPLJSONObject root;
  root.Add("format", demSidecarFormat);
  root.Add("version", 1);
  root.Add("tool", prepareToolVersion());
  root.Add("horizontal_crs", horizontal.targetCrsWkt);
  root.Add("horizontal_crs_name", horizontal.targetCrsName);
  root.Add("datum", horizontal.datumName);
  root.Add("vertical_crs", first.verticalCrs);
  // One transformation when the sources share it; each source's otherwise.
  std::string transformations;
  bool same = true;
  for (const PreparedSource& source : sources) {
    same = same && source.report().verticalTransformation == first.verticalTransformation;
    transformations += (transformations.empty() ? "" : "; ") + source.name() + ": " +
                       source.report().verticalTransformation;
  }
  root.Add("vertical_transformation", same ? first.verticalTransformation : transformations);
  root.Add("vertical_unit", verticalUnitName(VerticalUnit::usSurveyFoot));
  root.Add("nodata", noDataValue);
  root.Add("priority", "first source wins: a sample missing in one is taken from the next");
  CPLJSONArray list;
  for (std::size_t k = 0; k < sources.size(); ++k) {
    const PrepareReport& report = sources[k].report();
    CPLJSONObject entry;
    entry.Add("order", static_cast<int>(k + 1));
    entry.Add("source", sources[k].name());
    entry.Add("source_vertical_crs", report.sourceVerticalCrs);
    entry.Add("vertical_transformation", report.verticalTransformation);
    entry.Add("source_vertical_unit", verticalUnitName(report.sourceUnit));
    entry.Add("source_vertical_unit_from", unitSourceName(report.sourceUnitFrom));
    entry.Add("source_nodata_values", noDataValuesJson(report.sourceNoData));
    entry.Add("resampling", report.resampling);
    list.Add(entry);
  }
  root.Add("sources", list);
  root.Add("tile_size", options.tileSize);
  root.Add("tiles_folder", baseName(tilesFolderFor(options.indexPath)));
  // The set the index names: a sidecar found beside another index's tiles
  // says so.
  root.Add("tile_set", baseName(tileSet));
  CPLJSONObject latticeObject;
  latticeObject.Add("west", lattice.west.value);
  latticeObject.Add("south", lattice.south.value);
  latticeObject.Add("columns", static_cast<GInt64>(lattice.numCols));
  latticeObject.Add("rows", static_cast<GInt64>(lattice.numRows));
  latticeObject.Add("spacing", lattice.cell);
  latticeObject.Add("spacing_arcsec", lattice.cell * 3600.0);
  root.Add("lattice", latticeObject);
  root.Add("sample_sources",
           "the second 8 bytes of each 16-byte sample record: the order of the source that gave the sample, "
           "a little-endian integer, 0 where the sample is missing");
  if (mesh) {
    char digest[32];
    std::snprintf(digest, sizeof digest, "%016llx", static_cast<unsigned long long>(mesh->digest));
    CPLJSONObject meshObject;
    meshObject.Add("file", mesh->name);
    meshObject.Add("nodes", static_cast<GInt64>(mesh->nodes));
    meshObject.Add("elements", static_cast<GInt64>(mesh->elements));
    meshObject.Add("bytes", static_cast<GInt64>(mesh->bytes));
    meshObject.Add("digest", std::string("fnv1a64:") + digest);
    root.Add("mesh", meshObject);
    CPLJSONArray blocks;
    for (const DemMosaicOmission& block : omitted) {
      CPLJSONArray entry;
      entry.Add(static_cast<GInt64>(block.firstColumn));
      entry.Add(static_cast<GInt64>(block.firstRow));
      entry.Add(static_cast<GInt64>(block.lastColumn - block.firstColumn + 1));
      entry.Add(static_cast<GInt64>(block.lastRow - block.firstRow + 1));
      blocks.Add(entry);
    }
    root.Add("omitted_tiles", blocks);
    root.Add("omitted_tiles_form",
             "tiles the sources cover that no element of the mesh samples, left out: blocks of [first column, "
             "first row, columns, rows] of the lattice, as the index's omitted lines give them");
  }
  return root.Format(CPLJSONObject::PrettyFormat::Pretty) + "\n";
}

// A tile's header prints its corner with a few decimals; the index accepts
// it within half a cell of its place, which a very fine lattice far from
// the prime meridian cannot keep.
void checkHeaderPlaces(const DemGrid& sampling) {
  const DemGrid printed = headerGrid(sampling);
  const double west = std::abs(printed.west.value - sampling.west.value);
  const double south = std::abs(printed.south.value - sampling.south.value);
  if (west <= 0.5 * sampling.cell && south <= 0.5 * sampling.cell) return;
  char text[320];
  std::snprintf(text, sizeof text,
                "a lattice %.17g degrees apart is too fine for a tile header here: its corner %.17g, %.17g prints "
                "as %s, %s, more than half a cell away; choose a coarser --spacing",
                sampling.cell, sampling.west.value, sampling.south.value, printed.west.text.c_str(),
                printed.south.text.c_str());
  throw ToolError(text);
}

// The tiles of the lattice that meet some source (and, with a mesh, some
// element's window), north to south, west to east.
std::vector<Tile> tilesToPrepare(const MosaicOptions& options, const Lattice& lattice,
                                 const std::vector<PreparedSource>& sources,
                                 const std::optional<MeshState>& mesh, MosaicReport& report) {
  const int64_t size = options.tileSize;
  const int64_t tileCols = (lattice.numCols + size - 1) / size, tileRows = (lattice.numRows + size - 1) / size;
  std::vector<bool> touched;
  if (mesh) {
    // The run's own window rule on the lattice: an element whose extent is
    // not wholly inside it samples nothing.
    touched.assign(static_cast<std::size_t>(tileCols * tileRows), false);
    const DemRaster dem = lattice.raster();
    for (int32_t e = 1; e <= mesh->numElements; ++e) {
      const RasterWindow w = rasterWindow(*mesh, dem, e);
      if (w.empty()) continue;
      for (int64_t tr = (w.rowStart - 1) / size; tr <= (w.rowEnd - 1) / size; ++tr) {
        for (int64_t tc = (w.colStart - 1) / size; tc <= (w.colEnd - 1) / size; ++tc) {
          touched[static_cast<std::size_t>(tr * tileCols + tc)] = true;
        }
      }
    }
  }
  std::vector<Tile> tiles;
  std::vector<std::pair<int64_t, int64_t>> leftOut;
  for (int64_t tr = 0; tr < tileRows; ++tr) {
    for (int64_t tc = 0; tc < tileCols; ++tc) {
      Tile tile;
      tile.firstCol = tc * size + 1;
      tile.firstRow = tr * size + 1;
      tile.numCols = static_cast<int32_t>(std::min(size, lattice.numCols - tc * size));
      tile.numRows = static_cast<int32_t>(std::min(size, lattice.numRows - tr * size));
      const DemGrid grid = samplingGrid(lattice, tile);
      if (std::none_of(sources.begin(), sources.end(),
                       [&](const PreparedSource& source) { return meets(source.area(), grid); })) {
        continue;
      }
      checkHeaderPlaces(grid);
      ++report.tilesInSources;
      if (mesh && !touched[static_cast<std::size_t>(tr * tileCols + tc)]) {
        ++report.tilesOutsideMesh;
        leftOut.emplace_back(tc, tr);
        continue;
      }
      tiles.push_back(tile);
    }
  }
  report.omitted = tileBlocks(leftOut, size, lattice.numCols, lattice.numRows);
  return tiles;
}

// True when it made the folder, false when it was there.
bool makeFolder(const std::string& folder) {
  if (::mkdir(folder.c_str(), 0777) == 0) return true;
  if (errno == EEXIST) {
    struct stat info {};
    if (::stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return false;
    throw ToolError(folder + ": is not a folder; the tiles go into a folder of that name");
  }
  throw ToolError(folder + ": cannot create the tiles' folder: " + std::strerror(errno));
}

// The folder of one run's tiles, made fresh inside INDEX.tiles: an earlier
// index keeps naming its own tiles, untouched, until the new index replaces
// it, so a run that fails or is stopped halfway leaves the earlier mosaic
// whole. The folder goes again when the run fails (a stop signal can leave
// it, for the next run that completes to remove).
class TileSet {
 public:
  explicit TileSet(const std::string& parent) {
    std::string name = parent + "/set-XXXXXX";
    if (::mkdtemp(name.data()) == nullptr) {
      throw ToolError(parent + ": cannot create a folder for the tiles: " + std::strerror(errno));
    }
    folder_ = name;
    // mkdtemp makes it private; the tiles are for whoever may read the index.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::chmod(folder_.c_str(), 0777 & ~mask);
  }
  TileSet(const TileSet&) = delete;
  TileSet& operator=(const TileSet&) = delete;
  ~TileSet() {
    std::error_code ignored;
    if (!kept_) std::filesystem::remove_all(folder_, ignored);
  }
  const std::string& folder() const { return folder_; }
  void keep() { kept_ = true; }

 private:
  std::string folder_;
  bool kept_ = false;
};

// The index, then its sidecar, put in place as one: a stop signal waits
// until both are, and a sidecar that cannot be put in place puts the earlier
// index back (or removes the new one where there was none), so that no
// sidecar ever describes tiles it was not written with. Both are finished.
void replaceIndexAndSidecar(PendingFile& index, PendingFile& sidecar, const std::string& indexPath) {
  // The earlier index's bytes, written out beside it before anything moves.
  std::optional<PendingFile> restore;
  struct stat info {};
  const bool earlierThere = ::lstat(indexPath.c_str(), &info) == 0;
  if (earlierThere && S_ISREG(info.st_mode)) {
    const int fd = ::open(indexPath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    std::string earlier;
    char buffer[65536];
    ssize_t n = fd < 0 ? -1 : 0;
    while (fd >= 0 && ((n = ::read(fd, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR))) {
      if (n > 0) earlier.append(buffer, static_cast<std::size_t>(n));
    }
    const int error = errno;
    if (fd >= 0) ::close(fd);
    if (n < 0) throw ToolError(indexPath + ": cannot read the earlier index to keep it: " + std::strerror(error));
    restore.emplace(indexPath);
    restore->write(earlier);
    restore->finish();
  }
  sigset_t stops, previous;
  sigemptyset(&stops);
  for (const int signalNumber : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&stops, signalNumber);
  ::pthread_sigmask(SIG_BLOCK, &stops, &previous);
  struct Unblock {
    sigset_t& previous;
    ~Unblock() { ::pthread_sigmask(SIG_SETMASK, &previous, nullptr); }
  } unblock{previous};
  index.commit();
  try {
    sidecar.commit();
  } catch (const ToolError& error) {
    if (restore) {
      try {
        restore->commit();
      } catch (const ToolError& lost) {
        throw ToolError(std::string(error.what()) + "; and the earlier index could not be put back: " + lost.what());
      }
    } else if (!earlierThere) {
      ::unlink(indexPath.c_str());
    }
    throw;
  }
}

// Once the new index is in place, the tile sets of the index's earlier
// versions go, except one that holds a file this run read.
void removeEarlierTileSets(const std::string& parent, const std::string& kept, const std::vector<FileRole>& inputs,
                           const std::function<void(const std::string&)>& warning) {
  namespace fs = std::filesystem;
  std::error_code error;
  std::vector<fs::path> inputPaths;
  for (const FileRole& input : inputs) {
    std::error_code look;
    if (input.path.empty()) continue;
    const fs::path real = fs::weakly_canonical(input.path, look);
    if (!look) inputPaths.push_back(real);
  }
  const fs::path keptName = fs::path(kept).filename();
  for (fs::directory_iterator entry(parent, error), last; !error && entry != last; entry.increment(error)) {
    // A set that cannot be looked at is left, and the others still looked at.
    std::error_code look;
    const fs::path name = entry->path().filename();
    if (name == keptName || name.string().rfind("set-", 0) != 0 || entry->is_symlink(look) ||
        !entry->is_directory(look)) {
      continue;
    }
    const fs::path set = fs::weakly_canonical(entry->path(), look);
    if (look) continue;
    const bool holdsAnInput = std::any_of(inputPaths.begin(), inputPaths.end(), [&](const fs::path& input) {
      const auto mismatch = std::mismatch(set.begin(), set.end(), input.begin(), input.end());
      return mismatch.first == set.end();
    });
    std::error_code removal;
    if (!holdsAnInput) fs::remove_all(entry->path(), removal);
    if (removal && warning) {
      warning(entry->path().string() + ": the tiles of an earlier version of the index were not removed: " +
              removal.message());
    }
  }
}

}  // namespace

std::string tilesFolderFor(const std::string& indexPath) { return indexPath + ".tiles"; }

std::vector<DemMosaicOmission> tileBlocks(const std::vector<std::pair<int64_t, int64_t>>& tiles, int64_t size,
                                          int64_t numCols, int64_t numRows) {
  // Blocks in tile columns and rows while they grow: a run of a row extends
  // the block of the same columns that ended on the row before.
  struct Block {
    int64_t firstCol, lastCol, firstRow, lastRow;
  };
  std::vector<Block> blocks;
  std::vector<std::size_t> open, stillOpen;  // blocks that ended on the row before
  std::size_t k = 0;
  while (k < tiles.size()) {
    const int64_t row = tiles[k].second;
    stillOpen.clear();
    while (k < tiles.size() && tiles[k].second == row) {
      const int64_t first = tiles[k].first;
      int64_t last = first;
      while (k + 1 < tiles.size() && tiles[k + 1].second == row && tiles[k + 1].first == last + 1) {
        ++k;
        ++last;
      }
      ++k;
      const auto same = std::find_if(open.begin(), open.end(), [&](std::size_t b) {
        return blocks[b].firstCol == first && blocks[b].lastCol == last && blocks[b].lastRow == row - 1;
      });
      if (same != open.end()) {
        blocks[*same].lastRow = row;
        stillOpen.push_back(*same);
      } else {
        blocks.push_back({first, last, row, row});
        stillOpen.push_back(blocks.size() - 1);
      }
    }
    open.swap(stillOpen);
  }
  std::vector<DemMosaicOmission> result;
  for (const Block& b : blocks) {
    result.push_back({0, b.firstCol * size + 1, b.firstRow * size + 1, std::min((b.lastCol + 1) * size, numCols),
                      std::min((b.lastRow + 1) * size, numRows)});
  }
  std::sort(result.begin(), result.end(), [](const DemMosaicOmission& a, const DemMosaicOmission& b) {
    return a.firstRow != b.firstRow ? a.firstRow < b.firstRow : a.firstColumn < b.firstColumn;
  });
  return result;
}

MeshRecord meshRecord(const std::string& path, int64_t nodes, int64_t elements) {
  MeshRecord record{path, nodes, elements, 0, 0xcbf29ce484222325ULL};
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw ToolError(path + ": cannot open the mesh: " + std::strerror(errno));
  std::vector<unsigned char> buffer(1 << 16);
  while (true) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      ::close(fd);
      throw ToolError(path + ": cannot read the mesh: " + std::strerror(error));
    }
    if (n == 0) break;
    for (ssize_t i = 0; i < n; ++i) record.digest = (record.digest ^ buffer[i]) * 0x100000001b3ULL;
    record.bytes += n;
  }
  ::close(fd);
  return record;
}

void parseMosaicSpacing(const std::string& text, MosaicOptions& options) {
  if (text == "native") {
    options.nativeSpacing = true;
    return;
  }
  const auto bad = [&](const std::string& why) {
    throw OptionError("--spacing '" + text + "': " + why +
                      "; give arc-seconds (1, 0.5, 1/9, 1/27) or native (the finest source's own)");
  };
  double degrees = 0.0;
  if (const auto slash = text.find('/'); slash != std::string::npos) {
    // Whole numbers, so that 1/3 is known for the fixed spacing whatever
    // the rounding of its quotient.
    const auto whole = [&](const std::string& part) {
      uint64_t value = 0;
      const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
      if (part.empty() || ec != std::errc() || end != part.data() + part.size() || value == 0 ||
          value > (uint64_t{1} << 40)) {
        bad("a fraction is two whole numbers from 1, as 1/9");
      }
      return value;
    };
    const uint64_t numerator = whole(text.substr(0, slash)), denominator = whole(text.substr(slash + 1));
    degrees = 3 * numerator == denominator
                  ? fixedDemCellSize
                  : static_cast<double>(numerator) / (static_cast<double>(denominator) * 3600.0);
  } else {
    double arcsec = 0.0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), arcsec);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || !std::isfinite(arcsec)) {
      bad("not a number");
    }
    if (!(arcsec > 0.0)) bad("a spacing is positive");
    degrees = arcsec / 3600.0;
  }
  if (!(degrees > 0.0) || !std::isfinite(degrees)) bad("no positive spacing in degrees");
  options.spacing = degrees;
}

std::string spacingText(double spacing) {
  // The degrees as the index writes them, every bit kept.
  const std::string degrees = exactReal(spacing).text + " degrees";
  char text[64];
  const double arcsec = spacing * 3600.0;
  const double fraction = 1.0 / arcsec;
  if (spacing == fixedDemCellSize) {
    std::snprintf(text, sizeof text, " (1/3 arc-second)");
  } else if (arcsec < 1.0 && std::abs(fraction - std::nearbyint(fraction)) < 1e-9 * fraction) {
    std::snprintf(text, sizeof text, " (1/%.0f arc-second)", fraction);
  } else {
    std::snprintf(text, sizeof text, " (%.9g arc-seconds)", arcsec);
  }
  return degrees + text;
}

void checkMosaicOptions(const MosaicOptions& options) {
  checkSourceOptions(options.prepare);
  if (options.sources.empty()) throw OptionError("--mosaic needs at least one SOURCE before INDEX");
  if (options.indexPath.empty()) throw OptionError("an output name is empty");
  if (options.tileSize < 1 || options.tileSize > maxHeaderCount) {
    throw OptionError("--tile-size " + std::to_string(options.tileSize) + ": a tile's side is 1 to " +
                      std::to_string(maxHeaderCount) + " samples, as its header holds");
  }
  if (options.jobs < 1) throw OptionError("--jobs " + std::to_string(options.jobs) + ": at least 1");
  if (!(options.spacing > 0.0) || !std::isfinite(options.spacing)) {
    throw OptionError("--spacing: " + std::to_string(options.spacing) + " degrees is no spacing");
  }
  if (options.prepare.extentCrs == "source" && options.sources.size() > 1) {
    throw OptionError("--extent-crs source: the sources have one CRS each; give the extent in degrees "
                      "or in a named CRS");
  }
  std::vector<FileRole> inputs;
  for (const std::string& source : options.sources) inputs.push_back({"the source", source});
  inputs.push_back({"the mesh", options.meshPath});
  refuseOutputClashes(inputs, {{"the output index", options.indexPath},
                               {"the output sidecar INDEX.json", sidecarPathFor(options.indexPath)}});
}

MosaicReport prepareMosaic(const MosaicOptions& options) {
  // Forked before GDAL or PROJ opens anything, a CRS named in the options
  // included (see runWorker).
  std::optional<WorkerPool> pool;
  if (options.jobs > 1) pool.emplace(options, options.jobs);
  checkMosaicOptions(options);
  const auto note = [&](const std::string& text) {
    if (options.prepare.note) options.prepare.note(text);
  };
  const std::vector<FileRole> outputs{{"the output index", options.indexPath},
                                      {"the output sidecar INDEX.json", sidecarPathFor(options.indexPath)}};
  for (const FileRole& output : outputs) checkOutputPath(output.path);

  std::optional<MeshState> mesh;
  std::optional<MeshRecord> meshFile;
  if (!options.meshPath.empty()) {
    const GridFile grid = readGridFile(options.meshPath);
    meshFile = meshRecord(options.meshPath, static_cast<int64_t>(grid.nodes.size()),
                          static_cast<int64_t>(grid.elements.size()));
    mesh = meshStateFromGrid(grid);
  }
  std::vector<PreparedSource> sources = openSources(options, outputs, true, options.spacing);
  checkSourcesAgree(options, sources);
  double spacing = options.spacing;
  if (options.nativeSpacing) {
    // The finest source's own spacing, in the degrees they all end in.
    std::size_t finest = 0;
    for (std::size_t k = 0; k < sources.size(); ++k) {
      if (sources[k].nativeSpacing() < sources[finest].nativeSpacing()) finest = k;
    }
    spacing = sources[finest].nativeSpacing();
    if (!(spacing > 0.0) || !std::isfinite(spacing)) {
      throw ToolError(sources[finest].name() + ": its own spacing in degrees cannot be found (" +
                      std::to_string(spacing) + "); give --spacing ARCSEC");
    }
    note("--spacing native: " + sources[finest].name() + "'s own, " + spacingText(spacing));
    for (PreparedSource& source : sources) source.useSpacing(spacing);
  }
  const Lattice lattice = latticeOver(areaToCover(options, sources), sources.front(), spacing);
  MosaicReport report;
  report.west = lattice.west.value;
  report.south = lattice.south.value;
  report.spacing = lattice.cell;
  report.numCols = lattice.numCols;
  report.numRows = lattice.numRows;
  report.tilesFolder = tilesFolderFor(options.indexPath);
  char where[160];
  std::snprintf(where, sizeof where, "lattice of %lld columns x %lld rows, south-west sample at %.9f, %.9f, ",
                static_cast<long long>(lattice.numCols), static_cast<long long>(lattice.numRows),
                lattice.west.value, lattice.south.value);
  note(where + spacingText(lattice.cell) + " apart");
  for (std::size_t k = 0; k < sources.size(); ++k) {
    sources[k].placeOn(lattice.west.value, lattice.south.value);
    const PrepareReport& placed = sources[k].report();
    note(sources[k].name() + (placed.copied ? ": on the lattice, copied sample for sample"
                                            : ": warped onto the lattice (" + placed.resampling + ")") +
         (k == 0 ? ", wins where it has a height" : ", fills what the sources before it miss"));
  }
  const std::vector<Tile> tiles = tilesToPrepare(options, lattice, sources, mesh, report);

  // Every file written against every file read, before any is written.
  std::vector<FileRole> inputs;
  for (const std::string& source : options.sources) inputs.push_back({"the source", source});
  for (const PreparedSource& source : sources) {
    for (const FileRole& file : source.files()) inputs.push_back(file);
  }
  inputs.push_back({"the mesh", options.meshPath});
  refuseOutputClashes(inputs, outputs);
  // The tiles go into a folder made fresh for them, which no input can be in.
  // A failed run removes the folders it made: INDEX.tiles too when it made
  // it and nothing else came into it (declared first, it goes last).
  struct MadeFolder {
    std::string path;
    ~MadeFolder() {
      if (!path.empty()) ::rmdir(path.c_str());
    }
  } madeTilesFolder;
  std::optional<TileSet> tileSet;
  if (!tiles.empty()) {
    if (makeFolder(report.tilesFolder)) madeTilesFolder.path = report.tilesFolder;
    tileSet.emplace(report.tilesFolder);
  }
  const std::string folder = tileSet ? tileSet->folder() : report.tilesFolder;

  // The sources' own values, before any resampling blends them.
  for (std::size_t k = 0; k < sources.size(); ++k) {
    const auto& progress = options.prepare.progress;
    sources[k].warnSuspects(progress ? [&](double f) { progress(0.1 * (k + f) / sources.size()); }
                                     : std::function<void(double)>());
  }

  std::vector<TileResult> results(tiles.size());
  int64_t done = 0;
  const auto finished = [&](const TileResult& result) {
    results[static_cast<std::size_t>(result.tile)] = result;
    ++done;
    if (options.prepare.progress) options.prepare.progress(0.1 + 0.9 * done / static_cast<double>(tiles.size()));
  };
  if (pool) {
    pool->run(lattice, tiles, folder, finished);
    pool.reset();
  } else {
    std::vector<double> values, merged;
    std::vector<int64_t> from;
    for (std::size_t k = 0; k < tiles.size(); ++k) {
      TileResult result = prepareTile(sources, lattice, tiles[k], folder, values, merged, from);
      result.tile = static_cast<int64_t>(k);
      finished(result);
    }
  }
  if (options.prepare.progress) options.prepare.progress(1.0);

  std::vector<DemMosaicEntry> entries;
  int64_t heightsBecomingMarker = 0;
  for (std::size_t k = 0; k < tiles.size(); ++k) {
    heightsBecomingMarker += results[k].heightsBecomingMarker;
    if (!results[k].written) {
      ++report.tilesEmpty;
      continue;
    }
    ++report.tilesWritten;
    report.missingSamples += results[k].missing;
    const std::string name = baseName(report.tilesFolder) + "/" + baseName(folder) + "/" + tileName(tiles[k]);
    entries.push_back({tiles[k].firstCol, tiles[k].firstRow, name + ".asc", name + ".bin"});
  }
  if (entries.empty()) {
    throw ToolError(options.indexPath + ": not written: no tile holds a height" +
                    (mesh ? " where an element of " + options.meshPath + " samples" : std::string()));
  }
  if (heightsBecomingMarker > 0 && options.prepare.warning) {
    options.prepare.warning(std::to_string(heightsBecomingMarker) +
                            (heightsBecomingMarker == 1 ? " height becomes" : " heights become") +
                            " exactly -9999.0 in US survey feet, which the main program takes as missing samples");
  }
  // The index and its sidecar once every tile the index names is in place;
  // both written out before either is put in place.
  DemMosaicCut cut;
  if (meshFile) cut = {meshFile->name, report.omitted};
  PendingFile index(options.indexPath);
  index.write(formatDemMosaicIndex(lattice.west.value, lattice.south.value, lattice.numCols, lattice.numRows,
                                   entries, lattice.cell, cut));
  index.finish();
  PendingFile sidecar(outputs[1].path);
  sidecar.write(sidecarText(options, sources, lattice, folder, meshFile, report.omitted));
  sidecar.finish();
  replaceIndexAndSidecar(index, sidecar, options.indexPath);
  tileSet->keep();
  removeEarlierTileSets(report.tilesFolder, folder, inputs, options.prepare.warning);
  report.tilesFolder = folder;
  return report;
}

}  // namespace th::tools
