#include "common/file_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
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
    // Ended with 128 + N, the status a death by the signal shows in a shell.
    ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 128 + signalNumber);
    EXPECT_EQ(get("a.out"), "old a\n");
    EXPECT_EQ(entries(), std::vector<std::string>{"a.out"}) << strsignal(signalNumber);
  }
}

// Runs body in a child process; its wait status.
int statusOfChild(const std::function<int()>& body) {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(body());
  int status = -1;
  if (child < 0 || ::waitpid(child, &status, 0) != child) return -1;
  return status;
}

std::string describeStatus(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return std::string("killed by ") + strsignal(WTERMSIG(status));
  return "status " + std::to_string(status);
}

extern "C" void onlyNoted(int) {}

// A stop signal that reaches the process before the rename is honoured: no
// rename, no temporary file left, status 128 + N. It may arrive while the
// rename is held back (pending), or be one that a library's handler would
// only log (as the network layer of MPICH does with SIGHUP); a signal that
// was ignored from the start (nohup) stops nothing.
TEST_F(FileIoTest, StopSignalBeforeTheRenameKeepsTheEarlierFile) {
  enum class Arrival { pendingAtTheRename, overALibraryHandler, ignoredFromTheStart };
  struct Row {
    const char* label;
    Arrival arrival;
    bool stops;
  };
  const Row rows[] = {
      {"pending at the rename", Arrival::pendingAtTheRename, true},
      {"over a library's handler", Arrival::overALibraryHandler, true},
      {"ignored from the start", Arrival::ignoredFromTheStart, false},
  };
  for (const Row& row : rows) {
    for (const int signalNumber : {SIGTERM, SIGINT, SIGHUP}) {
      for (const Temporary kind : bothKinds) {
        const std::string label = std::string(row.label) + ", " + strsignal(signalNumber) + ", " +
                                  (kind == Temporary::named ? "named" : "unnamed");
        put("result.out", "earlier result\n");
        const int status = statusOfChild([&] {
          if (row.arrival == Arrival::overALibraryHandler) ::signal(signalNumber, onlyNoted);
          if (row.arrival == Arrival::ignoredFromTheStart) ::signal(signalNumber, SIG_IGN);
          FileReplacement file(path("result.out"), kind);
          if (!write(file, "new result\n") || !file.finish()) return 2;
          if (row.arrival != Arrival::overALibraryHandler) {
            // Held back, as while another thread takes it or the rename runs.
            sigset_t held;
            sigemptyset(&held);
            sigaddset(&held, signalNumber);
            ::sigprocmask(SIG_BLOCK, &held, nullptr);
          }
          ::raise(signalNumber);
          return file.commit() ? 0 : 3;
        });
        if (row.stops) {
          EXPECT_EQ(describeStatus(status), "exit status " + std::to_string(128 + signalNumber)) << label;
          EXPECT_EQ(get("result.out"), "earlier result\n") << label;
        } else {
          EXPECT_EQ(describeStatus(status), "exit status 0") << label;
          EXPECT_EQ(get("result.out"), "new result\n") << label;
        }
        EXPECT_EQ(entries(), std::vector<std::string>{"result.out"}) << label;
      }
    }
  }
}

// A launcher told to stop writes the signal's number into the stop mark
// before it passes the signal on: a mark with content stops the rename as
// that signal would. What the name holds comes from the environment: a
// missing, empty or unreadable mark, or anything but a regular file (a FIFO
// must not hang the commit), is no stop.
TEST_F(FileIoTest, StopMarkWithContentStopsTheRenameAndNothingElseDoes) {
  ::mkfifo(path("fifo").c_str(), 0600);
  fs::create_directory(path("folder"));
  put("closed mark", "15\n");
  ::chmod(path("closed mark").c_str(), 0);
  struct Row {
    const char* label;
    std::string mark;     // the name given
    const char* content;  // written at that name first; nullptr: nothing made there
    int status;           // 0: renamed
  };
  std::vector<Row> rows = {
      {"no mark given", "", nullptr, 0},
      {"mark missing", path("mark"), nullptr, 0},
      {"mark empty", path("mark"), "", 0},
      {"SIGTERM", path("mark"), "15\n", 128 + SIGTERM},
      {"SIGINT", path("mark"), "2\n", 128 + SIGINT},
      {"SIGHUP, then another", path("mark"), "1\n15\n", 128 + SIGHUP},
      {"a number that is no stop signal", path("mark"), "9\n", 128 + SIGTERM},
      {"other text", path("mark"), "stop", 128 + SIGTERM},
      {"through a link", path("link"), "2\n", 128 + SIGINT},
      {"a FIFO", path("fifo"), nullptr, 0},
      {"a folder", path("folder"), nullptr, 0},
      {"a relative name", "file_io_test_no_such_mark", nullptr, 0},
  };
  // Root reads any file.
  if (::geteuid() != 0) rows.push_back({"unreadable", path("closed mark"), nullptr, 0});
  for (const Row& row : rows) {
    for (const Temporary kind : bothKinds) {
      const std::string label = std::string(row.label) + ", " + (kind == Temporary::named ? "named" : "unnamed");
      fs::remove(path("mark"));
      fs::remove(path("link"));
      if (row.content != nullptr) put("mark", row.content);
      if (row.mark == path("link")) fs::create_symlink(path("mark"), path("link"));
      put("result.out", "earlier result\n");
      const int status = statusOfChild([&] {
        heedStopMark(row.mark);
        FileReplacement file(path("result.out"), kind);
        return write(file, "new result\n") && file.commit() ? 0 : 3;
      });
      EXPECT_EQ(describeStatus(status), "exit status " + std::to_string(row.status)) << label;
      EXPECT_EQ(get("result.out"), row.status == 0 ? "new result\n" : "earlier result\n") << label;
      const std::vector<std::string> left = entries();
      EXPECT_EQ(std::count_if(left.begin(), left.end(), [](const std::string& n) { return n[0] == '.'; }), 0)
          << label << ": a temporary file is left";
    }
  }
}

// Open MPI's mpiexec, told to stop, sends each rank SIGCONT at once and
// SIGTERM a second later: a rename that comes within that second waits for
// the SIGTERM. A SIGCONT that no stop follows delays the rename, 2 s at most.
TEST_F(FileIoTest, RenameSoonAfterASigcontWaitsForTheStop) {
  for (const bool stopFollows : {true, false}) {
    for (const Temporary kind : bothKinds) {
      const std::string label = std::string(stopFollows ? "SIGTERM a second later" : "no stop") + ", " +
                                (kind == Temporary::named ? "named" : "unnamed");
      put("result.out", "earlier result\n");
      int ready[2];
      ASSERT_EQ(::pipe(ready), 0);
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        ::close(ready[0]);
        FileReplacement file(path("result.out"), kind);
        if (!write(file, "new result\n") || !file.finish()) ::_exit(2);
        ::raise(SIGCONT);
        const char byte = 1;
        if (::write(ready[1], &byte, 1) != 1) ::_exit(4);
        ::_exit(file.commit() ? 0 : 3);
      }
      ::close(ready[1]);
      char byte = 0;
      ASSERT_EQ(::read(ready[0], &byte, 1), 1) << label;
      ::close(ready[0]);
      const auto start = std::chrono::steady_clock::now();
      if (stopFollows) {
        ::usleep(1000000);
        ::kill(child, SIGTERM);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      if (stopFollows) {
        EXPECT_EQ(describeStatus(status), "exit status " + std::to_string(128 + SIGTERM)) << label;
        EXPECT_EQ(get("result.out"), "earlier result\n") << label;
      } else {
        EXPECT_EQ(describeStatus(status), "exit status 0") << label;
        EXPECT_EQ(get("result.out"), "new result\n") << label;
        EXPECT_LT(seconds, 3.0) << label;
      }
      EXPECT_EQ(entries(), std::vector<std::string>{"result.out"}) << label;
    }
  }
}

// A process that makes a named temporary file for path and waits; killed
// with SIGKILL at kill() or at the latest when it goes out of scope.
class TemporaryWriter {
 public:
  explicit TemporaryWriter(const std::string& path) {
    int ready[2];
    if (::pipe(ready) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      FileReplacement file(path, FileReplacement::Temporary::named);
      const std::string chunk(1 << 20, 'x');
      if (!file.write(chunk.data(), chunk.size())) ::_exit(2);
      const std::string name = fs::path(file.temporaryPath()).filename().string() + "\n";
      if (!writeWhole(ready[1], name.data(), name.size())) ::_exit(3);
      ::pause();
      ::_exit(0);
    }
    ::close(ready[1]);
    char buffer[512];
    ssize_t n = 0;
    std::string line;
    while (line.find('\n') == std::string::npos && (n = ::read(ready[0], buffer, sizeof buffer)) > 0) {
      line.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(ready[0]);
    if (line.find('\n') != std::string::npos) temporary_ = line.substr(0, line.find('\n'));
  }
  ~TemporaryWriter() { kill(); }
  TemporaryWriter(const TemporaryWriter&) = delete;
  TemporaryWriter& operator=(const TemporaryWriter&) = delete;
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  // The temporary file's name in its folder; empty when none was made.
  const std::string& temporary() const { return temporary_; }

 private:
  pid_t pid_ = -1;
  std::string temporary_;
};

// A writer killed with SIGKILL leaves its named temporary file; the next
// replacement of that name removes it, and only what is provably such a
// file: a live writer's file, look-alikes and other names stay.
TEST_F(FileIoTest, TemporaryFilesOfKilledWritersAreRemoved) {
  const std::regex ownKind(R"(\.result\.out\.[0-9a-f]{16}-[1-9][0-9]*-[A-Za-z0-9]{6})");
  for (const Temporary kind : bothKinds) {
    SCOPED_TRACE(kind == Temporary::named ? "named" : "unnamed");
    put("result.out", "earlier result\n");
    TemporaryWriter killed(path("result.out")), live(path("result.out"));
    ASSERT_TRUE(std::regex_match(killed.temporary(), ownKind)) << killed.temporary();
    ASSERT_TRUE(std::regex_match(live.temporary(), ownKind)) << live.temporary();
    killed.kill();
    ASSERT_TRUE(fs::exists(path(killed.temporary()))) << "SIGKILL left nothing to clean up";
    // ".result.out.SYSTEM-PID-" of the killed writer, and its mark changed.
    const std::string stem = killed.temporary().substr(0, killed.temporary().size() - 6);
    std::string otherSystem = stem;
    otherSystem[12] = otherSystem[12] == '0' ? '1' : '0';
    // Names of its kind that are not its regular files, or not of the
    // pattern: kept.
    const std::vector<std::string> kept = {
        otherSystem + "abcdef",                     // another system
        ".other.out" + stem.substr(11) + "abcdef",  // another final name
        stem + "abcde",                             // five characters
        stem + "abcde_",                            // not a letter or digit
        ".result.out.abcdef",                       // no writer named
        stem + "folder",                            // a folder
        stem + "linked",                            // a symbolic link
    };
    for (const std::string& name : kept) {
      if (name == stem + "folder") {
        fs::create_directory(path(name));
      } else if (name == stem + "linked") {
        fs::create_symlink(path("result.out"), path(name));
      } else {
        put(name, "not this writer's\n");
      }
    }
    std::vector<std::string> expected = {"result.out", live.temporary()};
    expected.insert(expected.end(), kept.begin(), kept.end());
    if (::geteuid() == 0) {
      // Another user's file of the pattern.
      put(stem + "nobody", "another user's\n");
      ASSERT_EQ(::chown(path(stem + "nobody").c_str(), 65534, 65534), 0);
      expected.push_back(stem + "nobody");
    }
    {
      FileReplacement file(path("result.out"), kind);
      ASSERT_TRUE(write(file, "new result\n"));
      ASSERT_TRUE(file.commit());
    }
    EXPECT_EQ(get("result.out"), "new result\n");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(entries(), expected);
    live.kill();
    // Gone now too, and nothing else with it.
    EXPECT_EQ(removeStaleTemporaryFiles(path("result.out")), 1);
    expected.erase(std::find(expected.begin(), expected.end(), live.temporary()));
    EXPECT_EQ(entries(), expected);
    for (const std::string& name : entries()) fs::remove_all(path(name));
  }
}

}  // namespace
}  // namespace th
