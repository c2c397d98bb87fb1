#include "driver/run_driver.h"

#include <mpi.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "common/process_stop.h"
#include "common/text_format.h"
#include "driver/platform.h"
#include "mesh/grid_file.h"
#include "terrain/terrain_heights.h"

namespace th {

void startCpuTimer(CpuTimer& timer) { timer.cpuStart = static_cast<float>(processCpuSeconds()); }

float cpuTimeElapsed(CpuTimer& timer) {
  timer.cpuStop = static_cast<float>(processCpuSeconds());
  return timer.cpuStop - timer.cpuStart;
}

void getFileNames(std::istream& in, std::ostream& out, FileNames& names) {
  struct Step {
    const char* prompt;
    const char* what;
    std::string* name;
  };
  const Step steps[] = {
      {"Enter the filename for the input  grid: ", "input grid", &names.inputGridFile},
      {"Enter the filename for the output grid: ", "output grid", &names.outputGridFile},
      {"Enter the filename of the ascii DEM: ", "ASCII DEM", &names.asciiDemFile},
      {"Enter the filename of the Direct Access DEM: ", "direct-access DEM", &names.directAccessDemFile},
  };
  std::string line;
  for (const Step& step : steps) {
    out << step.prompt << '\n';
    out.flush();
    if (!std::getline(in, line)) {
      stopProcess(exitInputOutput, std::string("terrain_heights: standard input ended before the name of the ") +
                                       step.what + " was read");
    }
    // A carriage return ending the line belongs to the line end.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    line.resize(fileNameLength, ' ');
    *step.name = line;
    out << *step.name << '\n';
  }
}

void openGrid(UnitPool& pool, const FileNames& names, MeshState& mesh) {
  const int32_t unit = checkOutUnit(pool);
  if (!openForReading(pool, unit, names.inputGridFile)) {
    const std::string reason = std::strerror(errno);
    closeAndReturnUnit(pool, unit);
    stopProcess(exitInputOutput, "terrain_heights: cannot open input grid '" +
                                     trimmedName(names.inputGridFile) + "': " + reason);
  }
  loadGrid(pool, unit, names.outputGridFile, mesh);
  closeAndReturnUnit(pool, unit);
}

void openDem(UnitPool& pool, const FileNames& names, DemRaster& dem, int32_t& demUnit) {
  const int32_t unit = checkOutUnit(pool);
  if (!openForReading(pool, unit, names.asciiDemFile)) {
    const std::string reason = std::strerror(errno);
    closeAndReturnUnit(pool, unit);
    stopProcess(exitInputOutput, "terrain_heights: cannot open ASCII DEM '" +
                                     trimmedName(names.asciiDemFile) + "': " + reason);
  }
  readDemHeader(pool, unit, trimmedName(names.asciiDemFile), names.directAccessDemFile, dem, demUnit);
  closeAndReturnUnit(pool, unit);
}

std::vector<std::string> closingReport(int32_t myRank, float cpuSeconds, double wallSeconds) {
  const float quotient = cpuSeconds / 60.0f;
  // Truncation toward zero; a quotient beyond any integer prints as asterisks.
  const long long minutes = std::isfinite(quotient) && std::fabs(quotient) < 1e15f
                                ? static_cast<long long>(quotient)
                                : 1000000000000000LL;
  const float seconds = std::fmod(cpuSeconds, 60.0f);
  const std::string rank = "rank= " + formatInteger(myRank, 4);
  return {
      rank + " Execution required " + formatInteger(minutes, 3) + " minutes and " +
          formatFixed(seconds, 9, 6) + " seconds.",
      rank + formatText(" cputime = ", 12) + formatFixed(cpuSeconds, 15, 0) + " seconds",
      rank + " walltime = " + formatFixed(wallSeconds, 15, 0) + " seconds",
  };
}

void killJob(std::string_view message) {
  std::cout << message << '\n';
  stopProcess(exitFatalMesh, "Program terminated by SUBROUTINE killJob");
}

// Ends the process for a stop: its text on standard error, its status. When
// other ranks run, they may already wait in a collective for this one, so
// the whole job is ended rather than left hanging.
void endProcessForStop(const ProcessStop& stop) {
  std::cout.flush();
  if (!stop.errorText.empty()) {
    // One write for the whole line, so that the lines of several ranks and
    // of the launcher do not run into each other.
    const std::string line = stop.errorText + "\n";
    [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
  }
  // Closing the files first drops any uncommitted replacement of an output
  // file, so no temporary file outlives the process.
  processUnits().openFiles.clear();
  int initialized = 0, finalized = 0;
  MPI_Initialized(&initialized);
  MPI_Finalized(&finalized);
  int numRanks = 1;
  if (initialized && !finalized) MPI_Comm_size(MPI_COMM_WORLD, &numRanks);
  if (numRanks > 1) {
    // Other ranks may wait in a collective for this one, and not every
    // launcher ends a job when one process exits. The pause first lets the
    // launcher forward what this rank (and a rank failing alike) has written,
    // which an abort may otherwise cut off.
    ::usleep(500000);
    MPI_Abort(MPI_COMM_WORLD, stop.status);
  }
  std::exit(stop.status);
}


int runTerrainHeights(int argc, char** argv) {
  setFloatingPointMode();
  MPI_Init(&argc, &argv);
  writeStandardOutputByLines();
  int myRank = 0;
  MPI_Comm_rank(MPI_COMM_WORLD, &myRank);
  CpuTimer cpuTimer;
  startCpuTimer(cpuTimer);
  const double wallStart = MPI_Wtime();

  UnitPool& pool = processUnits();
  FileNames names;
  MeshState mesh;
  DemRaster dem;
  int32_t demUnit = 0;
  double wallEnd = 0.0;
  try {
    getFileNames(std::cin, std::cout, names);
    openGrid(pool, names, mesh);
    openDem(pool, names, dem, demUnit);
    computeTerrainHeights(pool, mesh, dem, demUnit);
    releaseMesh(mesh);
    wallEnd = MPI_Wtime();
  } catch (const ProcessStop& stop) {
    endProcessForStop(stop);
  }
  MPI_Barrier(MPI_COMM_WORLD);
  MPI_Finalize();
  const float cpuSeconds = cpuTimeElapsed(cpuTimer);
  for (const std::string& line : closingReport(myRank, cpuSeconds, wallEnd - wallStart)) {
    std::cout << line << '\n';
  }
  std::cout.flush();
  // A result computed from a grid with unread lines is never reported as
  // success.
  if (mesh.gridIncomplete) {
    std::cerr << "terrain_heights: lines of the input grid '" << trimmedName(names.inputGridFile)
              << "' could not be read (reported above); the result comes from a partial grid\n";
    return exitIncompleteGrid;
  }
  return exitSuccess;
}

}  // namespace th
