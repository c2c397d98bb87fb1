// What every tool's command line shares with the GDAL programs our users
// know: --version, and usage errors that end with status 2 and the usage.
#pragma once

#include <getopt.h>

#include <cstdlib>
#include <cstring>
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

// getopt_long takes any unambiguous prefix of a long option ("--dep" for
// "--depths"), so a typo can silently mean another option. Called right
// after getopt_long returned long option `index` (-1 for a short option): the
// word that named it must spell its whole name.
inline void requireWholeOptionName(const std::string& program, char** argv, const option* options,
                                   int index, const char* usage) {
  if (index < 0) return;
  // A value given as a separate word is the last word read; the option's
  // own word is then the one before it.
  const bool separateValue = optarg != nullptr && optarg == argv[optind - 1];
  const char* word = argv[optind - (separateValue ? 2 : 1)];
  const char* name = word + std::strspn(word, "-");
  const std::size_t length = std::strcspn(name, "=");
  const char* wanted = options[index].name;
  if (length != std::strlen(wanted) || std::strncmp(name, wanted, length) != 0) {
    exitWithUsageError(program,
                       "unknown option " + std::string(word, name + length) + " (options are spelled out in full: --" +
                           wanted + "?)",
                       usage);
  }
}

}  // namespace th::tools
