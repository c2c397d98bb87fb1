// raster_floor DEM_HEADER SAMPLE_FILE
//
// The cost of touching the raster once: maps the sample file read-only and
// sums every usable sample (neither -9999.0 nor NaN), reading only the first
// half of each record, the part that holds the row. A run of the whole job
// cannot do less work than this, so bench/run reports its time relative to it.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

static_assert(std::endian::native == std::endian::little, "the sample file holds little-endian reals");

namespace {

// An integer in the given 1-based columns of a header line; blanks ignored.
bool headerInteger(const std::string& line, std::size_t first, std::size_t last, long& value) {
  std::string digits;
  for (std::size_t c = first; c <= last && c <= line.size(); ++c)
    if (line[c - 1] != ' ') digits += line[c - 1];
  if (digits.empty()) return false;
  char* end = nullptr;
  value = std::strtol(digits.c_str(), &end, 10);
  return *end == '\0';
}

int fail(const char* what, const char* name) {
  std::fprintf(stderr, "raster_floor: %s %s: %s\n", what, name, std::strerror(errno));
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: raster_floor DEM_HEADER SAMPLE_FILE\n");
    return 2;
  }
  std::ifstream header(argv[1]);
  std::string line1, line2;
  long numCols = 0, numRows = 0;
  if (!std::getline(header, line1) || !std::getline(header, line2) || !headerInteger(line1, 7, 11, numCols) ||
      !headerInteger(line2, 7, 11, numRows) || numCols < 1 || numRows < 1) {
    std::fprintf(stderr, "raster_floor: %s does not give the raster's columns and rows\n", argv[1]);
    return 1;
  }

  const auto start = std::chrono::steady_clock::now();
  const int fd = ::open(argv[2], O_RDONLY);
  if (fd < 0) return fail("cannot open", argv[2]);
  struct stat st{};
  if (::fstat(fd, &st) != 0) return fail("cannot stat", argv[2]);
  const std::size_t recordBytes = 16 * static_cast<std::size_t>(numCols);
  const std::size_t needed = recordBytes * static_cast<std::size_t>(numRows);
  if (static_cast<std::size_t>(st.st_size) < needed) {
    std::fprintf(stderr, "raster_floor: %s holds %lld bytes, the raster needs %zu\n", argv[2],
                 static_cast<long long>(st.st_size), needed);
    return 1;
  }
  void* mapped = ::mmap(nullptr, needed, PROT_READ, MAP_PRIVATE, fd, 0);
  if (mapped == MAP_FAILED) return fail("cannot map", argv[2]);
  ::madvise(mapped, needed, MADV_SEQUENTIAL);
  const auto* bytes = static_cast<const unsigned char*>(mapped);

  // Four partial sums keep the additions from waiting on each other; the
  // order is fixed, so the sum is the same on every run.
  double sums[4] = {0.0, 0.0, 0.0, 0.0};
  int64_t usable = 0;
  for (long r = 0; r < numRows; ++r) {
    const unsigned char* record = bytes + static_cast<std::size_t>(r) * recordBytes;
    for (long c = 0; c < numCols; ++c) {
      double v;
      std::memcpy(&v, record + 8 * static_cast<std::size_t>(c), sizeof v);
      const bool use = v != -9999.0 && v == v;
      sums[c & 3] += use ? v : 0.0;
      usable += use;
    }
  }
  ::munmap(mapped, needed);
  ::close(fd);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double sum = (sums[0] + sums[1]) + (sums[2] + sums[3]);

  std::printf("raster_floor: %ld rows x %ld columns, %lld usable samples, sum %.17g\n", numRows, numCols,
              static_cast<long long>(usable), sum);
  std::printf("raster_floor: wall %.6f seconds\n", seconds);
  return 0;
}
