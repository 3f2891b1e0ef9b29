/* What a small write costs the process that makes it: COUNT appends of 16 bytes to one file
 * of DIR, then COUNT small files made (created, 16 bytes written, closed) and removed, each
 * phase timed as a whole with the monotonic clock. A file system mark's group is told of
 * every one of these, wherever on the file system DIR is; a kernel watch only of those in
 * its directory.
 *
 *   writecost DIR COUNT     prints "append_ns=<per append> file_ns=<per file made and removed>"
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

static long long now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000000000LL + t.tv_nsec;
}

static void fail(const char* what) {
  perror(what);
  exit(1);
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: writecost DIR COUNT\n");
    return 2;
  }
  const char* dir = argv[1];
  const long count = atol(argv[2]);
  static const char data[16] = "0123456789abcde";
  char path[4096];

  snprintf(path, sizeof path, "%s/appended", dir);
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) fail(path);
  long long t0 = now();
  for (long i = 0; i < count; ++i)
    if (write(fd, data, sizeof data) != (ssize_t)sizeof data) fail("write");
  long long t1 = now();
  close(fd);
  unlink(path);

  long long t2 = now();
  for (long i = 0; i < count; ++i) {
    snprintf(path, sizeof path, "%s/f%ld", dir, i);
    int f = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (f < 0) fail(path);
    if (write(f, data, sizeof data) != (ssize_t)sizeof data) fail("write");
    close(f);
    if (unlink(path) != 0) fail(path);
  }
  long long t3 = now();
  printf("append_ns=%.1f file_ns=%.1f\n", (double)(t1 - t0) / count, (double)(t3 - t2) / count);
  return 0;
}
