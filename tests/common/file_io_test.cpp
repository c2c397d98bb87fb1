#include "common/file_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace th {
namespace {

namespace fs = std::filesystem;

class FileIoTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("file_io_test_" + std::to_string(::getpid()) + "_" +
                                        testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  void put(const std::string& name, const std::string& content) const {
    std::ofstream(path(name), std::ios::binary) << content;
  }
  std::string get(const std::string& name) const {
    std::ifstream in(path(name), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  static bool write(FileReplacement& file, const std::string& text) {
    return file.write(text.data(), text.size());
  }
  fs::path dir_;
};

using Temporary = FileReplacement::Temporary;
constexpr Temporary bothKinds[] = {Temporary::unnamedWherePossible, Temporary::named};

TEST_F(FileIoTest, WholeReadsAtAnOffsetTellTheEndFromAFailure) {
  put("data.bin", "0123456789");
  const int fd = ::open(path("data.bin").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  char buffer[8] = {};
  ASSERT_EQ(readWholeAt(fd, buffer, 4, 3), ReadOutcome::whole);
  EXPECT_EQ(std::string(buffer, 4), "3456");
  EXPECT_EQ(readWholeAt(fd, buffer, 4, 8), ReadOutcome::endOfFile);  // two bytes short
  EXPECT_EQ(readWholeAt(fd, buffer, 1, 10), ReadOutcome::endOfFile);
  EXPECT_EQ(readWholeAt(fd, buffer, 0, 10), ReadOutcome::whole);
  ::close(fd);

  const int directory = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(directory, 0);
  errno = 0;
  EXPECT_EQ(readWholeAt(directory, buffer, 4, 0), ReadOutcome::failed);
  EXPECT_EQ(errno, EISDIR);
  ::close(directory);
}

TEST_F(FileIoTest, WholeWritesReportAFullDevice) {
  const std::string text(1 << 20, 'x');
  const int fd = ::open(path("out.bin").c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(writeWhole(fd, text.data(), text.size()));
  ::close(fd);
  EXPECT_EQ(get("out.bin"), text);

  const int full = ::open("/dev/full", O_WRONLY);
  if (full < 0) GTEST_SKIP() << "no /dev/full here";
  errno = 0;
  EXPECT_FALSE(writeWhole(full, text.data(), text.size()));
  EXPECT_EQ(errno, ENOSPC);
  ::close(full);
}

// A replacement that is never committed, even one finished up to the
// rename, leaves the earlier file as it was and no temporary file behind.
TEST_F(FileIoTest, UncommittedReplacementLeavesTheOldFile) {
  for (const Temporary kind : bothKinds) {
    for (const bool finished : {false, true}) {
      put("result.out", "earlier result\n");
      {
        FileReplacement file(path("result.out"), kind);
        ASSERT_TRUE(write(file, "partial"));
        if (finished) {
          ASSERT_TRUE(file.finish());
        }
      }
      EXPECT_EQ(get("result.out"), "earlier result\n");
      EXPECT_EQ(entries(), std::vector<std::string>{"result.out"})
          << (kind == Temporary::named ? "named" : "unnamed") << (finished ? ", finished" : "");
    }
  }
}

TEST_F(FileIoTest, CommitReplacesALinkNotItsTarget) {
  for (const Temporary kind : bothKinds) {
    put("target.txt", "must stay\n");
    fs::remove(path("link.out"));
    fs::create_symlink(path("target.txt"), path("link.out"));
    FileReplacement file(path("link.out"), kind);
    ASSERT_TRUE(write(file, "new "));
    ASSERT_TRUE(write(file, "content\n"));
    ASSERT_TRUE(file.commit());
    EXPECT_FALSE(fs::is_symlink(path("link.out")));
    EXPECT_EQ(get("link.out"), "new content\n");
    EXPECT_EQ(get("target.txt"), "must stay\n");
    EXPECT_EQ(entries(), (std::vector<std::string>{"link.out", "target.txt"}));
    EXPECT_FALSE(write(file, "after the commit"));
  }
}

// The hidden name used where the file system has no unnamed files: nothing
// exists before the file is made, the name tells whose it is, and an empty
// replacement still empties the file at the name.
TEST_F(FileIoTest, NamedTemporaryFileBesideTheName) {
  put("result.out", "earlier result\n");
  FileReplacement file(path("result.out"), Temporary::named);
  EXPECT_EQ(entries().size(), 1u);
  ASSERT_TRUE(file.create());
  const fs::path hidden = file.temporaryPath();
  EXPECT_EQ(hidden.parent_path(), dir_);
  EXPECT_EQ(hidden.filename().string().rfind(".result.out.", 0), 0u) << hidden;
  EXPECT_TRUE(fs::exists(hidden));
  ASSERT_TRUE(file.commit());
  EXPECT_TRUE(file.temporaryPath().empty());
  EXPECT_EQ(get("result.out"), "");
  EXPECT_EQ(entries(), std::vector<std::string>{"result.out"});
}

TEST_F(FileIoTest, ReplacementPossibleOnlyInAFolderThatTakesFiles) {
  fs::create_directories(path("taken.out"));
  put("plain.txt", "");
  struct Row {
    const char* label;
    std::string path;
    int error;  // 0: possible
  };
  const Row rows[] = {
      {"new file", path("new.out"), 0},
      {"bare name in the current folder", "file_io_test_bare_name.out", 0},
      {"folder at the name", path("taken.out"), EISDIR},
      {"missing folder", path("absent/new.out"), ENOENT},
      {"file as a folder", path("plain.txt") + "/new.out", ENOTDIR},
  };
  for (const Row& row : rows) {
    errno = 0;
    EXPECT_EQ(replacementPossible(row.path), row.error == 0) << row.label;
    if (row.error != 0) {
      EXPECT_EQ(errno, row.error) << row.label;
    }
  }
  FileReplacement absent(path("absent/new.out"));
  EXPECT_FALSE(absent.create());
  EXPECT_FALSE(absent.commit());
}

// A process stopped by a signal while it holds named temporary files (several
// outputs that go in place together) removes them all before it dies.
TEST_F(FileIoTest, SignalRemovesNamedTemporaryFiles) {
  for (const int signalNumber : {SIGTERM, SIGINT, SIGHUP}) {
    put("a.out", "old a\n");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      FileReplacement a(path("a.out")), b(path("b.out"), Temporary::named);
      const bool ok = write(a, "new a") && a.finish() && write(b, "new b") &&
                      !a.temporaryPath().empty() && fs::exists(b.temporaryPath());
      if (!ok) ::_exit(2);
      ::raise(signalNumber);
      ::_exit(3);  // the signal did not end the process
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), signalNumber);
    EXPECT_EQ(get("a.out"), "old a\n");
    EXPECT_EQ(entries(), std::vector<std::string>{"a.out"}) << strsignal(signalNumber);
  }
}

}  // namespace
}  // namespace th
