#include "tools/common/output_clash.h"

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <system_error>

namespace th::tools {

namespace {

// What makes two names one file: device and inode when the name exists,
// else the path with every existing symbolic link and ".." resolved.
struct FileIdentity {
  bool exists = false;
  dev_t device = 0;
  ino_t inode = 0;
  std::string resolved;

  bool operator==(const FileIdentity& other) const {
    if (exists != other.exists) return false;
    return exists ? device == other.device && inode == other.inode : resolved == other.resolved;
  }
};

FileIdentity identify(const std::string& path) {
  FileIdentity identity;
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0) {
    identity.exists = true;
    identity.device = info.st_dev;
    identity.inode = info.st_ino;
    return identity;
  }
  namespace fs = std::filesystem;
  std::error_code error;
  fs::path absolute = fs::absolute(path, error);
  if (error) absolute = path;
  const fs::path resolved = fs::weakly_canonical(absolute, error);
  // A folder on the way that cannot be searched: the name as written still
  // tells "a/../b" from "b".
  identity.resolved = (error ? absolute.lexically_normal() : resolved).string();
  return identity;
}

}  // namespace

void refuseOutputClashes(const std::vector<FileRole>& inputs, const std::vector<FileRole>& outputs) {
  std::vector<std::optional<FileIdentity>> inputIds;
  for (const FileRole& input : inputs) {
    inputIds.push_back(input.path.empty() ? std::nullopt : std::optional(identify(input.path)));
  }
  std::vector<std::optional<FileIdentity>> outputIds;
  for (const FileRole& output : outputs) {
    const std::optional<FileIdentity> id =
        output.path.empty() ? std::nullopt : std::optional(identify(output.path));
    const auto named = [&](const FileRole& other) {
      return output.role + " '" + output.path + "' is " + other.role + " '" + other.path + "'";
    };
    for (std::size_t k = 0; id && k < inputs.size(); ++k) {
      if (inputIds[k] && *inputIds[k] == *id) {
        throw UsageError(named(inputs[k]) + ": a tool never writes over its input");
      }
    }
    for (std::size_t k = 0; id && k < outputIds.size(); ++k) {
      if (outputIds[k] && *outputIds[k] == *id) {
        throw UsageError(named(outputs[k]) + ": two outputs cannot share a file");
      }
    }
    outputIds.push_back(id);
  }
}

}  // namespace th::tools
