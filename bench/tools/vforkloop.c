// The least a change can cost a program driven by inotify that loses none: one thread that
// reads the kernel's records into a queue of its own whenever it can (so the kernel's queue
// never fills while it starts notifiers), and starts PROGRAM for every file created in DIR
// with vfork, three dup2 of descriptors opened once (the null device read-only and
// write-only, the pipe's write end) and execve. Each child's standard output is a pipe of
// its own, as the daemon gives it; children are collected in batches, each read end closed
// with its child. No log line, no configuration, no other work.
//
//   vforkloop PROGRAM DIR               runs until killed
//   vforkloop -w CONFIG LOG PROGRAM DIR the same, with the work the daemon is required to do
//                                       for each change besides the start (the work floor):
//       the status of the path (lstat), the change's log line on standard output and
//       appended to LOG, one reading of CONFIG (open, read to its end, close), the message
//       line and the invocation line on standard output, each line built with the local
//       time and written with one write; and in the child, before its exec, every signal
//       disposition to its default, the signal mask emptied and every descriptor above 2
//       closed. It parses nothing, takes no lock and hands nothing to another thread.
//
// Where inotifyloop reads only when it has started everything it read, and starts with
// posix_spawn (dearer: its file actions, a stack mapped per start, the child's 64 signal
// resets), this floor is what an inotify-driven start cannot go below on this machine.
// The kernel's queue overflowing (records lost) is said on standard error.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

// The records read and not yet started, back to back as the kernel gave them.
static char* queue;
static size_t queueHead, queueTail, queueSize;

// Appends what one non-blocking read gives; false when nothing was there.
static int readRecords(int in) {
  if (queueHead == queueTail) queueHead = queueTail = 0;
  if (queueSize - queueTail < 65536) {
    if (queueHead > 0) {
      memmove(queue, queue + queueHead, queueTail - queueHead);
      queueTail -= queueHead;
      queueHead = 0;
    }
    while (queueSize - queueTail < 65536) {
      queueSize = queueSize ? 2 * queueSize : 1 << 20;
      queue = realloc(queue, queueSize);
      if (!queue) {
        perror("realloc");
        exit(1);
      }
    }
  }
  ssize_t n = read(in, queue + queueTail, 65536);
  if (n < 0) {
    if (errno == EAGAIN || errno == EINTR) return 0;
    perror("read");
    exit(1);
  }
  queueTail += (size_t)n;
  return n > 0;
}

// Read ends by pid, closed when the child is collected.
static int* pipes;
static const int kMaxPid = 1 << 22;
static int running;
static int collectAt = 32;

// Collects every child that has ended.
static void collect(void) {
  pid_t done;
  while ((done = waitpid(-1, NULL, WNOHANG)) > 0) {
    close(pipes[done % kMaxPid]);
    --running;
  }
}

// The work floor's lines: "<date time> [ALRT] [event_loop.cpp:NN] 创建文件 :  <path>\n" to
// standard output and the log file, then the message and the invocation line.
static void lines(int log, const char* message, const char* path) {
  time_t now = time(NULL);
  struct tm tm;
  localtime_r(&now, &tm);
  char line[PATH_MAX + 256];
  int n = snprintf(line, sizeof line,
                   "%04d-%02d-%02d %02d:%02d:%02d [ALRT] [event_loop.cpp:120] "
                   "\xe5\x88\x9b\xe5\xbb\xba\xe6\x96\x87\xe4\xbb\xb6 :  %s\n",
                   tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                   path);
  if (write(1, line, (size_t)n) < 0 || write(log, line, (size_t)n) < 0) exit(1);
  n = snprintf(line, sizeof line, "%s\n", message);
  if (write(1, line, (size_t)n) < 0) exit(1);
  n = snprintf(line, sizeof line,
               "/usr/local/kwol_fsnotify/sbin/kwol_sendmail -c \"%s\" -i 1000001 -p bench -s ******\n",
               message);
  if (write(1, line, (size_t)n) < 0) exit(1);
}

// The work floor's reading of the configuration: the whole file, as the daemon reads it.
static void readConfig(const char* config) {
  static char buf[16384];
  int fd = open(config, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    perror(config);
    exit(1);
  }
  while (read(fd, buf, sizeof buf) > 0) {
  }
  close(fd);
}

int main(int argc, char** argv) {
  const char* config = NULL;
  int log = -1;
  if (argc == 6 && strcmp(argv[1], "-w") == 0) {
    config = argv[2];
    log = open(argv[3], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0664);
    if (log < 0) {
      perror(argv[3]);
      return 1;
    }
    argv += 3;
    argc -= 3;
  }
  if (argc != 3) {
    fprintf(stderr, "usage: %s [-w CONFIG LOG] PROGRAM DIR\n", argv[0]);
    return 2;
  }
  const int work = config != NULL;
  const char* program = argv[1];
  const char* dir = argv[2];
  int in = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (in < 0 || inotify_add_watch(in, dir, IN_CREATE) < 0) {
    perror(dir);
    return 1;
  }
  int nullIn = open("/dev/null", O_RDONLY | O_CLOEXEC);
  int nullOut = open("/dev/null", O_WRONLY | O_CLOEXEC);
  pipes = malloc(sizeof(int) * (size_t)kMaxPid);
  if (nullIn < 0 || nullOut < 0 || !pipes) {
    perror("/dev/null");
    return 1;
  }
  char message[PATH_MAX + 64];
  int prefix = snprintf(message, sizeof message,
                        "192.0.2.10 00:00:00 \xe5\x88\x9b\xe5\xbb\xba\xe6\x96\x87\xe4\xbb\xb6 %s/",
                        dir);
  char* args[] = {(char*)program, "-c",    message, "-i",           "1000001",
                  "-p",           "bench", "-s",    "bench-secret", NULL};
  for (;;) {
    if (queueHead == queueTail) {
      // Nothing left to start: collect what has ended, then sleep until a record comes.
      collect();
      if (!readRecords(in)) {
        struct pollfd p = {in, POLLIN, 0};
        if (poll(&p, 1, -1) < 0 && errno != EINTR) {
          perror("poll");
          return 1;
        }
        continue;
      }
    } else {
      // Whatever the kernel has queued meanwhile comes into this queue before the next start.
      readRecords(in);
    }
    struct inotify_event* e = (struct inotify_event*)(queue + queueHead);
    queueHead += sizeof *e + e->len;
    if (e->mask & IN_Q_OVERFLOW) fprintf(stderr, "vforkloop: the kernel's queue overflowed\n");
    if (!(e->mask & IN_CREATE) || e->len == 0) continue;
    snprintf(message + prefix, sizeof message - (size_t)prefix, "%s", e->name);
    if (work) {
      const char* path = message + prefix - strlen(dir) - 1;
      struct stat st;
      if (lstat(path, &st) != 0) continue;
      readConfig(config);
      lines(log, message, path);
    }

    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) {
      perror("pipe2");
      return 1;
    }
    pid_t pid = vfork();
    if (pid == 0) {
      if (work) {
        // What the daemon's child does because the daemon cannot know which signals its
        // parent left ignored, nor which descriptors it left open.
        struct sigaction dfl;
        memset(&dfl, 0, sizeof dfl);
        for (int sig = 1; sig <= 64; ++sig)
          if (sig != SIGKILL && sig != SIGSTOP) syscall(SYS_rt_sigaction, sig, &dfl, NULL, 8);
        sigset_t none;
        sigemptyset(&none);
        syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, NULL, 8);
      }
      // dup2 onto 0, 1 and 2 leaves the copies without close-on-exec; every other
      // descriptor of this program is close-on-exec, and no signal is handled or blocked.
      if (dup2(nullIn, 0) < 0 || dup2(p[1], 1) < 0 || dup2(nullOut, 2) < 0) _exit(127);
      if (work) syscall(SYS_close_range, 3, ~0U, 0);
      execve(program, args, environ);
      _exit(127);
    }
    close(p[1]);
    if (pid < 0) {
      perror("vfork");
      return 1;
    }
    pipes[pid % kMaxPid] = p[0];
    // Collected in batches of about 32: one wait4 per child, and one per batch that finds
    // none, however long the children run.
    if (++running >= collectAt) {
      collect();
      collectAt = running + 32;
    }
  }
}
