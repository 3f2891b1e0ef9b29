// The recording notifier: writes its argument vector, its open descriptors, its working
// directory and its signal state to one file per run, atomically (written, then renamed).
// It finds the folder for its records in a file beside itself, "<argv[0]>.where", and
// holds on after recording while "<argv[0]>.hold" exists.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>

namespace {

void field(std::string& out, const std::string& key, const std::string& value) {
  out += key + " " + std::to_string(value.size()) + "\n" + value + "\n";
}

std::string slurp(const char* path) {
  std::string s;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return s;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
  close(fd);
  return s;
}

std::string statusLine(const std::string& status, const char* key) {
  auto at = status.find(key);
  if (at == std::string::npos) return {};
  at += strlen(key);
  while (at < status.size() && (status[at] == '\t' || status[at] == ' ')) ++at;
  return status.substr(at, status.find('\n', at) - at);
}

}  // namespace

int main(int argc, char** argv) {
  std::string rec;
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
      field(fds, "fd" + std::to_string(fd), target);
    }
    closedir(d);
  }
  for (int i = 0; i < argc; ++i) field(rec, "arg", argv[i]);
  rec += fds;
  char cwd[PATH_MAX];
  field(rec, "cwd", getcwd(cwd, sizeof cwd) ? cwd : "");
  std::string status = slurp("/proc/self/status");
  field(rec, "sigblk", statusLine(status, "SigBlk:"));
  field(rec, "sigign", statusLine(status, "SigIgn:"));

  std::string where = slurp((std::string(argv[0]) + ".where").c_str());
  while (!where.empty() && where.back() == '\n') where.pop_back();
  if (where.empty()) return 1;
  std::string name = where + "/rec." + std::to_string(getpid());
  std::string tmp = where + "/.tmp." + std::to_string(getpid());
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return 1;
  const char* p = rec.data();
  size_t left = rec.size();
  while (left > 0) {
    ssize_t n = write(fd, p, left);
    if (n <= 0) return 1;
    p += n;
    left -= static_cast<size_t>(n);
  }
  close(fd);
  if (rename(tmp.c_str(), name.c_str()) != 0) return 1;
  // A messaging server that hangs: while "<argv[0]>.hold" exists, the run does not end
  // (a minute at most, should a test leave it behind).
  const std::string hold = std::string(argv[0]) + ".hold";
  for (int i = 0; i < 6000 && access(hold.c_str(), F_OK) == 0; ++i) usleep(10000);
  return 0;
}
