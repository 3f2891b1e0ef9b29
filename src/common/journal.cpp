#include "common/journal.hpp"

#include <sys/stat.h>
#include <sys/uio.h>
// The library adds the location of its own call to every entry unless told not to; the
// entries carry the daemon's location instead.
#define SD_JOURNAL_SUPPRESS_LOCATION
#include <systemd/sd-journal.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kwol {

namespace {

std::atomic<bool> gStdout{false};
std::atomic<bool> gStderr{false};

bool parseNumber(std::string_view text, unsigned long long& value) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

namespace {
thread_local std::string lateSinceText;
}  // namespace

void setLateSince(std::string since) {
  lateSinceText = std::move(since);
}

std::string_view lateSince() {
  return lateSinceText.empty() ? std::string_view("1") : std::string_view(lateSinceText);
}

std::string_view messageId(EntryKind kind) {
  switch (kind) {
    case EntryKind::Change:
      return "99706d71ba21426388057db8d8d570fe";
    case EntryKind::Watch:
      return "83e4182204f349c6bc523386627f39de";
    case EntryKind::WatchFailure:
      return "86baa650b3fc4de6a043398b38328886";
    case EntryKind::NotifierFailure:
      return "573dd8e0c6dd445491aa0a75c0388e32";
    case EntryKind::Error:
      return "9bdec7651d83425094cfe1628bbacaa8";
    case EntryKind::Summary:
      return "2e9a271a0b0b4fe29bc2649d67b92129";
    case EntryKind::Notification:
      return "9e099d2ca1114c17b2f1b6ddac248294";
    case EntryKind::LateChange:
      return "1ae8fccf47b9404e8841783647485d60";
  }
  return {};
}

namespace {

// The roots, added at start-up while loops already look paths up: each list is replaced
// whole by a longer one and the older ones are kept (a lookup may still hold one), so a
// lookup needs no lock. Never destroyed: lookups go on up to the end of the process.
std::mutex gTreesLock;
std::atomic<const std::vector<std::string>*> gTrees{nullptr};
std::vector<std::unique_ptr<const std::vector<std::string>>>& treeLists() {
  static auto* lists = new std::vector<std::unique_ptr<const std::vector<std::string>>>;
  return *lists;
}

}  // namespace

void addJournalTree(const std::string& root) {
  std::lock_guard hold(gTreesLock);
  const std::vector<std::string>* old = gTrees.load(std::memory_order_acquire);
  if (old && std::find(old->begin(), old->end(), root) != old->end()) return;
  auto next = old ? std::make_unique<std::vector<std::string>>(*old)
                  : std::make_unique<std::vector<std::string>>();
  next->push_back(root);
  gTrees.store(next.get(), std::memory_order_release);
  treeLists().push_back(std::move(next));
}

std::string_view journalTreeOf(std::string_view path) {
  const std::vector<std::string>* roots = gTrees.load(std::memory_order_acquire);
  if (!roots) return {};
  std::string_view best;
  for (const std::string& r : *roots) {
    if (!path.starts_with(r) || r.size() <= best.size()) continue;
    if (path.size() == r.size() || r == "/" || path[r.size()] == '/') best = r;
  }
  return best;
}

bool streamIsJournal(std::string_view journalStream, int fd) {
  auto colon = journalStream.find(':');
  if (colon == std::string_view::npos) return false;
  unsigned long long device = 0, inode = 0;
  if (!parseNumber(journalStream.substr(0, colon), device) ||
      !parseNumber(journalStream.substr(colon + 1), inode))
    return false;
  struct stat status;
  if (::fstat(fd, &status) != 0) return false;
  return static_cast<unsigned long long>(status.st_dev) == device &&
         static_cast<unsigned long long>(status.st_ino) == inode;
}

void detectJournal() {
  const char* stream = std::getenv("JOURNAL_STREAM");
  if (!stream) return;
  gStdout.store(streamIsJournal(stream, 1), std::memory_order_relaxed);
  gStderr.store(streamIsJournal(stream, 2), std::memory_order_relaxed);
}

bool stdoutIsJournal() {
  return gStdout.load(std::memory_order_relaxed);
}
bool stderrIsJournal() {
  return gStderr.load(std::memory_order_relaxed);
}

bool journalSend(int priority, std::string_view message,
                 std::initializer_list<JournalField> fields) {
  // "NAME=value" for each field; the library sends values that hold a line feed in the
  // protocol's binary form. One buffer per task, kept between entries.
  thread_local std::string buffer;
  thread_local std::vector<iovec> parts;
  buffer.clear();
  parts.clear();
  std::vector<std::pair<size_t, size_t>> spans;  // offsets into buffer, taken once it is built
  spans.reserve(fields.size() + 3);
  auto add = [&](std::string_view name, std::string_view value) {
    size_t at = buffer.size();
    buffer.append(name).append("=").append(value);
    spans.emplace_back(at, buffer.size() - at);
  };
  add("MESSAGE", message);
  const char digit = static_cast<char>('0' + (priority < 0 ? 0 : priority > 7 ? 7 : priority));
  add("PRIORITY", std::string_view(&digit, 1));
  add("SYSLOG_IDENTIFIER", "kwol_fsnotify");
  for (const JournalField& f : fields) add(f.name, f.value);
  for (auto [at, length] : spans) parts.push_back({buffer.data() + at, length});
  return ::sd_journal_sendv(parts.data(), static_cast<int>(parts.size())) >= 0;
}

}  // namespace kwol
