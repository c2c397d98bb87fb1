/*
 * Puts fuzz input on disk for readers that take paths, in one temporary directory per process,
 * made on first use.
 */
#include "fuzz_support.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace th::fuzzing {

const std::string& scratchDirectory() {
  static const std::string directory = [] {
    // mkdtemp fills in the X's in place, so this must be a writable array.
    char pattern[] = "/tmp/terrain_fuzz_XXXXXX";
    const char* made = ::mkdtemp(pattern);
    if (made == nullptr || ::chdir(made) != 0) std::abort();
    if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
    return std::string(made);
  }();
  return directory;
}

std::string writeScratchFile(const std::string& name, const unsigned char* data, std::size_t size) {
  const std::string path = scratchDirectory() + "/" + name;
  // Truncates, so a reused name keeps no bytes of a longer earlier input.
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) std::abort();
  if (size > 0) std::fwrite(data, 1, size, file);
  std::fclose(file);
  return path;
}

}  // namespace th::fuzzing
