#include "terrain/node_heights.h"

#include <mpi.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string_view>
#include <vector>

#include "common/process_stop.h"
#include "common/text_format.h"
#include "mesh/grid_file.h"
#include "terrain/element_sampling.h"

namespace th {

double computeNodeHeight(const MeshState& mesh, int32_t n) {
  const Point& node = nodeAt(mesh, n);
  int32_t shapeList[maxNodeConnections] = {};
  const int32_t m = getNumNeighborShapes(node);
  getNeighborShapes(node, shapeList);
  double weightSum = 0.0;
  if (m <= 0) return 0.0;
  double weightedSum = 0.0;
  for (int32_t k = 0; k < m && k < maxNodeConnections; ++k) {
    const int32_t e = shapeList[k];
    // Triangles without samples have mean 0: they must not pull the height
    // toward 0, so they carry no weight at all.
    if (e == 0 || getNumSamples(triangleAt(mesh, e)) <= 0) continue;
    const Triangle& t = triangleAt(mesh, e);
    weightedSum = getZMean(t) * getArea(t) + weightedSum;
    weightSum = weightSum + getArea(t);
  }
  // Also false for a NaN weight: such a node gets 0 like one without data.
  if (weightSum > 0.0) return weightedSum / weightSum;
  return 0.0;
}

NodeLoopResult runNodeLoop(MeshState& mesh, int32_t first, int32_t last, std::ostream& out) {
  NodeLoopResult result;
  for (int32_t n = first; n <= last; ++n) {
    const double h = computeNodeHeight(mesh, n);
    setZ(nodeAt(mesh, n), h);
    mesh.nodeHeights[n - 1] = h;
    if (h != 0.0 && !std::isnan(h)) {
      result.datumOffsetSum = (result.datumOffsetSum - mesh.nodeDepths[n - 1]) + h;
      ++result.landCount;
      if (n % reportInterval == 0) out << nodeReportLine(n, h) << '\n';
    }
  }
  return result;
}

void gatherNodeHeights(MeshState& mesh, int32_t first, int32_t last, const int32_t* counts,
                       const int32_t* displacements) {
  int rank = 0;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  double spare = 0.0;  // a valid address when the mesh has no node
  double* heights = mesh.nodeHeights.empty() ? &spare : mesh.nodeHeights.data();
  if (rank == 0) {
    // Rank 0's block already lies at its place: displacement 0, first = 1.
    MPI_Gatherv(MPI_IN_PLACE, 0, MPI_DATATYPE_NULL, heights, counts, displacements, MPI_DOUBLE, 0,
                MPI_COMM_WORLD);
  } else {
    const int32_t count = last - first + 1;
    double* block = count > 0 ? heights + (first - 1) : heights;
    MPI_Gatherv(block, count, MPI_DOUBLE, nullptr, nullptr, nullptr, MPI_DOUBLE, 0, MPI_COMM_WORLD);
  }
}

namespace {

char* rightAligned(char* out, const char* text, std::size_t length, std::size_t width) {
  std::memset(out, ' ', width - length);
  std::memcpy(out + (width - length), text, length);
  return out + width;
}

constexpr double powersOfTen[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,
                                  1e7, 1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14};

// The 24-column height of listReal, written with to_chars (which rounds as
// printf does) instead of through printf and strings: a million lines cost a
// fraction of the time. Non-finite heights, rare, go through listReal itself.
char* appendListReal(char* out, double value) {
  constexpr std::size_t fieldWidth = 24;
  if (!std::isfinite(value)) {
    const std::string text = listReal(value);
    std::memcpy(out, text.data(), text.size());
    return out + text.size();
  }
  char digits[64];
  const double magnitude = std::fabs(value);
  if (magnitude >= 0.1 && magnitude < 1e14) {
    // The common case, in one conversion: with 10^k <= |value| < 10^(k+1)
    // (the powers are exact), 15 significant digits are 14 - k decimals,
    // unless the rounding carries into a new leading digit, 10^(k+1): then
    // all the digits are zeros and one decimal fewer is the same text less
    // its last zero.
    int k = -1;
    while (k < 13 && magnitude >= powersOfTen[k + 1]) ++k;
    const int decimals = 14 - k;
    char* end = std::to_chars(digits, digits + sizeof digits, value, std::chars_format::fixed, decimals).ptr;
    const char* leading = digits + (value < 0.0);
    const bool carried = k >= 0 ? leading[k + 1] != '.' : leading[0] == '1';
    if (carried) --end;
    out = rightAligned(out, digits, static_cast<std::size_t>(end - digits), fieldWidth - 5);
    std::memset(out, ' ', 5);
    return out + 5;
  }
  if (value != 0.0) {
    // The decimal exponent after rounding to 15 significant digits decides
    // the form; the rounding may carry into a new leading digit.
    const char* end = std::to_chars(digits, digits + sizeof digits, value, std::chars_format::scientific, 14).ptr;
    const char* e = end;
    while (*--e != 'e') {
    }
    int exponent = 0;
    for (const char* d = e + 2; d < end; ++d) exponent = exponent * 10 + (*d - '0');
    if (e[1] == '-') exponent = -exponent;
    if (exponent >= -1 && exponent < 15) {
      const int decimals = exponent >= 0 ? 14 - exponent : 15;
      char* fixedEnd = std::to_chars(digits, digits + sizeof digits, value, std::chars_format::fixed, decimals).ptr;
      if (decimals == 0) *fixedEnd++ = '.';  // the point stays when no decimals follow it
      out = rightAligned(out, digits, static_cast<std::size_t>(fixedEnd - digits), fieldWidth - 5);
      std::memset(out, ' ', 5);
      return out + 5;
    }
  }
  // d.ddddddddddddddde+XX becomes d.dddddddddddddddE+0XX.
  char* end = std::to_chars(digits, digits + sizeof digits, value, std::chars_format::scientific, 15).ptr;
  char* e = end;
  while (*--e != 'e') {
  }
  int exponent = 0;
  for (const char* d = e + 2; d < end; ++d) exponent = exponent * 10 + (*d - '0');
  *e = 'E';
  char* p = e + 2;
  *p++ = static_cast<char>('0' + exponent / 100);
  *p++ = static_cast<char>('0' + exponent / 10 % 10);
  *p++ = static_cast<char>('0' + exponent % 10);
  return rightAligned(out, digits, static_cast<std::size_t>(p - digits), fieldWidth);
}

// One line of "bathy_topo.out", without its line end.
char* appendBathyTopoLine(char* out, int32_t n, double height) {
  char digits[16];
  const char* end = std::to_chars(digits, digits + sizeof digits, n).ptr;
  out = rightAligned(out, digits, static_cast<std::size_t>(end - digits), 12);
  return appendListReal(out, height);
}

[[noreturn]] void stopBathyTopoWrite(const std::string& reason) {
  stopProcess(exitInputOutput, std::string("terrain_heights: cannot write '") + bathyTopoFile + "': " + reason);
}

}  // namespace

std::string bathyTopoLine(int32_t n, double height) {
  char line[64];
  return std::string(line, appendBathyTopoLine(line, n, height));
}

void writeBathyTopo(UnitPool& pool, const MeshState& mesh) {
  TextOutputFile* file = textOutput(pool, bathyTopoUnit);
  if (file == nullptr) stopBathyTopoWrite("the file is not open");
  // With no node no line is written, and the file keeps what it held.
  if (mesh.numNodes <= 0) return;
  constexpr std::size_t chunkSize = 1 << 20;
  std::vector<char> chunk(chunkSize + 64);
  char* out = chunk.data();
  for (int32_t n = 1; n <= mesh.numNodes; ++n) {
    out = appendBathyTopoLine(out, n, mesh.nodeHeights[n - 1]);
    *out++ = '\n';
    const std::size_t used = static_cast<std::size_t>(out - chunk.data());
    if (used >= chunkSize || n == mesh.numNodes) {
      if (!file->writeText(std::string_view(chunk.data(), used))) stopBathyTopoWrite(std::strerror(errno));
      out = chunk.data();
    }
  }
  if (!file->commit()) stopBathyTopoWrite(std::strerror(errno));
}

std::string nodeReportLine(int32_t n, double height) {
  return "Area-weighted terrain height at node #" + formatInteger(n, 7) + " is " +
         formatFixed(height * metersPerFoot, 10, 4) + " meters";
}

std::string datumOffsetLine(int32_t landCount, double datumOffset) {
  return "Average z datum offset over " + formatInteger(landCount, 6) + " land points is " +
         formatFixed(datumOffset, 10, 4) + " feet or " + formatFixed(datumOffset * metersPerFoot, 10, 4) +
         " meters";
}

}  // namespace th
