// Creates files in one directory with open(O_CREAT) and close, and records when each one was
// made (CLOCK_REALTIME in ns, taken right before its open).
//
//   creator DIR COUNT PREFIX INTERVAL_US OUT
//
// Names are PREFIX followed by a five-digit number. INTERVAL_US 0 creates them as fast as
// possible; otherwise the n-th file is made INTERVAL_US * n microseconds after the first.
// OUT gets one line "<ns> <name>" per file, written after the last file is made.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

static long long ns(clockid_t clock) {
  struct timespec ts;
  clock_gettime(clock, &ts);
  return (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

int main(int argc, char** argv) {
  if (argc != 6) {
    fprintf(stderr, "usage: %s DIR COUNT PREFIX INTERVAL_US OUT\n", argv[0]);
    return 2;
  }
  const char* dir = argv[1];
  int count = atoi(argv[2]);
  const char* prefix = argv[3];
  long long interval = atoll(argv[4]) * 1000;
  long long* made = calloc((size_t)count, sizeof *made);
  char(*names)[256] = calloc((size_t)count, sizeof *names);
  if (!made || !names) return 1;
  for (int i = 0; i < count; ++i) snprintf(names[i], sizeof names[i], "%s/%s%05d", dir, prefix, i);

  struct timespec first;
  clock_gettime(CLOCK_MONOTONIC, &first);
  for (int i = 0; i < count; ++i) {
    if (interval > 0) {
      long long at = (long long)first.tv_sec * 1000000000LL + first.tv_nsec + interval * i;
      struct timespec due = {(time_t)(at / 1000000000LL), (long)(at % 1000000000LL)};
      while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, NULL) != 0) {
      }
    }
    made[i] = ns(CLOCK_REALTIME);
    int fd = open(names[i], O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
      perror(names[i]);
      return 1;
    }
    close(fd);
  }
  long long end = ns(CLOCK_REALTIME);

  FILE* out = fopen(argv[5], "we");
  if (!out) {
    perror(argv[5]);
    return 1;
  }
  for (int i = 0; i < count; ++i) fprintf(out, "%lld %s%05d\n", made[i], prefix, i);
  fprintf(stderr, "created %d files in %.3f ms\n", count, (end - made[0]) / 1e6);
  return fclose(out) == 0 ? 0 : 1;
}
