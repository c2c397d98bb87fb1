// How evenly the element blocks share the element phase's work: for each
// rank count, the busiest block's estimated work over the mean, for blocks of
// equal element counts and for blocks balanced by work; and the same for the
// node blocks (equal counts), whose work is the triangles around each node.
//
//   block_balance GRID DEM_HEADER [--ranks P1,P2,...]
//
// Needs no sample file and no MPI: the estimates come from the grid and the
// DEM header alone, as every rank of a run computes them.
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "bench_inputs.h"
#include "common/process_stop.h"
#include "parallel/block_partition.h"
#include "terrain/element_sampling.h"

namespace {

double cpuSeconds() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

struct Blocks {
  std::vector<int32_t> counts, displacements;
};

// The busiest block's work over the mean block's work.
double busiestOverMean(const std::vector<int64_t>& cumulativeWork, const Blocks& blocks) {
  const int64_t total = cumulativeWork.back();
  if (total == 0) return 1.0;
  int64_t busiest = 0;
  for (std::size_t q = 0; q < blocks.counts.size(); ++q) {
    const int64_t begin = blocks.displacements[q], end = begin + blocks.counts[q];
    busiest = std::max(busiest, cumulativeWork[end] - cumulativeWork[begin]);
  }
  return static_cast<double>(busiest) * static_cast<double>(blocks.counts.size()) / static_cast<double>(total);
}

Blocks countBlocks(int32_t n, int32_t numRanks) {
  Blocks blocks{std::vector<int32_t>(numRanks), std::vector<int32_t>(numRanks)};
  int32_t first = 0, last = 0;
  th::partitionBlocks(n, numRanks, 0, first, last, blocks.counts.data(), blocks.displacements.data());
  return blocks;
}

Blocks workBlocks(const std::vector<int64_t>& cumulativeWork, int32_t numRanks) {
  Blocks blocks{std::vector<int32_t>(numRanks), std::vector<int32_t>(numRanks)};
  int32_t first = 0, last = 0;
  th::partitionBlocksByWork(cumulativeWork, numRanks, 0, first, last, blocks.counts.data(),
                            blocks.displacements.data());
  return blocks;
}

// The node loop's work per node: one for the node and one per triangle
// around it, counted from the element records as the neighbour finder lists
// them.
std::vector<int64_t> cumulativeNodeWork(const th::MeshState& mesh) {
  std::vector<int64_t> sums(static_cast<std::size_t>(std::max(mesh.numNodes, 0)) + 1, 0);
  for (const th::Triangle& t : mesh.triangles) {
    for (const int32_t n : t.vertexIds) {
      if (n >= 1 && n <= mesh.numNodes) ++sums[n];
    }
  }
  for (int32_t n = 1; n <= mesh.numNodes; ++n) sums[n] += sums[n - 1] + 1;
  return sums;
}

int usage() {
  std::fprintf(stderr, "usage: block_balance GRID DEM_HEADER [--ranks P1,P2,...]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  const std::string gridPath = argv[1], headerPath = argv[2];
  std::vector<int32_t> rankCounts = {2, 3, 4, 6, 8, 12, 16, 24, 32, 48, 64};
  for (int i = 3; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--ranks" && i + 1 < argc) {
      rankCounts.clear();
      std::istringstream list(argv[++i]);
      std::string item;
      while (std::getline(list, item, ',')) {
        const long p = std::strtol(item.c_str(), nullptr, 10);
        if (p < 1 || p > 1000000) return usage();
        rankCounts.push_back(static_cast<int32_t>(p));
      }
      if (rankCounts.empty()) return usage();
    } else {
      return usage();
    }
  }

  try {
    th::UnitPool pool;
    pool.verbose = false;
    th::MeshState mesh;
    if (!bench::loadBenchGrid(pool, gridPath, mesh)) return 1;
    const std::unique_ptr<th::DemFileSource> source = bench::openBenchDem(pool, headerPath, "/dev/null");
    if (source == nullptr) return 1;
    const th::DemRaster& dem = source->raster();

    const double estimateStart = cpuSeconds();
    const std::vector<int64_t> elementWork = th::cumulativeElementWork(mesh, dem);
    const double estimateSeconds = cpuSeconds() - estimateStart;
    const std::vector<int64_t> nodeWork = cumulativeNodeWork(mesh);
    int64_t largest = 0, outside = 0;
    for (int32_t e = 1; e <= mesh.numElements; ++e) {
      const int64_t w = elementWork[e] - elementWork[e - 1];
      largest = std::max(largest, w);
      outside += w == th::elementFixedWork;  // a window holds a sample and a row at least
    }

    std::printf("block_balance: %s over %s\n", gridPath.c_str(), headerPath.c_str());
    std::printf("%d elements (%lld with no sample in their window), %d nodes; raster %d x %d\n", mesh.numElements,
                static_cast<long long>(outside), mesh.numNodes, dem.demNumCols, dem.demNumRows);
    std::printf("element work = window samples + %lld per window row + %lld per element: total %lld, mean %.1f, "
                "largest %lld; estimated in %.3f s CPU\n",
                static_cast<long long>(th::rowFixedWork), static_cast<long long>(th::elementFixedWork),
                static_cast<long long>(elementWork.back()),
                mesh.numElements > 0 ? static_cast<double>(elementWork.back()) / mesh.numElements : 0.0,
                static_cast<long long>(largest), estimateSeconds);
    std::printf("node work = 1 + the triangles around the node\n\n");
    std::printf("busiest block's work / mean block's work\n");
    std::printf("%6s  %16s %16s   %16s\n", "ranks", "elements: count", "balanced", "nodes: count");
    double worstBalanced = 0.0;
    for (const int32_t p : rankCounts) {
      const double count = busiestOverMean(elementWork, countBlocks(mesh.numElements, p));
      const double balanced = busiestOverMean(elementWork, workBlocks(elementWork, p));
      const double nodes = busiestOverMean(nodeWork, countBlocks(mesh.numNodes, p));
      worstBalanced = std::max(worstBalanced, balanced);
      std::printf("%6d  %16.3f %16.3f   %16.3f\n", p, count, balanced, nodes);
    }
    std::printf("\nworst balanced element blocks: %.3f\n", worstBalanced);
  } catch (const th::ProcessStop& stop) {
    std::fprintf(stderr, "%s\n", stop.errorText.c_str());
    return stop.status;
  }
  return 0;
}
