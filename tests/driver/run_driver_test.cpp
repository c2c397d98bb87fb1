#include "driver/run_driver.h"

#include <gtest/gtest.h>

#include <sstream>

namespace th {
namespace {

TEST(ClosingReport, ColumnsOfTheThreeLines) {
  struct Row {
    const char* label;
    int32_t rank;
    float cpu;
    double wall;
    std::vector<std::string> lines;
  };
  const Row rows[] = {
      {"125.25 s of CPU", 3, 125.25f, 7.4,
       {"rank=    3 Execution required   2 minutes and  5.250000 seconds.",
        "rank=    3  cputime =            125. seconds", "rank=    3 walltime =              7. seconds"}},
      {"999 minutes still print", 0, 999 * 60.0f + 1.0f, 0.2,
       {"rank=    0 Execution required 999 minutes and  1.000000 seconds.",
        "rank=    0  cputime =          59941. seconds", "rank=    0 walltime =              0. seconds"}},
      {"1000 minutes and rank 10000 overflow", 10000, 1000 * 60.0f, 0.0,
       {"rank= **** Execution required *** minutes and  0.000000 seconds.",
        "rank= ****  cputime =          60000. seconds", "rank= **** walltime =              0. seconds"}},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(closingReport(row.rank, row.cpu, row.wall), row.lines) << row.label;
    for (const std::string& line : closingReport(row.rank, row.cpu, row.wall)) {
      if (line.find("cputime") != std::string::npos) {
        EXPECT_EQ(line.find(". seconds"), 36u) << row.label;  // the point in column 37
      }
    }
  }
}

TEST(GetFileNames, PromptsEchoesAndCuts) {
  const std::string longName(100, 'n');
  std::istringstream in("mesh.grd\r\n\n" + longName + "\n  lead.bin\n");
  std::ostringstream out;
  FileNames names;
  getFileNames(in, out, names);
  EXPECT_EQ(names.inputGridFile, "mesh.grd" + std::string(72, ' '));
  EXPECT_EQ(names.outputGridFile, std::string(80, ' '));
  EXPECT_EQ(names.asciiDemFile, std::string(80, 'n'));
  EXPECT_EQ(names.directAccessDemFile, "  lead.bin" + std::string(70, ' '));
  EXPECT_EQ(out.str(), "Enter the filename for the input  grid: \n" + names.inputGridFile + "\n" +
                           "Enter the filename for the output grid: \n" + names.outputGridFile + "\n" +
                           "Enter the filename of the ascii DEM: \n" + names.asciiDemFile + "\n" +
                           "Enter the filename of the Direct Access DEM: \n" + names.directAccessDemFile + "\n");
}

// Standard input that ends early, or a name that would open the text before
// a NUL byte, stops the dialogue with status 4.
TEST(GetFileNames, BadInputStops) {
  const struct {
    const char* label;
    std::string input;
    std::string stopText;
  } rows[] = {
      {"ends before the third name", "mesh.grd\nout.grd\n",
       "terrain_heights: standard input ended before the name of the ASCII DEM was read"},
      {"NUL byte in the second name", std::string("mesh.grd\nout\0.grd\ndem.asc\ndem.bin\n", 32),
       "terrain_heights: the name of the output grid on standard input holds a NUL byte"},
  };
  for (const auto& row : rows) {
    std::istringstream in(row.input);
    std::ostringstream out;
    FileNames names;
    try {
      getFileNames(in, out, names);
      ADD_FAILURE() << row.label << ": no stop";
    } catch (const ProcessStop& stop) {
      EXPECT_EQ(stop.status, 4) << row.label;
      EXPECT_EQ(stop.errorText, row.stopText) << row.label;
    }
  }
}

TEST(CommandLine, NamesAsArgumentsAndUsageErrors) {
  struct Row {
    const char* label;
    std::vector<std::string> args;
    std::string stopText;  // empty: accepted
    std::vector<std::string> names = {};
    bool help = false, version = false;
  };
  const std::string longest(80, 'a');
  const Row rows[] = {
      {"no argument: the dialogue", {}, ""},
      {"four names", {"m.grd", "o.grd", "d.asc", "d.bin"}, "", {"m.grd", "o.grd", "d.asc", "d.bin"}},
      {"-- lets a name start with a dash", {"--", "-m.grd", "o.grd", "d.asc", longest}, "",
       {"-m.grd", "o.grd", "d.asc", longest}},
      {"help", {"--help"}, "", {}, true},
      {"version", {"--version"}, "", {}, false, true},
      {"three names", {"m.grd", "o.grd", "d.asc"}, "terrain_heights: 4 file names expected, 3 given"},
      {"unknown option", {"-n", "2"}, "terrain_heights: unknown option '-n'"},
      {"81 bytes", {"m.grd", "o.grd", "d.asc", longest + "b"},
       "terrain_heights: the name of the direct-access DEM is 81 bytes long, more than the 80 the program takes"},
      {"line break", {"m\n.grd", "o.grd", "d.asc", "d.bin"}, "terrain_heights: the name of the input grid holds a line break"},
      {"blank name", {"m.grd", "  ", "d.asc", "d.bin"}, "terrain_heights: the name of the output grid is empty"},
  };
  for (const Row& row : rows) {
    std::vector<const char*> argv = {"terrain_heights"};
    for (const std::string& arg : row.args) argv.push_back(arg.c_str());
    try {
      const CommandLine command = parseCommandLine(static_cast<int>(argv.size()), argv.data());
      EXPECT_TRUE(row.stopText.empty()) << row.label << ": accepted";
      EXPECT_EQ(command.names, row.names) << row.label;
      EXPECT_EQ(command.help, row.help) << row.label;
      EXPECT_EQ(command.version, row.version) << row.label;
    } catch (const ProcessStop& stop) {
      EXPECT_EQ(stop.status, 4) << row.label;
      EXPECT_EQ(stop.errorText, row.stopText + " (terrain_heights --help tells the usage)") << row.label;
    }
  }
}

TEST(CommandLine, NamesGivenPrintWhatTheDialoguePrints) {
  std::istringstream in("mesh.grd\nout.grd\ndem.asc\ndem.bin\n");
  std::ostringstream dialogue, given;
  FileNames fromInput, fromArguments;
  getFileNames(in, dialogue, fromInput);
  takeFileNames({"mesh.grd", "out.grd", "dem.asc", "dem.bin"}, given, fromArguments);
  EXPECT_EQ(given.str(), dialogue.str());
  EXPECT_EQ(fromArguments.directAccessDemFile, fromInput.directAccessDemFile);
}

}  // namespace
}  // namespace th
