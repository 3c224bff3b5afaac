/* A test-only library, preloaded into the program under test (LD_PRELOAD), that makes one
 * call of the C library fail: the n-th call of the function named in KF_FAIL_CALL answers
 * -1 with errno KF_FAIL_ERRNO (EIO by default); every other call goes through. With
 * KF_FAIL_COUNT set to a file name, it counts instead and writes "function count" lines to
 * that file at exit, so that a test can fail each call in turn.
 *
 * The functions: read, pread (pread64), write, pwrite (pwrite64), and the open calls
 * (open, open64, openat), whose count is one name, "open". Only this library reads its
 * variables; the program that ships never does. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

enum { kRead, kPread, kWrite, kPwrite, kOpen, kCalls };
static const char* const kNames[kCalls] = {"read", "pread", "write", "pwrite", "open"};

static atomic_long counts[kCalls];
static int failing = -1; /* the function whose call fails, or -1 */
static long failAt = 0;
static int failErrno = EIO;
static const char* countFile = NULL;

static void WriteCounts(void) {
  FILE* f = fopen(countFile, "w");
  if (f == NULL) return;
  for (int i = 0; i < kCalls; ++i) fprintf(f, "%s %ld\n", kNames[i], (long)atomic_load(&counts[i]));
  fclose(f);
}

__attribute__((constructor)) static void SetUp(void) {
  const char* call = getenv("KF_FAIL_CALL");
  const char* at = getenv("KF_FAIL_AT");
  const char* e = getenv("KF_FAIL_ERRNO");
  countFile = getenv("KF_FAIL_COUNT");
  if (call != NULL && at != NULL)
    for (int i = 0; i < kCalls; ++i)
      if (strcmp(call, kNames[i]) == 0) failing = i;
  if (at != NULL) failAt = atol(at);
  if (e != NULL) failErrno = atoi(e);
  if (countFile != NULL) atexit(WriteCounts);
}

/* Counts the call; true when it is the one to fail. */
static int Fails(int which) {
  long n = atomic_fetch_add(&counts[which], 1) + 1;
  if (which != failing || n != failAt) return 0;
  errno = failErrno;
  return 1;
}

static void* Next(const char* name) { return dlsym(RTLD_NEXT, name); }

ssize_t read(int fd, void* buffer, size_t n) {
  static ssize_t (*real)(int, void*, size_t);
  if (real == NULL) real = (ssize_t (*)(int, void*, size_t))Next("read");
  return Fails(kRead) ? -1 : real(fd, buffer, n);
}

static ssize_t Pread(const char* name, int fd, void* buffer, size_t n, off_t offset) {
  ssize_t (*real)(int, void*, size_t, off_t) = (ssize_t (*)(int, void*, size_t, off_t))Next(name);
  return Fails(kPread) ? -1 : real(fd, buffer, n, offset);
}
ssize_t pread(int fd, void* buffer, size_t n, off_t offset) { return Pread("pread", fd, buffer, n, offset); }
ssize_t pread64(int fd, void* buffer, size_t n, off_t offset) { return Pread("pread64", fd, buffer, n, offset); }

ssize_t write(int fd, const void* buffer, size_t n) {
  static ssize_t (*real)(int, const void*, size_t);
  if (real == NULL) real = (ssize_t (*)(int, const void*, size_t))Next("write");
  return Fails(kWrite) ? -1 : real(fd, buffer, n);
}

static ssize_t Pwrite(const char* name, int fd, const void* buffer, size_t n, off_t offset) {
  ssize_t (*real)(int, const void*, size_t, off_t) =
      (ssize_t (*)(int, const void*, size_t, off_t))Next(name);
  return Fails(kPwrite) ? -1 : real(fd, buffer, n, offset);
}
ssize_t pwrite(int fd, const void* buffer, size_t n, off_t offset) { return Pwrite("pwrite", fd, buffer, n, offset); }
ssize_t pwrite64(int fd, const void* buffer, size_t n, off_t offset) { return Pwrite("pwrite64", fd, buffer, n, offset); }

static int Open(const char* name, int dirfd, const char* path, int flags, va_list args) {
  mode_t mode = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(args, mode_t) : 0;
  if (Fails(kOpen)) return -1;
  if (dirfd == -1) {
    int (*real)(const char*, int, ...) = (int (*)(const char*, int, ...))Next(name);
    return real(path, flags, mode);
  }
  int (*real)(int, const char*, int, ...) = (int (*)(int, const char*, int, ...))Next(name);
  return real(dirfd, path, flags, mode);
}

int open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  int fd = Open("open", -1, path, flags, args);
  va_end(args);
  return fd;
}

int open64(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  int fd = Open("open64", -1, path, flags, args);
  va_end(args);
  return fd;
}

int openat(int dirfd, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  int fd = Open("openat", dirfd, path, flags, args);
  va_end(args);
  return fd;
}
