/*
 * Checks the text the driver takes in and gives out: file names coming in, warnings and closing
 * lines going out. Names arrive either through the dialogue on an input stream or as arguments,
 * which parseCommandLine checks and takeFileNames then records; both ways fill a FileNames and
 * must print the same text. A refusal is a thrown ProcessStop, caught here to compare its status
 * and wording. The report functions turn counts and times into lines that are compared whole, so a
 * change of one blank fails. The tests share no state, and only the tile index test makes files,
 * in a temporary directory of its own.
 */
#include "driver/run_driver.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace th {
namespace {

// Builds names as getFileNames leaves them: filled with trailing blanks to fileNameLength. Neither
// argument may be longer than that, since the unsigned subtraction would wrap round and the string
// constructor would throw. The other members keep their defaults.
FileNames paddedNames(const std::string& grid, const std::string& dem) {
  FileNames names;
  names.inputGridFile = grid + std::string(fileNameLength - grid.size(), ' ');
  names.asciiDemFile = dem + std::string(fileNameLength - dem.size(), ' ');
  return names;
}

// The lines for what a run could not do: one per kind, each cause with a
// count, nothing at all for a run that did everything.
TEST(ShortfallWarnings, OneLinePerKindWithItsCauses) {
  DemRaster dem;
  // The warning prints this spacing with nine significant digits, 9.25925924e-05.
  dem.demCellSize = 9.259259240934625e-05;
  const FileNames names = paddedNames("mesh.grd", "dem.asc");

  // Totals alone are no shortfall: with 8 elements and 20 nodes but no cause counted, the list
  // must be empty.
  RunShortfall none;
  none.elements = 8;
  none.nodes = 20;
  EXPECT_TRUE(shortfallWarnings(none, dem, names).empty());

  RunShortfall every = none;
  every.elementCauses = ElementShortfall{1, 2, 3, 4, 5};
  every.firstClockwiseId = 105;
  // All four node causes share one warning, whose total is their sum: 1 + 2 + 3 + 4 = 10 of 20
  // nodes.
  every.nodeCauses = NodeShortfall{1, 2, 3, 4};
  every.misnumbered = MisnumberedNodes{6, 2};
  every.firstMisnumberedId = 7;
  EXPECT_EQ(shortfallWarnings(every, dem, names),
            (std::vector<std::string>{
                "warning: 6 of 20 node lines of the grid 'mesh.grd' carry another number than their position (the "
                "first: line 4, node line 2, numbered 7); elements name their nodes by position, so the run builds "
                "them from other nodes than the numbers say: put the node lines in the order of their numbers",
                "warning: 4 of 8 elements of the grid 'mesh.grd' are clockwise (the first: element 105, line 27): "
                "their samples reach no node that another element holds; list each element's nodes "
                "counter-clockwise",
                "warning: 6 of 8 elements of the grid 'mesh.grd' got no usable sample: 2 between the sample "
                "positions of 'dem.asc' (smaller than its sample spacing, 9.25925924e-05 degrees), 1 outside its "
                "raster or across its edge, 3 over missing samples only",
                "warning: 10 of 20 nodes of the grid 'mesh.grd' got no height (0 in bathy_topo.out): 3 where no "
                "element around got a sample, 2 where every element around is clockwise, 1 in no element, 4 where "
                "the sampled elements around have no area"}));

  // Causes without a count are left out; one of one takes the singular.
  RunShortfall one;
  one.elements = 1;
  one.nodes = 1;
  one.elementCauses.outsideRaster = 1;
  one.elementCauses.clockwise = 1;
  one.elementCauses.firstClockwise = 1;
  one.firstClockwiseId = 1;
  one.nodeCauses.noSampledElement = 1;
  one.misnumbered = MisnumberedNodes{1, 1};
  one.firstMisnumberedId = 2;
  EXPECT_EQ(shortfallWarnings(one, dem, paddedNames("a grid.grd", "coast.idx")),
            (std::vector<std::string>{
                "warning: 1 of 1 node line of the grid 'a grid.grd' carries another number than its position "
                "(the first: line 3, node line 1, numbered 2); elements name their nodes by position, so the run "
                "builds them from other nodes than the numbers say: put the node lines in the order of their "
                "numbers",
                "warning: 1 of 1 element of the grid 'a grid.grd' is clockwise (the first: element 1, line 4): "
                "their samples reach no node that another element holds; list each element's nodes "
                "counter-clockwise",
                "warning: 1 of 1 element of the grid 'a grid.grd' got no usable sample: 1 outside its raster or "
                "across its edge",
                "warning: 1 of 1 node of the grid 'a grid.grd' got no height (0 in bathy_topo.out): 1 where no "
                "element around got a sample"}));
}

TEST(ClosingReport, ColumnsOfTheThreeLines) {
  struct Row {
    const char* label;
    int32_t rank;
    float cpu;
    double wall;
    std::vector<std::string> lines;
  };
  // 125.25 s splits into 2 minutes and 5.25 seconds, and 999 * 60 + 1 = 59941 s is the longest
  // kind that fits the three-digit minutes. A number too wide for its field becomes asterisks, as
  // in Fortran output, while the other fields of the line still print. These CPU times are exact
  // as floats, so the printed digits carry no rounding error.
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
    // Tests the column apart from the whole text: it must hold for a rank printed as asterisks
    // too, because the field keeps its width.
    for (const std::string& line : closingReport(row.rank, row.cpu, row.wall)) {
      if (line.find("cputime") != std::string::npos) {
        EXPECT_EQ(line.find(". seconds"), 36u) << row.label;  // the point in column 37
      }
    }
  }
}

TEST(GetFileNames, PromptsEchoesAndCuts) {
  const std::string longName(100, 'n');
  // One case per line: a carriage return before the line end is dropped, an empty line is taken as
  // a name of 80 blanks, 100 bytes are cut to 80, and leading blanks stay part of the name.
  std::istringstream in("mesh.grd\r\n\n" + longName + "\n  lead.bin\n");
  std::ostringstream out;
  FileNames names;
  getFileNames(in, out, names);
  EXPECT_EQ(names.inputGridFile, "mesh.grd" + std::string(72, ' '));
  EXPECT_EQ(names.outputGridFile, std::string(80, ' '));
  EXPECT_EQ(names.asciiDemFile, std::string(80, 'n'));
  EXPECT_EQ(names.directAccessDemFile, "  lead.bin" + std::string(70, ' '));
  // Each prompt is followed by the name as stored, so the echo includes the padding and shows the
  // cut.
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
    // A string rather than a char pointer, because one row holds a NUL byte and is built with an
    // explicit length. Built from a plain literal it would end at 'out' and test the early end of
    // input instead.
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
      // Reached only when nothing was thrown. The checks stand in the catch block, so without this
      // line a missing stop would pass unnoticed.
      ADD_FAILURE() << row.label << ": no stop";
    } catch (const ProcessStop& stop) {
      EXPECT_EQ(stop.status, 4) << row.label;
      EXPECT_EQ(stop.errorText, row.stopText) << row.label;
    }
  }
}

// Covers parseCommandLine, which looks at the arguments alone. Three names pass on their count;
// whether the third really is a tile index is settled later, in takeFileNames.
TEST(CommandLine, NamesAsArgumentsAndUsageErrors) {
  struct Row {
    const char* label;
    std::vector<std::string> args;
    std::string stopText;  // empty: accepted
    // The defaults let a row give only what it expects beyond acceptance. Refused rows leave them
    // alone, since the throw skips those comparisons.
    std::vector<std::string> names = {};
    bool help = false, version = false;
  };
  // Exactly at the limit: 80 bytes are accepted, and the rows that append one byte are refused.
  // The count of names decides whether the message speaks of a tile index or a DEM.
  const std::string longest(80, 'a');
  const Row rows[] = {
      {"no argument: the dialogue", {}, ""},
      {"four names", {"m.grd", "o.grd", "d.asc", "d.bin"}, "", {"m.grd", "o.grd", "d.asc", "d.bin"}},
      {"-- lets a name start with a dash", {"--", "-m.grd", "o.grd", "d.asc", longest}, "",
       {"-m.grd", "o.grd", "d.asc", longest}},
      {"help", {"--help"}, "", {}, true},
      {"version", {"--version"}, "", {}, false, true},
      {"three names: a grid, an output grid, a tile index", {"m.grd", "o.grd", "t.idx"}, "", {"m.grd", "o.grd", "t.idx"}},
      {"two names", {"m.grd", "o.grd"}, "terrain_heights: 4 file names (3 with a tile index) expected, 2 given"},
      {"five names", {"m.grd", "o.grd", "d.asc", "d.bin", "x"},
       "terrain_heights: 4 file names (3 with a tile index) expected, 5 given"},
      {"81-byte tile index", {"m.grd", "o.grd", longest + "t"},
       "terrain_heights: the name of the tile index is 81 bytes long, more than the 80 the program takes"},
      {"unknown option", {"-n", "2"}, "terrain_heights: unknown option '-n'"},
      {"81 bytes", {"m.grd", "o.grd", "d.asc", longest + "b"},
       "terrain_heights: the name of the direct-access DEM is 81 bytes long, more than the 80 the program takes"},
      {"line break", {"m\n.grd", "o.grd", "d.asc", "d.bin"}, "terrain_heights: the name of the input grid holds a line break"},
      {"blank name", {"m.grd", "  ", "d.asc", "d.bin"}, "terrain_heights: the name of the output grid is empty"},
  };
  for (const Row& row : rows) {
    std::vector<const char*> argv = {"terrain_heights"};
    // The pointers refer to strings inside rows, which outlive the call. The first entry is the
    // program's name, so the arguments start at index 1.
    for (const std::string& arg : row.args) argv.push_back(arg.c_str());
    try {
      const CommandLine command = parseCommandLine(static_cast<int>(argv.size()), argv.data());
      EXPECT_TRUE(row.stopText.empty()) << row.label << ": accepted";
      EXPECT_EQ(command.names, row.names) << row.label;
      EXPECT_EQ(command.help, row.help) << row.label;
      EXPECT_EQ(command.version, row.version) << row.label;
    } catch (const ProcessStop& stop) {
      EXPECT_EQ(stop.status, 4) << row.label;
      // Refusals of the command line end with the usage hint, unlike those of the dialogue. If an
      // accepted row is wrongly refused, its empty stopText leaves only the hint, and the
      // comparison fails.
      EXPECT_EQ(stop.errorText, row.stopText + " (terrain_heights --help tells the usage)") << row.label;
    }
  }
}

// A third name that is a tile index ends the dialogue: no fourth prompt, no
// fourth line read. Anything else is an ASCII DEM, a fourth name following,
// whether it exists or not (the missing one is reported when opened).
TEST(GetFileNames, TileIndexEndsTheDialogueAfterThreeNames) {
  // An array, not a pointer to a literal, because mkdtemp writes the chosen name over the X
  // characters.
  char pattern[] = "/tmp/run_driver_test.XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  // The directory's path has 27 characters and the longest name below it adds 14, so no path
  // reaches the 80-byte cut.
  const std::string dir = pattern;
  const std::string index = dir + "/tiles.idx", header = dir + "/dem.asc", commented = dir + "/commented.idx";
  // The unnamed stream is closed at the end of its statement, so the file is complete before
  // anything reads it.
  std::ofstream(index) << "lattice -90.5 29.25 10 10\ntile 1 1 a.asc a.bin\n";
  // The word 'lattice' comes only on the fourth line, so comments, indented ones too, and blank
  // lines must be skipped to find it.
  std::ofstream(commented) << "# tiles of the coast\n\n   # indented comment\nlattice 0 0 1 1\n";
  std::ofstream(header) << "ncols   10\nnrows   10\n";
  ::mkfifo((dir + "/fifo").c_str(), 0644);
  const struct {
    std::string third;
    bool tileIndex;
    // Nothing writes to the FIFO, and a plain open for reading would wait for ever. It must be
    // refused for its file type.
    std::string whyNot;  // for a DEM header or anything else
  } rows[] = {{index, true, ""},
              {commented, true, ""},
              {header, false, "its first word is 'ncols', not 'lattice'"},
              {dir + "/missing.idx", false, "cannot open it: No such file or directory"},
              {dir + "/fifo", false, "it is not a regular file"}};
  for (const auto& row : rows) {
    // Four lines are offered in every case, so what is left in the stream afterwards shows whether
    // the fourth was read.
    std::istringstream in("mesh.grd\nout.grd\n" + row.third + "\nsamples.bin\n");
    std::ostringstream out;
    FileNames names;
    getFileNames(in, out, names);
    EXPECT_EQ(names.tileIndex, row.tileIndex) << row.third;
    std::string expected = "Enter the filename for the input  grid: \n" + names.inputGridFile + "\n" +
                           "Enter the filename for the output grid: \n" + names.outputGridFile + "\n" +
                           "Enter the filename of the ascii DEM: \n" + names.asciiDemFile + "\n";
    if (!row.tileIndex) expected += "Enter the filename of the Direct Access DEM: \n" + names.directAccessDemFile + "\n";
    EXPECT_EQ(out.str(), expected) << row.third;
    EXPECT_EQ(trimmedName(names.directAccessDemFile), row.tileIndex ? "" : "samples.bin") << row.third;
    std::string rest;
    // After four names the stream is at its end, so this read fails and leaves rest empty.
    std::getline(in, rest);
    EXPECT_EQ(rest, row.tileIndex ? "samples.bin" : "") << row.third << ": the line after the names stays unread";

    // The same names on the command line: the same output, or a clear refusal
    // of a count that does not fit the third name.
    std::ostringstream given;
    FileNames fromArguments;
    const std::vector<std::string> fitting = row.tileIndex
                                                 ? std::vector<std::string>{"mesh.grd", "out.grd", row.third}
                                                 : std::vector<std::string>{"mesh.grd", "out.grd", row.third, "samples.bin"};
    takeFileNames(fitting, given, fromArguments);
    EXPECT_EQ(given.str(), out.str()) << row.third;
    EXPECT_EQ(fromArguments.tileIndex, row.tileIndex) << row.third;
    // The count that does not fit: a tile index with a fourth name, or any other third name
    // without one.
    const std::vector<std::string> misfit = row.tileIndex
                                                ? std::vector<std::string>{"mesh.grd", "out.grd", row.third, "x.bin"}
                                                : std::vector<std::string>{"mesh.grd", "out.grd", row.third};
    std::ostringstream refused;
    try {
      takeFileNames(misfit, refused, fromArguments);
      ADD_FAILURE() << row.third << ": no stop";
    } catch (const ProcessStop& stop) {
      EXPECT_EQ(stop.status, 4) << row.third;
      // Only the refusal of three names gives the reason from whyNot; a tile index with four names
      // needs none.
      const std::string expectedText =
          row.tileIndex ? "terrain_heights: the third name, '" + row.third +
                              "', is a tile index, which takes no fourth name: 3 file names expected, 4 given"
                        : "terrain_heights: 3 file names given, but the third, '" + row.third +
                              "', is not a tile index (" + row.whyNot +
                              "); a DEM pair takes 4 names, the ASCII DEM and the sample file";
      EXPECT_EQ(stop.errorText, expectedText + " (terrain_heights --help tells the usage)");
      EXPECT_EQ(refused.str(), "") << row.third << ": nothing printed before the refusal";
    }
  }
  // A failed EXPECT does not leave the test, so the directory is removed even then. An ASSERT
  // inside the loop would return before this line.
  std::filesystem::remove_all(dir);
}

TEST(CommandLine, NamesGivenPrintWhatTheDialoguePrints) {
  std::istringstream in("mesh.grd\nout.grd\ndem.asc\ndem.bin\n");
  std::ostringstream dialogue, given;
  FileNames fromInput, fromArguments;
  getFileNames(in, dialogue, fromInput);
  takeFileNames({"mesh.grd", "out.grd", "dem.asc", "dem.bin"}, given, fromArguments);
  EXPECT_EQ(given.str(), dialogue.str());
  // Compares the stored form: takeFileNames must pad a name just as the dialogue does.
  EXPECT_EQ(fromArguments.directAccessDemFile, fromInput.directAccessDemFile);
}

}  // namespace
}  // namespace th
