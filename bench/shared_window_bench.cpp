// shared_window_bench [--nodes N] [--elements E] [--bytes B] [--runs R] [--modes LIST]
//
// Run under mpiexec on one machine. Measures what a mesh-sized region costs
// when every rank keeps a private copy, as the program does today, against
// one copy per machine in shared memory:
//
//   private      each rank reserves the whole size (reserveLarge: huge-page
//                advice), writes every byte once, reads it all;
//   window       one MPI_Win_allocate_shared window, all of it on the
//                machine's rank 0, first touch split evenly among the ranks,
//                a barrier, then every rank reads the whole window;
//   window-nc    the same with alloc_shared_noncontig=true;
//   window-huge  the same with the window's mapping advised MADV_HUGEPAGE;
//   memfd        a memfd made by rank 0 (ftruncate + fallocate), opened by
//                the others through /proc/PID/fd, split touch, read;
//   shm-file     the same with a /dev/shm file made by rank 0.
//
// Sizes default to bench L's mesh: 1 million nodes and 2 million elements,
// at the records' 304 and 96 bytes. Each mode runs R times (default 3), in
// rounds of all modes, and rank 0 prints the run with the shortest total:
// one line per mode, the columns named by the line starting "columns". A
// read sum that differs from the written one is an error (exit 1).
#include <fcntl.h>
#include <mpi.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/large_arrays.h"

namespace {

// The bytes per record the program keeps today (Point, Triangle plus a
// node's depth and height).
constexpr std::uint64_t bytesPerNode = 304;
constexpr std::uint64_t bytesPerElement = 96;

// The written value of word i: distinct words, so that a page read from the
// wrong place or never written changes the sum.
constexpr std::uint64_t wordStep = 0x9E3779B97F4A7C15ull;
constexpr std::uint64_t wordBase = 0x5DEECE66Dull;

std::uint64_t wordValue(std::uint64_t i) { return i * wordStep + wordBase; }

// The sum of wordValue(i) for i in [0, count), modulo 2^64.
std::uint64_t expectedSum(std::uint64_t count) {
  const std::uint64_t triangle = count % 2 == 0 ? (count / 2) * (count - 1) : count * ((count - 1) / 2);
  return wordStep * triangle + wordBase * count;
}

struct Options {
  std::uint64_t bytes = 0;
  int runs = 3;
  std::vector<std::string> modes{"private", "window", "window-nc", "window-huge", "memfd", "shm-file"};
};

// Memory figures of this process, in KiB.
struct Memory {
  long rssAnon = 0;
  long rssShared = 0;  // RssShmem + RssFile: a shared segment is one or the other, by where it lives
  long hugePages = 0;  // AnonHugePages + ShmemPmdMapped + FilePmdMapped
};

long fieldKib(const std::string& path, const char* name) {
  std::ifstream in(path);
  std::string line;
  const std::size_t length = std::strlen(name);
  while (std::getline(in, line))
    if (line.compare(0, length, name) == 0 && line.size() > length && line[length] == ':')
      return std::strtol(line.c_str() + length + 1, nullptr, 10);
  return 0;
}

Memory readMemory() {
  Memory m;
  m.rssAnon = fieldKib("/proc/self/status", "RssAnon");
  m.rssShared = fieldKib("/proc/self/status", "RssShmem") + fieldKib("/proc/self/status", "RssFile");
  m.hugePages = fieldKib("/proc/self/smaps_rollup", "AnonHugePages") +
                fieldKib("/proc/self/smaps_rollup", "ShmemPmdMapped") +
                fieldKib("/proc/self/smaps_rollup", "FilePmdMapped");
  return m;
}

// The name of the mapping holding address, from /proc/self/maps: where an
// MPI library put its window ("[anon]" for an unnamed mapping).
std::string mappingName(const void* address) {
  const auto target = reinterpret_cast<std::uintptr_t>(address);
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    std::uintptr_t begin = 0, end = 0;
    if (std::sscanf(line.c_str(), "%lx-%lx", &begin, &end) != 2 || target < begin || target >= end) continue;
    std::istringstream fields(line);
    std::string field, name;
    for (int i = 0; i < 5 && fields >> field; ++i) {
    }
    std::getline(fields, name);
    name.erase(0, name.find_first_not_of(' '));
    return name.empty() ? "[anon]" : name;
  }
  return "?";
}

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "shared_window_bench: %s\n", what.c_str());
  std::fflush(stderr);
  MPI_Abort(MPI_COMM_WORLD, 1);
  std::exit(1);
}

void check(int status, const char* call) {
  if (status != MPI_SUCCESS) fail(std::string(call) + " failed");
}

double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// One run of one mode, as this rank saw it; the figures are reduced over the
// machine's ranks afterwards.
struct Run {
  double allocate = 0, touch = 0, barrier = 0, read = 0, total = 0;
  Memory before, held;
  std::string where;
};

// A word a vector leaves unwritten when it grows, so that the private
// arrays are written by the same loop as the shared regions: filling them
// by push_back instead costs about 0.2 s more per 500 MB in the loop alone,
// which would be charged to the memory.
struct Word {
  std::uint64_t value;
  Word() {}
};

std::uint64_t& valueOf(std::uint64_t& word) { return word; }
std::uint64_t& valueOf(Word& word) { return word.value; }
std::uint64_t valueOf(const std::uint64_t& word) { return word; }
std::uint64_t valueOf(const Word& word) { return word.value; }

// The words [first, last) of a region this rank writes: its share of the first touch.
template <class W>
void touchShare(W* words, std::uint64_t first, std::uint64_t last) {
  for (std::uint64_t i = first; i < last; ++i) valueOf(words[i]) = wordValue(i);
}

template <class W>
std::uint64_t sumWords(const W* words, std::uint64_t count) {
  std::uint64_t sum = 0;
  for (std::uint64_t i = 0; i < count; ++i) sum += valueOf(words[i]);
  return sum;
}

void checkSum(std::uint64_t sum, std::uint64_t count, const std::string& mode, int rank) {
  if (sum != expectedSum(count)) {
    char text[200];
    std::snprintf(text, sizeof text, "%s: rank %d read sum %016llx, written %016llx: the region is not what was written",
                  mode.c_str(), rank, static_cast<unsigned long long>(sum),
                  static_cast<unsigned long long>(expectedSum(count)));
    fail(text);
  }
}

Run runPrivate(MPI_Comm machine, std::uint64_t words) {
  int rank = 0;
  MPI_Comm_rank(machine, &rank);
  Run run;
  run.before = readMemory();
  MPI_Barrier(machine);
  const double start = now();
  std::vector<Word> values;
  th::reserveLarge(values, words);
  values.resize(words);  // writes nothing: Word's constructor is empty
  const double reserved = now();
  touchShare(values.data(), 0, words);
  const double touched = now();
  const std::uint64_t sum = sumWords(values.data(), words);
  const double read = now();
  checkSum(sum, words, "private", rank);
  run.allocate = reserved - start;
  run.touch = touched - reserved;
  run.read = read - touched;
  run.total = read - start;
  run.held = readMemory();
  run.where = "[heap]";
  MPI_Barrier(machine);  // every rank holds its copy when the memory is read
  return run;
}

// The split touch, the barrier and the whole read, on a region every rank of
// the machine has mapped at base.
void touchAndRead(MPI_Comm machine, std::uint64_t* base, std::uint64_t words, const std::string& mode,
                  MPI_Win window, double start, Run& run) {
  int rank = 0, size = 1;
  MPI_Comm_rank(machine, &rank);
  MPI_Comm_size(machine, &size);
  const double mapped = now();
  touchShare(base, words * rank / size, words * (rank + 1) / size);
  const double touched = now();
  if (window != MPI_WIN_NULL) check(MPI_Win_sync(window), "MPI_Win_sync");
  MPI_Barrier(machine);
  if (window != MPI_WIN_NULL) check(MPI_Win_sync(window), "MPI_Win_sync");
  const double met = now();
  const std::uint64_t sum = sumWords(base, words);
  const double read = now();
  checkSum(sum, words, mode, rank);
  run.allocate = mapped - start;
  run.touch = touched - mapped;
  run.barrier = met - touched;
  run.read = read - met;
  run.total = read - start;
  run.held = readMemory();
  run.where = mappingName(base);
}

Run runWindow(MPI_Comm machine, std::uint64_t words, const std::string& mode) {
  int rank = 0;
  MPI_Comm_rank(machine, &rank);
  MPI_Info info = MPI_INFO_NULL;
  if (mode == "window-nc") {
    MPI_Info_create(&info);
    MPI_Info_set(info, "alloc_shared_noncontig", "true");
  }
  Run run;
  run.before = readMemory();
  MPI_Barrier(machine);
  const double start = now();
  void* own = nullptr;
  MPI_Win window = MPI_WIN_NULL;
  const MPI_Aint bytes = rank == 0 ? static_cast<MPI_Aint>(words * 8) : 0;
  check(MPI_Win_allocate_shared(bytes, 8, info, machine, &own, &window), "MPI_Win_allocate_shared");
  MPI_Aint size0 = 0;
  int unit = 0;
  void* base = nullptr;
  check(MPI_Win_shared_query(window, 0, &size0, &unit, &base), "MPI_Win_shared_query");
  // A noncontiguous window may round a segment up to whole pages.
  if (static_cast<std::uint64_t>(size0) < words * 8) fail(mode + ": the window on rank 0 is smaller than asked for");
  if (mode == "window-huge") th::adviseHugePages(base, words * 8);
  check(MPI_Win_lock_all(MPI_MODE_NOCHECK, window), "MPI_Win_lock_all");
  touchAndRead(machine, static_cast<std::uint64_t*>(base), words, mode, window, start, run);
  MPI_Barrier(machine);
  check(MPI_Win_unlock_all(window), "MPI_Win_unlock_all");
  check(MPI_Win_free(&window), "MPI_Win_free");
  if (info != MPI_INFO_NULL) MPI_Info_free(&info);
  return run;
}

// A region made by rank 0 as a file of the whole size with its pages
// allocated (fallocate), mapped by every rank.
Run runFile(MPI_Comm machine, std::uint64_t words, const std::string& mode) {
  int rank = 0;
  MPI_Comm_rank(machine, &rank);
  const off_t bytes = static_cast<off_t>(words * 8);
  Run run;
  run.before = readMemory();
  MPI_Barrier(machine);
  const double start = now();
  // Rank 0 names the file the others open: /proc/PID/fd/N for a memfd.
  std::array<char, 128> name{};
  int fd = -1;
  if (rank == 0) {
    if (mode == "memfd") {
      fd = ::memfd_create("shared_window_bench", MFD_CLOEXEC);
      std::snprintf(name.data(), name.size(), "/proc/%d/fd/%d", static_cast<int>(::getpid()), fd);
    } else {
      std::snprintf(name.data(), name.size(), "/dev/shm/shared_window_bench.%d", static_cast<int>(::getpid()));
      fd = ::open(name.data(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    }
    if (fd < 0) fail(mode + ": cannot create " + name.data() + ": " + std::strerror(errno));
    if (::ftruncate(fd, bytes) != 0 || ::fallocate(fd, 0, 0, bytes) != 0)
      fail(mode + ": cannot size " + name.data() + ": " + std::strerror(errno));
  }
  MPI_Bcast(name.data(), static_cast<int>(name.size()), MPI_CHAR, 0, machine);
  if (rank != 0) {
    fd = ::open(name.data(), O_RDWR | O_CLOEXEC);
    if (fd < 0) fail(mode + ": cannot open " + name.data() + ": " + std::strerror(errno));
  }
  void* base = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (base == MAP_FAILED) fail(mode + ": cannot map " + name.data() + ": " + std::strerror(errno));
  MPI_Barrier(machine);  // every rank has opened it: the name may go
  if (rank == 0 && mode != "memfd") ::unlink(name.data());
  touchAndRead(machine, static_cast<std::uint64_t*>(base), words, mode, MPI_WIN_NULL, start, run);
  MPI_Barrier(machine);
  ::munmap(base, bytes);
  ::close(fd);
  return run;
}

std::uint64_t parseCount(const char* option, const char* text) {
  char* end = nullptr;
  errno = 0;
  const unsigned long long value = std::strtoull(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || text[0] == '-')
    throw std::invalid_argument(std::string(option) + " needs a whole number, not '" + text + "'");
  return value;
}

Options parseOptions(int argc, char** argv) {
  Options options;
  std::uint64_t nodes = 1000000, elements = 2000000;
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    if (i + 1 >= argc) throw std::invalid_argument(option + " needs a value (or is unknown)");
    const char* value = argv[++i];
    if (option == "--nodes") nodes = parseCount("--nodes", value);
    else if (option == "--elements") elements = parseCount("--elements", value);
    else if (option == "--bytes") options.bytes = parseCount("--bytes", value);
    else if (option == "--runs") options.runs = static_cast<int>(std::min<std::uint64_t>(parseCount("--runs", value), 100));
    else if (option == "--modes") {
      options.modes.clear();
      std::istringstream list(value);
      std::string mode;
      while (std::getline(list, mode, ','))
        if (mode == "private" || mode == "window" || mode == "window-nc" || mode == "window-huge" ||
            mode == "memfd" || mode == "shm-file")
          options.modes.push_back(mode);
        else
          throw std::invalid_argument("unknown mode '" + mode + "'");
    } else {
      throw std::invalid_argument("unknown option " + option);
    }
  }
  if (options.bytes == 0) options.bytes = nodes * bytesPerNode + elements * bytesPerElement;
  options.bytes = (options.bytes + 7) / 8 * 8;
  if (options.bytes == 0 || options.runs < 1 || options.modes.empty())
    throw std::invalid_argument("nothing to measure: size, runs and modes must not be zero");
  return options;
}

// The run's figures for the machine: times are the slowest rank's (the
// machine is done when its last rank is), memory is summed over the ranks,
// the shared part taken from the rank that holds most of it (each rank maps
// the same pages).
struct MachineRun {
  double allocate, touch, barrier, read, total;
  double privateKib, privateAddedKib, sharedAddedKib, hugeKib;
  std::string where;
};

MachineRun reduce(MPI_Comm machine, const Run& run) {
  const double times[5] = {run.allocate, run.touch, run.barrier, run.read, run.total};
  double slowest[5];
  MPI_Reduce(times, slowest, 5, MPI_DOUBLE, MPI_MAX, 0, machine);
  const double sums[3] = {double(run.held.rssAnon), double(run.held.rssAnon - run.before.rssAnon),
                          double(run.held.hugePages - run.before.hugePages)};
  double summed[3];
  MPI_Reduce(sums, summed, 3, MPI_DOUBLE, MPI_SUM, 0, machine);
  const double shared = double(run.held.rssShared - run.before.rssShared);
  double sharedMax = 0;
  MPI_Reduce(&shared, &sharedMax, 1, MPI_DOUBLE, MPI_MAX, 0, machine);
  return {slowest[0], slowest[1], slowest[2], slowest[3], slowest[4],
          summed[0],  summed[1],  sharedMax,  summed[2],  run.where};
}

}  // namespace

int main(int argc, char** argv) {
  MPI_Init(&argc, &argv);
  int worldRank = 0;
  MPI_Comm_rank(MPI_COMM_WORLD, &worldRank);
  Options options;
  try {
    options = parseOptions(argc, argv);
  } catch (const std::invalid_argument& error) {
    if (worldRank == 0)
      std::fprintf(stderr,
                   "shared_window_bench: %s\nusage: shared_window_bench [--nodes N] [--elements E] [--bytes B] "
                   "[--runs R] [--modes private,window,window-nc,window-huge,memfd,shm-file]\n",
                   error.what());
    MPI_Finalize();
    return 2;
  }
  MPI_Comm machine;
  MPI_Comm_split_type(MPI_COMM_WORLD, MPI_COMM_TYPE_SHARED, 0, MPI_INFO_NULL, &machine);
  int machineRank = 0, machineSize = 1;
  MPI_Comm_rank(machine, &machineRank);
  MPI_Comm_size(machine, &machineSize);
  const std::uint64_t words = options.bytes / 8;

  // Rounds of every mode, so that the best of each come from the same
  // stretch of time on a machine shared with others.
  std::vector<MachineRun> best(options.modes.size());
  std::vector<bool> seen(options.modes.size(), false);
  for (int round = 0; round < options.runs; ++round) {
    for (std::size_t m = 0; m < options.modes.size(); ++m) {
      const std::string& mode = options.modes[m];
      Run run;
      if (mode == "private") run = runPrivate(machine, words);
      else if (mode.rfind("window", 0) == 0) run = runWindow(machine, words, mode);
      else run = runFile(machine, words, mode);
      const MachineRun figures = reduce(machine, run);
      if (machineRank == 0) {
        // Times from the run with the shortest total; memory the largest of
        // any run, since a run that found pages already resident would
        // otherwise look cheaper.
        MachineRun merged = !seen[m] || figures.total < best[m].total ? figures : best[m];
        if (seen[m]) {
          merged.privateKib = std::max(best[m].privateKib, figures.privateKib);
          merged.privateAddedKib = std::max(best[m].privateAddedKib, figures.privateAddedKib);
          merged.sharedAddedKib = std::max(best[m].sharedAddedKib, figures.sharedAddedKib);
          merged.hugeKib = std::max(best[m].hugeKib, figures.hugeKib);
        }
        best[m] = merged;
      }
      seen[m] = true;
    }
  }

  if (worldRank == 0) {
    std::printf("size %llu bytes (%.1f MiB), %d ranks on this machine, best of %d runs\n",
                static_cast<unsigned long long>(options.bytes), options.bytes / 1048576.0, machineSize, options.runs);
    std::printf("columns mode ranks allocate touch barrier read total private_MiB private_added_MiB shared_MiB "
                "huge_MiB where\n");
    for (std::size_t m = 0; m < options.modes.size(); ++m) {
      const MachineRun& r = best[m];
      std::printf("row %s %d %.3f %.3f %.3f %.3f %.3f %.1f %.1f %.1f %.1f %s\n", options.modes[m].c_str(),
                  machineSize, r.allocate, r.touch, r.barrier, r.read, r.total, r.privateKib / 1024.0,
                  r.privateAddedKib / 1024.0, r.sharedAddedKib / 1024.0, r.hugeKib / 1024.0, r.where.c_str());
    }
    std::fflush(stdout);
  }
  MPI_Comm_free(&machine);
  MPI_Finalize();
  return 0;
}
