#include "watch/watcher.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <optional>
#include <system_error>
#include <thread>

#include "common/health.hpp"
#include "common/output.hpp"
#include "watch/inotify/backend.hpp"
#include "watch/path.hpp"

namespace kwol {

namespace {
constexpr std::size_t kReadBuffer = 65536;
// A walk takes the kernel's records every 16 directories, one poll each time: a burst
// cannot fill the kernel's queue (16,384 records by default) in the time 16 directories
// take. What is taken waits in memory, up to 256 MiB (some 6 million records).
constexpr std::uint32_t kDrainEvery = 16;
constexpr std::size_t kDrainedMax = std::size_t{256} << 20;

// What a queued item costs in memory: the item and its path's heap bytes, if any.
std::size_t itemBytes(const std::string& path) {
  return sizeof(WatcherItem) + (path.size() > 15 ? path.size() + 17 : 0);
}
}  // namespace

std::string watchFailure(std::string_view path, const Error& error) {
  std::string text(path);
  text += ": ";
  text += error.text;
  if (error.code == ENOSPC) {
    text +=
        " (the limit on inotify watches is reached: raise the sysctl fs.inotify.max_user_watches;"
        " this tree and the trees after it are watched only in part)";
  }
  return text;
}

Result<std::unique_ptr<ChangeWatcher>> ChangeWatcher::create(ReaderThread reader, ReaderWork work) {
  Result<std::unique_ptr<InotifyBackend>> backend = InotifyBackend::open();
  if (!backend) return backend.error();
  return create(std::move(backend.value()), reader, std::move(work));
}

Result<std::unique_ptr<ChangeWatcher>> ChangeWatcher::create(std::unique_ptr<WatchBackend> backend,
                                                             ReaderThread reader, ReaderWork work) {
  UniqueFd wake(eventfd(0, EFD_CLOEXEC));
  if (!wake.valid()) return Error{"eventfd: " + systemMessage(errno)};
  // Without it (no /proc), mounts go unseen, as inotify alone leaves them.
  UniqueFd mounts(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
  std::unique_ptr<ChangeWatcher> watcher(
      new ChangeWatcher(std::move(backend), std::move(wake), std::move(mounts), std::move(work)));
  watcher->mountPoints_ = watcher->readMountPoints();
  if (reader == ReaderThread::None) return watcher;
  try {
    watcher->reader_ = std::thread([w = watcher.get()] { w->readerLoop(); });
  } catch (const std::system_error& e) {
    // Refused by the system (the limit on processes, or on address space for its stack).
    return Error{"cannot start the reader thread: " + systemMessage(e.code().value()),
                 e.code().value()};
  }
  return watcher;
}

ChangeWatcher::~ChangeWatcher() {
  if (reader_.joinable()) {
    const std::uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);  // an eventfd write of 1 cannot fail here
    reader_.join();
  }
}

Status ChangeWatcher::addWatch(std::string_view path, bool* known) {
  // Each task's own, kept: a registration asks for a watch per directory, by a path that
  // is clean already, and a copy of it costs no allocation then.
  thread_local std::string clean;
  if (isCleanPath(path)) {
    clean.assign(path);
  } else {
    clean = cleanPath(path);
  }
  auto tables = tables_.lock();
  // One lookup for the mask and for the entry the answer goes to.
  const WatchTables::WatchSlot at = tables->lookUp(clean);
  const std::optional<WatchRecord> entry = tables->recordAt(at);
  Result<WatchBackend::Placed> placed =
      backend_->watch(clean, entry ? std::optional(entry->mask) : std::nullopt);
  if (!placed) return placed.error();
  const int wd = placed.value().wd;
  const bool same = entry && static_cast<int>(entry->wd) == wd;
  if (!same && leavesLater(*tables, clean)) {
    // The reader is behind the disk: the directory of the record at hand left this path
    // (a record still to be handled says so), and what stands there now is a later one,
    // whose own record comes. As far as the records go, the path holds no directory now.
    if (!tables->findPath(wd)) (void)backend_->unwatch(wd);  // placed just now
    return Error{systemMessage(ENOENT), ENOENT};
  }
  if (known) *known = same;
  // A directory watched by another path already: this path may be a link's to it.
  bool alias = same && entry->alias;
  if (!same && tables->findPath(wd)) {
    struct stat st;
    alias = ::lstat(clean.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
  }
  // A descriptor other than the entry's means a new directory at the path; the old one's
  // kernel watch, held by no path now, would only report under wrong paths.
  std::optional<int> unheld = tables->addWatched(
      at, WatchRecord{static_cast<std::uint32_t>(wd), placed.value().mask, alias});
  if (unheld) (void)backend_->unwatch(*unheld);  // may be gone already
  return Status::success();
}

Status ChangeWatcher::removeWatch(std::string_view path) {
  const std::string clean = cleanPath(path);
  auto tables = tables_.lock();  // held until the kernel has answered
  WatchTables::Forgotten gone = tables->forgetWatch(clean);
  if (!gone.found) return Error{"no watch for path " + clean};
  // Another path holding the same descriptor keeps the kernel's watch.
  if (gone.drop) return backend_->unwatch(*gone.drop);
  return Status::success();
}

Status ChangeWatcher::removeWatchTree(std::string_view path) {
  const std::string clean = cleanPath(path);
  std::vector<int> drop;
  auto tables = tables_.lock();  // held until the kernel has answered
  if (!tables->forgetTree(clean, drop)) return Error{"no watch for path " + clean};
  return backend_->unwatchTree(clean, drop);
}

std::optional<WatchRecord> ChangeWatcher::watchEntry(std::string_view path) const {
  return tables_.lock()->findWatch(path);
}

std::optional<std::string> ChangeWatcher::pathEntry(int wd) const {
  auto tables = tables_.lock();
  auto p = tables->findPath(wd);
  if (!p) return std::nullopt;
  return std::string(*p);
}

std::size_t ChangeWatcher::watchCount() const {
  return tables_.lock()->watchCount();
}

void ChangeWatcher::readerLoop() {
  liveness::enroll();
  std::vector<char> buffer(kReadBuffer);
  std::vector<RawRecord> records;
  // Room for as many records as a read of inotify's can hold (one header each, at least):
  // a capacity only, grown if a backend's records are smaller.
  records.reserve(kReadBuffer / 16);
  for (;;) {
    try {
      if (!readOnce(buffer, records)) return;
    } catch (const std::bad_alloc&) {
      // Memory short for longer than the allocations wait (common/memory.hpp): what the
      // read held is lost, but the reader goes on. Nothing here may allocate.
      writeStderr(
          "kwol_fsnotify: out of memory: changes read from the kernel were lost; the reader "
          "goes on\n");
    }
  }
}

bool ChangeWatcher::readOnce(std::vector<char>& buffer, std::vector<RawRecord>& records) {
  if (!drained_.empty()) {
    // Taken from the kernel during a walk, before anything the kernel holds now.
    liveness::Step busy;
    std::vector<char> read = std::move(drained_.front());
    drained_.pop_front();
    drainedBytes_ -= read.size();
    backend_->decode(std::string_view(read.data(), read.size()), records);
    handleAll(records);
    return true;
  }
  pollfd pfd[3] = {
      {backend_->descriptor(), POLLIN, 0}, {wake_.get(), POLLIN, 0}, {mounts_.get(), POLLPRI, 0}};
  // Nothing queued: every record of an entry reported from a listing has been read.
  if (!listed_.empty() && ::poll(pfd, 1, 0) == 0) listed_.clear();
  int ready = ::poll(pfd, mounts_.valid() ? 3 : 2, -1);
  if (ready < 0) {
    if (errno != EINTR) deliverError(systemMessage(errno));
    return true;
  }
  if (pfd[1].revents != 0) return false;
  liveness::Step busy;  // until every record of this read is handled: for the watchdog
  if (mounts_.valid() && (pfd[2].revents & (POLLPRI | POLLERR))) {
    mountsChanged();
    if (!(pfd[0].revents & POLLIN)) return true;
  }
  Result<std::size_t> n = backend_->read(buffer.data(), buffer.size());
  if (!n) {
    deliverError(n.error().text);
    return true;
  }
  if (n.value() == 0) return true;  // interrupted
  const std::string_view read(buffer.data(), n.value());
  backend_->decode(read, records);
  noteLeaving(records);
  handleAll(records);
  return true;
}

void ChangeWatcher::handleAll(const std::vector<RawRecord>& records) {
  // Reading the kernel comes first: its queue is small (16,384 records by default) and
  // overflows while the work of a read's records takes long, on a busy machine with a
  // reader short of processor time. So every few records what the kernel holds is taken
  // into memory, where it waits its turn in the kernel's order.
  constexpr std::size_t kTakeEvery = 64;
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (i % kTakeEvery == kTakeEvery - 1) takeQueued();
    handleRecord(records[i]);
  }
}

bool ChangeWatcher::handlePending() {
  std::vector<RawRecord> records;
  if (!drained_.empty()) {
    std::vector<char> read = std::move(drained_.front());
    drained_.pop_front();
    drainedBytes_ -= read.size();
    backend_->decode(std::string_view(read.data(), read.size()), records);
    handleAll(records);
    return true;
  }
  pollfd pfd{backend_->descriptor(), POLLIN, 0};
  if (::poll(&pfd, 1, 0) <= 0 || !(pfd.revents & POLLIN)) return false;
  std::vector<char> buffer(kReadBuffer);
  const Result<std::size_t> n = backend_->read(buffer.data(), buffer.size());
  if (!n || n.value() == 0) return false;
  const std::string_view read(buffer.data(), n.value());
  backend_->decode(read, records);
  noteLeaving(records);
  handleAll(records);
  return true;
}

namespace {
// The key of a directory's departure from its parent: the parent's descriptor and the name.
std::string leavingKey(int parent, std::string_view name) {
  std::string key(reinterpret_cast<const char*>(&parent), sizeof parent);
  key.append(name);
  return key;
}
bool leaves(std::uint32_t mask) {
  return (mask & (kMovedFrom | kDelete)) && (mask & kIsDir);
}
}  // namespace

void ChangeWatcher::noteLeaving(const std::vector<RawRecord>& records) {
  for (const RawRecord& r : records)
    if (leaves(r.mask)) ++leaving_[leavingKey(r.wd, r.name)];
}

void ChangeWatcher::takeQueued() {
  while (drainedBytes_ < kDrainedMax) {
    pollfd pfd{backend_->descriptor(), POLLIN, 0};
    if (::poll(&pfd, 1, 0) <= 0 || !(pfd.revents & POLLIN)) return;
    std::vector<char> read(kReadBuffer);
    const Result<std::size_t> n = backend_->read(read.data(), read.size());
    if (!n || n.value() == 0) return;  // a failure is the reader's own read's to meet
    read.resize(n.value());
    read.shrink_to_fit();
    // Taken ahead of its turn: decoded now only for the index of departures.
    thread_local std::vector<RawRecord> records;
    backend_->decode(std::string_view(read.data(), read.size()), records);
    noteLeaving(records);
    drainedBytes_ += read.size();
    drained_.push_back(std::move(read));
  }
}

namespace {
// The watcher whose record this thread is handling, if any.
thread_local const ChangeWatcher* handlingFor = nullptr;
}  // namespace

bool ChangeWatcher::leavesLater(const WatchTables& tables, std::string_view path) {
  if (handlingFor != this) return false;
  // The directory at each depth of the path, from the path itself up, and its parent.
  auto parentOf = [&](std::string_view at) -> std::optional<WatchRecord> {
    const std::size_t slash = at.rfind('/');
    if (slash == std::string_view::npos || slash + 1 == at.size()) return std::nullopt;
    return tables.findWatch(slash == 0 ? std::string_view("/") : at.substr(0, slash));
  };
  std::optional<WatchRecord> parent = parentOf(path);
  if (!parent) return false;
  // Whatever came to stand at the path after the record at hand was queued by the kernel
  // before the watch just placed on it: a later departure of the name, or of a directory on
  // the way to it (one that left while its entries were walked), is in memory now.
  takeQueued();
  if (leaving_.empty()) return false;
  for (std::string_view at = path; parent;) {
    const std::size_t slash = at.rfind('/');
    if (leaving_.count(leavingKey(static_cast<int>(parent->wd), at.substr(slash + 1))) > 0)
      return true;
    at = at.substr(0, slash);
    parent = parentOf(at);
  }
  return false;
}

void ChangeWatcher::keepReading() {
  if (std::this_thread::get_id() != reader_.get_id()) return;
  liveness::beat();  // a long walk is no stuck reader
  if (++walked_ % kDrainEvery != 0) return;
  takeQueued();
}

void ChangeWatcher::reportedFromListing(const std::string& path) {
  constexpr std::size_t kMostListed = 1 << 20;  // a bound; past it, the lesser fault: twice
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return;
  if (listed_.size() >= kMostListed) listed_.clear();
  listed_[path] = st.st_ino;
}

void ChangeWatcher::rootWatched(std::string_view path) {
  tables_.lock()->markRoot(cleanPath(path));
}

namespace {
// A directory of its own at path, not a link to one: what a root must be to be walked.
bool isOwnDirectory(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A mount point as the mount table writes it: space, tab, line feed and backslash as octal
// escapes.
std::string unescapeMountPoint(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && field.size() - i >= 4) {
      const char a = field[i + 1], b = field[i + 2], c = field[i + 3];
      if (a >= '0' && a <= '3' && b >= '0' && b <= '7' && c >= '0' && c <= '7') {
        out.push_back(static_cast<char>((a - '0') * 64 + (b - '0') * 8 + (c - '0')));
        i += 3;
        continue;
      }
    }
    out.push_back(field[i]);
  }
  return out;
}

// Whether path lies strictly below dir.
bool below(std::string_view path, std::string_view dir) {
  if (dir == "/") return path.size() > 1 && path[0] == '/';
  return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 &&
         path[dir.size()] == '/';
}
}  // namespace

std::vector<std::string> ChangeWatcher::readMountPoints() {
  std::vector<std::string> points;
  if (!mounts_.valid()) return points;
  std::string text;
  char buf[16384];
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(mounts_.get(), buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    at += n;
  }
  // Each line: mount ID, parent ID, major:minor, root, mount point, ...
  for (std::size_t line = 0; line < text.size();) {
    std::size_t end = text.find('\n', line);
    if (end == std::string::npos) end = text.size();
    const std::string_view l(text.data() + line, end - line);
    std::size_t field = 0, pos = 0;
    for (; field < 4 && pos != std::string_view::npos; ++field) {
      pos = l.find(' ', pos);
      if (pos != std::string_view::npos) ++pos;
    }
    if (pos != std::string_view::npos) {
      const std::size_t stop = l.find(' ', pos);
      points.push_back(
          unescapeMountPoint(l.substr(pos, stop == std::string_view::npos ? stop : stop - pos)));
    }
    line = end + 1;
  }
  std::sort(points.begin(), points.end());
  points.erase(std::unique(points.begin(), points.end()), points.end());
  return points;
}

void ChangeWatcher::mountsChanged() {
  mountsChanged(readMountPoints());
}

void ChangeWatcher::mountsChanged(std::vector<std::string> now) {
  std::vector<std::string> mounted, unmounted;
  std::set_difference(now.begin(), now.end(), mountPoints_.begin(), mountPoints_.end(),
                      std::back_inserter(mounted));
  std::set_difference(mountPoints_.begin(), mountPoints_.end(), now.begin(), now.end(),
                      std::back_inserter(unmounted));
  mountPoints_ = std::move(now);
  if (mounted.empty() && unmounted.empty()) return;
  const std::vector<std::string> roots = tables_.lock()->roots();
  const ExcludeFilter* ex = exclusions();
  // What changed for the trees: the path whose directory is another now (the mount point
  // itself within a tree, the root when the mount point lies above it), and the mount.
  struct Change {
    std::string at, point;
    bool mounted;
    bool root;
  };
  std::vector<Change> changes;
  auto note = [&](const std::string& point, bool isMounted) {
    for (const std::string& r : roots) {
      if (point == r || below(r, point)) {
        changes.push_back(Change{r, point, isMounted, true});
      } else if (below(point, r) && !(ex && ex->leftOut(point, true))) {
        changes.push_back(Change{point, point, isMounted, false});
      }
    }
  };
  for (const std::string& p : unmounted) note(p, false);
  for (const std::string& p : mounted) note(p, true);
  // A path below another that changed is registered with that one.
  std::stable_sort(changes.begin(), changes.end(),
                   [](const Change& a, const Change& b) { return a.at < b.at; });
  std::vector<Change> kept;
  for (Change& c : changes) {
    if (!kept.empty() && (kept.back().at == c.at || below(c.at, kept.back().at))) continue;
    kept.push_back(std::move(c));
  }
  for (const Change& c : kept) {
    // What the tables hold there watches what the mount covers now, or what is gone.
    (void)removeWatchTree(c.at);  // none held there is no failure
    if (c.root && c.point == c.at && !c.mounted) {
      rootLost(c.at, "was unmounted");
      continue;
    }
    const bool there = isOwnDirectory(c.at);
    if (c.root && !there) {
      rootLost(c.at, c.mounted ? "is no directory under the file system mounted now"
                               : "is no directory since the file system was unmounted");
      continue;
    }
    std::string arg = c.point;
    if (c.point != c.at) arg += " (above the root " + c.at + ")";
    if (there) arg += "; what stands there now is watched";
    OutputBatch batch;
    batch.lines.push_back(OutputLine::log(
        Severity::Warn,
        c.mounted ? "file system mounted : " : "file system unmounted : ", std::move(arg)));
    sendBatch(std::move(batch));
    if (c.root) {
      awaitRoot(c.at, false);  // the wait for it, if any, ends: it is registered now
    } else if (there) {
      registerAgain(c.at, false);
    }
  }
}

void ChangeWatcher::rootLost(const std::string& root, const char* what) {
  OutputBatch batch;
  batch.lines.push_back(
      OutputLine::log(Severity::Eror, kWatchFailedText,
                      root + ": the root of this tree " + what +
                          "; it is watched again once a directory is there again"));
  sendBatch(std::move(batch));
  // Found there already when this record is read: a removed root's successor was made (or
  // moved there, which no record of ours tells); a root moved away may be the same
  // directory moved back, and one unmounted leaves what was beneath the mount: neither is
  // made now.
  awaitRoot(root, std::string_view(what) == "was removed");
}

namespace {
bool parentIsThere(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return true;
  struct stat st;
  return ::lstat(path.substr(0, slash).c_str(), &st) == 0;
}

}  // namespace

void ChangeWatcher::awaitRoot(const std::string& root, bool made) {
  for (auto it = awaited_.begin(); it != awaited_.end(); ++it) {
    if (it->root != root) continue;
    if (it->owned) (void)backend_->unwatch(it->wd);  // the record of its end is dropped
    awaited_.erase(it);
    break;
  }
  // A link at the root's path is no root: registration would walk nothing there, and the
  // wait would be over. It goes on until a directory of its own stands there.
  if (isOwnDirectory(root)) {
    registerAgain(root, made);
    return;
  }
  // The nearest directory on the way that exists, and the name below it that leads on.
  std::string at = root;
  std::string next;
  while (at != "/" && !at.empty()) {
    const std::size_t slash = at.rfind('/');
    next = at.substr(slash + 1);
    at = slash == 0 ? "/" : at.substr(0, slash);
    if (isDirectory(at)) break;
  }
  const Result<int> placed = backend_->watchArrivals(at);
  if (!placed) {
    OutputBatch batch;
    batch.lines.push_back(
        OutputLine::log(Severity::Eror, kWatchFailedText,
                        root + ": cannot wait for its return: " + at + ": " + placed.error().text));
    sendBatch(std::move(batch));
    return;
  }
  const int wd = placed.value();
  const bool shared = tables_.lock()->findPath(wd).has_value();
  awaited_.push_back(AwaitedRoot{root, next, wd, !shared});
  // Made meanwhile, between the test and the watch: no record of it will come.
  const std::string there = at + (at == "/" ? "" : "/") + next;
  if (there == root ? isOwnDirectory(there) : isDirectory(there)) awaitRoot(root, made);
}

bool ChangeWatcher::awaitedRecord(const RawRecord& r) {
  bool mine = false;
  for (std::size_t i = 0; i < awaited_.size(); ++i) {
    if (awaited_[i].wd != r.wd) continue;
    mine = awaited_[i].owned;
    const AwaitedRoot a = awaited_[i];
    if ((r.mask & (kCreated | kMovedTo)) && (r.mask & kIsDir) && r.name == a.next) {
      awaitRoot(a.root, (r.mask & kCreated) != 0);
      i = static_cast<std::size_t>(-1);  // the list changed: look again
    } else if (r.mask & (kDeleteSelf | kMoveSelf | kWatchEnded)) {
      if (r.mask & kWatchEnded) awaited_[i].owned = false;  // the kernel's watch is gone
      awaitRoot(a.root, true);
      i = static_cast<std::size_t>(-1);
    }
  }
  return mine && !tables_.lock()->findPath(r.wd).has_value();
}

void ChangeWatcher::registerAgain(const std::string& root, bool made) {
  if (!work_.returned) return;
  OutputBatch batch;
  work_.returned(*this, root, made, batch);
  sendBatch(std::move(batch));
}

void ChangeWatcher::sendBatch(OutputBatch batch) {
  std::size_t bytes = sizeof(WatcherItem);
  for (const OutputLine& l : batch.lines) bytes += sizeof(OutputLine) + l.arg.size();
  handover_.send(std::move(batch), bytes);
}

void ChangeWatcher::dropLeft(int wd) {
  std::vector<int> drop;
  auto tables = tables_.lock();  // held until the kernel has answered
  tables->forgetDirectory(wd, drop);
  for (int d : drop) (void)backend_->unwatch(d);  // may be gone already
}

void ChangeWatcher::handleRecord(const RawRecord& r) {
  ++records_;
  if (leaves(r.mask) && !leaving_.empty()) {
    auto it = leaving_.find(leavingKey(r.wd, r.name));
    if (it != leaving_.end() && --it->second == 0) leaving_.erase(it);
  }
  const ChangeWatcher* const outer = handlingFor;
  handlingFor = this;
  struct Restore {
    const ChangeWatcher* was;
    ~Restore() { handlingFor = was; }
  } restore{outer};
  if (r.mask & kQueueOverflow) {
    overflowSeen();  // for the status
    deliverError(std::string(backend_->overflowText()), kQueueOverflowCode);
  }
  if (!awaited_.empty() && awaitedRecord(r)) return;
  std::string path;
  std::string real;  // the directory's own path, when path is a link's to it
  bool known = false;
  std::optional<std::string> root;
  {
    auto tables = tables_.lock();
    if (auto base = tables->findPath(r.wd)) {
      path.assign(*base);  // copied out: the view is valid only under the lock
      known = true;
      if (std::optional<std::string> own = tables->realPathIfLinked(r.wd)) real = std::move(*own);
      if (r.mask & (kDeleteSelf | kMoveSelf | kUnmount)) root = tables->rootOf(r.wd);
      // The kernel has dropped this watch already (its directory is gone, or its file
      // system unmounted); forget it under the same lock.
      if (r.mask & (kDeleteSelf | kWatchEnded)) tables->forgetDescriptor(r.wd);
    }
  }
  if (root && r.name.empty()) {
    if (r.mask & kDeleteSelf) rootLost(*root, "was removed");
    // Followed through the mount table when it can be read: it says the same, and in the
    // order of the mounts.
    if ((r.mask & kUnmount) && !mounts_.valid()) rootLost(*root, "was unmounted");
  }
  // A watch that no path of the tables holds any more (its directory left the trees, or
  // another took its path): what it still reports has no path that would be true. But the
  // report of a directory's own move, whose path the move tracking kept, is the move's.
  if (!known) {
    auto moved = std::find_if(movedSelf_.begin(), movedSelf_.end(),
                              [&](const auto& m) { return m.first == r.wd; });
    if (!(r.mask & kMoveSelf) || moved == movedSelf_.end()) return;
    ChangeEvent event{std::move(moved->second), kRename, Origin::Made};
    movedSelf_.erase(moved);
    const std::size_t bytes = itemBytes(event.path);
    handover_.send(std::move(event), bytes);
    return;
  }
  path = eventPath(path, r.name);
  // Before the move tracking: a directory renamed to a left-out name is moved out of the
  // trees (no arrival is read before its own move, so its watches go then), one renamed
  // from a left-out name is moved in (watched whole, its entries not reported).
  if (const ExcludeFilter* ex = exclusions(); ex && ex->leftOut(path, (r.mask & kIsDir) != 0))
    return;
  // The change is reported under path (a link's, when the link was watched last), but the
  // tables change under the directories' own paths: a directory made or moved in a link's
  // target is registered by its own path, which no move or removal of a link can cut.
  const std::string tablePath = real.empty() ? path : eventPath(real, r.name);
  MoveOrigin origin = MoveOrigin::None;
  if (((r.mask & (kMovedFrom | kMovedTo)) && (r.mask & kIsDir)) || ((r.mask & kMoveSelf) && known))
    origin = trackMove(r, tablePath, path);
  if (r.mask & kWatchEnded) return;
  if ((r.mask & (kMovedFrom | kDelete)) && !(r.mask & kIsDir)) {
    // An entry that is no directory of its own but has a watch: a link to a directory.
    std::vector<int> drop;
    auto tables = tables_.lock();
    if (tables->forgetLink(tablePath, drop))
      for (int d : drop) (void)backend_->unwatch(d);  // may be gone already
  }
  std::uint32_t kinds = kindsFromMask(r.mask);
  bool mayBeDirectory = (r.mask & kIsDir) != 0;
  if (!(kinds & (kRemove | kRename))) {
    struct stat st;
    int seen = ::lstat(path.c_str(), &st);
    const int why = errno;
    if (seen < 0 && tablePath != path && ::lstat(tablePath.c_str(), &st) == 0) {
      // The link whose path the directory's changes carry leads elsewhere now, or nowhere:
      // the entry is reported by the directory's own path.
      path = tablePath;
      seen = 0;
    }
    if (seen < 0 && why == ENOENT && backend_->seesFromTheFirstInstant(tablePath)) {
      // Seen from its first instant, and gone again: it was there, and is reported. What a
      // directory held before it went comes by the handle its creation gave, which the
      // tables map to its path as a watch's would be.
      if (r.child >= 0 && (r.mask & kIsDir) && (r.mask & (kCreated | kMovedTo))) {
        std::optional<int> unheld;
        {
          auto tables = tables_.lock();
          unheld =
              tables->addWatched(tablePath, WatchRecord{static_cast<std::uint32_t>(r.child), 0});
        }
        if (unheld) (void)backend_->unwatch(*unheld);  // may be gone already
      }
      mayBeDirectory = false;  // nothing there to watch
    } else if (seen < 0) {
      // Gone again from its directory: dropped. But a directory that is not at its path any
      // more moved on, or went, after the change: the entry was there, and is reported
      // under the path its directory had when the change was made.
      if (why == ENOENT && (r.name.empty() || parentIsThere(path))) return;
    } else {
      mayBeDirectory = mayBeDirectory || S_ISLNK(st.st_mode);
    }
  }
  if ((r.mask & (kCreated | kMovedTo)) && !listed_.empty()) {
    // Reported already, from the listing of its directory: the same entry, not a new one.
    auto it = listed_.find(path);
    if (it != listed_.end()) {
      struct stat st;
      const bool same = ::lstat(path.c_str(), &st) == 0 && st.st_ino == it->second;
      listed_.erase(it);
      if (same) {
        if (kinds == kCreate) return;
        kinds &= ~std::uint32_t(kCreate);
      }
    }
  }
  // A directory moved in brings entries that were made earlier; one created here is new,
  // and so is everything found in it. So is one made moments ago under another name in a
  // watched tree and moved before its watch was added: nothing in it was reported yet.
  const Origin how = (r.mask & kMovedTo) == 0 || origin == MoveOrigin::Unwatched ? Origin::Made
                     : origin == MoveOrigin::Watched ? Origin::MovedWithin
                                                     : Origin::MovedIn;
  ChangeEvent event{std::move(path), kinds, how};
  if (kinds & kCreate) {
    const bool handled = work_.create != nullptr;
    if (handled && mayBeDirectory) {
      OutputBatch batch;
      work_.create(*this, event, tablePath, batch);
      sendBatch(std::move(batch));
      event.kinds &= ~std::uint32_t(kCreate);
      if (event.kinds == 0) return;
    }
    event.settled = handled;
  }
  const std::size_t bytes = itemBytes(event.path);
  handover_.send(std::move(event), bytes);
}

// A directory moved within the watched trees keeps its kernel watches, and those of
// everything below it: the kernel's records of what happens in it from now on carry their
// descriptors. The reader may be far ahead of the loops, so it moves the entries to the new
// paths itself, the moment it reads the move, and what follows is reported under the paths
// that exist. The move's own records still name the old path: the directory's report of
// its own move is the old path's too, as it was before the entries moved. Gives, for the
// arrival of a directory, where it came from: a watched directory of the trees, with or
// without a watch of its own, or nowhere the reader saw.
ChangeWatcher::MoveOrigin ChangeWatcher::trackMove(const RawRecord& r, const std::string& at,
                                                   std::string& path) {
  constexpr std::size_t kRemembered = 64;  // moves whose second half has not come yet
  auto remember = [&](auto& list, auto item) {
    if (list.size() == kRemembered) list.erase(list.begin());
    list.push_back(std::move(item));
  };
  if (r.mask & kMovedFrom) {
    // Without a watch: made so recently that no loop has registered it yet.
    const bool watched = tables_.lock()->findWatch(at).has_value();
    remember(movesFrom_, std::pair{r.cookie, watched ? at : std::string()});
  } else if (r.mask & kMovedTo) {
    for (auto it = movesFrom_.begin(); it != movesFrom_.end(); ++it) {
      if (it->first != r.cookie) continue;
      if (it->second.empty()) {
        movesFrom_.erase(it);
        pairedUnknown_.push_back(records_);
        return MoveOrigin::Unwatched;
      }
      std::vector<int> unheld;
      std::optional<int> top;
      std::string reported;  // what the moved directory's own records carried until now
      {
        auto tables = tables_.lock();
        if (std::optional<WatchRecord> w = tables->findWatch(it->second))
          if (auto p = tables->findPath(static_cast<int>(w->wd))) reported.assign(*p);
        top = tables->moveTree(it->second, at, unheld);
        for (int wd : unheld) (void)backend_->unwatch(wd);  // may be gone already
      }
      if (top) {
        remember(movedSelf_, std::pair{*top, reported.empty() ? std::move(it->second) : reported});
      } else {
        pairedUnknown_.push_back(records_);
      }
      movesFrom_.erase(it);
      return MoveOrigin::Watched;
    }
  } else if (r.mask & kMoveSelf) {
    for (auto it = movedSelf_.begin(); it != movedSelf_.end(); ++it) {
      if (it->first != r.wd) continue;
      path = std::move(it->second);
      movedSelf_.erase(it);
      return MoveOrigin::None;
    }
    // A move within the trees from a path that had no entry of its own (the directory was
    // reached through another path, a link's): its report of its own move follows the
    // arrival closely.
    while (!pairedUnknown_.empty() && records_ - pairedUnknown_.front() > kRemembered)
      pairedUnknown_.erase(pairedUnknown_.begin());
    if (!pairedUnknown_.empty()) {
      pairedUnknown_.erase(pairedUnknown_.begin());
      return MoveOrigin::None;
    }
    // No arrival of this directory was read between its departure and now: the kernel
    // writes a move's arrival before the moved directory's own report, so it went out of
    // every watched directory (or it is a root, whose parent no watch of ours sees).
    for (auto it = movesFrom_.begin(); it != movesFrom_.end(); ++it) {
      if (it->second != at) continue;
      movesFrom_.erase(it);
      break;
    }
    // Its watches go first: a root back at its path by now is watched afresh below.
    std::optional<std::string> root = tables_.lock()->rootOf(r.wd);
    dropLeft(r.wd);
    if (root) rootLost(*root, "was moved away");
  }
  return MoveOrigin::None;
}

}  // namespace kwol
