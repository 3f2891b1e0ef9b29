// The stand-in notifier of the unit and end-to-end tests. It records what it was started
// with: its argument vector, its open descriptors (what each refers to, and its access
// mode), its working directory, its process group, its environment and its signal state,
// in one record format (see kit.hpp), written atomically (written, then renamed).
//
// Where the record goes: the file that KWOL_STUB_RECORD names, or else, when the file
// "<argv[0]>.where" beside the program names a folder, a file "rec.<pid>.<time>" in that folder.
// Then it writes KWOL_STUB_FLOOD bytes to standard output (one short line without it), holds
// on while "<argv[0]>.hold" exists (a messaging server that hangs; a minute at most), sleeps
// KWOL_STUB_SLEEP_MS milliseconds (a slow one; with KWOL_STUB_IGNORE_TERM it ignores SIGTERM
// from the start), and exits 0, or with the status KWOL_STUB_EXIT names, or is killed by the signal
// KWOL_STUB_SIGNAL names.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <string>

namespace {

void field(std::string& out, const std::string& key, const std::string& value) {
  out += key + " " + std::to_string(value.size()) + "\n" + value + "\n";
}

std::string slurp(const std::string& path) {
  std::string s;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return s;
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) s.append(buf, static_cast<size_t>(n));
  close(fd);
  return s;
}

bool writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

std::string statusLine(const std::string& status, const char* key) {
  auto at = status.find(key);
  if (at == std::string::npos) return {};
  at += strlen(key);
  while (at < status.size() && (status[at] == '\t' || status[at] == ' ')) ++at;
  return status.substr(at, status.find('\n', at) - at);
}

std::string describe(int argc, char** argv) {
  // Descriptors first, before this program opens anything of its own.
  std::string fds;
  if (DIR* d = opendir("/proc/self/fd")) {
    int own = dirfd(d);
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      int fd = atoi(e->d_name);
      if (fd == own) continue;
      char target[PATH_MAX];
      ssize_t n = readlinkat(own, e->d_name, target, sizeof target - 1);
      target[n < 0 ? 0 : n] = '\0';
      int acc = fcntl(fd, F_GETFL) & O_ACCMODE;
      field(fds, "fd" + std::to_string(fd), target);
      field(fds, "mode" + std::to_string(fd), acc == O_RDONLY ? "r" : acc == O_WRONLY ? "w" : "rw");
    }
    closedir(d);
  }
  std::string rec;
  for (int i = 0; i < argc; ++i) field(rec, "arg", argv[i]);
  rec += fds;
  char cwd[PATH_MAX];
  field(rec, "cwd", getcwd(cwd, sizeof cwd) ? cwd : "");
  field(rec, "pgrp", std::to_string(getpgrp()));
  for (char** e = environ; *e; ++e) field(rec, "env", *e);
  std::string status = slurp("/proc/self/status");
  field(rec, "sigblk", statusLine(status, "SigBlk:"));
  field(rec, "sigign", statusLine(status, "SigIgn:"));
  return rec;
}

bool store(const std::string& path, const std::string& rec) {
  const std::string tmp = path + ".tmp";
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = writeAll(fd, rec.data(), rec.size());
  close(fd);
  return ok && rename(tmp.c_str(), path.c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (getenv("KWOL_STUB_IGNORE_TERM")) signal(SIGTERM, SIG_IGN);
  const std::string self = argv[0];
  std::string where = slurp(self + ".where");
  while (!where.empty() && where.back() == '\n') where.pop_back();
  if (const char* file = getenv("KWOL_STUB_RECORD")) {
    if (!store(file, describe(argc, argv))) return 1;
  } else if (!where.empty()) {
    // The pid alone is no name: on a busy machine the pids wrap around during a long test,
    // and a later notifier of the same pid would overwrite an earlier one's record.
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const std::string name = "/rec." + std::to_string(getpid()) + "." + std::to_string(now.tv_sec) +
                             std::to_string(1000000000L + now.tv_nsec);
    if (!store(where + name, describe(argc, argv))) return 1;
  }
  if (const char* flood = getenv("KWOL_STUB_FLOOD")) {
    static char block[65536];
    memset(block, 'x', sizeof block);
    for (size_t left = strtoull(flood, nullptr, 10); left > 0;) {
      size_t n = left < sizeof block ? left : sizeof block;
      if (!writeAll(1, block, n)) return 1;
      left -= n;
    }
  } else {
    writeAll(1, "sent\n", 5);
  }
  const std::string hold = self + ".hold";
  for (int i = 0; i < 6000 && access(hold.c_str(), F_OK) == 0; ++i) usleep(10000);
  if (const char* ms = getenv("KWOL_STUB_SLEEP_MS")) {
    struct timespec t = {atol(ms) / 1000, (atol(ms) % 1000) * 1000000L};
    while (nanosleep(&t, &t) != 0) {
    }
  }
  if (const char* sig = getenv("KWOL_STUB_SIGNAL")) kill(getpid(), atoi(sig));
  if (const char* status = getenv("KWOL_STUB_EXIT")) return atoi(status);
  return 0;
}
