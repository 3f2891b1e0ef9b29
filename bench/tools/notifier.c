// A notifier that only records that it ran: one line "<CLOCK_REALTIME in ns> <message>\n",
// appended with one write to the file RECORD_FILE (fixed when this program is compiled).
// The message is the argument after "-c" (the daemon's command line), else the first
// argument (a command line such as "dir/name").
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#ifndef RECORD_FILE
#error "compile with -DRECORD_FILE='\"/path/of/the/record\"'"
#endif

int main(int argc, char** argv) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  const char* message = argc > 1 ? argv[1] : "";
  for (int i = 1; i + 1 < argc; ++i) {
    if (strcmp(argv[i], "-c") == 0) {
      message = argv[i + 1];
      break;
    }
  }
  char line[8192];
  int n = snprintf(line, sizeof line, "%lld %s\n", (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec,
                   message);
  if (n < 0) return 1;
  if (n >= (int)sizeof line) {
    n = (int)sizeof line;
    line[n - 1] = '\n';
  }
  int fd = open(RECORD_FILE, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return 1;
  return write(fd, line, (size_t)n) == n ? 0 : 1;
}
