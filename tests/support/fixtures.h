// Small input files for the program's tests, written as users write them.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace th::testing_support {

struct GridNode {
  int id;
  double x, y, depth;
};
struct GridElement {
  int id;
  int a, b, c;
};

// A grid file: header, count line, node lines, element lines.
std::string gridText(const std::string& header, const std::vector<GridNode>& nodes,
                     const std::vector<GridElement>& elements);

// The six header lines, each value in the columns the reader takes it from;
// west and south are written with their decimal point (at most 10 and 9
// characters).
std::string demHeaderText(int cols, int rows, const std::string& west, const std::string& south);

// The sample file: rows from north (r = 1) to south, records of 16 x cols
// bytes whose first half holds the row's little-endian 8-byte samples.
std::string sampleRecords(int cols, int rows, const std::function<double(int r, int c)>& sample);

// The fixed spacing of the raster's samples.
constexpr double cellSize = 9.259259240934625e-05;

// Offers content once through a FIFO made at path, from a thread that gives
// up when no reader comes within half a minute.
void offerThroughFifo(const std::string& fifo, const std::string& content);

// The four names, one per line.
std::string namesText(const std::string& grid, const std::string& outputGrid,
                      const std::string& asciiDem, const std::string& samples);

}  // namespace th::testing_support

namespace th::testing_support {

// Two triangles meeting only at node 1, a west one of area 2u^2 over samples
// of 10 and an east one of area 6u^2 over samples of 20 (u = 2^-10 degrees,
// so areas and sums are exact): node 1 gets (10 x 2 + 20 x 6) / 8 = 17.5,
// nodes 2 and 3 get 10, nodes 4 and 5 get 20. Writes mesh.grd, dem.asc and
// dem.bin into dir and returns the four names (output grid out.grd).
std::string writeBowtieInputs(const std::string& dir);

// The bathy_topo.out the bowtie gives.
std::string bowtieHeights();

}  // namespace th::testing_support
