// A stand-in for the notifier in the dispatch and reaper tests. With KWOL_STUB_RECORD set
// it records what it was started with (arguments, open descriptors, working directory,
// process group, the variable KWOL_STUB_PROBE, signal mask and ignored signals) to that file,
// atomically. With KWOL_STUB_FLOOD set it writes that many bytes to standard output; otherwise
// one short line. Then it exits 0, or with the status KWOL_STUB_EXIT names, or is killed by
// the signal KWOL_STUB_SIGNAL names.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

namespace {

std::string readFile(const char* path) {
  std::string out;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fd);
  return out;
}

void writeAllTo(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w <= 0) return;
    p += w;
    n -= static_cast<size_t>(w);
  }
}

void record(const char* path, int argc, char** argv) {
  // Descriptors first, before this program opens any of its own.
  std::string fds;
  DIR* dir = opendir("/proc/self/fd");
  if (dir) {
    int own = dirfd(dir);
    while (dirent* e = readdir(dir)) {
      if (e->d_name[0] == '.') continue;
      int fd = atoi(e->d_name);
      if (fd == own) continue;
      char link[64], target[PATH_MAX];
      snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
      ssize_t n = readlink(link, target, sizeof target - 1);
      target[n < 0 ? 0 : n] = '\0';
      int acc = fcntl(fd, F_GETFL) & O_ACCMODE;
      const char* mode = acc == O_RDONLY ? "r" : acc == O_WRONLY ? "w" : "rw";
      fds += "fd " + std::to_string(fd) + " " + mode + " " + target + "\n";
    }
    closedir(dir);
  }

  std::string out = "argc " + std::to_string(argc) + "\n";
  for (int i = 0; i < argc; ++i) {
    out += "arg " + std::to_string(strlen(argv[i])) + "\n";
    out += argv[i];
    out += "\n";
  }
  out += fds;
  char cwd[PATH_MAX];
  out += "cwd ";
  out += getcwd(cwd, sizeof cwd) ? cwd : "?";
  out += "\n";
  out += "pgrp " + std::to_string(getpgrp()) + "\n";
  if (const char* probe = getenv("KWOL_STUB_PROBE")) out += "probe " + std::string(probe) + "\n";
  std::string status = readFile("/proc/self/status");
  for (const char* key : {"SigBlk:", "SigIgn:"}) {
    size_t at = status.find(key);
    if (at == std::string::npos) continue;
    out += status.substr(at, status.find('\n', at) - at + 1);
  }

  std::string tmp = std::string(path) + ".tmp";
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  writeAllTo(fd, out.data(), out.size());
  close(fd);
  rename(tmp.c_str(), path);
}

}  // namespace

int main(int argc, char** argv) {
  if (const char* path = getenv("KWOL_STUB_RECORD")) record(path, argc, argv);
  if (const char* flood = getenv("KWOL_STUB_FLOOD")) {
    static char block[65536];
    memset(block, 'x', sizeof block);
    size_t left = strtoull(flood, nullptr, 10);
    while (left > 0) {
      size_t n = left < sizeof block ? left : sizeof block;
      ssize_t w = write(1, block, n);
      if (w <= 0) return 1;
      left -= static_cast<size_t>(w);
    }
  } else {
    writeAllTo(1, "sent\n", 5);
  }
  if (const char* sig = getenv("KWOL_STUB_SIGNAL")) kill(getpid(), atoi(sig));
  if (const char* status = getenv("KWOL_STUB_EXIT")) return atoi(status);
  return 0;
}
