// Writes a deterministic grid file for the mesh benchmarks: a lattice of
// nx by ny nodes at about 10 m spacing in degrees, jittered, each cell cut
// into two counter-clockwise triangles. Nodes are numbered row by row, so a
// node's neighbours are close to it in the arrays.
//
//   make_grid OUTPUT [NX NY]      (default 1001 by 1001: 1,002,001 nodes,
//                                  2,000,000 elements, about 130 MB)

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// A small counter-based hash: the same node always gets the same jitter.
uint64_t mix(uint64_t v) {
  v ^= v >> 33;
  v *= 0xff51afd7ed558ccdULL;
  v ^= v >> 33;
  v *= 0xc4ceb9fe1a85ec53ULL;
  v ^= v >> 33;
  return v;
}

double unitJitter(uint64_t key) {  // in [-0.5, 0.5)
  return static_cast<double>(mix(key) >> 11) / 9007199254740992.0 - 0.5;
}

class Output {
 public:
  explicit Output(std::FILE* file) : file_(file) { buffer_.reserve(chunk + 256); }
  ~Output() { flush(); }
  void integer(int64_t value, int width) {
    char text[24];
    const auto end = std::to_chars(text, text + sizeof text, value).ptr;
    pad(width - static_cast<int>(end - text));
    buffer_.append(text, end);
  }
  void fixed(double value, int width, int decimals) {
    char text[64];
    const auto end =
        std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, decimals).ptr;
    pad(width - static_cast<int>(end - text));
    buffer_.append(text, end);
  }
  void endLine() {
    buffer_.push_back('\n');
    if (buffer_.size() >= chunk) flush();
  }
  void text(const std::string& s) { buffer_ += s; }
  bool flush() {
    const bool ok = std::fwrite(buffer_.data(), 1, buffer_.size(), file_) == buffer_.size();
    buffer_.clear();
    return ok;
  }

 private:
  void pad(int n) {
    if (n > 0) buffer_.append(static_cast<std::size_t>(n), ' ');
  }
  static constexpr std::size_t chunk = 1 << 20;
  std::FILE* file_;
  std::string buffer_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 4) {
    std::fprintf(stderr, "usage: make_grid OUTPUT [NX NY]\n");
    return 2;
  }
  const int64_t nx = argc == 4 ? std::atoll(argv[2]) : 1001;
  const int64_t ny = argc == 4 ? std::atoll(argv[3]) : 1001;
  const int64_t numNodes = nx * ny;
  const int64_t numElements = 2 * (nx - 1) * (ny - 1);
  if (nx < 2 || ny < 2 || numNodes > 2147483647 || numElements > 2147483647) {
    std::fprintf(stderr, "make_grid: NX and NY must be at least 2 and give 32-bit counts\n");
    return 2;
  }
  std::FILE* file = std::fopen(argv[1], "wb");
  if (file == nullptr) {
    std::perror(argv[1]);
    return 1;
  }
  {
    Output out(file);
    out.text("benchmark lattice " + std::to_string(nx) + " x " + std::to_string(ny));
    out.endLine();
    out.integer(numElements, 6);
    out.integer(numNodes, 8);
    out.endLine();

    // Jitter of at most a quarter spacing keeps every triangle counter-clockwise.
    const double spacing = 1e-4;
    for (int64_t j = 0; j < ny; ++j) {
      for (int64_t i = 0; i < nx; ++i) {
        const int64_t n = j * nx + i + 1;
        const double x = -82.6 + spacing * (static_cast<double>(i) + 0.5 * unitJitter(2 * n));
        const double y = 27.1 + spacing * (static_cast<double>(j) + 0.5 * unitJitter(2 * n + 1));
        const double depth = 5.0 * unitJitter(3 * n) + 0.001 * static_cast<double>(i - j);
        out.integer(n, 10);
        out.text(" ");
        out.fixed(x, 18, 10);
        out.text(" ");
        out.fixed(y, 18, 10);
        out.text(" ");
        out.fixed(depth, 15, 10);
        out.endLine();
      }
    }

    int64_t e = 0;
    for (int64_t j = 0; j + 1 < ny; ++j) {
      for (int64_t i = 0; i + 1 < nx; ++i) {
        const int64_t a = j * nx + i + 1, b = a + 1, c = a + nx + 1, d = a + nx;
        const int64_t corners[2][3] = {{a, b, c}, {a, c, d}};
        for (const auto& t : corners) {
          // Wider fields than the dumped layout, so 7-digit numbers stay apart.
          out.integer(++e, 8);
          out.integer(3, 3);
          for (int64_t v : t) out.integer(v, 9);
          out.endLine();
        }
      }
    }
    if (!out.flush()) {
      std::perror(argv[1]);
      return 1;
    }
  }
  if (std::fclose(file) != 0) {
    std::perror(argv[1]);
    return 1;
  }
  std::printf("%s: %lld nodes, %lld elements\n", argv[1], static_cast<long long>(numNodes),
              static_cast<long long>(numElements));
  return 0;
}
