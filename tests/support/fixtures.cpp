/*
 * Builds small inputs for the tests as strings in memory and puts them on disk or into a FIFO. The
 * grid text is formatted here, while the raster header and records go through formatDemHeader and
 * encodeDemRecord. writeBowtieInputs joins these pieces into one complete case, and bowtieHeights
 * holds the text expected from it, so a change to either needs the other checked.
 */
#include "fixtures.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "raster/dem_raster.h"

namespace th::testing_support {

std::string gridText(const std::string& header, const std::vector<GridNode>& nodes,
                     const std::vector<GridElement>& elements) {
  std::string text = header + "\n";
  // The element count comes before the node count, although the node lines come first below.
  text += std::to_string(elements.size()) + " " + std::to_string(nodes.size()) + "\n";
  char line[160];
  for (const GridNode& n : nodes) {
    // Seventeen significant digits let a double survive the trip through text unchanged, which the
    // bowtie's exact areas rely on.
    std::snprintf(line, sizeof line, "%d %.17g %.17g %.17g\n", n.id, n.x, n.y, n.depth);
    text += line;
  }
  for (const GridElement& e : elements) {
    std::snprintf(line, sizeof line, "%d 3 %d %d %d\n", e.id, e.a, e.b, e.c);
    text += line;
  }
  return text;
}

void offerThroughFifo(const std::string& fifo, const std::string& content) {
  ::mkfifo(fifo.c_str(), 0644);
  // The thread is detached and may outlive the call, so it holds its own copies of both strings.
  std::thread([fifo, content] {
    for (int attempt = 0; attempt < 600; ++attempt) {
      // Without a reader, a non-blocking open for writing fails at once instead of hanging, which
      // allows 600 tries 50 ms apart.
      const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      // Blocking mode is restored so that content larger than the pipe's buffer waits for the
      // reader.
      if (fd >= 0) {
        ::fcntl(fd, F_SETFL, 0);
        [[maybe_unused]] const ssize_t n = ::write(fd, content.data(), content.size());
        ::close(fd);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }).detach();
}

std::string demHeaderText(int cols, int rows, const std::string& west, const std::string& south) {
  return formatDemHeader(cols, rows, west, south);
}

std::string sampleRecords(int cols, int rows, const std::function<double(int r, int c)>& sample) {
  std::string bytes(static_cast<std::size_t>(demRecordLength(cols)) * rows, '\0');
  std::vector<double> row(static_cast<std::size_t>(cols));
  for (int r = 1; r <= rows; ++r) {
    for (int c = 1; c <= cols; ++c) row[c - 1] = sample(r, c);
    // Row r starts at record r - 1, so row 1 is at byte 0.
    encodeDemRecord(row.data(), cols, bytes.data() + static_cast<std::size_t>(demRecordLength(cols)) * (r - 1));
  }
  return bytes;
}

std::string namesText(const std::string& grid, const std::string& outputGrid,
                      const std::string& asciiDem, const std::string& samples) {
  return grid + "\n" + outputGrid + "\n" + asciiDem + "\n" + samples + "\n";
}

}  // namespace th::testing_support

namespace th::testing_support {

void writeBinary(const std::string& path, const std::string& bytes);

std::string writeBowtieInputs(const std::string& dir) {
  const double u = 1.0 / 1024.0;
  const std::vector<GridNode> nodes = {
      {1, 4 * u, 4 * u, 16.5}, {2, 2 * u, 5 * u, 10.0}, {3, 2 * u, 3 * u, 10.0},
      {4, 7 * u, 2 * u, 20.0}, {5, 7 * u, 6 * u, 20.0}};
  // Both triangles run counter-clockwise.
  const std::vector<GridElement> elements = {{1, 1, 2, 3}, {2, 1, 4, 5}};
  writeBinary(dir + "/mesh.grd", gridText("bowtie", nodes, elements));
  writeBinary(dir + "/dem.asc", demHeaderText(100, 100, "0.000000", "0.000000"));
  // The step falls at node 1's x: 4u is about 42.19 cells, so columns up to 43 hold 10 and the
  // others 20.
  writeBinary(dir + "/dem.bin", sampleRecords(100, 100, [&](int, int c) {
                const double x = (c - 1) * cellSize + 0.0;
                return x < 4 * u ? 10.0 : 20.0;
              }));
  return namesText("mesh.grd", "out.grd", "dem.asc", "dem.bin");
}

std::string bowtieHeights() {
  return "           1   17.5000000000000     \n"
         "           2   10.0000000000000     \n"
         "           3   10.0000000000000     \n"
         "           4   20.0000000000000     \n"
         "           5   20.0000000000000     \n";
}

void writeBinary(const std::string& path, const std::string& bytes) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  // A failed open is silent and leaves no new file.
  if (file == nullptr) return;
  std::fwrite(bytes.data(), 1, bytes.size(), file);
  std::fclose(file);
}

}  // namespace th::testing_support
