#include "watch/tables.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <string>

namespace kwol {

namespace {

constexpr std::size_t kMinIndex = 64;
constexpr std::size_t kCompactFloor = 1 << 20;

std::size_t hashPath(std::string_view s) {
  return std::hash<std::string_view>{}(s);
}

std::size_t hashWd(int wd) {
  // Watch descriptors are small consecutive integers; spread them over the index.
  auto x = static_cast<std::uint64_t>(static_cast<std::uint32_t>(wd)) * 0x9E3779B97F4A7C15ull;
  return static_cast<std::size_t>(x >> 17);
}

// Removes index[slot] and shifts later members of its probe run back (linear probing).
template <class HomeOf>
void eraseSlot(std::vector<std::uint32_t>& index, std::size_t slot, HomeOf home) {
  const std::size_t mask = index.size() - 1;
  std::size_t i = slot, j = slot;
  for (;;) {
    j = (j + 1) & mask;
    if (index[j] == 0) break;
    std::size_t k = home(index[j]) & mask;
    bool stays = i <= j ? (i < k && k <= j) : (i < k || k <= j);
    if (stays) continue;
    index[i] = index[j];
    i = j;
  }
  index[i] = 0;
}

template <class HomeOf>
void rebuild(std::vector<std::uint32_t>& index, std::size_t count, HomeOf home) {
  std::size_t size = kMinIndex;
  while (size < count * 2 + 2) size *= 2;
  index.assign(size, 0);
  const std::size_t mask = size - 1;
  for (std::size_t pos = 0; pos < count; ++pos) {
    std::size_t s = home(static_cast<std::uint32_t>(pos + 1)) & mask;
    while (index[s] != 0) s = (s + 1) & mask;
    index[s] = static_cast<std::uint32_t>(pos + 1);
  }
}

}  // namespace

WatchTables::~WatchTables() {
  std::free(arena_);
}

WatchTables::Span WatchTables::store(std::string_view s) {
  // s may itself lie in the arena (a view handed out earlier): growing would move it.
  if (arena_ && s.data() >= arena_ && s.data() < arena_ + used_) {
    std::string copy(s);
    return store(copy);
  }
  if (used_ + s.size() > cap_) {
    std::size_t cap = std::max<std::size_t>(cap_ * 2, 4096);
    while (cap < used_ + s.size()) cap *= 2;
    void* p = std::realloc(arena_, cap);
    if (!p) throw std::bad_alloc();
    arena_ = static_cast<char*>(p);
    cap_ = cap;
  }
  if (!s.empty()) std::memcpy(arena_ + used_, s.data(), s.size());
  Span span{static_cast<std::uint32_t>(used_), static_cast<std::uint32_t>(s.size())};
  used_ += s.size();
  return span;
}

void WatchTables::released(Span s) {
  releasedBytes_ += s.len;
  if (releasedBytes_ >= kCompactFloor && releasedBytes_ * 2 >= used_) compact();
}

// Copies the bytes that entries still use into a fresh arena, keeping shared spans shared.
void WatchTables::compact() {
  std::vector<Span> spans;
  spans.reserve(watches_.size() + paths_.size());
  for (const auto& w : watches_) spans.push_back(w.path);
  for (const auto& p : paths_) spans.push_back(p.path);
  auto byOff = [](Span a, Span b) { return a.off < b.off || (a.off == b.off && a.len < b.len); };
  std::sort(spans.begin(), spans.end(), byOff);
  spans.erase(std::unique(spans.begin(), spans.end(),
                          [](Span a, Span b) { return a.off == b.off && a.len == b.len; }),
              spans.end());
  std::size_t total = 0;
  for (Span s : spans) total += s.len;
  std::size_t cap = std::max<std::size_t>(total + total / 2, 4096);
  char* fresh = static_cast<char*>(std::malloc(cap));
  if (!fresh) throw std::bad_alloc();
  std::vector<std::uint32_t> moved(spans.size());
  std::size_t at = 0;
  for (std::size_t i = 0; i < spans.size(); ++i) {
    std::memcpy(fresh + at, arena_ + spans[i].off, spans[i].len);
    moved[i] = static_cast<std::uint32_t>(at);
    at += spans[i].len;
  }
  auto remap = [&](Span& s) {
    auto it = std::lower_bound(spans.begin(), spans.end(), s, byOff);
    s.off = moved[static_cast<std::size_t>(it - spans.begin())];
  };
  for (auto& w : watches_) remap(w.path);
  for (auto& p : paths_) remap(p.path);
  std::free(arena_);
  arena_ = fresh;
  cap_ = cap;
  used_ = at;
  releasedBytes_ = 0;
}

// ---- watch table ----

std::size_t WatchTables::findWatchSlot(std::string_view path) const {
  if (watchIndex_.empty()) return SIZE_MAX;
  const std::size_t mask = watchIndex_.size() - 1;
  for (std::size_t s = hashPath(path) & mask;; s = (s + 1) & mask) {
    std::uint32_t v = watchIndex_[s];
    if (v == 0) return SIZE_MAX;
    if (view(watches_[v - 1].path) == path) return s;
  }
}

void WatchTables::growWatchIndex() {
  rebuild(watchIndex_, watches_.size(),
          [this](std::uint32_t v) { return hashPath(view(watches_[v - 1].path)); });
}

std::optional<WatchRecord> WatchTables::findWatch(std::string_view path) const {
  std::size_t s = findWatchSlot(path);
  if (s == SIZE_MAX) return std::nullopt;
  return watches_[watchIndex_[s] - 1].record;
}

void WatchTables::setWatch(std::string_view path, WatchRecord record) {
  std::size_t s = findWatchSlot(path);
  if (s != SIZE_MAX) {
    watches_[watchIndex_[s] - 1].record = record;
    return;
  }
  insertWatch(path, record);
}

void WatchTables::insertWatch(std::string_view path, WatchRecord record) {
  // Hashed before store(): path may be a view into the arena that storing it moves.
  const std::size_t hash = hashPath(path);
  watches_.push_back(WatchEntry{store(path), record});
  if ((watches_.size() + 1) * 2 > watchIndex_.size()) {
    growWatchIndex();
    return;
  }
  const std::size_t mask = watchIndex_.size() - 1;
  std::size_t t = hash & mask;
  while (watchIndex_[t] != 0) t = (t + 1) & mask;
  watchIndex_[t] = static_cast<std::uint32_t>(watches_.size());
}

void WatchTables::eraseWatchAt(std::size_t slot) {
  const std::size_t pos = watchIndex_[slot] - 1;
  const std::size_t last = watches_.size() - 1;
  Span gone = watches_[pos].path;
  if (pos != last) {
    std::size_t t = findWatchSlot(view(watches_[last].path));
    watchIndex_[t] = static_cast<std::uint32_t>(pos + 1);
    watches_[pos] = watches_[last];
  }
  watches_.pop_back();
  eraseSlot(watchIndex_, slot,
            [this](std::uint32_t v) { return hashPath(view(watches_[v - 1].path)); });
  released(gone);
}

std::optional<WatchRecord> WatchTables::eraseWatch(std::string_view path) {
  std::size_t s = findWatchSlot(path);
  if (s == SIZE_MAX) return std::nullopt;
  WatchRecord record = watches_[watchIndex_[s] - 1].record;
  eraseWatchAt(s);
  return record;
}

// ---- path table ----

std::size_t WatchTables::findPathSlot(int wd) const {
  if (pathIndex_.empty()) return SIZE_MAX;
  const std::size_t mask = pathIndex_.size() - 1;
  for (std::size_t s = hashWd(wd) & mask;; s = (s + 1) & mask) {
    std::uint32_t v = pathIndex_[s];
    if (v == 0) return SIZE_MAX;
    if (paths_[v - 1].wd == wd) return s;
  }
}

void WatchTables::growPathIndex() {
  rebuild(pathIndex_, paths_.size(), [this](std::uint32_t v) { return hashWd(paths_[v - 1].wd); });
}

std::optional<std::string_view> WatchTables::findPath(int wd) const {
  std::size_t s = findPathSlot(wd);
  if (s == SIZE_MAX) return std::nullopt;
  return view(paths_[pathIndex_[s] - 1].path);
}

void WatchTables::setPath(int wd, std::string_view path) {
  // The usual caller has just entered the same path in the watch table: share its bytes.
  Span span;
  std::size_t w = findWatchSlot(path);
  if (w != SIZE_MAX) {
    span = watches_[watchIndex_[w] - 1].path;
  } else {
    span = store(path);
  }
  std::size_t s = findPathSlot(wd);
  if (s != SIZE_MAX) {
    PathEntry& e = paths_[pathIndex_[s] - 1];
    Span old = e.path;
    e.path = span;
    released(old);
    return;
  }
  paths_.push_back(PathEntry{span, wd, 0});
  if ((paths_.size() + 1) * 2 > pathIndex_.size()) {
    growPathIndex();
    return;
  }
  const std::size_t mask = pathIndex_.size() - 1;
  std::size_t t = hashWd(wd) & mask;
  while (pathIndex_[t] != 0) t = (t + 1) & mask;
  pathIndex_[t] = static_cast<std::uint32_t>(paths_.size());
}

void WatchTables::erasePathAt(std::size_t slot) {
  const std::size_t pos = pathIndex_[slot] - 1;
  const std::size_t last = paths_.size() - 1;
  Span gone = paths_[pos].path;
  if (pos != last) {
    std::size_t t = findPathSlot(paths_[last].wd);
    pathIndex_[t] = static_cast<std::uint32_t>(pos + 1);
    paths_[pos] = paths_[last];
  }
  paths_.pop_back();
  eraseSlot(pathIndex_, slot, [this](std::uint32_t v) { return hashWd(paths_[v - 1].wd); });
  released(gone);
}

void WatchTables::erasePath(int wd) {
  std::size_t s = findPathSlot(wd);
  if (s != SIZE_MAX) erasePathAt(s);
}

// ---- the watch rules ----

std::string WatchTables::audit() const {
  for (std::size_t i = 0; i < watches_.size(); ++i) {
    const std::string p(view(watches_[i].path));
    const std::size_t s = findWatchSlot(p);
    if (s == SIZE_MAX || watchIndex_[s] != i + 1) return "watch index misses " + p;
    const int wd = static_cast<int>(watches_[i].record.wd);
    const std::size_t ps = findPathSlot(wd);
    if (ps == SIZE_MAX) return "no path entry for the descriptor of " + p;
  }
  for (std::size_t i = 0; i < paths_.size(); ++i) {
    const PathEntry& e = paths_[i];
    const std::size_t ps = findPathSlot(e.wd);
    if (ps == SIZE_MAX || pathIndex_[ps] != i + 1) return "path index misses a descriptor";
    std::uint32_t holders = 0;
    bool named = false;
    for (const WatchEntry& w : watches_) {
      if (static_cast<int>(w.record.wd) != e.wd) continue;
      ++holders;
      named = named || view(w.path) == view(e.path);
    }
    if (holders != e.refs) return "wrong count for " + std::string(view(e.path));
    if (!named)
      return "path entry names a path that does not hold it: " + std::string(view(e.path));
  }
  return "";
}

void WatchTables::holdDescriptor(int wd, std::string_view path) {
  setPath(wd, path);
  ++paths_[pathIndex_[findPathSlot(wd)] - 1].refs;
}

// One entry at path let go of wd: gives wd when no entry holds it any more.
int WatchTables::releaseDescriptor(int wd, std::string_view path) {
  const std::size_t s = findPathSlot(wd);
  if (s == SIZE_MAX) return wd;
  PathEntry& e = paths_[pathIndex_[s] - 1];
  if (e.refs <= 1) {
    erasePathAt(s);
    return wd;
  }
  --e.refs;
  if (view(e.path) == path) {
    // Events of wd must carry a path that still holds it: take another one.
    for (const WatchEntry& w : watches_) {
      if (static_cast<int>(w.record.wd) == wd && view(w.path) != path) {
        Span old = e.path;
        e.path = w.path;
        released(old);
        break;
      }
    }
  }
  return -1;
}

int WatchTables::addWatched(std::string_view pathIn, WatchRecord record) {
  const std::string path(pathIn);  // the caller's view may lie in the arena
  const int wd = static_cast<int>(record.wd);
  std::size_t s = findWatchSlot(path);
  if (s == SIZE_MAX) {
    insertWatch(path, record);
    holdDescriptor(wd, path);
    return -1;
  }
  WatchRecord& existing = watches_[watchIndex_[s] - 1].record;
  const int old = static_cast<int>(existing.wd);
  existing = record;
  if (old == wd) return -1;  // the same directory's watch, widened
  holdDescriptor(wd, path);
  return releaseDescriptor(old, path);
}

WatchTables::Forgotten WatchTables::forgetWatch(std::string_view pathIn) {
  const std::string path(pathIn);
  std::size_t s = findWatchSlot(path);
  if (s == SIZE_MAX) return {};
  const int wd = static_cast<int>(watches_[watchIndex_[s] - 1].record.wd);
  eraseWatchAt(s);
  return {true, releaseDescriptor(wd, path)};
}

std::vector<std::pair<std::string, WatchRecord>> WatchTables::entriesBelow(
    const std::string& path) const {
  const std::string prefix = path == "/" ? path : path + "/";
  std::vector<std::pair<std::string, WatchRecord>> below;
  for (const WatchEntry& w : watches_) {
    std::string_view p = view(w.path);
    if (p.size() > prefix.size() && p.substr(0, prefix.size()) == prefix)
      below.emplace_back(p, w.record);
  }
  return below;
}

bool WatchTables::forgetTree(std::string_view pathIn, std::vector<int>& drop) {
  const std::string path(pathIn);
  Forgotten own = forgetWatch(path);
  if (!own.found) return false;
  if (own.drop >= 0) drop.push_back(own.drop);
  for (const auto& [p, record] : entriesBelow(path)) {
    Forgotten f = forgetWatch(p);
    if (f.drop >= 0) drop.push_back(f.drop);
  }
  return true;
}

void WatchTables::forgetDescriptor(int wd) {
  const std::size_t s = findPathSlot(wd);
  if (s == SIZE_MAX) return;
  const std::uint32_t refs = paths_[pathIndex_[s] - 1].refs;
  std::vector<std::string> holders;
  if (refs <= 1) {
    holders.emplace_back(view(paths_[pathIndex_[s] - 1].path));
  } else {
    for (const WatchEntry& w : watches_)
      if (static_cast<int>(w.record.wd) == wd) holders.emplace_back(view(w.path));
  }
  erasePathAt(s);
  for (const std::string& p : holders) {
    std::size_t w = findWatchSlot(p);
    if (w != SIZE_MAX && static_cast<int>(watches_[watchIndex_[w] - 1].record.wd) == wd)
      eraseWatchAt(w);
  }
}

void WatchTables::forgetDirectory(int wd, std::vector<int>& drop) {
  std::vector<std::string> holders;
  for (const WatchEntry& w : watches_)
    if (static_cast<int>(w.record.wd) == wd) holders.emplace_back(view(w.path));
  for (const std::string& p : holders) (void)forgetTree(p, drop);
}

bool WatchTables::forgetLink(std::string_view pathIn, std::vector<int>& drop) {
  const std::string path(pathIn);
  std::size_t s = findWatchSlot(path);
  if (s == SIZE_MAX) return false;
  const int wd = static_cast<int>(watches_[watchIndex_[s] - 1].record.wd);
  Forgotten own = forgetWatch(path);
  if (own.drop >= 0) {
    // No other path leads to the directory: what lies below the link goes with it.
    drop.push_back(own.drop);
    for (const auto& [p, record] : entriesBelow(path))
      if (Forgotten f = forgetWatch(p); f.drop >= 0) drop.push_back(f.drop);
    return true;
  }
  const std::string other(*findPath(wd));
  for (const auto& [old, record] : entriesBelow(path)) {
    const std::string now = other + old.substr(path.size());
    if (!findWatch(now)) {
      insertWatch(now, record);
      holdDescriptor(static_cast<int>(record.wd), now);
    }
    if (Forgotten f = forgetWatch(old); f.drop >= 0) drop.push_back(f.drop);
  }
  return true;
}

std::optional<std::string> WatchTables::realPathOf(int wd) const {
  const std::size_t s = findPathSlot(wd);
  if (s == SIZE_MAX) return std::nullopt;
  const PathEntry& e = paths_[pathIndex_[s] - 1];
  const std::string_view p = view(e.path);
  if (std::optional<WatchRecord> w = findWatch(p); w && !w->alias) return std::string(p);
  if (e.refs <= 1) return std::nullopt;
  // A link's path was added last: a scan, for directories that links lead to only.
  for (const WatchEntry& w : watches_)
    if (static_cast<int>(w.record.wd) == wd && !w.record.alias) return std::string(view(w.path));
  return std::nullopt;
}

void WatchTables::markRoot(std::string_view path) {
  if (std::find(roots_.begin(), roots_.end(), path) == roots_.end()) roots_.emplace_back(path);
}

std::optional<std::string> WatchTables::rootOf(int wd) const {
  for (const std::string& r : roots_) {
    std::optional<WatchRecord> w = findWatch(r);
    if (w && static_cast<int>(w->wd) == wd) return r;
  }
  return std::nullopt;
}

int WatchTables::moveTree(std::string_view fromIn, std::string_view toIn, std::vector<int>& drop) {
  const std::string from(fromIn), to(toIn);
  std::size_t top = findWatchSlot(from);
  if (top == SIZE_MAX) return -1;
  const WatchRecord topRecord = watches_[watchIndex_[top] - 1].record;
  const int topWd = static_cast<int>(topRecord.wd);
  std::vector<std::pair<std::string, WatchRecord>> moved = entriesBelow(from);
  moved.emplace_back(from, topRecord);
  // Out of the watch table without letting go of their descriptors: they come back below.
  for (const auto& m : moved) eraseWatchAt(findWatchSlot(m.first));
  for (const auto& [old, record] : moved) {
    std::string now = to + old.substr(from.size());
    if (Forgotten f = forgetWatch(now); f.drop >= 0) drop.push_back(f.drop);
    insertWatch(now, record);
    const int wd = static_cast<int>(record.wd);
    std::size_t ps = findPathSlot(wd);
    if (ps != SIZE_MAX && view(paths_[pathIndex_[ps] - 1].path) == old) setPath(wd, now);
  }
  return topWd;
}

}  // namespace kwol
