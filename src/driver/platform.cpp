#include "driver/platform.h"

#include <sys/resource.h>

#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#endif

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

double processCpuSeconds() {
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  const double user = usage.ru_utime.tv_sec + usage.ru_utime.tv_usec * 1e-6;
  const double system = usage.ru_stime.tv_sec + usage.ru_stime.tv_usec * 1e-6;
  return user + system;
}

}  // namespace th
