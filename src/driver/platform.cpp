#include "driver/platform.h"

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <iostream>
#include <streambuf>
#include <string>

#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#endif

#include "common/file_io.h"

namespace th {

void setFloatingPointMode() {
#if defined(__x86_64__) || defined(__i386__)
  constexpr unsigned flushToZero = 0x8000;      // MXCSR FTZ
  constexpr unsigned denormalsAreZero = 0x0040;  // MXCSR DAZ
  constexpr unsigned exceptionMasks = 0x1F80;    // all traps masked
  _mm_setcsr(_mm_getcsr() | flushToZero | denormalsAreZero | exceptionMasks);
#elif defined(__aarch64__)
  unsigned long fpcr;
  __asm__ __volatile__("mrs %0, fpcr" : "=r"(fpcr));
  fpcr |= (1UL << 24);  // FZ: flush-to-zero for inputs and results
  __asm__ __volatile__("msr fpcr, %0" : : "r"(fpcr));
#endif
}

void returnLargeBlocksWhenFreed() {
#ifdef M_MMAP_THRESHOLD
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
#endif
}

double processCpuSeconds() {
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  const double user = usage.ru_utime.tv_sec + usage.ru_utime.tv_usec * 1e-6;
  const double system = usage.ru_stime.tv_sec + usage.ru_stime.tv_usec * 1e-6;
  return user + system;
}

namespace {

// A stream buffer that writes completed lines to a file descriptor, each
// text handed to it at once in one write call.
class LineWriteBuffer final : public std::streambuf {
 public:
  explicit LineWriteBuffer(int fd) : fd_(fd) {}

 protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    pending_.push_back(traits_type::to_char_type(c));
    if (c == '\n') writeLines();
    return c;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    pending_.append(s, static_cast<std::size_t>(n));
    writeLines();
    return n;
  }
  int sync() override { return writeAll(pending_.size()) ? 0 : -1; }

 private:
  void writeLines() {
    // Complete lines go out together, so that a block of lines written at
    // once (a report) stays together; a partial line waits for its end.
    const std::size_t end = pending_.rfind('\n');
    if (end != std::string::npos) writeAll(end + 1);
  }
  bool writeAll(std::size_t count) {
    const bool ok = writeWhole(fd_, pending_.data(), count);
    pending_.erase(0, count);
    return ok;
  }
  int fd_;
  std::string pending_;
};

}  // namespace

void writeStandardOutputByLines() {
  // Never destroyed: the standard streams flush std::cout after every static
  // object is gone, and its buffer must still be there then.
  static LineWriteBuffer* const buffer = new LineWriteBuffer(STDOUT_FILENO);
  std::cout.flush();
  std::cout.rdbuf(buffer);
}

}  // namespace th
