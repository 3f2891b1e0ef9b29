// The registration benchmark's floor: the least a program must do to watch every directory
// of a tree. One inotify instance; a depth-first walk that lists each directory with
// getdents64 from a descriptor opened relative to its parent, takes each entry's type from
// the listing (fstatat only where the listing says DT_UNKNOWN) and adds a watch with the
// daemon's mask to every directory, by its full path as the daemon does. Names are taken in
// the listing's order (not sorted) and nothing is printed per directory.
//
//   cwalk [-l | -p] [-t THREADS] ROOT
//
// -l: also writes a line per directory to standard output, one write each, of the length
// and form of the daemon's registration line (a fixed time and source location, then the
// path), to tell the cost of those lines from the rest.
// -p: the same lines, gathered and written as the daemon writes them: whole lines only, at
// most 4,096 bytes a write, the rest when the walk is done.
// -t THREADS: starts that many threads before the walk, each asleep until the end, as the
// daemon has its reader, signal and service threads when it registers its trees. With more
// than one thread the kernel takes a reference on the file behind every descriptor a call
// names, and the C library's wrappers of openat and close mark each call as a point of
// cancellation: the cost of a process with threads, which the daemon cannot shed.
// `cwalk -p -t 4` is the registration's work floor: the walk, the lines and the threads the
// daemon must have, without its tables.
// When the walk is done, prints "walked N directories, E errors" on standard output and waits
// until it is killed, so that its peak memory can still be read.
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

// IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE | IN_DELETE |
// IN_DELETE_SELF | IN_MOVE_SELF: the daemon's watch mask.
#define WATCH_MASK 0xFC6u

static int inotifyFd;
static char path[65536];
static long directories, errors;
static int lines, paged;
static const char kPrefix[] = "2026-01-01 00:00:00 [INFO] [registration.cpp:58] 监控 :  ";
static char line[sizeof kPrefix + sizeof path];
// -p: the lines not yet written, whole lines only.
static char page[4096];
static size_t pageUsed;

static void flushPage(void) {
  if (pageUsed > 0 && write(1, page, pageUsed) < 0) ++errors;
  pageUsed = 0;
}

static void writeLine(size_t len) {
  if (!paged) {
    if (write(1, line, len) < 0) ++errors;
    return;
  }
  if (pageUsed + len > sizeof page) flushPage();
  if (len > sizeof page) {
    if (write(1, line, len) < 0) ++errors;
    return;
  }
  memcpy(page + pageUsed, line, len);
  pageUsed += len;
}

static void* sleeper(void* arg) {
  (void)arg;
  for (;;) pause();
  return NULL;
}

// Watches and walks the directory open as fd, whose path is path[0..len).
static void walk(int fd, size_t len) {
  if (inotify_add_watch(inotifyFd, path, WATCH_MASK) < 0) {
    ++errors;
  }
  ++directories;
  if (lines) {
    memcpy(line + sizeof kPrefix - 1, path, len);
    line[sizeof kPrefix - 1 + len] = '\n';
    writeLine(sizeof kPrefix + len);
  }
  // A buffer per level: the listing is read whole before the walk goes down, as a walk
  // that keeps one read in flight per open directory would.
  char* buf = NULL;
  size_t cap = 0, used = 0;
  for (;;) {
    if (cap - used < 32768) {
      cap = cap ? cap * 2 : 32768;
      buf = realloc(buf, cap);
      if (!buf) {
        perror("realloc");
        exit(1);
      }
    }
    long n = syscall(SYS_getdents64, fd, buf + used, cap - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      ++errors;
      break;
    }
    if (n == 0) break;
    used += (size_t)n;
  }
  for (size_t off = 0; off < used;) {
    struct dirent64* d = (struct dirent64*)(buf + off);
    off += d->d_reclen;
    const char* name = d->d_name;
    if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
    unsigned char type = d->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st;
      if (fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) < 0) {
        ++errors;
        continue;
      }
      type = S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
    }
    if (type != DT_DIR) continue;
    size_t nameLen = strlen(name);
    if (len + 1 + nameLen >= sizeof path) {
      ++errors;
      continue;
    }
    int child = openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (child < 0) {
      ++errors;
      continue;
    }
    path[len] = '/';
    memcpy(path + len + 1, name, nameLen + 1);
    walk(child, len + 1 + nameLen);
    path[len] = '\0';
    close(child);
  }
  free(buf);
}

int main(int argc, char** argv) {
  int arg = 1;
  long threads = 0;
  for (; arg < argc - 1; ++arg) {
    if (strcmp(argv[arg], "-l") == 0) {
      lines = 1;
    } else if (strcmp(argv[arg], "-p") == 0) {
      lines = paged = 1;
    } else if (strcmp(argv[arg], "-t") == 0 && arg + 1 < argc - 1) {
      threads = atol(argv[++arg]);
    } else {
      break;
    }
  }
  if (arg != argc - 1 || threads < 0 || threads > 64) {
    fprintf(stderr, "usage: %s [-l | -p] [-t THREADS] ROOT\n", argv[0]);
    return 2;
  }
  for (long i = 0; i < threads; ++i) {
    pthread_t t;
    if (pthread_create(&t, NULL, sleeper, NULL) != 0) {
      fprintf(stderr, "cwalk: cannot start a thread\n");
      return 1;
    }
  }
  const char* root = argv[arg];
  size_t len = strlen(root);
  if (len >= sizeof path) return 2;
  memcpy(path, root, len + 1);
  memcpy(line, kPrefix, sizeof kPrefix - 1);
  inotifyFd = inotify_init1(IN_CLOEXEC);
  if (inotifyFd < 0) {
    perror("inotify_init1");
    return 1;
  }
  int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    perror(path);
    return 1;
  }
  walk(fd, len);
  close(fd);
  flushPage();
  char done[96];
  int n = snprintf(done, sizeof done, "walked %ld directories, %ld errors\n", directories, errors);
  if (write(1, done, (size_t)n) != n) return 1;
  for (;;) pause();
}
