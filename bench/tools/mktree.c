// Builds a directory tree for the registration benchmark: a root with DIRS directories in
// total (the root included), fan-out FANOUT, filled level by level, FILES empty files in
// every directory. Names are d0..d<fanout-1> and f0..f<files-1>.
//
//   mktree ROOT DIRS FANOUT FILES
//
// Prints the path of the last directory in depth-first byte order on standard output.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static void makeFiles(const char* dir, int files) {
  char path[4096];
  for (int i = 0; i < files; ++i) {
    snprintf(path, sizeof path, "%s/f%d", dir, i);
    int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
      perror(path);
      exit(1);
    }
    close(fd);
  }
}

int main(int argc, char** argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: %s ROOT DIRS FANOUT FILES\n", argv[0]);
    return 2;
  }
  const char* root = argv[1];
  long total = atol(argv[2]);
  int fanout = atoi(argv[3]);
  int files = atoi(argv[4]);
  if (total < 1 || fanout < 1 || files < 0) return 2;

  // Breadth-first: paths of the current level, children made in order until the total is
  // reached.
  long cap = total;
  char** paths = calloc((size_t)cap, sizeof *paths);
  if (!paths) return 1;
  paths[0] = strdup(root);
  if (mkdir(root, 0755) != 0 && errno != EEXIST) {
    perror(root);
    return 1;
  }
  makeFiles(root, files);
  long made = 1;
  for (long parent = 0; parent < made && made < total; ++parent) {
    for (int c = 0; c < fanout && made < total; ++c) {
      size_t len = strlen(paths[parent]) + 16;
      char* p = malloc(len);
      snprintf(p, len, "%s/d%d", paths[parent], c);
      if (mkdir(p, 0755) != 0) {
        perror(p);
        return 1;
      }
      makeFiles(p, files);
      paths[made++] = p;
    }
  }
  // The last directory in depth-first byte order: follow the greatest child while it exists.
  // With single-digit names (fanout <= 10) byte order equals numeric order.
  char last[4096];
  snprintf(last, sizeof last, "%s", root);
  for (;;) {
    char next[4096];
    int found = 0;
    for (int c = fanout - 1; c >= 0; --c) {
      if (snprintf(next, sizeof next, "%s/d%d", last, c) >= (int)sizeof next) break;
      struct stat st;
      if (stat(next, &st) == 0) {
        found = 1;
        break;
      }
    }
    if (!found) break;
    memcpy(last, next, sizeof last);
  }
  printf("%s\n", last);
  return 0;
}
