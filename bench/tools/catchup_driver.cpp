// The catch-up benchmark's driver: makes a tree, changes it, and runs the catch-up on it
// (the old listing read, the tree walked, the two compared, the new listing written).
//
//   catchup_driver make ROOT ENTRIES     a tree of about ENTRIES entries, one in 21 a directory
//   catchup_driver save ROOT LISTING     walks ROOT and writes its listing
//   catchup_driver change ROOT ROUND     about 0.1 % of the entries made, written, removed,
//                                        renamed or changed in mode; a directory renamed
//   catchup_driver catchup ROOT LISTING  the catch-up; prints one line of key=value figures
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <variant>
#include <vector>

#include "catchup/listing.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "catchup_driver: %s\n", what.c_str());
  std::exit(1);
}

const char* const kWords[] = {"config",  "handler", "index",    "module", "service", "report",
                              "image",   "data",    "util",     "client", "server",  "render",
                              "parser",  "session", "template", "widget", "schema",  "cache",
                              "account", "invoice", "message",  "upload", "thumb",   "backup"};
const char* const kExts[] = {".c",    ".h",  ".py",  ".json", ".txt",  ".md",  ".png", ".log",
                             ".html", ".js", ".css", ".cpp",  ".yaml", ".jpg", ".pdf", ""};
constexpr int kWordCount = sizeof kWords / sizeof *kWords;
constexpr int kExtCount = sizeof kExts / sizeof *kExts;

// A file of name and size, its size set without writing it (the walk reads no data). With
// a modification time, that time is set, as an unpacked archive or a copy keeps it: the
// change time is then now, and neither is close to its neighbour's, the harder case for the
// listing's deltas.
void makeFile(const std::string& path, off_t size, std::int64_t mtimeNs = 0) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || ::ftruncate(fd, size) < 0) die("create " + path);
  if (mtimeNs) {
    const struct timespec times[2] = {{0, UTIME_OMIT},
                                      {mtimeNs / 1'000'000'000, mtimeNs % 1'000'000'000}};
    if (::futimens(fd, times) < 0) die("futimens " + path);
  }
  ::close(fd);
}

// Breadth-first: every directory gets 20 files and, while entries remain, 5 directories.
void make(const std::string& root, long entries) {
  if (::mkdir(root.c_str(), 0755) < 0) die("mkdir " + root);
  std::vector<std::string> level{root}, next;
  long made = 1;
  unsigned seed = 1;
  const auto rnd = [&seed] { return seed = seed * 1103515245u + 12345u, (seed >> 8); };
  while (made < entries && !level.empty()) {
    next.clear();
    for (const std::string& dir : level) {
      for (int f = 0; f < 20 && made < entries; ++f, ++made) {
        const unsigned r = rnd();
        // Any moment of the last three years, to the nanosecond.
        const std::int64_t mtime =
            1'700'000'000'000'000'000 +
            static_cast<std::int64_t>(rnd()) * 1'000'000'000 % 94'000'000'000'000'000 +
            rnd() % 1'000'000'000;
        makeFile(dir + "/" + kWords[r % kWordCount] + "_" + std::to_string(f) +
                     kExts[(r >> 5) % kExtCount],
                 static_cast<off_t>(r % 200000), mtime);
      }
      for (int d = 0; d < 5 && made < entries; ++d, ++made) {
        const std::string sub =
            dir + "/" + kWords[rnd() % kWordCount] + (d % 2 ? "s" : "") + std::to_string(d);
        if (::mkdir(sub.c_str(), 0755) < 0) die("mkdir " + sub);
        next.push_back(sub);
      }
    }
    level.swap(next);
  }
  std::printf("made %ld entries\n", made);
}

void save(const std::string& root, const std::string& file) {
  kwol::Listing l;
  l.trees.push_back(kwol::listTree(root, {}));
  if (kwol::Status st = kwol::writeListing(file, l); !st.ok()) die(st.error().text);
}

void change(const std::string& root, int round) {
  const kwol::TreeListing t = kwol::listTree(root, {});
  int counts[6] = {};
  std::string moved;
  for (std::size_t i = 1; i < t.entries.size(); ++i) {
    const kwol::ListedEntry& e = t.entries[i];
    const std::string path = root + "/" + e.path;
    const std::size_t pick = (i * 7919 + static_cast<std::size_t>(round) * 104729) % 1000;
    if (e.type == kwol::EntryType::Directory) {
      if (pick == 0) {
        makeFile(path + "/new_" + std::to_string(round) + ".txt", 10);
        ++counts[0];
      } else if (pick == 1 && moved.empty() && e.path.find('/') != std::string::npos) {
        moved = path;  // renamed last, so that the changes beneath it find their paths
      }
      continue;
    }
    switch (pick) {
      case 2:
        makeFile(path, static_cast<off_t>(e.size + 1));
        ++counts[1];
        break;
      case 3:
        if (::unlink(path.c_str()) == 0) ++counts[2];
        break;
      case 4:
        if (::rename(path.c_str(), (path + ".renamed").c_str()) == 0) ++counts[3];
        break;
      case 5:
        if (::chmod(path.c_str(), 0600) == 0) ++counts[4];
        break;
    }
  }
  if (!moved.empty() &&
      ::rename(moved.c_str(), (moved + "_moved" + std::to_string(round)).c_str()) == 0)
    ++counts[5];
  std::printf("made %d written %d removed %d renamed %d chmod %d directories renamed %d\n",
              counts[0], counts[1], counts[2], counts[3], counts[4], counts[5]);
}

void catchup(const std::string& root, const std::string& file) {
  const Clock::time_point start = Clock::now();
  auto old = kwol::readListing(file);
  if (auto* error = std::get_if<kwol::ListingError>(&old)) die(error->text);
  const kwol::Listing& before = std::get<kwol::Listing>(old);
  const double read = since(start);
  Clock::time_point t = Clock::now();
  kwol::Listing now;
  now.trees.push_back(kwol::listTree(root, {}));
  const double walk = since(t);
  t = Clock::now();
  const std::vector<kwol::LateChange> changes =
      kwol::compareTrees(before.trees.at(0), now.trees[0]);
  const double compare = since(t);
  t = Clock::now();
  if (kwol::Status st = kwol::writeListing(file, now); !st.ok()) die(st.error().text);
  const double write = since(t);
  const double total = since(start);
  struct stat s;
  if (::stat(file.c_str(), &s) < 0) die("stat " + file);
  struct rusage ru;
  ::getrusage(RUSAGE_SELF, &ru);
  const std::size_t entries = now.trees[0].entries.size();
  std::printf(
      "seconds=%.3f read=%.3f walk=%.3f compare=%.3f write=%.3f entries=%zu changes=%zu "
      "bytes_per_entry=%.2f maxrss_kb=%ld\n",
      total, read, walk, compare, write, entries, changes.size(),
      static_cast<double>(s.st_size) / static_cast<double>(entries), ru.ru_maxrss);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) die("usage: catchup_driver make|save|change|catchup ROOT ARG");
  const std::string cmd = argv[1], root = argv[2], arg = argv[3];
  if (cmd == "make")
    make(root, std::atol(arg.c_str()));
  else if (cmd == "save")
    save(root, arg);
  else if (cmd == "change")
    change(root, std::atoi(arg.c_str()));
  else if (cmd == "catchup")
    catchup(root, arg);
  else
    die("unknown command " + cmd);
  return 0;
}
