// Watches a daemon and its child processes while a storm of notifications runs: every
// INTERVAL_MS it counts the daemon's children (by pid) and sums the resident memory of the daemon and
// all of them (VmRSS, shared pages counted in each process: an upper bound). Keeps the peaks;
// when the sum passes CAP_KB it kills the children and the daemon (SIGKILL) and says so.
// Ends when the daemon is gone or on SIGTERM/SIGINT, printing one line:
//   peak_notifiers=N peak_rss_kb=N capped=0|1 samples=N
// and, every second, a progress line "t=<s> notifiers=N rss_kb=N" to the file PROGRESS.
//
//   stormwatch PID CAP_KB INTERVAL_MS PROGRESS
#include <dirent.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static volatile sig_atomic_t stop;
static void onSignal(int sig) {
  (void)sig;
  stop = 1;
}

static int byValue(const void* a, const void* b) {
  long x = *(const long*)a, y = *(const long*)b;
  return (x > y) - (x < y);
}

static long rssKb(long pid) {
  char path[64], buf[256];
  snprintf(path, sizeof path, "/proc/%ld/statm", pid);
  FILE* f = fopen(path, "r");
  if (!f) return 0;
  long size = 0, resident = 0;
  if (fgets(buf, sizeof buf, f)) sscanf(buf, "%ld %ld", &size, &resident);
  fclose(f);
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Appends the children of pid (all its threads) to kids; returns the new count.
static size_t children(long pid, long** kids, size_t n, size_t* cap) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%ld/task", pid);
  DIR* d = opendir(path);
  if (!d) return n;
  struct dirent* e;
  while ((e = readdir(d))) {
    if (e->d_name[0] == '.') continue;
    char file[320];
    snprintf(file, sizeof file, "/proc/%ld/task/%s/children", pid, e->d_name);
    FILE* f = fopen(file, "r");
    if (!f) continue;
    long kid;
    while (fscanf(f, "%ld", &kid) == 1) {
      if (n == *cap) {
        *cap = *cap ? *cap * 2 : 1024;
        *kids = realloc(*kids, *cap * sizeof **kids);
      }
      (*kids)[n++] = kid;
    }
    fclose(f);
  }
  closedir(d);
  return n;
}

int main(int argc, char** argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: stormwatch PID CAP_KB INTERVAL_MS PROGRESS\n");
    return 2;
  }
  long pid = atol(argv[1]), cap = atol(argv[2]), interval = atol(argv[3]);
  FILE* progress = fopen(argv[4], "w");
  signal(SIGTERM, onSignal);
  signal(SIGINT, onSignal);
  long* kids = NULL;
  size_t kidsCap = 0;
  long peakKids = 0, peakRss = 0, samples = 0;
  int capped = 0;
  struct timespec t0, now;
  clock_gettime(CLOCK_MONOTONIC, &t0);
  long lastReport = -1;
  while (!stop && kill((pid_t)pid, 0) == 0) {
    size_t n = children(pid, &kids, 0, &kidsCap);
    // A thread's list, read while children come and go, can hold one twice.
    qsort(kids, n, sizeof *kids, byValue);
    size_t unique = 0;
    for (size_t i = 0; i < n; ++i)
      if (unique == 0 || kids[unique - 1] != kids[i]) kids[unique++] = kids[i];
    n = unique;
    long rss = rssKb(pid);
    for (size_t i = 0; i < n; ++i) rss += rssKb(kids[i]);
    ++samples;
    if ((long)n > peakKids) peakKids = (long)n;
    if (rss > peakRss) peakRss = rss;
    clock_gettime(CLOCK_MONOTONIC, &now);
    long sec = (long)(now.tv_sec - t0.tv_sec);
    if (progress && sec != lastReport) {
      fprintf(progress, "t=%ld notifiers=%zu rss_kb=%ld\n", sec, n, rss);
      fflush(progress);
      lastReport = sec;
    }
    if (rss > cap) {
      capped = 1;
      kill((pid_t)pid, SIGKILL);
      for (size_t i = 0; i < n; ++i) kill((pid_t)kids[i], SIGKILL);
      break;
    }
    struct timespec pause = {interval / 1000, (interval % 1000) * 1000000L};
    nanosleep(&pause, NULL);
  }
  printf("peak_notifiers=%ld peak_rss_kb=%ld capped=%d samples=%ld\n", peakKids, peakRss, capped,
         samples);
  return 0;
}
