// The one way the bench's C tools start the notifier, so that the spawn loop and the inotify
// floor start it alike (and as the daemon does): posix_spawn with every signal at its default
// and none blocked, standard output on a pipe of its own, the null device as standard input
// and error, and the arguments of a notification ("-c MESSAGE" and the three credentials).
// Included by one source file each; compile with _GNU_SOURCE (pipe2).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

extern char** environ;

static posix_spawnattr_t spawnAttributes;

// Once, before the first start.
static void initSpawn(void) {
  sigset_t empty, all;
  sigemptyset(&empty);
  sigfillset(&all);
  posix_spawnattr_init(&spawnAttributes);
  posix_spawnattr_setflags(&spawnAttributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setsigmask(&spawnAttributes, &empty);
  posix_spawnattr_setsigdefault(&spawnAttributes, &all);
}

// Starts PROGRAM with MESSAGE; gives its pid and the read end of its output pipe. Ends the
// tool on a failure.
static pid_t spawnNotifier(const char* program, const char* message, int* readEnd) {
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
  char* argv[] = {(char*)program, "-c",    (char*)message, "-i",           "1000001",
                  "-p",           "bench", "-s",           "bench-secret", NULL};
  pid_t pid;
  int rc = posix_spawn(&pid, program, &fa, &spawnAttributes, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  close(p[1]);
  if (rc != 0) {
    fprintf(stderr, "posix_spawn: %s\n", strerror(rc));
    exit(1);
  }
  *readEnd = p[0];
  return pid;
}
