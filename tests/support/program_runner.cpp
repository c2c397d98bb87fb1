#include "program_runner.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace th::testing_support {

namespace fs = std::filesystem;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void writeFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

ScratchDir::ScratchDir(const std::string& label) {
  static std::atomic<int> counter{0};
  path_ = (fs::temp_directory_path() /
           ("terrain_" + label + "_" + std::to_string(::getpid()) + "_" + std::to_string(counter++)))
              .string();
  fs::remove_all(path_);
  fs::create_directories(path_);
}

ScratchDir::~ScratchDir() {
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

int countLines(const std::string& text, const std::string& line) {
  int count = 0;
  for (const std::string& each : linesOf(text)) count += each == line;
  return count;
}

namespace {

// The command that starts mpiexec, with its words before it: empty, or the
// launcher named by TERRAIN_TEST_LAUNCHER (one that places the ranks on
// several machines, as scripts/test-cluster run does).
std::string launcherPrefix() {
  const char* launcher = std::getenv("TERRAIN_TEST_LAUNCHER");
  return launcher != nullptr && *launcher != '\0' ? std::string(launcher) + " " : std::string();
}

// A temporary folder of one job's own, for the MPI library's session files:
// Open MPI makes and removes one folder per user and machine in the
// temporary folder, and jobs that start while another ends race on it
// ("mkdir ... File exists", orte_init failed). Removed with the object.
class JobScratch {
 public:
  JobScratch() {
    std::string pattern = (fs::temp_directory_path() / "th-mpi-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a job's temporary folder");
    path_ = pattern;
  }
  ~JobScratch() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  JobScratch(const JobScratch&) = delete;
  JobScratch& operator=(const JobScratch&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The environment assignments for one job's command (set for the command
// alone, so that jobs started side by side from several threads neither
// share nor race on this process's environment). Open MPI refuses root and
// more ranks than cores unless told otherwise; MPICH ignores these
// variables. A job of one rank has no other rank to be stopped on its
// behalf, yet Open MPI waits out its two-second kill sequence over a rank
// that ended with a non-zero status on its own.
std::string jobEnvironment(const JobScratch& scratch, int ranks) {
  return "env TMPDIR='" + scratch.path() + "' OMPI_MCA_orte_tmpdir_base='" + scratch.path() +
         "' OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1 OMPI_MCA_rmaps_base_oversubscribe=1"
         " OMPI_MCA_btl_vader_single_copy_mechanism=none" +
         std::string(ranks == 1 ? " OMPI_MCA_odls_base_sigkill_timeout=0" : "") + " ";
}

// A launcher that cannot run here (a test cluster on a machine without
// network namespaces) says so with status 77: the test program then ends
// with that status before any test, which CTest reports as skipped
// (SKIP_RETURN_CODE). A skip from here would read as a pass.
class LauncherAvailable : public testing::Environment {
 public:
  void SetUp() override {
    const JobScratch scratch;
    const std::string probe =
        "cd / && " + jobEnvironment(scratch, 1) + launcherPrefix() + MPIEXEC_PATH " -n 1 true > /dev/null 2>&1";
    const int status = std::system(probe.c_str());
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77) {
      std::fprintf(stderr, "TERRAIN_TEST_LAUNCHER cannot run on this machine: every test skipped\n");
      std::exit(77);
    }
  }
};

[[maybe_unused]] testing::Environment* const launcherCheck =
    launcherPrefix().empty() ? nullptr : testing::AddGlobalTestEnvironment(new LauncherAvailable);

ProgramResult runCommand(const std::string& dir, int ranks, const std::string& program,
                         const std::string& wrapper = std::string()) {
  const JobScratch scratch;
  const std::string command = "cd '" + dir + "' && " + jobEnvironment(scratch, ranks) + "timeout 300 " + wrapper +
                              launcherPrefix() + MPIEXEC_PATH " -n " + std::to_string(ranks) + " " + program +
                              " > stdout.txt 2> stderr.txt";
  const int status = std::system(command.c_str());
  ProgramResult result;
  result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.out = readFile(dir + "/stdout.txt");
  result.err = readFile(dir + "/stderr.txt");
  fs::remove(dir + "/stdout.txt");
  fs::remove(dir + "/stderr.txt");
  return result;
}

}  // namespace

ProgramResult runProgramWithArguments(const std::string& dir, int ranks, const std::vector<std::string>& arguments) {
  std::string program = TERRAIN_HEIGHTS_PATH;
  for (const std::string& argument : arguments) {
    std::string quoted = "'";
    for (char c : argument) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    program += " " + quoted + "'";
  }
  return runCommand(dir, ranks, program + " < /dev/null");
}

ProgramResult runRankScript(const std::string& dir, int ranks, const std::string& script) {
  writeFile(dir + "/rank.sh", "TERRAIN_HEIGHTS='" TERRAIN_HEIGHTS_PATH
                              "'\nRANK=${OMPI_COMM_WORLD_RANK:-${PMI_RANK:-0}}\n" +
                                  script);
  return runCommand(dir, ranks, "sh rank.sh");
}

ProgramResult runProgramWrapped(const std::string& wrapper, const std::string& dir, int ranks,
                                const std::string& namesText) {
  writeFile(dir + "/names.txt", namesText);
  return runCommand(dir, ranks, "sh -c 'exec " TERRAIN_HEIGHTS_PATH " < names.txt'", wrapper + " ");
}

ProgramResult runProgramWithRank1Environment(const std::string& dir, int ranks, const std::string& namesText,
                                             const std::string& assignment) {
  writeFile(dir + "/names.txt", namesText);
  const std::string change = assignment.rfind("-u ", 0) == 0 ? "unset " + assignment.substr(3) : "export " + assignment;
  return runCommand(dir, ranks,
                    "sh -c '[ \"${OMPI_COMM_WORLD_RANK:-${PMI_RANK:-0}}\" = 1 ] && " + change + "; exec " +
                        TERRAIN_HEIGHTS_PATH " < names.txt'");
}

ProgramResult runProgram(const std::string& dir, int ranks, const std::string& namesText,
                         const std::string& namesOfRank1) {
  writeFile(dir + "/names.txt", namesText);
  std::string input = "names.txt";
  if (!namesOfRank1.empty()) {
    writeFile(dir + "/names1.txt", namesOfRank1);
    // Open MPI and MPICH each tell a rank its number in their own variable.
    input = "$( [ \"${OMPI_COMM_WORLD_RANK:-${PMI_RANK:-0}}\" = 1 ] && echo names1.txt || echo names.txt )";
  }
  return runCommand(dir, ranks, "sh -c 'exec " TERRAIN_HEIGHTS_PATH " < " + input + "'");
}

}  // namespace th::testing_support
