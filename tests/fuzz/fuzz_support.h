// Shared set-up of the fuzz targets: a scratch working directory (the grid
// reader opens its output files there) and silenced standard output.
#pragma once

#include <string>

namespace th::fuzzing {

// Called once: moves into a fresh scratch directory, sends standard output
// to /dev/null, and returns the directory.
const std::string& scratchDirectory();

// Writes bytes to a file in the scratch directory and returns its path.
std::string writeScratchFile(const std::string& name, const unsigned char* data, std::size_t size);

}  // namespace th::fuzzing
