// Helpers shared by the mesh tests: a scratch directory the test works in,
// standard output captured as text, and stops observed as values.
#pragma once

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "common/process_stop.h"
#include "mesh/grid_file.h"

namespace th::testing {

// Makes a fresh directory and works inside it, so that files opened by
// relative name (bathy_topo.out) land there; removes it afterwards.
class ScratchDirectory {
 public:
  ScratchDirectory() {
    static std::atomic<int> counter{0};
    path_ = std::filesystem::temp_directory_path() /
            ("terrain_mesh_test_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
    std::filesystem::create_directories(path_);
    previous_ = std::filesystem::current_path();
    std::filesystem::current_path(path_);
  }
  ~ScratchDirectory() {
    std::error_code ignored;
    std::filesystem::current_path(previous_, ignored);
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;

  std::string write(const std::string& name, const std::string& content) const {
    const std::filesystem::path file = path_ / name;
    std::ofstream(file, std::ios::binary) << content;
    return file.string();
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_, previous_;
};

inline std::string readWholeFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Collects what is written to std::cout while it lives.
class CoutCapture {
 public:
  CoutCapture() : previous_(std::cout.rdbuf(buffer_.rdbuf())) {}
  ~CoutCapture() { std::cout.rdbuf(previous_); }
  CoutCapture(const CoutCapture&) = delete;
  CoutCapture& operator=(const CoutCapture&) = delete;
  std::string text() const { return buffer_.str(); }

 private:
  std::ostringstream buffer_;
  std::streambuf* previous_;
};

// Runs f, which must stop the process; returns the stop.
template <typename F>
ProcessStop stopOf(F&& f) {
  try {
    f();
  } catch (const ProcessStop& stop) {
    return stop;
  }
  ADD_FAILURE() << "no stop";
  return ProcessStop{-1, "no stop"};
}

// Loads the real mesh of the test data (in the working directory, which
// takes the output files); returns what loading printed.
inline std::string loadRealMesh(MeshState& mesh) {
  UnitPool pool;
  const int32_t unit = checkOutUnit(pool);
  EXPECT_TRUE(openForReading(pool, unit, TERRAIN_TEST_DATA_DIR "/mesh_siesta_key_fl.grd"));
  CoutCapture capture;
  loadGrid(pool, unit, "out.grd", mesh);
  return capture.text();
}

}  // namespace th::testing
