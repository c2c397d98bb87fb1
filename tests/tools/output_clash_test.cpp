// No tool writes over one of its inputs, or one output over another, under
// whatever name: the shared check, then each C++ tool run as a user runs it.
#include "tools/common/output_clash.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/tools/tool_test_support.h"

namespace th::tools {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;

// The first four cases name in.grd itself by different routes, and each must be refused, so the
// check has to compare the files behind the names and not the text of the paths. The two passing
// cases bound it from the other side: equal content or a shared name prefix is not enough to
// refuse. The role and path of both sides appear in the message, so a wrong pairing fails as well
// as a missed clash.
TEST(OutputClashTest, OneFileUnderAnyNameIsRefusedNamingBothRoles) {
  ScratchDir dir;
  testing::writeFile(dir.file("in.grd"), "grid\n");
  testing::writeFile(dir.file("other.grd"), "grid\n");
  fs::create_directory(dir.file("sub"));
  // The target is relative, and a relative link is resolved from the link's own folder, so it
  // reaches in.grd wherever the scratch folder lies.
  fs::create_symlink("in.grd", dir.file("link.grd"));
  fs::create_hard_link(dir.file("in.grd"), dir.file("hard.grd"));
  fs::create_directory_symlink("sub", dir.file("alias"));
  // An input that does not exist yet is still compared, by its path.
  const std::vector<FileRole> inputs = {{"the grid", dir.file("in.grd")},
                                        {"the heights file", dir.file("sub/run.out")}};
  // Builds the refusal as the caller should see it: each path exactly as it was passed in, never
  // resolved. For the hard link the text therefore starts with the name hard.grd and ends with
  // in.grd, though both are one file.
  const auto isInput = [&](const std::string& output, const FileRole& input) {
    return "the new grid '" + output + "' is " + input.role + " '" + input.path +
           "': a tool never writes over its input";
  };
  struct Case {
    const char* label;
    std::vector<std::string> outputs;
    std::string says;  // empty: no clash
  };
  const Case cases[] = {
      {"the same name", {dir.file("in.grd")}, isInput(dir.file("in.grd"), inputs[0])},
      {"through ..", {dir.file("sub/../in.grd")}, isInput(dir.file("sub/../in.grd"), inputs[0])},
      {"a symbolic link", {dir.file("link.grd")}, isInput(dir.file("link.grd"), inputs[0])},
      {"a hard link", {dir.file("hard.grd")}, isInput(dir.file("hard.grd"), inputs[0])},
      {"a missing input through a linked folder", {dir.file("alias/run.out")},
       isInput(dir.file("alias/run.out"), inputs[1])},
      {"two new outputs, one through a linked folder", {dir.file("sub/a.grd"), dir.file("alias/a.grd")},
       "the new grid '" + dir.file("alias/a.grd") + "' is the new grid '" + dir.file("sub/a.grd") +
           "': two outputs cannot share a file"},
      {"another file with the same content", {dir.file("other.grd")}, ""},
      {"new files", {dir.file("sub/a.grd"), dir.file("sub/b.grd"), dir.file("in.grd.json")}, ""},
  };
  // A normal return is right just where `says` is empty, and a UsageError is right just where its
  // whole text equals `says`. An unexpected refusal fails too, because its text is then compared
  // with the empty string. An error of another type is not caught here and fails the test.
  for (const Case& c : cases) {
    std::vector<FileRole> outputs;
    for (const std::string& path : c.outputs) outputs.push_back({"the new grid", path});
    try {
      refuseOutputClashes(inputs, outputs);
      EXPECT_EQ(c.says, "") << c.label << ": not refused";
    } catch (const UsageError& error) {
      EXPECT_EQ(error.what(), c.says) << c.label;
    }
  }
}

// Every file in the folder, with its content (a link's target for a link).
std::map<std::string, std::string> snapshot(const ScratchDir& dir) {
  std::map<std::string, std::string> files;
  // The iterator does not descend, so a file written inside a subfolder does not show in the
  // result. A folder is recorded by the fixed word alone.
  for (const fs::directory_entry& entry : fs::directory_iterator(dir.file(""))) {
    const std::string name = entry.path().filename().string();
    // The link test has to come first, because is_regular_file follows links: link.grd would
    // otherwise be recorded with the content of mesh.grd, and its replacement by a plain copy of
    // that content would go unnoticed.
    files[name] = entry.is_symlink()          ? "-> " + fs::read_symlink(entry.path()).string()
                  : entry.is_regular_file() ? testing::readFile(entry.path().string())
                                              : "folder";
  }
  return files;
}

// The names of the files added, removed or changed since `before`.
std::vector<std::string> changedFiles(const std::map<std::string, std::string>& before,
                                      const std::map<std::string, std::string>& after) {
  std::vector<std::string> changed;
  for (const auto& [name, content] : after) {
    // Names new or different in `after` come first, in name order, then those that are gone. An
    // unchanged folder gives an empty list, which is what the test of the tools compares with.
    const auto was = before.find(name);
    if (was == before.end() || was->second != content) changed.push_back(name);
  }
  for (const auto& [name, content] : before) {
    if (!after.count(name)) changed.push_back(name);
  }
  return changed;
}

// Puts the folder back as `before` holds it, so that one faulty run does not
// spoil the next.
void restore(const ScratchDir& dir, const std::map<std::string, std::string>& before) {
  for (const std::string& name : changedFiles(before, snapshot(dir))) {
    // The removal comes before the rewrite on purpose. remove() takes away a link and not its
    // target, so the write that follows makes a new file instead of going through a link left by
    // the run. For a name that has already vanished it returns false and does not throw.
    fs::remove(dir.file(name));
    const auto was = before.find(name);
    // A name that `before` does not hold was added by the run, so removing it is all that is
    // needed.
    if (was == before.end()) continue;
    if (was->second.rfind("-> ", 0) == 0) {
      fs::create_symlink(was->second.substr(3), dir.file(name));
    } else {
      testing::writeFile(dir.file(name), was->second);
    }
  }
}

// Gives each test a fresh folder with a consistent set of inputs for all three programs. The DEM
// pair is made by running the prepare program itself, so the header, samples and sidecar that the
// other two programs read belong together.
class ToolsOutputClashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A 4 x 4 raster in degrees, read by GDAL, and a mesh inside it.
    testing::writeFile(dir.file("src.asc"),
                       "ncols 4\nnrows 4\nxllcorner -93.9\nyllcorner 29.8\ncellsize 0.001\n"
                       "NODATA_value -9999\n1 2 3 4\n2 3 4 5\n3 4 5 6\n4 5 6 7\n");
    // The VRT holds no samples of its own but points to src.asc, which lets a case check that an
    // output is refused when it would overwrite the file behind the source. Its north edge 29.804
    // is the raster's south 29.8 plus four cells of 0.001.
    testing::writeFile(dir.file("mosaic.vrt"),
                       "<VRTDataset rasterXSize=\"4\" rasterYSize=\"4\">\n"
                       "  <GeoTransform>-93.9, 0.001, 0, 29.804, 0, -0.001</GeoTransform>\n"
                       "  <VRTRasterBand dataType=\"Float32\" band=\"1\"><SimpleSource>\n"
                       "    <SourceFilename relativeToVRT=\"1\">src.asc</SourceFilename>\n"
                       "    <SourceBand>1</SourceBand></SimpleSource></VRTRasterBand>\n"
                       "</VRTDataset>\n");
    // Two triangles over four nodes. The nodes sit on the centres of the raster's corner pixels,
    // for instance -93.9 + 0.0005 = -93.8995 in the west and -93.9 + 0.0035 = -93.8965 in the
    // east, so the mesh does not reach past the outermost samples.
    testing::writeFile(dir.file("mesh.grd"),
                       "mesh\n2 4\n1 -93.8995 29.8005 1.0\n2 -93.8965 29.8005 2.0\n"
                       "3 -93.8965 29.8035 3.0\n4 -93.8995 29.8035 4.0\n1 3 1 2 3\n2 3 1 3 4\n");
    testing::writeFile(dir.file("bathy_topo.out"), "1 2.5\n2 3.5\n3 4.5\n4 5.5\n");
    fs::create_directory(dir.file("sub"));
    fs::create_symlink("mesh.grd", dir.file("link.grd"));
    const testing::ProgramRun prepared = testing::runProgram(PREPARE_DEM_PATH, dir, {"-q", "src.asc", "h.asc", "s.bin"});
    // A fatal failure in SetUp keeps the test body from running, so a failed preparation is
    // reported once and not as a series of odd clashes.
    ASSERT_EQ(prepared.status, 0) << prepared.err;
    // A copy of the sidecar under a name the programs would not look for by themselves, so it
    // counts as an input just when --sidecar names it.
    testing::writeFile(dir.file("units.json"), testing::readFile(dir.file("h.asc.json")));
  }
  ScratchDir dir;
};

// Each refused run must end with status 2, name both files with their roles, print the usage and
// leave the folder as it was. Status alone would not show that the clash was the reason, and the
// message alone would not show that it came before the first write.
TEST_F(ToolsOutputClashTest, EachToolRefusesAClashWithStatus2AndChangesNothing) {
  const std::string prepare = PREPARE_DEM_PATH, check = CHECK_GRID_PATH, update = UPDATE_GRID_PATH;
  struct Case {
    // A reference to one of the three path strings above, which outlive both tables of cases.
    const std::string& program;
    std::vector<std::string> args;
    std::string says;
  };
  const Case cases[] = {
      {prepare, {"src.asc", "src.asc", "new.bin"}, "the output header 'src.asc' is the source 'src.asc'"},
      {prepare, {"src.asc", "new.asc", "./src.asc"}, "the output samples './src.asc' is the source 'src.asc'"},
      {prepare, {"mosaic.vrt", "new.asc", "src.asc"},
       "the output samples 'src.asc' is the source 'mosaic.vrt', through its file"},
      // The earlier header (of another extent) stays as it was.
      {prepare, {"--extent", "-93.9", "29.8", "-93.898", "29.802", "src.asc", "h.asc", "h.asc.json"},
       "the output sidecar HEADER.json 'h.asc.json' is the output samples 'h.asc.json'"},
      {prepare, {"src.asc", "new.asc", "new.asc.json"},
       "the output sidecar HEADER.json 'new.asc.json' is the output samples 'new.asc.json'"},
      {prepare, {"src.asc", "s.bin.vrt", "s.bin"}, "the output SAMPLES.vrt 's.bin.vrt' is the output header 's.bin.vrt'"},
      {check, {"--write-coverage", "mesh.grd", "mesh.grd", "h.asc", "s.bin"},
       "the coverage file 'mesh.grd' is the grid 'mesh.grd'"},
      {check, {"--write-coverage", "link.grd", "mesh.grd", "h.asc", "s.bin"},
       "the coverage file 'link.grd' is the grid 'mesh.grd'"},
      {check, {"--write-coverage", "h.asc", "mesh.grd", "h.asc", "s.bin"},
       "the coverage file 'h.asc' is the DEM header 'h.asc'"},
      {check, {"--write-coverage", "s.bin", "mesh.grd", "h.asc", "s.bin"},
       "the coverage file 's.bin' is the DEM samples 's.bin'"},
      {check, {"--write-coverage", "h.asc.json", "mesh.grd", "h.asc", "s.bin"},
       "the coverage file 'h.asc.json' is the DEM header's sidecar 'h.asc.json'"},
      {check, {"--sidecar", "units.json", "--write-coverage", "units.json", "mesh.grd", "h.asc", "s.bin"},
       "the coverage file 'units.json' is the sidecar 'units.json'"},
      {update, {"mesh.grd", "bathy_topo.out", "mesh.grd"}, "the new grid 'mesh.grd' is the grid 'mesh.grd'"},
      {update, {"mesh.grd", "bathy_topo.out", "bathy_topo.out"},
       "the new grid 'bathy_topo.out' is the heights file 'bathy_topo.out'"},
      {update, {"--dem", "h.asc", "s.bin", "mesh.grd", "bathy_topo.out", "s.bin"},
       "the new grid 's.bin' is the DEM samples 's.bin'"},
      {update, {"--dem", "h.asc", "s.bin", "mesh.grd", "bathy_topo.out", "h.asc"},
       "the new grid 'h.asc' is the DEM header 'h.asc'"},
      {update, {"--dem", "h.asc", "s.bin", "mesh.grd", "bathy_topo.out", "h.asc.json"},
       "the new grid 'h.asc.json' is the DEM header's sidecar 'h.asc.json'"},
      {update, {"--sidecar", "units.json", "mesh.grd", "bathy_topo.out", "units.json"},
       "the new grid 'units.json' is the sidecar 'units.json'"},
      {update, {"--shift", "1", "0", "mesh.grd", "sub/../link.grd"},
       "the new grid 'sub/../link.grd' is the grid 'mesh.grd'"},
      {update, {"--dem", "h.asc", "s.bin", "--provenance", "s.bin", "mesh.grd", "bathy_topo.out", "new.grd"},
       "the provenance file 's.bin' is the DEM samples 's.bin'"},
      {update, {"--dem", "h.asc", "s.bin", "--provenance", "new.grd", "mesh.grd", "bathy_topo.out", "new.grd"},
       "the provenance file 'new.grd' is the new grid 'new.grd'"},
  };
  const std::map<std::string, std::string> before = snapshot(dir);
  for (const Case& c : cases) {
    std::string label = fs::path(c.program).filename().string();
    for (const std::string& arg : c.args) label += " " + arg;
    SCOPED_TRACE(label);
    const testing::ProgramRun run = testing::runProgram(c.program, dir, c.args);
    EXPECT_EQ(run.status, 2) << run.err;
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("usage:"), std::string::npos) << run.err;
    // Compared after each run and restored straight after, against the one snapshot taken before
    // the loop. A program that damaged an input thus fails in its own case, and the next case
    // still starts from intact files.
    EXPECT_EQ(changedFiles(before, snapshot(dir)), std::vector<std::string>{});
    restore(dir, before);
  }

  // Names that only look alike are no clash.
  const Case distinct[] = {
      {prepare, {"-q", "src.asc", "h.asc.json.asc", "h.bin"}, "h.bin"},
      {check, {"-q", "--write-coverage", "mesh.grd.cov", "mesh.grd", "h.asc", "s.bin"}, "mesh.grd.cov"},
      {update, {"-q", "--dem", "h.asc", "s.bin", "mesh.grd", "bathy_topo.out", "sub/mesh.grd"}, "sub/mesh.grd"},
  };
  // Here `says` holds the output that must exist afterwards, not a message. Nothing is restored
  // between these runs: their outputs have names of their own, so the first run, which writes
  // h.asc.json.asc and h.bin, leaves the h.asc and s.bin that the next two read.
  for (const Case& c : distinct) {
    SCOPED_TRACE(c.says);
    const testing::ProgramRun run = testing::runProgram(c.program, dir, c.args);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(fs::exists(dir.file(c.says)));
  }
}

}  // namespace
}  // namespace th::tools
