// The run driver: the file-name dialogue, the opening of the grid and of the
// DEM, the order of the phases, the clocks and the closing report.
#pragma once

#include <cstdint>
#include <istream>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "common/process_stop.h"
#include "mesh/mesh_entities.h"
#include "raster/dem_raster.h"
#include "raster/dem_source.h"
#include "parallel/run_context.h"
#include "terrain/terrain_heights.h"
#include "units/unit_pool.h"

namespace th {

// Names are exactly 80 characters, blank-padded.
constexpr std::size_t fileNameLength = 80;

// Names the stop mark a launcher makes when it is told to stop (see
// heedStopMark); unset or empty, none is looked at.
constexpr const char* stopMarkSetting = "TERRAIN_HEIGHTS_STOP_MARK";

struct FileNames {
  std::string inputGridFile = std::string(fileNameLength, ' ');
  std::string outputGridFile = std::string(fileNameLength, ' ');
  // The ASCII DEM, or a tile index (isDemMosaicIndex) in its place.
  std::string asciiDemFile = std::string(fileNameLength, ' ');
  std::string directAccessDemFile = std::string(fileNameLength, ' ');  // blank for a tile index
  bool tileIndex = false;  // the third name is a tile index: there is no fourth
};

// Process CPU time as 4-byte reals, as the closing report shows it.
struct CpuTimer {
  float cpuStart = 0.0f;
  float cpuStop = 0.0f;
};

void startCpuTimer(CpuTimer& timer);
float cpuTimeElapsed(CpuTimer& timer);

// Four prompts, four lines read, four 80-column echoes. Standard input that
// ends or fails before the fourth name, or a name holding a NUL byte (which
// would silently open the text before it), stops the process (status 4).
// When the third name is a tile index, the dialogue ends with it: three
// prompts, three lines, three echoes.
void getFileNames(std::istream& in, std::ostream& out, FileNames& names);

// What the command line asks for. With no argument the names come from
// standard input; otherwise they are the four arguments (three with a tile
// index), so that a plain `mpiexec -n 4 terrain_heights a b c d` works with
// any launcher.
struct CommandLine {
  bool help = false;
  bool version = false;
  std::vector<std::string> names;  // empty, or the three or four names in dialogue order
};

// Parses the arguments after the program name. A wrong count, an unknown
// option or a name that the 80-column fields cannot hold stops the process
// (status 4): a cut name would open another file.
CommandLine parseCommandLine(int argc, const char* const* argv);
std::string usageText();

// The same prompts and echoes as getFileNames, the answers taken from the
// command line, so that standard output is the same either way. Three names
// whose third is not a tile index, or four whose third is one, stop the
// process (status 4) before anything is printed.
void takeFileNames(const std::vector<std::string>& given, std::ostream& out, FileNames& names);

// Loads the mesh from the input grid, one copy per machine; an input grid
// that cannot be opened stops the process (status 4) before any output file
// exists. Collective over the machine's ranks.
void openGrid(RunContext& run, const FileNames& names, MeshState& mesh);

// The run's sample source: the DEM pair (its header read and sample file
// opened; an ASCII DEM that cannot be opened stops the process, status 4),
// or the mosaic of a tile index, read and checked whole (readDemMosaic).
std::unique_ptr<DemSource> openDem(UnitPool& pool, const FileNames& names);

// Stops every rank alike (status 4) when the ranks did not load the same
// mesh and DEM header (or tile layout): a grid read through a FIFO, a file
// rewritten during start-up or different names per rank would otherwise hang
// a collective or mix different meshes. On one machine the ranks share one
// mesh and only the header is compared; between machines each machine's copy
// is digested in shares. Nothing on a single rank.
void checkRanksAgree(const RunContext& run, const MeshState& mesh, const DemSource& dem, const FileNames& names);

// Warnings for standard error, without the program's name, for a raster that
// no element can use: an extent that is not finite, or no element inside it.
// everyHeightZero, when given, is set to whether a warning said that every
// height will be 0.
std::vector<std::string> rasterWarnings(const MeshState& mesh, const DemRaster& dem, const FileNames& names,
                                        bool* everyHeightZero = nullptr);

// The warning for standard error, without the program's name, when no
// element of the job got a usable sample (every height will be 0), with the
// count of each cause: outside the raster, between its sample positions, in
// tiles left out of an index cut for another mesh, in the holes of a tile index (no tile under the element; rank 0 finds them
// over the whole mesh, only then), over missing samples. Empty when some
// element got a sample, or the mesh has none.
std::string noUsableSampleWarning(const MeshState& mesh, const UnsampledElements& job, const DemSource& source,
                                  const FileNames& names);

// Warnings for standard error, without the program's name, for what the run
// could not do (RunShortfall), each naming the input grid: node lines out of
// order, clockwise elements, elements without a usable sample and nodes
// without a height, each with its likely causes. None when there is nothing
// to say. cutForMesh: the mesh a tile index was cut for, which its left-out
// tiles are blamed on.
std::vector<std::string> shortfallWarnings(const RunShortfall& shortfall, const DemRaster& dem,
                                           const FileNames& names, const std::string& cutForMesh = {});

// The three closing report lines, without line ends.
std::vector<std::string> closingReport(int32_t myRank, float cpuSeconds, double wallSeconds);

// Writes the message on standard output and stops the process (status 3).
[[noreturn]] void killJob(std::string_view message);

// One line on standard error, written at once.
void writeErrorLine(const std::string& text);

// What a stop ends with: its text on standard error, the run's open files
// closed (so that no uncommitted output is left), and its exit status,
// returned for the run to end in order (its MPI objects freed before MPI is
// finalized) when this rank runs alone or every rank stops together. When
// only some ranks stop while others may run on, it ends the whole job at once.
int stopRun(const ProcessStop& stop, const RunContext& run);

// The whole run; returns the process's exit status.
int runTerrainHeights(int argc, char** argv);

}  // namespace th
