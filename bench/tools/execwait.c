// How long the notifier start's child takes from clone to its exec, and what the caller's
// wait for that exec costs, as the daemon starts it: clone with CLONE_VM |
// CLONE_CHILD_CLEARTID on a kept stack, the child resetting every signal disposition,
// copying three descriptors, closing the rest and calling execve, the caller waiting until
// the kernel clears the word at the exec. Ways to wait (MODE):
//   spin       load the word in a loop, no system call
//   yield      sched_yield until the word is cleared
//   yield:B    sched_yield for up to B us, then asleep on the futex (the daemon's former way)
//   futex      asleep on the futex at once
//   vfork      no word: clone with CLONE_VFORK instead (the kernel keeps the caller asleep
//              until the exec), and no signal mask set around it, as the daemon's clone3
//              start with CLONE_CLEAR_SIGHAND does
// Prints percentiles of clone's own time, of the time until the child calls execve (taken
// by the child), of the time until the caller goes on, and the caller's processor time from
// before clone until it goes on, and the share of starts whose word was cleared within a
// few bounds.
//
//   execwait PROGRAM COUNT MODE [INTERVAL_US]
//
// INTERVAL_US (default 0: back to back) spaces the starts, so each finds idle processors as
// a lone change does. Children are reaped as they end.
#define _GNU_SOURCE
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

struct args {
  const char* program;
  char** argv;
  int out, nullIn, nullOut;
  struct timespec atExec;
};

static int child(void* p) {
  struct args* a = p;
  struct sigaction dfl;
  memset(&dfl, 0, sizeof dfl);
  for (long sig = 1; sig <= 64; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    syscall(SYS_rt_sigaction, sig, &dfl, NULL, 8);
  }
  syscall(SYS_dup3, a->out, 1, 0);
  syscall(SYS_dup3, a->nullIn, 0, 0);
  syscall(SYS_dup3, a->nullOut, 2, 0);
  syscall(SYS_close_range, 3, ~0U, 0);
  unsigned long none = 0;
  syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, NULL, 8);
  syscall(SYS_clock_gettime, CLOCK_MONOTONIC, &a->atExec);
  syscall(SYS_execve, a->program, a->argv, environ);
  syscall(SYS_exit, 127);
  return 127;
}

static long long ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

static int cmp(const void* x, const void* y) {
  long long a = *(const long long*)x, b = *(const long long*)y;
  return a < b ? -1 : a > b;
}

static void show(const char* what, long long* v, int n) {
  qsort(v, (size_t)n, sizeof *v, cmp);
  printf("%-28s min %6.1f  p10 %6.1f  p50 %6.1f  p90 %6.1f  p99 %6.1f  max %7.1f us\n", what,
         v[0] / 1e3, v[n / 10] / 1e3, v[n / 2] / 1e3, v[n * 9 / 10] / 1e3, v[n * 99 / 100] / 1e3,
         v[n - 1] / 1e3);
}

int main(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: %s PROGRAM COUNT MODE [INTERVAL_US]\n", argv[0]);
    return 2;
  }
  int count = atoi(argv[2]);
  const char* mode = argv[3];
  long long yieldFor = strncmp(mode, "yield:", 6) == 0 ? atoll(mode + 6) * 1000 : -1;
  long long interval = argc > 4 ? atoll(argv[4]) * 1000 : 0;
  size_t size = 64 * 1024;
  char* stack = mmap(NULL, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  int nullIn = open("/dev/null", O_RDONLY | O_CLOEXEC), nullOut = open("/dev/null", O_WRONLY | O_CLOEXEC);
  long long* cloneT = calloc((size_t)count, sizeof *cloneT);
  long long* execT = calloc((size_t)count, sizeof *execT);
  long long* goneT = calloc((size_t)count, sizeof *goneT);
  long long cpu = 0;
  char message[] = "192.0.2.10 00:00:00 x /execwait/e00000";
  char* cargv[] = {(char*)argv[1], "-c", message, "-i", "1000001", "-p", "bench", "-s", "secret", NULL};
  for (int i = 0; i < count; ++i) {
    if (interval) {
      struct timespec d = {(time_t)(interval / 1000000000LL), (long)(interval % 1000000000LL)};
      nanosleep(&d, NULL);
    }
    snprintf(message + strlen(message) - 5, 6, "%05d", i % 100000);
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return 1;
    struct args a = {argv[1], cargv, p[1], nullIn, nullOut, {0, 0}};
    int tid = 1;
    struct timespec c0, c1;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c0);
    const int vfork = strcmp(mode, "vfork") == 0;
    unsigned long all = ~0UL, old;
    if (!vfork) syscall(SYS_rt_sigprocmask, SIG_SETMASK, &all, &old, 8);
    long long t0 = ns();
    pid_t pid = vfork ? clone(child, stack + size, CLONE_VM | CLONE_VFORK | SIGCHLD, &a)
                      : clone(child, stack + size, CLONE_VM | CLONE_CHILD_CLEARTID | SIGCHLD, &a,
                              NULL, NULL, &tid);
    long long t1 = ns();
    if (!vfork) syscall(SYS_rt_sigprocmask, SIG_SETMASK, &old, NULL, 8);
    if (pid < 0) return 1;
    if (vfork) {
    } else if (strcmp(mode, "spin") == 0) {
      while (__atomic_load_n(&tid, __ATOMIC_ACQUIRE) != 0) __builtin_ia32_pause();
    } else if (strcmp(mode, "yield") == 0) {
      while (__atomic_load_n(&tid, __ATOMIC_ACQUIRE) != 0) sched_yield();
    } else {
      long long until = yieldFor > 0 ? t1 + yieldFor : 0;
      while (__atomic_load_n(&tid, __ATOMIC_ACQUIRE) != 0 && ns() < until) sched_yield();
      for (int v; (v = __atomic_load_n(&tid, __ATOMIC_ACQUIRE)) != 0;)
        syscall(SYS_futex, &tid, 0 /* FUTEX_WAIT */, v, NULL, NULL, 0);
    }
    long long t2 = ns();
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c1);
    cpu += (c1.tv_sec - c0.tv_sec) * 1000000000LL + (c1.tv_nsec - c0.tv_nsec);
    close(p[1]);
    close(p[0]);
    cloneT[i] = t1 - t0;
    execT[i] = (long long)a.atExec.tv_sec * 1000000000LL + a.atExec.tv_nsec - t0;
    goneT[i] = t2 - t0;
    while (waitpid(-1, NULL, WNOHANG) > 0) {
    }
  }
  while (wait(NULL) > 0) {
  }
  printf("mode %s, %d starts %lld us apart\n", mode, count, interval / 1000);
  show("clone returns after", cloneT, count);
  show("child at execve after", execT, count);
  show("caller goes on after", goneT, count);
  printf("caller's processor time while waiting: %.1f us per start\n", cpu / 1e3 / count);
  static const int bounds[] = {25, 50, 100, 150, 200, 300, 500};
  printf("caller went on within:");
  for (size_t k = 0; k < sizeof bounds / sizeof *bounds; ++k) {
    int c = 0;
    for (int i = 0; i < count; ++i) c += goneT[i] <= bounds[k] * 1000LL;
    printf("  %d us %.0f%%", bounds[k], 100.0 * c / count);
  }
  printf("\n");
  return 0;
}
