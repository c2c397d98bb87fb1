// What only happens when the ranks run on several machines for real: run
// through TERRAIN_TEST_LAUNCHER (scripts/test-cluster run), which spreads
// them over two hosts, each with its own network and /dev/shm.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "fixtures.h"
#include "program_runner.h"

namespace th::testing_support {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const std::string earlierResult = "           1   1.00000000000000     \n";

class TwoHosts : public testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("TERRAIN_TEST_LAUNCHER") == nullptr) {
      GTEST_SKIP() << "needs ranks on several machines: run through TERRAIN_TEST_LAUNCHER";
    }
  }
};

// Whether pid is still a running terrain_heights: not ended, not a zombie,
// and not a number given meanwhile to another program.
bool programRunning(int pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  if (readFile(proc + "/comm") != "terrain_heights\n") return false;
  const std::string stat = readFile(proc + "/stat");
  const std::size_t end = stat.rfind(')');
  return end != std::string::npos && stat.size() > end + 2 && stat[end + 2] != 'Z';
}

// Waits until done() holds, checking every 50 ms; false after the deadline.
template <class Condition>
bool waitFor(Condition done, std::chrono::seconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// A rank killed with SIGKILL while the others wait for it in a collective,
// on its own host and on the other, must end the whole job: no rank may go
// on waiting on either host. Rank 0, which writes the result, and the last
// rank, which is on the other host in both placements, are each the one
// killed; the earlier result stays.
TEST_F(TwoHosts, RankKilledOnOneHostEndsTheJobOnBoth) {
  constexpr int ranks = 4;
  for (int victim : {ranks - 1, 0}) {
    const std::string label = "rank " + std::to_string(victim) + " killed";
    ScratchDir dir("killed-rank");
    writeFile(dir.file("names.txt"), writeBowtieInputs(dir.path()));
    writeFile(dir.file("bathy_topo.out"), earlierResult);
    // The victim's names never come: it waits on its standard input after
    // MPI has started, the others go on to the first collective that needs
    // it. Held open here so that the victim's open does not wait for a writer.
    ASSERT_EQ(::mkfifo(dir.file("hold.fifo").c_str(), 0600), 0);
    const int hold = ::open(dir.file("hold.fifo").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(hold, 0);
    // Each rank leaves its process number and host before it becomes the program.
    const std::string script =
        "echo \"$$ $(hostname)\" > rank.$RANK.part && mv rank.$RANK.part rank.$RANK\n"
        "[ \"$RANK\" = " + std::to_string(victim) + " ] && exec \"$TERRAIN_HEIGHTS\" < hold.fifo\n"
        "exec \"$TERRAIN_HEIGHTS\" < names.txt\n";
    auto job = std::async(std::launch::async, [&] { return runRankScript(dir.path(), ranks, script); });

    const bool waiting = waitFor(
        [&] {
          const std::string out = readFile(dir.file("stdout.txt"));
          return countLines(out, "Enter the filename for the input  grid: ") == ranks &&
                 countLines(out, "Enter the filename of the Direct Access DEM: ") == ranks - 1;
        },
        std::chrono::seconds(60));
    std::map<int, std::pair<int, std::string>> processes;  // rank -> process number, host
    for (int rank = 0; rank < ranks; ++rank) {
      std::istringstream line(readFile(dir.file("rank." + std::to_string(rank))));
      int pid = 0;
      std::string host;
      if (line >> pid >> host) processes[rank] = {pid, host};
    }
    if (processes.count(victim) == 1) {
      // Time for the others to reach the collective; they wait there
      // however long. Killed even when the wait failed, to end the job.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      ::kill(processes[victim].first, SIGKILL);
    }
    const auto killed = Clock::now();
    const ProgramResult run = job.get();
    const double seconds = std::chrono::duration<double>(Clock::now() - killed).count();
    ::close(hold);
    ASSERT_TRUE(waiting) << label << ": the ranks did not reach the names\n" << run.out << run.err;
    ASSERT_EQ(processes.size(), static_cast<std::size_t>(ranks)) << label;

    std::set<std::string> hosts;
    for (const auto& [rank, process] : processes) hosts.insert(process.second);
    EXPECT_EQ(hosts.size(), 2u) << label << ": the ranks ran on one host";
    if (victim != 0) {
      EXPECT_NE(processes[victim].second, processes[0].second) << label << ": killed on rank 0's host";
    }
    EXPECT_NE(run.exitStatus, 0) << label;
    EXPECT_NE(run.exitStatus, 124) << label << ": the job went on until the test's time limit\n" << run.err;
    EXPECT_LT(seconds, 60.0) << label;
    for (const auto& [rank, process] : processes) {
      EXPECT_TRUE(waitFor([&] { return !programRunning(process.first); }, std::chrono::seconds(10)))
          << label << ": rank " << rank << " on " << process.second << " still runs after the job ended";
    }
    EXPECT_EQ(readFile(dir.file("bathy_topo.out")), earlierResult) << label;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
      EXPECT_NE(entry.path().filename().string().rfind(".bathy_topo.out.", 0), 0u)
          << label << ": temporary file left: " << entry.path();
    }
  }
}

// How many processes other than this one hold path open.
int openersOf(const std::string& path) {
  struct stat target {};
  if (::stat(path.c_str(), &target) != 0) return 0;
  int openers = 0;
  std::error_code error;
  for (fs::directory_iterator process("/proc", error), end; !error && process != end; process.increment(error)) {
    const std::string name = process->path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos || name == std::to_string(::getpid())) continue;
    std::error_code fdError;
    for (fs::directory_iterator fd(process->path() / "fd", fdError), fdEnd; !fdError && fd != fdEnd;
         fd.increment(fdError)) {
      struct stat opened {};
      if (::stat(fd->path().c_str(), &opened) == 0 && opened.st_dev == target.st_dev &&
          opened.st_ino == target.st_ino) {
        ++openers;
        break;
      }
    }
  }
  return openers;
}

// A FIFO gives its lines once, to whichever reader takes them: the first
// rank of each host opens it, one gets the grid and the other nothing. The
// job must stop with status 4 and the one message that says why, never run
// on with two meshes. The grid is written once both hosts hold it open, so
// that neither waits for lines that never come.
TEST_F(TwoHosts, FifoGridStopsTheJobWithOneMessage) {
  const std::string differentMeshes =
      "terrain_heights: the ranks loaded different meshes from the input grid 'mesh.grd': it must be a regular file "
      "that nothing changes during the run (a FIFO or pipe shares its lines among the ranks), and every rank must be "
      "given the same name";
  for (int ranks : {2, 4}) {
    const std::string label = std::to_string(ranks) + " ranks";
    ScratchDir dir("fifo-hosts");
    const std::string names = writeBowtieInputs(dir.path());
    const std::string grid = readFile(dir.file("mesh.grd"));
    fs::remove(dir.file("mesh.grd"));
    ASSERT_EQ(::mkfifo(dir.file("mesh.grd").c_str(), 0644), 0);
    writeFile(dir.file("bathy_topo.out"), earlierResult);
    // Held open for writing, so that the readers' opens return at once; by
    // this process alone, or the readers would never see the end.
    const int writer = ::open(dir.file("mesh.grd").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    auto job = std::async(std::launch::async, [&] { return runProgram(dir.path(), ranks, names); });
    const bool bothOpen = waitFor([&] { return openersOf(dir.file("mesh.grd")) >= 2; }, std::chrono::seconds(60));
    EXPECT_EQ(::write(writer, grid.data(), grid.size()), static_cast<ssize_t>(grid.size()));
    ::close(writer);
    const ProgramResult run = job.get();
    EXPECT_TRUE(bothOpen) << label << ": the FIFO was not opened on both hosts";
    EXPECT_EQ(run.exitStatus, 4) << label << "\n" << run.out << run.err;
    EXPECT_EQ(countLines(run.err, differentMeshes), 1) << label << "\n" << run.err;
    EXPECT_EQ(readFile(dir.file("bathy_topo.out")), earlierResult) << label;
  }
}

}  // namespace
}  // namespace th::testing_support
