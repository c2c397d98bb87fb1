// make_dataset SIZE [--dir DIR] [--seed N] [--threads N]
// make_dataset --raster N --elements E [--name NAME] [--dir DIR] ...
//
// Writes a benchmark dataset (dem.asc, dem.bin, mesh.grd, names.txt and the
// summary dataset.txt) into DIR, by default $TERRAIN_BENCH_DIR/SIZE or
// /tmp/terrain-bench/SIZE. SIZE is S, M, L or XL, or C: a sparse coast whose
// raster is a tile index (tiles.idx) and the tiles in tiles/.
#include <sys/statvfs.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>

#include "dataset.h"

namespace {

// Returns 2 so that a caller can print the help and leave main in one statement. Failures after
// the command line is accepted return 1 instead.
int usage() {
  std::fprintf(stderr,
               "usage: make_dataset S|M|L|XL|C [--dir DIR] [--seed N] [--threads N]\n"
               "       make_dataset --raster N --elements E [--name NAME] [--dir DIR] [--seed N] [--threads N]\n");
  return 2;
}

// An empty TERRAIN_BENCH_DIR counts as unset, so the dataset doesn't land in a path relative to
// the working directory.
std::filesystem::path defaultDirectory(const std::string& name) {
  const char* root = std::getenv("TERRAIN_BENCH_DIR");
  return std::filesystem::path(root != nullptr && *root != '\0' ? root : "/tmp/terrain-bench") / name;
}

// Accepts the text only if it is a number to its last character: "12" passes, "12k" and "" fail.
// strtoll clamps a number too large for long long, so range checks are left to the caller.
bool parseNumber(const char* text, long long& value) {
  char* end = nullptr;
  value = std::strtoll(text, &end, 10);
  return end != text && *end == '\0';
}

}  // namespace

int main(int argc, char** argv) {
  using th::bench::DatasetOptions;
  DatasetOptions options;
  std::filesystem::path dir;
  long long raster = 0, elements = 0;
  std::string name = "custom";
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const bool hasValue = i + 1 < argc;
    long long number = 0;
    // hasValue is tested before ++i, so argv is not read past its end. When a value fails to parse
    // or is out of range, i has already moved on but arg still holds the option, whose leading
    // dash carries it down to usage().
    if (arg == "--dir" && hasValue) {
      dir = argv[++i];
    } else if (arg == "--name" && hasValue) {
      name = argv[++i];
    } else if (arg == "--seed" && hasValue && parseNumber(argv[++i], number) && number >= 0) {
      options.seed = static_cast<uint64_t>(number);
    } else if (arg == "--threads" && hasValue && parseNumber(argv[++i], number) && number >= 1 && number <= 64) {
      options.threads = static_cast<int>(number);
    } else if (arg == "--raster" && hasValue && parseNumber(argv[++i], number)) {
      raster = number;
    } else if (arg == "--elements" && hasValue && parseNumber(argv[++i], number)) {
      elements = number;
    } else if (!arg.starts_with("-") && options.size.name.empty()) {
      const auto preset = th::bench::presetSize(arg);
      if (!preset) return usage();
      options.size = *preset;
    } else {
      return usage();
    }
  }
  // No preset was named, so both numbers are required: one left out is still 0 and fails the same
  // range check as a bad value.
  if (options.size.name.empty()) {
    if (raster < 2 || raster > 99999 || elements < 1 || elements > 2'000'000'000) return usage();
    options.size = {name, static_cast<int32_t>(raster), elements, std::nullopt};
  } else if (raster != 0 || elements != 0) {
    return usage();
  }
  // Resolved only after the loop, because the default depends on the size's name and options may
  // come in any order.
  if (dir.empty()) dir = defaultDirectory(options.size.name);

  try {
    // statvfs below needs a path that exists.
    std::filesystem::create_directories(dir);
    struct statvfs fs{};
    const uint64_t needed = th::bench::estimatedBytes(options.size);
    // If the free space can't be read, the check is skipped and the run goes on.
    if (::statvfs(dir.c_str(), &fs) == 0) {
      // Blocks open to unprivileged users times the fragment size, widened before multiplying:
      // 1,000,000 blocks of 4096 bytes give 4.1 GB.
      const uint64_t available = static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize;
      // Keep a gigabyte spare for everything else on the disk.
      if (available < needed + (1ull << 30)) {
        std::fprintf(stderr, "make_dataset: %s has %.1f GB free; the dataset needs about %.1f GB plus 1 GB spare\n",
                     dir.c_str(), available / 1e9, needed / 1e9);
        return 1;
      }
    }
    if (const auto& coast = options.size.coast) {
      std::printf("make_dataset: writing %s (a coast on a %d x %d lattice of tiles, about %lld elements) into %s\n",
                  options.size.name.c_str(), coast->columns, coast->latticeRows(),
                  static_cast<long long>(options.size.targetElements), dir.c_str());
    } else {
      std::printf("make_dataset: writing %s (%d x %d raster, about %lld elements) into %s\n",
                  options.size.name.c_str(), options.size.rasterSize, options.size.rasterSize,
                  static_cast<long long>(options.size.targetElements), dir.c_str());
    }
    // Shows the line before the long write even when stdout is a pipe or a file and so fully
    // buffered.
    std::fflush(stdout);
    const auto start = std::chrono::steady_clock::now();
    const auto summary = th::bench::writeDataset(options, dir);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The divisor for the missing share: 6,480 missing of 129,600 samples prints as 5.00%.
    const double samples = static_cast<double>(summary.usableSamples + summary.missingSamples);
    std::printf(
        "make_dataset: %d elements, %d nodes (at most %d neighbours), node spacing %.1f to %.1f cells\n"
        "make_dataset: heights %.2f to %.2f feet, %.2f%% of the samples missing (-9999.0)\n"
        "make_dataset: %s %.1f MB, grid %.1f MB, %.1f s\n",
        summary.numElements, summary.numNodes, summary.maxNeighbors, summary.finestSpacing,
        summary.coarsestSpacing, summary.lowestHeight, summary.highestHeight,
        100.0 * summary.missingSamples / samples,
        summary.numTiles > 0 ? (std::to_string(summary.numTiles) + " tiles' sample files").c_str() : "sample file",
        summary.sampleFileBytes / 1e6, summary.gridFileBytes / 1e6,
        seconds);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "make_dataset: %s\n", e.what());
    return 1;
  }
  return 0;
}
