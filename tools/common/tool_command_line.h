// What every tool's command line shares with the GDAL programs our users
// know: --version, and usage errors that end with status 2 and the usage.
#pragma once

#include <cstdlib>
#include <iostream>
#include <string>

#ifndef TERRAIN_VERSION
#define TERRAIN_VERSION "unknown"
#endif

namespace th::tools {

inline std::string versionLine(const std::string& program) {
  return program + " (terrain-heights) " + TERRAIN_VERSION;
}

// The usage error itself first, so that it is not lost above the usage text.
[[noreturn]] inline void exitWithUsageError(const std::string& program, const std::string& text,
                                            const char* usage) {
  std::cerr << program << ": " << text << "\n\n" << usage;
  std::exit(2);
}

}  // namespace th::tools
