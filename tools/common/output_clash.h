// The check every tool makes before it writes: no output may be one of its
// inputs or another of its outputs, whatever names they are given.
#pragma once

#include <string>
#include <vector>

#include "tools/common/tool_files.h"

namespace th::tools {

// A file a tool reads or writes, and the words its messages name it by
// ("the grid", "the output header").
struct FileRole {
  std::string role;
  std::string path;
};

// Throws a UsageError ("the output header 'x' is the source 'y'...") for the
// first output that is an input or an earlier output. Two names are one file
// when they share device and inode (hard and symbolic links included) or,
// where neither exists yet, when they resolve to one path. Empty names are
// left to the callers' own checks.
void refuseOutputClashes(const std::vector<FileRole>& inputs, const std::vector<FileRole>& outputs);

}  // namespace th::tools
