// The floor for a tool that learns of changes through inotify: one thread blocked in read on
// an inotify descriptor watching DIR, which starts PROGRAM for every file created there the
// moment its record arrives, exactly as spawnloop starts it (posix_spawn, standard output on
// a pipe of its own, the null device as standard input and error, the same arguments), with
// no log line, no configuration and no other work. Children are reaped after each read.
//
//   inotifyloop PROGRAM DIR      runs until killed
//
// Its latency over the bare start (spawnloop latency) is what the kernel's delivery of the
// record and one thread's wake-up add to a start; nothing that reads inotify can do better.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

static posix_spawnattr_t attr;

static void start(const char* program, const char* dir, const char* name, int* fds, int maxPid) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) {
    perror("pipe2");
    exit(1);
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, p[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  char message[PATH_MAX + 64];
  snprintf(message, sizeof message,
           "192.0.2.10 00:00:00 \xe5\x88\x9b\xe5\xbb\xba\xe6\x96\x87\xe4\xbb\xb6 %s/%s", dir, name);
  char* argv[] = {(char*)program, "-c",    message, "-i",           "1000001",
                  "-p",           "bench", "-s",    "bench-secret", NULL};
  pid_t pid;
  int rc = posix_spawn(&pid, program, &fa, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  close(p[1]);
  if (rc != 0) {
    fprintf(stderr, "posix_spawn: %s\n", strerror(rc));
    exit(1);
  }
  fds[pid % maxPid] = p[0];
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s PROGRAM DIR\n", argv[0]);
    return 2;
  }
  const char* program = argv[1];
  const char* dir = argv[2];
  sigset_t empty, all;
  sigemptyset(&empty);
  sigfillset(&all);
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &all);

  int in = inotify_init1(IN_CLOEXEC);
  if (in < 0 || inotify_add_watch(in, dir, IN_CREATE) < 0) {
    perror(dir);
    return 1;
  }
  int maxPid = 1 << 22;
  int* fds = malloc(sizeof(int) * (size_t)maxPid);
  if (!fds) return 1;
  static char buf[65536] __attribute__((aligned(__alignof__(struct inotify_event))));
  for (;;) {
    ssize_t n = read(in, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      perror("read");
      return 1;
    }
    for (char* p = buf; p < buf + n;) {
      struct inotify_event* e = (struct inotify_event*)p;
      if ((e->mask & IN_CREATE) && e->len > 0) start(program, dir, e->name, fds, maxPid);
      p += sizeof *e + e->len;
    }
    pid_t done;
    while ((done = waitpid(-1, NULL, WNOHANG)) > 0) close(fds[done % maxPid]);
  }
}
