/* Loaded into the program by the launcher's tests: a file system without
   unnamed temporary files (some FUSE and network file systems), so that
   bathy_topo.out is written through a hidden named temporary file. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>

typedef int (*OpenFunction)(const char*, int, ...);

static int openOrRefuse(const char* symbol, const char* path, int flags, va_list rest) {
  /* O_TMPFILE carries the bits of O_DIRECTORY: only the whole set is refused. */
  if ((flags & O_TMPFILE) == O_TMPFILE) {
    errno = EOPNOTSUPP;
    return -1;
  }
  const OpenFunction real = (OpenFunction)dlsym(RTLD_NEXT, symbol);
  const int mode = (flags & O_CREAT) != 0 ? va_arg(rest, int) : 0;
  return real(path, flags, mode);
}

int open(const char* path, int flags, ...) {
  va_list rest;
  va_start(rest, flags);
  const int fd = openOrRefuse("open", path, flags, rest);
  va_end(rest);
  return fd;
}

int open64(const char* path, int flags, ...) {
  va_list rest;
  va_start(rest, flags);
  const int fd = openOrRefuse("open64", path, flags, rest);
  va_end(rest);
  return fd;
}
