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
#include <limits.h>
#include <sys/inotify.h>
#include <sys/wait.h>

#include "spawn_notifier.h"

static void start(const char* program, const char* dir, const char* name, int* fds, int maxPid) {
  char message[PATH_MAX + 64];
  snprintf(message, sizeof message,
           "192.0.2.10 00:00:00 \xe5\x88\x9b\xe5\xbb\xba\xe6\x96\x87\xe4\xbb\xb6 %s/%s", dir, name);
  int fd;
  pid_t pid = spawnNotifier(program, message, &fd);
  fds[pid % maxPid] = fd;
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s PROGRAM DIR\n", argv[0]);
    return 2;
  }
  const char* program = argv[1];
  const char* dir = argv[2];
  initSpawn();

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
