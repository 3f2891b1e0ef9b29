// The two backends side by side under one tar extraction: creations and writes the reader
// missed (against the archive's listing), and the process's processor time per changed
// entry. Each round runs both, in alternating order, on the same file system, with the
// reader on its own thread as in the daemon and the items taken as they come.
//
//   sudo ./build-bench/bench/backends_bench [ROUNDS] [tmpfs|ext4] (FILES=20000 DIRS=2001)
//
// Needs root: it works in a mount namespace of its own, on a tmpfs or an ext4 image it
// mounts there. Prints one line per run, then per backend the medians, and the median of the
// per-round ratios of processor time (fanotify over inotify) with their spread.
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "event_loop.hpp"
#include "registration.hpp"
#include "watch/fanotify/backend.hpp"
#include "watch/inotify/backend.hpp"
#include "watch/watcher.hpp"

using namespace kwol;

namespace {

double cpuSeconds() {
  rusage u;
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

int sh(const std::string& script) {
  return std::system(script.c_str());
}

struct Run {
  std::size_t missedMade = 0, missedWrites = 0;
  double cpuPerChange = 0;  // seconds
};

Run extract(bool fanotify, const std::string& archive, const std::string& dest,
            const std::set<std::string>& dirs, const std::set<std::string>& files) {
  Run out;
  sh("rm -rf '" + dest + "' && mkdir '" + dest + "'");
  std::unique_ptr<WatchBackend> backend;
  if (fanotify) {
    auto b = FanotifyBackend::open();
    if (!b) {
      std::fprintf(stderr, "fanotify: %s\n", b.error().text.c_str());
      std::exit(1);
    }
    backend = std::move(b.value());
  } else {
    backend = std::move(InotifyBackend::open().value());
  }
  auto created =
      ChangeWatcher::create(std::move(backend), ReaderThread::Start, readerWork(handleCreate));
  if (!created) {
    std::fprintf(stderr, "watcher: %s\n", created.error().text.c_str());
    std::exit(1);
  }
  ChangeWatcher& w = *created.value();
  if (Status placed = w.addWatch(dest); !placed) {
    std::fprintf(stderr, "%s: %s\n", dest.c_str(), placed.error().text.c_str());
    std::exit(1);
  }
  w.rootWatched(dest);
  std::set<std::string> made, written;
  auto take = [&](const WatcherItem& item) {
    if (auto* ev = std::get_if<ChangeEvent>(&item)) {
      const std::string rel = ev->path.size() > dest.size() ? ev->path.substr(dest.size() + 1) : "";
      if (ev->kinds & kCreate) made.insert(rel);
      if (ev->kinds & kWrite) written.insert(rel);
    } else if (auto* batch = std::get_if<OutputBatch>(&item)) {
      for (const OutputLine& l : batch->lines)
        if (l.text == "创建文件 : " && l.arg.size() > dest.size())
          made.insert(l.arg.substr(dest.size() + 1));
    }
  };
  const double cpu0 = cpuSeconds();
  const pid_t pid = fork();
  if (pid == 0) {
    execlp("tar", "tar", "-xf", archive.c_str(), "-C", dest.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  auto quietSince = std::chrono::steady_clock::now();
  bool ended = false;
  for (;;) {
    if (!ended && waitpid(pid, &status, WNOHANG) == pid) ended = true;
    bool any = false;
    while (std::optional<WatcherItem> item = w.tryReceive()) {
      take(*item);
      any = true;
    }
    const auto now = std::chrono::steady_clock::now();
    if (any) quietSince = now;
    const bool whole = made.size() >= dirs.size() + files.size() && written.size() >= files.size();
    if (ended && (whole || now - quietSince > std::chrono::seconds(2))) break;
    if (!any) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const double cpu = cpuSeconds() - cpu0;
  for (const std::string& d : dirs) out.missedMade += !made.count(d);
  for (const std::string& f : files) {
    out.missedMade += !made.count(f);
    out.missedWrites += !written.count(f);
  }
  out.cpuPerChange = cpu / static_cast<double>(dirs.size() + files.size());
  return out;
}

// Seconds of wall time per directory for the backend to watch every directory of the tree
// at src (the kernel's work and the backend's own, no walk: the paths are listed before).
double watchAll(bool fanotify, const std::string& src, const std::vector<std::string>& dirs) {
  std::unique_ptr<WatchBackend> backend;
  if (fanotify) {
    backend = std::move(FanotifyBackend::open().value());
  } else {
    backend = std::move(InotifyBackend::open().value());
  }
  std::vector<std::string> paths{src};
  for (const std::string& d : dirs) paths.push_back(src + "/" + d);
  const auto t0 = std::chrono::steady_clock::now();
  for (const std::string& p : paths)
    if (!backend->watch(p, std::nullopt)) std::exit(1);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - t0;
  return took.count() / static_cast<double>(paths.size());
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 7;
  const std::string kind = argc > 2 ? argv[2] : "tmpfs";
  if (rounds < 1) {
    std::fprintf(stderr, "usage: %s [ROUNDS (1 or more)] [tmpfs|ext4]\n", argv[0]);
    return 2;
  }
  const int nFiles = std::getenv("FILES") ? std::atoi(std::getenv("FILES")) : 20000;
  const int nDirs = std::getenv("DIRS") ? std::atoi(std::getenv("DIRS")) : 2001;
  if (unshare(CLONE_NEWNS) != 0 ||
      mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    std::perror("a mount namespace of its own (needs root)");
    return 1;
  }
  char tmpl[] = "/var/tmp/kwol-backends.XXXXXX";
  const std::string top = mkdtemp(tmpl);
  const std::string mnt = top + "/mnt";
  mkdir(mnt.c_str(), 0755);
  if (kind == "ext4") {
    const std::string img = top + "/ext4.img";
    if (sh("truncate -s 1G '" + img + "' && mkfs.ext4 -q -F '" + img + "' && mount -o loop '" +
           img + "' '" + mnt + "'") != 0)
      return 1;
  } else if (mount("kwol-bench", mnt.c_str(), "tmpfs", 0, "mode=0755") != 0) {
    std::perror("tmpfs");
    return 1;
  }
  // The tree: DIRS directories nested three deep under a few tops, FILES files spread over
  // them, each with a few bytes (a write each).
  std::set<std::string> dirs, files;
  const std::string src = mnt + "/src";
  for (int d = 0; d < nDirs; ++d) {
    std::string path(1, 't');
    path += std::to_string(d % 10);
    if (d >= 10) path += "/m" + std::to_string(d % 100);
    if (d >= 100) path += "/l" + std::to_string(d);
    dirs.insert(path);
  }
  // The parents of every directory are directories of the tree too.
  for (std::set<std::string> more = dirs; const std::string& d : more)
    for (std::size_t s = d.find('/'); s != std::string::npos; s = d.find('/', s + 1))
      dirs.insert(d.substr(0, s));
  std::vector<std::string> list(dirs.begin(), dirs.end());
  for (const std::string& d : list) sh("mkdir -p '" + src + "/" + d + "'");
  for (int f = 0; f < nFiles; ++f) {
    const std::string path = list[f % list.size()] + "/f" + std::to_string(f);
    files.insert(path);
    std::ofstream(src + "/" + path) << "content " << f << "\n";
  }
  const std::string archive = mnt + "/a.tar";
  if (sh("tar -cf '" + archive + "' -C '" + src + "' .") != 0) return 1;
  std::printf("%s: %zu directories, %zu files\n", kind.c_str(), dirs.size(), files.size());

  std::vector<double> watchRatios, watchTimes[2];
  for (int round = 0; round < rounds; ++round) {
    double t[2];
    for (int i = 0; i < 2; ++i) {
      const bool fan = (round + i) % 2 == 1;
      t[fan] = watchAll(fan, src, list);
    }
    watchTimes[0].push_back(t[0]);
    watchTimes[1].push_back(t[1]);
    watchRatios.push_back(t[1] / t[0]);
  }
  std::sort(watchRatios.begin(), watchRatios.end());
  std::printf(
      "watching %zu directories: inotify %.2f us, fanotify %.2f us per directory; "
      "fanotify / inotify: median %.3f [%.3f-%.3f]\n",
      list.size() + 1, median(watchTimes[0]) * 1e6, median(watchTimes[1]) * 1e6,
      median(watchRatios), watchRatios.front(), watchRatios.back());

  std::vector<double> ratios;
  std::vector<double> cpu[2];
  std::vector<double> missedWrites[2], missedMade[2];
  for (int round = 0; round < rounds; ++round) {
    Run r[2];
    for (int i = 0; i < 2; ++i) {
      const bool fan = (round + i) % 2 == 1;
      r[fan] = extract(fan, archive, mnt + "/dest", dirs, files);
      std::printf("round %d %-8s missed creations %5zu, writes %5zu; %.2f us per change\n", round,
                  fan ? "fanotify" : "inotify", r[fan].missedMade, r[fan].missedWrites,
                  r[fan].cpuPerChange * 1e6);
    }
    for (int b = 0; b < 2; ++b) {
      cpu[b].push_back(r[b].cpuPerChange);
      missedWrites[b].push_back(static_cast<double>(r[b].missedWrites));
      missedMade[b].push_back(static_cast<double>(r[b].missedMade));
    }
    ratios.push_back(r[1].cpuPerChange / r[0].cpuPerChange);
  }
  for (int b = 0; b < 2; ++b)
    std::printf("%-8s median: missed creations %.0f, writes %.0f; %.2f us per change\n",
                b ? "fanotify" : "inotify", median(missedMade[b]), median(missedWrites[b]),
                median(cpu[b]) * 1e6);
  std::sort(ratios.begin(), ratios.end());
  std::printf(
      "processor time per change, fanotify / inotify: median %.3f [%.3f-%.3f] over %d rounds\n",
      median(ratios), ratios.front(), ratios.back(), rounds);
  umount2(mnt.c_str(), MNT_DETACH);
  sh("rm -rf '" + top + "'");
  return 0;
}
