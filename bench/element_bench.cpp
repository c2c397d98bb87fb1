// The element phase alone, on a benchmark dataset: the grid and the DEM are
// loaded once, then one rank's block of triangles is sampled several times.
//
//   element_bench DIR [--passes N] [--ranks P] [--rank R] [--exact] [--compare] [--spans]
//
// --exact     samples with the plain reference step instead of the fast one
// --compare   also runs the reference once and checks that every statistic
//             of the block is bit-identical (exit status 1 if not)
// --spans     counts rows, window samples and the samples the fast decision
//             leaves to the exact rule
//
// Prints per pass the wall and CPU time; on a busy machine the CPU time
// shows what the work itself costs.
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "common/process_stop.h"
#include "mesh/grid_file.h"
#include "mesh/mesh_entities.h"
#include "raster/dem_raster.h"
#include "terrain/block_partition.h"
#include "terrain/element_sampling.h"
#include "units/unit_pool.h"

namespace {

double threadCpuSeconds() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

struct Statistics {
  int64_t numSamples;
  double zMean, zStdDev;
};

void resetBlock(th::MeshState& mesh, int32_t first, int32_t last) {
  for (int32_t e = first; e <= last; ++e) {
    th::Triangle& t = th::triangleAt(mesh, e);
    t.numSamples = 0;
    t.zMean = 0.0;
    t.zStdDev = 0.0;
  }
}

std::vector<Statistics> blockStatistics(const th::MeshState& mesh, int32_t first, int32_t last) {
  std::vector<Statistics> out;
  for (int32_t e = first; e <= last; ++e) {
    const th::Triangle& t = th::triangleAt(mesh, e);
    out.push_back({t.numSamples, t.zMean, t.zStdDev});
  }
  return out;
}

int usage() {
  std::fprintf(stderr,
               "usage: element_bench DIR [--passes N] [--ranks P] [--rank R] [--exact] [--compare] [--spans]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string dir = argv[1];
  int passes = 3, ranks = 1, rank = 0;
  bool exact = false, compare = false, spans = false;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--passes" && i + 1 < argc) {
      passes = std::atoi(argv[++i]);
    } else if (arg == "--ranks" && i + 1 < argc) {
      ranks = std::atoi(argv[++i]);
    } else if (arg == "--rank" && i + 1 < argc) {
      rank = std::atoi(argv[++i]);
    } else if (arg == "--exact") {
      exact = true;
    } else if (arg == "--compare") {
      compare = true;
    } else if (arg == "--spans") {
      spans = true;
    } else {
      return usage();
    }
  }
  if (ranks < 1 || rank < 0 || rank >= ranks) return usage();

  try {
    th::UnitPool pool;
    pool.verbose = false;
    th::MeshState mesh;
    const int32_t gridUnit = th::checkOutUnit(pool);
    if (!th::openForReading(pool, gridUnit, dir + "/mesh.grd")) {
      std::fprintf(stderr, "element_bench: cannot open %s/mesh.grd\n", dir.c_str());
      return 1;
    }
    th::loadGrid(pool, gridUnit, "/dev/null", mesh);
    th::closeAndReturnUnit(pool, gridUnit);

    th::DemRaster dem;
    int32_t demUnit = 0;
    const int32_t asciiUnit = th::checkOutUnit(pool);
    if (!th::openForReading(pool, asciiUnit, dir + "/dem.asc")) {
      std::fprintf(stderr, "element_bench: cannot open %s/dem.asc\n", dir.c_str());
      return 1;
    }
    th::readDemHeader(pool, asciiUnit, dir + "/dem.asc", dir + "/dem.bin", dem, demUnit);
    th::closeAndReturnUnit(pool, asciiUnit);

    std::vector<int32_t> counts(ranks), displacements(ranks);
    int32_t first = 0, last = -1;
    th::partitionBlocks(mesh.numElements, ranks, rank, first, last, counts.data(), displacements.data());
    std::printf("element_bench: %s, elements %d..%d of %d (rank %d of %d), %s step\n", dir.c_str(), first, last,
                mesh.numElements, rank, ranks, exact ? "exact" : "fast");

    th::ElementPhase phase = th::makeElementPhase(pool, dem, demUnit);
    std::ostringstream reports;
    for (int pass = 1; pass <= passes; ++pass) {
      resetBlock(mesh, first, last);
      const auto start = std::chrono::steady_clock::now();
      const double cpuStart = threadCpuSeconds();
      for (int32_t e = first; e <= last; ++e) {
        if (exact) {
          th::sampleTriangleExact(phase, mesh, e, reports);
        } else {
          th::sampleTriangle(phase, mesh, e, reports);
        }
      }
      const double cpu = threadCpuSeconds() - cpuStart;
      const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      int64_t samples = 0;
      for (int32_t e = first; e <= last; ++e) samples += th::triangleAt(mesh, e).numSamples;
      std::printf("pass %d: %.3f s wall, %.3f s CPU, %lld samples counted\n", pass, wall, cpu,
                  static_cast<long long>(samples));
    }

    if (spans) {
      int64_t rows = 0, windowSamples = 0, nearEdge = 0, surelyInside = 0, untrusted = 0;
      const th::SampleColumns columns = th::sampleColumns(dem);
      for (int32_t e = first; e <= last; ++e) {
        const th::Triangle& t = th::triangleAt(mesh, e);
        const th::RasterWindow w = th::rasterWindow(t, dem);
        if (w.empty()) continue;
        const th::FastInsideTest fast(t, columns);
        untrusted += !fast.trusted();
        for (int32_t r = w.rowStart; r <= w.rowEnd; ++r) {
          ++rows;
          windowSamples += w.colEnd - w.colStart + 1;
          if (!fast.trusted()) {
            nearEdge += w.colEnd - w.colStart + 1;
            continue;
          }
          const th::RowSpans s = fast.row(th::sampleY(dem, r), w.colStart, w.colEnd);
          nearEdge += std::max(0, s.accLo - s.lo) + std::max(0, s.hi - s.accHi);
          surelyInside += std::max(0, s.accHi - s.accLo + 1);
        }
      }
      std::printf("spans: %lld window rows, %lld window samples, %lld surely inside, %lld for the exact rule, "
                  "%lld untrusted triangles\n",
                  static_cast<long long>(rows), static_cast<long long>(windowSamples),
                  static_cast<long long>(surelyInside), static_cast<long long>(nearEdge),
                  static_cast<long long>(untrusted));
    }

    if (compare) {
      resetBlock(mesh, first, last);
      for (int32_t e = first; e <= last; ++e) th::sampleTriangle(phase, mesh, e, reports);
      const std::vector<Statistics> fast = blockStatistics(mesh, first, last);
      resetBlock(mesh, first, last);
      for (int32_t e = first; e <= last; ++e) th::sampleTriangleExact(phase, mesh, e, reports);
      const std::vector<Statistics> reference = blockStatistics(mesh, first, last);
      int64_t different = 0;
      for (std::size_t i = 0; i < fast.size(); ++i) {
        if (std::memcmp(&fast[i], &reference[i], sizeof(Statistics)) != 0) {
          if (different < 5) std::printf("element %d differs\n", first + static_cast<int32_t>(i));
          ++different;
        }
      }
      std::printf("compare: %lld of %zu triangles differ from the reference\n", static_cast<long long>(different),
                  fast.size());
      if (different != 0) return 1;
    }
  } catch (const th::ProcessStop& stop) {
    std::fprintf(stderr, "%s\n", stop.errorText.c_str());
    return stop.status;
  }
  return 0;
}
