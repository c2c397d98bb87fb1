/*
 * Checks the timing log in two steps: first what it gathers in memory, then how it goes to disk.
 * Scoped marks add their time to a log under a phase name, and the log's text is read back and
 * compared with the phases it holds. The second test writes such a log to a new name, then tries
 * names that are taken or cannot be created, and checks that nothing there changed.
 */
#include "common/phase_log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace th {
namespace {

namespace fs = std::filesystem;

std::string contentOf(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(PhaseLog, PhasesKeepTheirFirstPlaceAndAddUpTheirTimes) {
  PhaseLog log;
  const auto pause = std::chrono::milliseconds(3);
  {
    // Destroyed in reverse order, so "parse" ends before "load" and its time lies wholly within
    // it.
    const PhaseMark outer(&log, "load");
    const PhaseMark inner(&log, "parse");
    std::this_thread::sleep_for(pause);
  }
  PhaseMark again(&log, "load");
  std::this_thread::sleep_for(pause);
  again.finish();
  again.finish();  // a second finish adds nothing
  log.addParseBytes(100);
  log.addParseBytes(23);
  {
    const PhaseMark off(nullptr, "load");  // no log kept: nothing to mark
  }

  ASSERT_EQ(log.phases().size(), 2u);
  // "load" comes first although "parse" finished first: the place follows the start of a phase,
  // not its end.
  EXPECT_EQ(log.phases()[0].name, "load");
  EXPECT_EQ(log.phases()[1].name, "parse");
  // sleep_for never sleeps less than asked, so two pauses of 3 ms give at least 0.006 s; upper
  // limits would fail on a busy machine.
  EXPECT_GE(log.phases()[0].seconds, 0.006);  // both stretches
  EXPECT_GE(log.phases()[1].seconds, 0.003);
  EXPECT_LT(log.phases()[1].seconds, log.phases()[0].seconds);

  // The text: "NAME SECONDS" per phase in that order, then the bytes.
  std::istringstream text(log.text());
  std::string name;
  double seconds = -1.0;
  for (const PhaseLog::Phase& phase : log.phases()) {
    ASSERT_TRUE(text >> name >> seconds);
    EXPECT_EQ(name, phase.name);
    EXPECT_NEAR(seconds, phase.seconds, 1e-6);
  }
  long long bytes = 0;
  ASSERT_TRUE(text >> name >> bytes);
  EXPECT_EQ(name, "parseBytes");
  EXPECT_EQ(bytes, 123);
  // Nothing may follow the byte count.
  EXPECT_FALSE(text >> name);
  EXPECT_EQ(phaseLogPath("/tmp/logs/run", 12), "/tmp/logs/run.12");
}

TEST(PhaseLog, WritesOnlyANewFileAndLeavesWhatIsAtTheNameAlone) {
  const fs::path dir = fs::temp_directory_path() / ("phase_log_test_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  // The unnamed stream closes at the end of the statement, so the content is on file before the
  // log is written.
  std::ofstream(dir / "earlier") << "an earlier log\n";
  std::ofstream(dir / "target") << "a file a link points to\n";
  fs::create_symlink(dir / "target", dir / "linkToFile");
  fs::create_symlink(dir / "absent", dir / "danglingLink");

  PhaseLog log;
  { const PhaseMark mark(&log, "total"); }
  log.addParseBytes(7);

  EXPECT_EQ(writePhaseLog(log, (dir / "new").string()), "");
  EXPECT_EQ(contentOf(dir / "new"), log.text());

  const struct {
    const char* label;
    fs::path path;
  } refused[] = {
      {"an earlier file", dir / "earlier"},
      {"a link to a file", dir / "linkToFile"},
      {"a link to nothing", dir / "danglingLink"},
      {"a missing folder", dir / "none" / "log"},
  };
  for (const auto& row : refused) {
    EXPECT_NE(writePhaseLog(log, row.path.string()), "") << row.label;
  }
  EXPECT_EQ(contentOf(dir / "earlier"), "an earlier log\n");
  EXPECT_EQ(contentOf(dir / "target"), "a file a link points to\n");
  EXPECT_TRUE(fs::is_symlink(dir / "linkToFile"));
  // exists() follows links, so the target is checked by its own name: writing through the dangling
  // link would have created it.
  EXPECT_FALSE(fs::exists(dir / "absent"));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace th
