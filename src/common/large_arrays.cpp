/*
 * Shrinks an array's byte range inward to 2 MiB boundaries and passes what remains to madvise.
 */
#include "common/large_arrays.h"

#include <sys/mman.h>

#include <cstdint>

namespace th {

namespace {
constexpr std::uintptr_t hugePageBytes = std::uintptr_t{2} << 20;
}

void adviseHugePages(const void* data, std::size_t bytes) {
#ifdef MADV_HUGEPAGE
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  // Start rounds up, end down: 3 to 9 MiB becomes 4 to 8.
  const std::uintptr_t first = (begin + hugePageBytes - 1) & ~(hugePageBytes - 1);
  const std::uintptr_t last = (begin + bytes) & ~(hugePageBytes - 1);
  // Without a whole page inside, last can fall below first, and the unsigned length would wrap.
  if (data == nullptr || last <= first) return;
  // The advice fails harmlessly where transparent huge pages are off.
  ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
  (void)data;
  (void)bytes;
#endif
}

}  // namespace th
