// Tells, before a long run, what the main program will silently do with a
// mesh: elements it cannot use, nodes that stop it, numbering it misreads.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tools/common/tool_files.h"

namespace th::tools {

// The positions of the raster's outer samples, in degrees.
struct RasterExtent {
  double west = 0.0;
  double south = 0.0;
  double east = 0.0;
  double north = 0.0;
};

// One class of finding: how many, and the first few of them.
struct Finding {
  std::string what;
  std::string noun;  // singular; "s" is added for other counts
  int64_t count = 0;
  std::vector<std::string> examples;
};

// The findings in a fixed order; classes without any are left out.
std::vector<Finding> checkGrid(const GridFile& grid, const std::optional<RasterExtent>& raster);

// "what: 3 elements: 4, 9, 12"
std::string findingLine(const Finding& finding);

}  // namespace th::tools
