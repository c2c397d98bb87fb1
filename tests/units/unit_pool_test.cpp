#include "units/unit_pool.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/process_stop.h"

namespace th {
namespace {

namespace fs = std::filesystem;

class UnitPoolTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("unit_pool_test_" + std::to_string(::getpid()) + "_" +
            testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  void write(const std::string& name, const std::string& content) const {
    std::ofstream(path(name), std::ios::binary) << content;
  }
  static std::string read(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  fs::path dir_;
  UnitPool pool_;
};

TEST_F(UnitPoolTest, CheckOutOrderReuseAndDroppedUnits) {
  EXPECT_EQ(checkOutUnit(pool_), 10);
  EXPECT_EQ(checkOutUnit(pool_), 11);
  returnUnit(pool_, 11);  // never opened: back on top
  EXPECT_EQ(checkOutUnit(pool_), 11);

  // A unit opened directly by other code is skipped and lost to the pool.
  write("a.txt", "x\n");
  ASSERT_TRUE(openForReading(pool_, 12, path("a.txt")));
  EXPECT_EQ(checkOutUnit(pool_), 13);
  closeUnit(pool_, 12);
  EXPECT_EQ(checkOutUnit(pool_), 14);

  // Returning an open unit leaves the pool unchanged.
  ASSERT_TRUE(openForReading(pool_, 14, path("a.txt")));
  returnUnit(pool_, 14);
  EXPECT_EQ(checkOutUnit(pool_), 15);
  // closeAndReturnUnit of a unit never opened only returns it.
  closeAndReturnUnit(pool_, 15);
  EXPECT_EQ(checkOutUnit(pool_), 15);
}

TEST_F(UnitPoolTest, ExhaustionAndEarlyReturnStop) {
  UnitPool fresh;
  try {
    returnUnit(fresh, 10);  // the pool does not exist yet and counts as full
    ADD_FAILURE() << "no stop";
  } catch (const ProcessStop& stop) {
    EXPECT_EQ(stop.reportText, " ERROR: stack overflow\n");
    EXPECT_EQ(stop.status, 2);
  }
  for (int i = 0; i < 90; ++i) checkOutUnit(pool_);
  try {
    checkOutUnit(pool_);
    ADD_FAILURE() << "no stop";
  } catch (const ProcessStop& stop) {
    EXPECT_EQ(stop.reportText, " ERROR: stack underflow\n");
    EXPECT_EQ(stop.status, 1);
  }
}

TEST_F(UnitPoolTest, InfoLinesAndVerbositySetters) {
  setVerbosityLevel(pool_, 0);
  EXPECT_EQ(getVerbosityLevel(pool_), 1);
  setVerbosityLevel(pool_, 7);
  EXPECT_EQ(getVerbosityLevel(pool_), 4);
  std::ostringstream report;
  pool_.report = &report;
  checkOutUnit(pool_);  // level 4: silent
  EXPECT_EQ(report.str(), "");
  setVerbosityLevel(pool_, 1);
  const int32_t unit = checkOutUnit(pool_);
  returnUnit(pool_, unit);
  EXPECT_EQ(report.str(),
            "INFO: Checked out logical unit # 11\n"
            "INFO: Returned    logical unit # 11\n");
  setVerbose(pool_, false);
  EXPECT_FALSE(isVerbose(pool_));
  report.str("");
  checkOutUnit(pool_);
  EXPECT_EQ(report.str(), "");
}

TEST_F(UnitPoolTest, OpenForReadingFailsQuietly) {
  const int32_t unit = checkOutUnit(pool_);
  fs::create_directories(path("dir"));
  testing::internal::CaptureStdout();
  EXPECT_FALSE(openForReading(pool_, unit, path("missing.txt") + "   "));
  EXPECT_FALSE(openForReading(pool_, unit, path("dir")));
  EXPECT_FALSE(openForReading(pool_, unit, std::string(80, ' ')));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_FALSE(isUnitOpen(pool_, unit));
}

TEST_F(UnitPoolTest, TextLinesWithAnyLineEnd) {
  // CRLF line ends, a last line without a line feed, a line as long as a
  // line may be.
  const std::string longLine(TextInputFile::maxLineLength, 'x');
  write("lines.txt", "one\r\ntwo\n\r\n" + longLine + "\nlast");
  ASSERT_TRUE(openForReading(pool_, 20, path("lines.txt") + "  "));
  TextInputFile& file = *textInput(pool_, 20);
  std::string_view line;
  const std::vector<std::string> expected = {"one", "two", "", longLine, "last"};
  for (const std::string& text : expected) {
    ASSERT_EQ(file.readLine(line), readOk);
    EXPECT_EQ(line, text);
  }
  EXPECT_LT(file.readLine(line), 0);
}

// An endless or absurd line takes no memory without bound: it is a read
// failure, and so is every read after it.
TEST_F(UnitPoolTest, OverlongLineFailsAndEndsTheFile) {
  for (const bool lastLine : {false, true}) {
    const std::string overlong(TextInputFile::maxLineLength + 1, '0');
    write("long.txt", "first\n" + overlong + (lastLine ? "" : "\nnext\n"));
    ASSERT_TRUE(openForReading(pool_, 21, path("long.txt")));
    TextInputFile& file = *textInput(pool_, 21);
    std::string_view line;
    ASSERT_EQ(file.readLine(line), readOk);
    EXPECT_GT(file.readLine(line), 0) << "last line: " << lastLine;
    EXPECT_GT(file.readLine(line), 0) << "last line: " << lastLine;
    closeUnit(pool_, 21);
  }
  // An endless input gives up as soon.
  ASSERT_TRUE(openForReading(pool_, 22, "/dev/zero"));
  std::string_view line;
  EXPECT_GT(textInput(pool_, 22)->readLine(line), 0);
  closeUnit(pool_, 22);
}

TEST_F(UnitPoolTest, ReportReadStatus) {
  testing::internal::CaptureStdout();
  reportReadStatus(-1);
  reportReadStatus(5);
  reportReadStatus(0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "End-of-file on read\nUser file read error!\n");
}

TEST_F(UnitPoolTest, WritingReplacesContentOnlyOnceWritten) {
  write("out.txt", "old content that is long\n");
  ASSERT_TRUE(openForWriting(pool_, 30, path("out.txt")));
  closeUnit(pool_, 30);
  EXPECT_EQ(read(path("out.txt")), "old content that is long\n");  // not emptied

  ASSERT_TRUE(openForWriting(pool_, 30, path("out.txt")));
  ASSERT_TRUE(textOutput(pool_, 30)->writeLine("new"));
  closeUnit(pool_, 30);
  EXPECT_EQ(read(path("out.txt")), "new\n");
}

TEST_F(UnitPoolTest, ReplacementAppearsOnlyWhenCommitted) {
  write("result.out", "earlier result\n");
  fs::create_symlink(path("victim.txt"), path("link.out"));
  write("victim.txt", "must stay\n");

  // Uncommitted: the earlier file stays and no temporary file is left.
  ASSERT_TRUE(openTextOutput(pool_, 25, path("result.out"), 0, true));
  ASSERT_TRUE(textOutput(pool_, 25)->writeLine("partial"));
  closeUnit(pool_, 25);
  EXPECT_EQ(read(path("result.out")), "earlier result\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 3);

  // Committed over a symbolic link: the link is replaced, its target kept.
  ASSERT_TRUE(openTextOutput(pool_, 25, path("link.out"), 0, true));
  ASSERT_TRUE(textOutput(pool_, 25)->writeLine("line 1"));
  ASSERT_TRUE(textOutput(pool_, 25)->commit());
  closeUnit(pool_, 25);
  EXPECT_FALSE(fs::is_symlink(path("link.out")));
  EXPECT_EQ(read(path("link.out")), "line 1\n");
  EXPECT_EQ(read(path("victim.txt")), "must stay\n");

  // A directory standing at the name cannot be replaced: the open fails.
  fs::create_directories(path("taken.out"));
  EXPECT_FALSE(openTextOutput(pool_, 25, path("taken.out"), 0, true));
}

// Where the file system has no unnamed files, the temporary file has a
// hidden name: it exists only from the first write, and goes with an
// uncommitted close; a file opened and never written (every rank but the
// writer) creates nothing. An empty commit still replaces the earlier file.
TEST_F(UnitPoolTest, NamedTemporaryFileOnlyWhileWriting) {
  pool_.namedTemporaryFiles = true;
  auto entries = [this] { return std::distance(fs::directory_iterator(dir_), fs::directory_iterator()); };
  write("result.out", "earlier result\n");
  ASSERT_TRUE(openTextOutput(pool_, 25, path("result.out"), 0, true));
  EXPECT_EQ(entries(), 1);
  closeUnit(pool_, 25);
  EXPECT_EQ(entries(), 1);

  ASSERT_TRUE(openTextOutput(pool_, 25, path("result.out"), 0, true));
  ASSERT_TRUE(textOutput(pool_, 25)->writeLine("partial"));
  const std::string hidden = textOutput(pool_, 25)->temporaryPath();
  EXPECT_EQ(fs::path(hidden).filename().string().rfind(".result.out.", 0), 0u) << hidden;
  EXPECT_TRUE(fs::exists(hidden));
  closeUnit(pool_, 25);
  EXPECT_FALSE(fs::exists(hidden));
  EXPECT_EQ(read(path("result.out")), "earlier result\n");

  ASSERT_TRUE(openTextOutput(pool_, 25, path("result.out"), 0, true));
  ASSERT_TRUE(textOutput(pool_, 25)->commit());
  closeUnit(pool_, 25);
  EXPECT_EQ(read(path("result.out")), "");
  EXPECT_EQ(entries(), 1);
}

// The output grid: opened only as a regular file, created only as a new
// file, never through a symbolic link, never a FIFO or device.
TEST_F(UnitPoolTest, PlainOutputOpensOnlyRegularFiles) {
  write("existing.grd", "kept\n");
  fs::create_symlink(path("existing.grd"), path("link.grd"));
  fs::create_symlink(path("elsewhere/new.grd"), path("dangling.grd"));
  fs::create_directories(path("elsewhere"));
  ASSERT_EQ(::mkfifo(path("fifo.grd").c_str(), 0644), 0);
  struct Row {
    const char* label;
    std::string name;
    bool opens;
    std::string reason;  // why not
  };
  const Row rows[] = {
      {"absent: created", path("new.grd"), true, ""},
      {"existing regular file", path("existing.grd"), true, ""},
      {"link to a regular file", path("link.grd"), true, ""},
      {"dangling link", path("dangling.grd"), false,
       "it is a symbolic link to a missing file, and no file is created through a link"},
      {"FIFO", path("fifo.grd"), false, "it is a FIFO, not a regular file"},
      {"device", "/dev/null", false, "it is a device, not a regular file"},
      {"directory", path("elsewhere"), false, "Is a directory"},
  };
  for (const Row& row : rows) {
    const bool opened = openForWriting(pool_, 30, row.name);
    const int error = errno;
    EXPECT_EQ(opened, row.opens) << row.label;
    if (!opened) {
      EXPECT_EQ(outputOpenFailure(row.name, error), row.reason) << row.label;
    }
    closeUnit(pool_, 30);
  }
  EXPECT_EQ(read(path("existing.grd")), "kept\n");
  EXPECT_FALSE(fs::exists(path("elsewhere/new.grd")));
  EXPECT_TRUE(fs::exists(path("new.grd")));
}

TEST_F(UnitPoolTest, RecordsByNumber) {
  std::string content;
  for (int r = 1; r <= 3; ++r) content += std::string(4, static_cast<char>('a' + r - 1)) + "----";
  content.resize(content.size() - 4);  // the last record holds only its first half
  write("records.bin", content);
  ASSERT_TRUE(openRecordInput(pool_, 40, path("records.bin"), 8));
  const RecordFile& file = *recordInput(pool_, 40);
  char buffer[5] = {};
  ASSERT_EQ(file.readRecord(2, buffer, 4), readOk);
  EXPECT_STREQ(buffer, "bbbb");
  ASSERT_EQ(file.readRecord(3, buffer, 4), readOk);
  EXPECT_STREQ(buffer, "cccc");
  EXPECT_NE(file.readRecord(3, buffer, 8), readOk);
  EXPECT_NE(file.readRecord(4, buffer, 4), readOk);
  EXPECT_NE(file.readRecord(0, buffer, 4), readOk);
  EXPECT_FALSE(openRecordInput(pool_, 41, path("records.bin"), 0));
}

}  // namespace
}  // namespace th
