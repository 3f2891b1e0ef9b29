// Starts a program with its standard output and standard error on files, polls one of the
// files until a condition holds, then reads the program's peak resident memory (VmHWM) and
// stops it. The files should lie on a memory file system, so the program never waits for
// this reader.
//
//   regwatch OUT ERR {out|err} COUNT PATTERN -- PROGRAM ARGS...
//
// The condition: COUNT lines of the chosen file contain PATTERN. Prints one line:
//   seconds=S vmhwm_kb=K matched=N last=<last matching line>
// Exit status 0 when the condition held, 1 when the program ended or the time ran out first.
#define _GNU_SOURCE
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static double now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

static long vmhwm(pid_t pid) {
  char path[64], line[256];
  snprintf(path, sizeof path, "/proc/%d/status", (int)pid);
  FILE* f = fopen(path, "re");
  if (!f) return -1;
  long kb = -1;
  while (fgets(line, sizeof line, f))
    if (sscanf(line, "VmHWM: %ld kB", &kb) == 1) break;
  fclose(f);
  return kb;
}

static void stop(pid_t pid) {
  kill(pid, SIGTERM);
  for (int i = 0; i < 500; ++i) {
    if (waitpid(pid, NULL, WNOHANG) == pid) return;
    usleep(10000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, NULL, 0);
}

int main(int argc, char** argv) {
  if (argc < 8 || strcmp(argv[6], "--") != 0) {
    fprintf(stderr, "usage: %s OUT ERR {out|err} COUNT PATTERN -- PROGRAM ARGS...\n", argv[0]);
    return 2;
  }
  const char* outPath = argv[1];
  const char* errPath = argv[2];
  const char* watched = strcmp(argv[3], "err") == 0 ? errPath : outPath;
  long want = atol(argv[4]);
  const char* pattern = argv[5];
  const double limit = 900;  // seconds

  int out = open(outPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int err = open(errPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0 || err < 0) {
    perror("open");
    return 2;
  }
  int in = open(watched, O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    perror(watched);
    return 2;
  }

  double start = now();
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out, 1);
    dup2(err, 2);
    execv(argv[7], argv + 7);
    _exit(127);
  }
  if (pid < 0) {
    perror("fork");
    return 2;
  }

  size_t cap = 1 << 20, len = 0;
  char* buf = malloc(cap);
  char last[4096] = "";
  long matched = 0;
  int ok = 0;
  double end = 0;
  for (;;) {
    ssize_t n = read(in, buf + len, cap - len);
    if (n > 0) {
      len += (size_t)n;
      char* p = buf;
      char* nl;
      while ((nl = memchr(p, '\n', (size_t)(buf + len - p))) != NULL) {
        *nl = '\0';
        if (strstr(p, pattern)) {
          ++matched;
          snprintf(last, sizeof last, "%s", p);
        }
        p = nl + 1;
      }
      len = (size_t)(buf + len - p);
      memmove(buf, p, len);
      if (len == cap) len = 0;  // an overlong line: dropped
      if (matched >= want) {
        end = now();
        ok = 1;
        break;
      }
      continue;
    }
    if (waitpid(pid, NULL, WNOHANG) == pid) {
      pid = -1;
      break;
    }
    if (now() - start > limit) break;
    struct timespec ts = {0, 500000};
    nanosleep(&ts, NULL);
  }
  long kb = pid > 0 ? vmhwm(pid) : -1;
  if (pid > 0) stop(pid);
  printf("seconds=%.4f vmhwm_kb=%ld matched=%ld last=%s\n", ok ? end - start : -1.0, kb, matched,
         last);
  return ok ? 0 : 1;
}
