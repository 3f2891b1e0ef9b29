// The machine's limit for starting the notifier: posix_spawn of PROGRAM from a tight loop,
// each child with its standard output on a pipe of its own and the null device as standard
// input and standard error, children reaped as they finish.
//
//   spawnloop loop PROGRAM COUNT OUT      COUNT starts back to back; OUT gets "start <ns>"
//                                         and "reaped <ns>" (all children collected)
//   spawnloop latency PROGRAM COUNT OUT [INTERVAL_US]
//                                         COUNT starts one at a time, each awaited, the n-th
//                                         INTERVAL_US * n after the first (default 0: back to
//                                         back); OUT gets "<ns> <name>" per start, taken
//                                         right before it
// Each child is given "-c <message>" whose last path element is its name (s00000, ...),
// and the three credential options, like a notification. At the end, standard error gets
// "cpu_ns=<its own processor time> vcsw=<its voluntary context switches>", children not
// counted.
#define _GNU_SOURCE
#include <errno.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>

#include "spawn_notifier.h"

static long long ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

static void ownCost(void) {
  struct timespec cpu;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu);
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  fprintf(stderr, "cpu_ns=%lld vcsw=%ld\n", (long long)cpu.tv_sec * 1000000000LL + cpu.tv_nsec,
          ru.ru_nvcsw);
}

// Starts one child named name; gives its pid and the read end of its output pipe.
static pid_t start(const char* program, const char* name, int* readEnd) {
  char message[256];
  snprintf(message, sizeof message,
           "192.0.2.10 00:00:00 \xe5\x88\x9b\xe5\xbb\xba\xe6\x96\x87\xe4\xbb\xb6 /spawn/%s", name);
  return spawnNotifier(program, message, readEnd);
}

int main(int argc, char** argv) {
  if (argc != 5 && argc != 6) {
    fprintf(stderr, "usage: %s {loop|latency} PROGRAM COUNT OUT [INTERVAL_US]\n", argv[0]);
    return 2;
  }
  const char* program = argv[2];
  int count = atoi(argv[3]);
  FILE* out = fopen(argv[4], "we");
  if (!out) {
    perror(argv[4]);
    return 1;
  }
  initSpawn();

  char name[32];
  if (strcmp(argv[1], "latency") == 0) {
    long long interval = argc == 6 ? atoll(argv[5]) * 1000 : 0;
    struct timespec first;
    clock_gettime(CLOCK_MONOTONIC, &first);
    for (int i = 0; i < count; ++i) {
      if (interval > 0) {
        long long at = (long long)first.tv_sec * 1000000000LL + first.tv_nsec + interval * i;
        struct timespec due = {(time_t)(at / 1000000000LL), (long)(at % 1000000000LL)};
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, NULL) != 0) {
        }
      }
      snprintf(name, sizeof name, "l%05d", i);
      int fd;
      long long t = ns();
      pid_t pid = start(program, name, &fd);
      waitpid(pid, NULL, 0);
      close(fd);
      fprintf(out, "%lld %s\n", t, name);
    }
    ownCost();
    return fclose(out) == 0 ? 0 : 1;
  }

  // Read ends by pid, closed when the child is reaped.
  int maxPid = 1 << 22;
  int* fds = malloc(sizeof(int) * (size_t)maxPid);
  if (!fds) return 1;
  int running = 0;
  long long t0 = ns();
  for (int i = 0; i < count; ++i) {
    snprintf(name, sizeof name, "s%05d", i);
    int fd;
    pid_t pid = start(program, name, &fd);
    fds[pid % maxPid] = fd;
    ++running;
    pid_t done;
    while ((done = waitpid(-1, NULL, WNOHANG)) > 0) {
      close(fds[done % maxPid]);
      --running;
    }
  }
  while (running > 0) {
    pid_t done = waitpid(-1, NULL, 0);
    if (done < 0 && errno != EINTR) break;
    if (done > 0) {
      close(fds[done % maxPid]);
      --running;
    }
  }
  long long t1 = ns();
  ownCost();
  fprintf(out, "start %lld\nreaped %lld\n", t0, t1);
  return fclose(out) == 0 ? 0 : 1;
}
