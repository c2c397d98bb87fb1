// The element phase alone, on a benchmark dataset: the grid and the DEM are
// loaded once, then one rank's block of triangles is sampled several times.
//
//   element_bench DIR [--passes N] [--ranks P] [--rank R] [--balanced] [--exact] [--compare] [--spans]
//                 [--fit K]
//
// --balanced  the rank's block of the run's blocks balanced by work (without
//             it, the blocks of equal element counts)
//
// --exact     samples with the plain reference step instead of the fast one
// --compare   also runs the reference once and checks that every statistic
//             of the block is bit-identical (exit status 1 if not)
// --spans     counts rows, window samples and the samples the fast decision
//             leaves to the exact rule
// --fit K     the cost model of the balanced element blocks: the block cut
//             into K runs of elements, each run's best CPU time over the
//             passes fitted as a x window samples + b x elements (and with
//             a term per window row, to show what it would add); prints
//             b / a, the fixed work of an element in window samples, and
//             the time the estimate of every element's work takes
//
// Prints per pass the wall and CPU time; on a busy machine the CPU time
// shows what the work itself costs.
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bench_inputs.h"
#include "common/process_stop.h"
#include "mesh/mesh_entities.h"
#include "raster/dem_raster.h"
#include "raster/dem_source.h"
#include "parallel/block_partition.h"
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

// Least squares without intercept: the coefficients of the columns of x
// (one row per observation) that best give y, by the normal equations.
std::vector<double> leastSquares(const std::vector<std::vector<double>>& x, const std::vector<double>& y) {
  const std::size_t k = x.front().size();
  std::vector<std::vector<double>> a(k, std::vector<double>(k + 1, 0.0));
  for (std::size_t i = 0; i < x.size(); ++i) {
    for (std::size_t r = 0; r < k; ++r) {
      for (std::size_t c = 0; c < k; ++c) a[r][c] += x[i][r] * x[i][c];
      a[r][k] += x[i][r] * y[i];
    }
  }
  for (std::size_t p = 0; p < k; ++p) {  // Gauss-Jordan with partial pivoting
    std::size_t best = p;
    for (std::size_t r = p + 1; r < k; ++r) {
      if (std::fabs(a[r][p]) > std::fabs(a[best][p])) best = r;
    }
    std::swap(a[p], a[best]);
    for (std::size_t r = 0; r < k; ++r) {
      if (r == p || a[p][p] == 0.0) continue;
      const double factor = a[r][p] / a[p][p];
      for (std::size_t c = p; c <= k; ++c) a[r][c] -= factor * a[p][c];
    }
  }
  std::vector<double> coefficients(k);
  for (std::size_t r = 0; r < k; ++r) coefficients[r] = a[r][r] == 0.0 ? 0.0 : a[r][k] / a[r][r];
  return coefficients;
}

struct RunCost {
  int32_t first, last;
  double elements, rows, samples;
  double cpu = 1e300;  // best over the passes
};

// Times runs of elements (best CPU time of `passes`) and fits the cost model.
void fitCostModel(th::ElementPhase& phase, th::MeshState& mesh, const th::DemRaster& dem, int32_t first,
                  int32_t last, int numRuns, int passes) {
  std::vector<RunCost> runs;
  const int64_t numElements = int64_t{last} - first + 1;
  for (int k = 0; k < numRuns; ++k) {
    RunCost run{};
    run.first = static_cast<int32_t>(first + numElements * k / numRuns);
    run.last = static_cast<int32_t>(first + numElements * (k + 1) / numRuns - 1);
    if (run.last < run.first) continue;
    for (int32_t e = run.first; e <= run.last; ++e) {
      const th::RasterWindow w = th::rasterWindow(mesh, dem, e);
      run.elements += 1;
      if (w.empty()) continue;
      run.rows += w.rowEnd - w.rowStart + 1;
      run.samples += double(w.rowEnd - w.rowStart + 1) * double(w.colEnd - w.colStart + 1);
    }
    runs.push_back(run);
  }
  std::ostringstream reports;
  for (int pass = 1; pass <= passes; ++pass) {
    for (RunCost& run : runs) {
      resetBlock(mesh, run.first, run.last);
      const double start = threadCpuSeconds();
      for (int32_t e = run.first; e <= run.last; ++e) th::sampleTriangle(phase, mesh, e, reports);
      run.cpu = std::min(run.cpu, threadCpuSeconds() - start);
    }
  }
  std::vector<std::vector<double>> two, three;
  std::vector<double> times;
  double totalCpu = 0.0, totalSamples = 0.0, totalElements = 0.0;
  for (const RunCost& run : runs) {
    two.push_back({run.samples, run.elements});
    three.push_back({run.samples, run.elements, run.rows});
    times.push_back(run.cpu);
    totalCpu += run.cpu;
    totalSamples += run.samples;
    totalElements += run.elements;
  }
  auto residual = [&](const std::vector<std::vector<double>>& x, const std::vector<double>& c) {
    double sum = 0.0;
    for (std::size_t i = 0; i < x.size(); ++i) {
      double model = 0.0;
      for (std::size_t j = 0; j < c.size(); ++j) model += c[j] * x[i][j];
      sum += (model - times[i]) * (model - times[i]);
    }
    return std::sqrt(sum / x.size());
  };
  const std::vector<double> c2 = leastSquares(two, times), c3 = leastSquares(three, times);
  std::printf("fit over %zu runs of elements, best CPU of %d passes: %.3f s, %.0f window samples, %.0f elements "
              "(%.1f samples per element)\n",
              runs.size(), passes, totalCpu, totalSamples, totalElements, totalSamples / totalElements);
  std::printf("  time = %.3g s x samples + %.3g s x elements: fixed work of an element %.0f samples "
              "(rms residual %.2g s per run)\n",
              c2[0], c2[1], c2[1] / c2[0], residual(two, c2));
  std::printf("  time = %.3g s x samples + %.3g s x elements + %.3g s x rows: elements %.0f samples, rows %.1f "
              "samples (rms residual %.2g s per run)\n",
              c3[0], c3[1], c3[2], c3[1] / c3[0], c3[2] / c3[0], residual(three, c3));
  const double estimateStart = threadCpuSeconds();
  const std::vector<int64_t> work = th::cumulativeElementWork(mesh, dem);
  std::printf("estimate of every element's work (%d elements): %.3f s CPU, total %lld\n", mesh.numElements,
              threadCpuSeconds() - estimateStart, static_cast<long long>(work.back()));
}

int usage() {
  std::fprintf(stderr,
               "usage: element_bench DIR [--passes N] [--ranks P] [--rank R] [--balanced] [--exact] [--compare] "
               "[--spans] [--fit K]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string dir = argv[1];
  int passes = 3, ranks = 1, rank = 0, fitRuns = 0;
  bool exact = false, compare = false, spans = false, balanced = false;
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
    } else if (arg == "--balanced") {
      balanced = true;
    } else if (arg == "--fit" && i + 1 < argc) {
      fitRuns = std::atoi(argv[++i]);
      if (fitRuns < 2) return usage();
    } else {
      return usage();
    }
  }
  if (ranks < 1 || rank < 0 || rank >= ranks) return usage();

  try {
    th::UnitPool pool;
    pool.verbose = false;
    th::MeshState mesh;
    if (!bench::loadBenchGrid(pool, dir + "/mesh.grd", mesh)) return 1;
    const std::unique_ptr<th::DemFileSource> source = bench::openBenchDem(pool, dir + "/dem.asc", dir + "/dem.bin");
    if (source == nullptr) return 1;
    const th::DemRaster& dem = source->raster();

    std::vector<int32_t> counts(ranks), displacements(ranks);
    int32_t first = 0, last = -1;
    if (balanced) {
      th::partitionBlocksByWork(th::cumulativeElementWork(mesh, dem), ranks, rank, first, last, counts.data(),
                                displacements.data());
    } else {
      th::partitionBlocks(mesh.numElements, ranks, rank, first, last, counts.data(), displacements.data());
    }
    std::printf("element_bench: %s, elements %d..%d of %d (rank %d of %d, %s blocks), %s step\n", dir.c_str(),
                first, last, mesh.numElements, rank, ranks, balanced ? "balanced" : "count", exact ? "exact" : "fast");

    th::ElementPhase phase = th::makeElementPhase(*source);
    if (fitRuns > 0) {
      fitCostModel(phase, mesh, dem, first, last, fitRuns, passes);
      return 0;
    }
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
        const th::TriangleShape t = th::triangleShape(mesh, e);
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
          nearEdge += std::max<int64_t>(0, s.accLo - s.lo) + std::max<int64_t>(0, s.hi - s.accHi);
          surelyInside += std::max<int64_t>(0, s.accHi - s.accLo + 1);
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
