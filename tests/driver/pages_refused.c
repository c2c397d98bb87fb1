/* Loaded into the program by the tests: the kernel's answer when shared
   memory cannot give the pages asked for ahead of use (a full /dev/shm),
   made on demand. TERRAIN_TEST_PAGES_REFUSED_ON_RANK names the one rank
   refused; unset, every rank is. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

static int isRefusedRank(void) {
  const char* refused = getenv("TERRAIN_TEST_PAGES_REFUSED_ON_RANK");
  if (refused == NULL) return 1;
  const char* rank = getenv("OMPI_COMM_WORLD_RANK");
  if (rank == NULL) rank = getenv("PMI_RANK");
  return rank != NULL && strcmp(rank, refused) == 0;
}

int madvise(void* addr, size_t length, int advice) {
  static int (*real)(void*, size_t, int) = NULL;
  if (real == NULL) real = (int (*)(void*, size_t, int))dlsym(RTLD_NEXT, "madvise");
  if (advice == MADV_POPULATE_WRITE && isRefusedRank()) {
    errno = EFAULT;
    return -1;
  }
  return real(addr, length, advice);
}
