// Loads a grid file the way a run does and finds the node neighbours, then
// prints the grid load rate and the resident memory per element of the
// loaded mesh and while the node neighbours are found; last, the parse rate
// per rank: the node and element lines parsed as one rank parses its share.
//
//   mesh_bench GRID        (a grid written by make_grid, for example)
//
// Memory is anonymous resident memory (RssAnon of /proc/self/status): the
// growth over loadGrid, and the peak while buildNodeNeighbors runs, sampled
// every millisecond by a second thread.
//
// The parse rate is the body's bytes (node and element lines) over the best
// CPU time of several passes of parseGridShare over the whole body, into
// arrays whose pages were written before: the parse alone, without the first
// writes to fresh pages, which loadGrid's figure includes.

#include <fcntl.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_inputs.h"
#include "common/process_stop.h"
#include "mesh/grid_file.h"
#include "mesh/grid_shares.h"
#include "mesh/mesh_entities.h"
#include "mesh/node_neighbors.h"
#include "units/unit_pool.h"

namespace {

// A field of /proc/self/status in bytes (the file gives kB).
long long statusBytes(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::size_t length = std::strlen(field);
  while (std::getline(status, line)) {
    if (line.compare(0, length, field) == 0 && line.size() > length && line[length] == ':') {
      return std::stoll(line.substr(length + 1)) * 1024;
    }
  }
  return -1;
}

long long rssAnon() { return statusBytes("RssAnon"); }

// Reads the file once so that the timed parse does not wait for the disk.
long long warmPageCache(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return -1;
  std::vector<char> buffer(1 << 20);
  long long total = 0;
  for (ssize_t n; (n = ::read(fd, buffer.data(), buffer.size())) > 0;) total += n;
  ::close(fd);
  return total;
}

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// CPU time of the calling thread: on a busy machine it shows what the work
// itself costs, where the wall clock also counts the waits for a core.
double threadCpuSeconds() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// The kernel's share of the thread's CPU time: mostly the zeroing of the
// fresh pages that the mesh is written into.
double threadSystemSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_THREAD, &usage);
  return static_cast<double>(usage.ru_stime.tv_sec) + 1e-6 * static_cast<double>(usage.ru_stime.tv_usec);
}

// The parse rate per rank in MB/s (see the top of the file); 0 when the
// body cannot be parsed in shares.
double shareParseRate(th::UnitPool& pool, const std::string& gridPath, int passes) {
  const int32_t unit = th::checkOutUnit(pool);
  if (!th::openForReading(pool, unit, gridPath)) return 0.0;
  th::TextInputFile& grid = *th::textInput(pool, unit);
  th::MeshState mesh;
  std::ostringstream quiet;
  th::readGridHead(grid, mesh, quiet);
  const th::GridBody body{grid.fd(), grid.consumedBytes(), static_cast<int64_t>(warmPageCache(gridPath))};
  mesh.nodes.resize(static_cast<std::size_t>(mesh.numNodes));
  mesh.nodeDepths.resize(static_cast<std::size_t>(mesh.numNodes));
  mesh.triangles.resize(static_cast<std::size_t>(mesh.numElements));
  double best = 0.0;
  for (int pass = 0; pass < passes; ++pass) {
    const double start = threadCpuSeconds();
    if (!th::parseGridShare(body, body.begin, body.end, 0, mesh)) best = -1.0;
    const double seconds = threadCpuSeconds() - start;
    if (best < 0.0) break;
    if (pass == 0 || seconds < best) best = seconds;
  }
  th::closeAndReturnUnit(pool, unit);
  return best > 0.0 ? static_cast<double>(body.end - body.begin) / best / 1e6 : 0.0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: mesh_bench GRID\n");
    return 2;
  }
  const std::string gridPath = argv[1];
  const long long gridBytes = warmPageCache(gridPath);
  if (gridBytes <= 0) {
    std::fprintf(stderr, "mesh_bench: cannot read '%s'\n", gridPath.c_str());
    return 1;
  }

  try {
    th::UnitPool pool;
    th::MeshState mesh;
    const long long anonStart = rssAnon();

    const auto loadStart = std::chrono::steady_clock::now();
    const double loadCpuStart = threadCpuSeconds();
    const double loadSystemStart = threadSystemSeconds();
    if (!bench::loadBenchGrid(pool, gridPath, mesh)) return 1;
    const double loadSeconds = secondsSince(loadStart);
    const double loadCpuSeconds = threadCpuSeconds() - loadCpuStart;
    const double loadSystemSeconds = threadSystemSeconds() - loadSystemStart;
    const long long anonLoaded = rssAnon();

    std::atomic<bool> sampling{true};
    std::atomic<long long> anonPeak{anonLoaded};
    std::thread sampler([&] {
      while (sampling.load()) {
        const long long now = rssAnon();
        if (now > anonPeak.load()) anonPeak.store(now);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    const auto buildStart = std::chrono::steady_clock::now();
    const double buildCpuStart = threadCpuSeconds();
    th::buildNodeNeighbors(mesh);
    const double buildSeconds = secondsSince(buildStart);
    const double buildCpuSeconds = threadCpuSeconds() - buildCpuStart;
    sampling.store(false);
    sampler.join();
    const long long anonAfter = rssAnon();

    const double elements = mesh.numElements;
    std::printf("grid: %lld bytes, %d nodes, %d elements\n", gridBytes, mesh.numNodes,
                mesh.numElements);
    std::printf("record sizes: node %zu bytes, Triangle %zu bytes\n", sizeof(th::MeshNode),
                sizeof(th::Triangle));
    std::printf("loadGrid: %.3f s wall, %.1f MB/s; %.3f s CPU, %.1f MB/s (target >= 200)\n",
                loadSeconds, gridBytes / loadSeconds / 1e6, loadCpuSeconds,
                gridBytes / loadCpuSeconds / 1e6);
    std::printf("  of the CPU time, in the kernel: %.3f s\n", loadSystemSeconds);
    std::printf("loaded mesh: %.1f bytes/element\n", (anonLoaded - anonStart) / elements);
    std::printf("buildNodeNeighbors: %.3f s wall, %.3f s CPU\n", buildSeconds, buildCpuSeconds);
    std::printf("peak during buildNodeNeighbors (its table and the compact lists): %.1f bytes/element "
                "(target <= 350)\n",
                (anonPeak.load() - anonStart) / elements);
    std::printf("after buildNodeNeighbors: %.1f bytes/element\n", (anonAfter - anonStart) / elements);
    // Something of the result, so the work cannot be mistaken for dead code.
    long long slots = 0;
    for (const int32_t shape : mesh.neighbors.shapes) slots += shape != 0;
    std::printf("filled neighbour slots: %lld (3 per counter-clockwise triangle)\n", slots);

    constexpr int parsePasses = 5;
    const double parseRate = shareParseRate(pool, gridPath, parsePasses);
    if (parseRate > 0.0) {
      std::printf("grid parse per rank (one share, best CPU time of %d passes): %.1f MB/s (target >= 400)\n",
                  parsePasses, parseRate);
    } else {
      std::printf("grid parse per rank: none, the grid cannot be parsed in shares\n");
    }
  } catch (const th::ProcessStop& stop) {
    std::fprintf(stderr, "%s\n", stop.errorText.c_str());
    return stop.status;
  }
  return 0;
}
