/*
 * Applies the watch rules on top of the store. Several watch entries may hold one descriptor; its
 * path entry counts them and names one of them. Adding an entry takes a hold and forgetting one
 * lets go, and a descriptor that loses its last holder is handed back to the caller, as a return
 * value or in drop. Erasing can shift positions and compact the arena, so the methods that change
 * several entries first copy the paths into strings and look each one up again.
 */
#include "watch/tables.hpp"

#include <algorithm>
#include <string>

namespace kwol {

constexpr std::size_t npos = TableStore::npos;

// ---- primitives ----

std::optional<WatchRecord> WatchTables::findWatch(std::string_view path) const {
  const std::size_t w = store_.findWatch(path);
  if (w == npos) return std::nullopt;
  return store_.watchRecord(w);
}

// Changes the watch table alone: unlike addWatched, it touches neither the path entry nor the
// count of the descriptor.
void WatchTables::setWatch(std::string_view path, WatchRecord record) {
  const std::size_t w = store_.findWatch(path);
  if (w != npos) {
    store_.setWatchRecord(w, record);
    return;
  }
  store_.insertWatch(path, record);
}

std::optional<WatchRecord> WatchTables::eraseWatch(std::string_view path) {
  const std::size_t w = store_.findWatch(path);
  if (w == npos) return std::nullopt;
  const WatchRecord record = store_.watchRecord(w);
  store_.eraseWatchAt(w);
  return record;
}

std::optional<std::string_view> WatchTables::findPath(int wd) const {
  const std::size_t p = store_.findPath(wd);
  if (p == npos) return std::nullopt;
  return store_.pathAt(p);
}

void WatchTables::setPath(int wd, std::string_view path) {
  (void)store_.setPath(wd, path);
}

void WatchTables::erasePath(int wd) {
  const std::size_t p = store_.findPath(wd);
  if (p != npos) store_.erasePathAt(p);
}

// ---- the watch rules ----

std::string WatchTables::audit() const {
  if (std::string wrong = store_.auditIndexes(); !wrong.empty()) return wrong;
  for (std::size_t i = 0; i < store_.watchCount(); ++i) {
    if (store_.findPath(static_cast<int>(store_.watchRecord(i).wd)) == npos)
      return "no path entry for the descriptor of " + std::string(store_.watchPath(i));
  }
  // The reverse check: the count must equal the number of watch entries with this descriptor, and
  // one of them must be at the named path. It scans the whole watch table for each path entry, so
  // its cost grows with the product of both sizes.
  for (std::size_t i = 0; i < store_.pathCount(); ++i) {
    const int wd = store_.descriptorAt(i);
    const std::string_view named = store_.pathAt(i);
    std::uint32_t holders = 0;
    bool held = false;
    for (std::size_t w = 0; w < store_.watchCount(); ++w) {
      if (static_cast<int>(store_.watchRecord(w).wd) != wd) continue;
      ++holders;
      held = held || store_.watchPath(w) == named;
    }
    if (holders != store_.countAt(i)) return "wrong count for " + std::string(named);
    if (!held) return "path entry names a path that does not hold it: " + std::string(named);
  }
  return "";
}

// The path entry now names the newest holder, and the count goes up by one, from 0 when the entry
// was just made.
void WatchTables::holdDescriptor(int wd, std::size_t watchPos) {
  const std::size_t p = store_.setPathOfWatch(wd, watchPos);
  store_.setCountAt(p, store_.countAt(p) + 1);
}

// One entry at path let go of wd: gives wd when no entry holds it any more.
std::optional<int> WatchTables::releaseDescriptor(int wd, std::string_view path) {
  // The caller has already erased the watch entry at path or given it another descriptor, so the
  // count here still includes a holder that is gone.
  const std::size_t p = store_.findPath(wd);
  if (p == npos) return wd;
  if (store_.countAt(p) <= 1) {
    store_.erasePathAt(p);
    return wd;
  }
  store_.setCountAt(p, store_.countAt(p) - 1);
  if (store_.pathAt(p) == path) {
    // Events of wd must carry a path that still holds it: take another one.
    for (std::size_t w = 0; w < store_.watchCount(); ++w) {
      // Positions are compared by descriptor first, since aliases of one directory share it; the
      // released path itself is passed over.
      if (static_cast<int>(store_.watchRecord(w).wd) == wd && store_.watchPath(w) != path) {
        (void)store_.setPathOfWatch(wd, w);
        break;
      }
    }
  }
  return std::nullopt;
}

// The slot carries hash and position to addWatched, which then neither hashes nor searches again.
// The tables must not change in between, or the position may be stale.
WatchTables::WatchSlot WatchTables::lookUp(std::string_view path) const {
  WatchSlot at{path, TableStore::watchHash(path)};
  at.pos = store_.findWatch(path, at.hash);
  return at;
}

std::optional<WatchRecord> WatchTables::recordAt(const WatchSlot& at) const {
  if (at.pos == npos) return std::nullopt;
  return store_.watchRecord(at.pos);
}

std::optional<int> WatchTables::addWatched(std::string_view path, WatchRecord record) {
  return addWatched(lookUp(path), record);
}

// Three outcomes: a new path takes a hold; a known path with the same descriptor just gets the new
// record, its count unchanged; a known path with another descriptor takes a hold on the new one
// and lets go of the old, which is returned if nothing else holds it.
std::optional<int> WatchTables::addWatched(const WatchSlot& at, WatchRecord record) {
  const int wd = static_cast<int>(record.wd);
  if (at.pos == npos) {
    // The arena copes with a path that lies in it.
    holdDescriptor(wd, store_.insertWatch(at.path, record, at.hash));
    return std::nullopt;
  }
  const int old = static_cast<int>(store_.watchRecord(at.pos).wd);
  store_.setWatchRecord(at.pos, record);
  if (old == wd) return std::nullopt;  // the same directory's watch, widened
  // The caller's view may lie in the arena, which holdDescriptor can compact.
  const std::string path(at.path);
  holdDescriptor(wd, at.pos);
  return releaseDescriptor(old, path);
}

WatchTables::Forgotten WatchTables::forgetWatch(std::string_view pathIn) {
  // A copy, because erasing can compact the arena under the caller's view while the path is still
  // needed for the release.
  const std::string path(pathIn);
  const std::size_t w = store_.findWatch(path);
  if (w == npos) return {};
  const int wd = static_cast<int>(store_.watchRecord(w).wd);
  store_.eraseWatchAt(w);
  return {true, releaseDescriptor(wd, path)};
}

std::vector<std::pair<std::string, WatchRecord>> WatchTables::entriesBelow(
    const std::string& path) const {
  // The closing "/" keeps "/a" from matching "/ab"; the root already ends in one, and "//" would
  // match nothing.
  const std::string prefix = path == "/" ? path : path + "/";
  std::vector<std::pair<std::string, WatchRecord>> below;
  for (std::size_t w = 0; w < store_.watchCount(); ++w) {
    const std::string_view p = store_.watchPath(w);
    if (p.size() > prefix.size() && p.substr(0, prefix.size()) == prefix)
      below.emplace_back(p, store_.watchRecord(w));
  }
  return below;
}

// Without an entry at the path itself it returns false and leaves what lies below alone.
bool WatchTables::forgetTree(std::string_view pathIn, std::vector<int>& drop) {
  const std::string path(pathIn);
  Forgotten own = forgetWatch(path);
  if (!own.found) return false;
  if (own.drop) drop.push_back(*own.drop);
  for (const auto& [p, record] : entriesBelow(path)) {
    if (Forgotten f = forgetWatch(p); f.drop) drop.push_back(*f.drop);
  }
  return true;
}

void WatchTables::forgetDescriptor(int wd) {
  const std::size_t p = store_.findPath(wd);
  if (p == npos) return;
  std::vector<std::string> holders;
  // A single holder is the path that the entry names, which saves the scan.
  if (store_.countAt(p) <= 1) {
    holders.emplace_back(store_.pathAt(p));
  } else {
    for (std::size_t w = 0; w < store_.watchCount(); ++w)
      if (static_cast<int>(store_.watchRecord(w).wd) == wd)
        holders.emplace_back(store_.watchPath(w));
  }
  store_.erasePathAt(p);
  for (const std::string& h : holders) {
    const std::size_t w = store_.findWatch(h);
    // Looked up by name again because the previous erase may have moved entries; one that now
    // carries another descriptor stays.
    if (w != npos && static_cast<int>(store_.watchRecord(w).wd) == wd) store_.eraseWatchAt(w);
  }
}

void WatchTables::forgetDirectory(int wd, std::vector<int>& drop) {
  std::vector<std::string> holders;
  for (std::size_t w = 0; w < store_.watchCount(); ++w)
    if (static_cast<int>(store_.watchRecord(w).wd) == wd) holders.emplace_back(store_.watchPath(w));
  // A holder below another holder may already be gone by its turn; forgetTree then returns false,
  // which is harmless here.
  for (const std::string& p : holders) (void)forgetTree(p, drop);
}

bool WatchTables::forgetLink(std::string_view pathIn, std::vector<int>& drop) {
  const std::string path(pathIn);
  const std::size_t w = store_.findWatch(path);
  if (w == npos) return false;
  const int wd = static_cast<int>(store_.watchRecord(w).wd);
  Forgotten own = forgetWatch(path);
  if (own.drop) {
    // No other path leads to the directory: what lies below the link goes with it.
    drop.push_back(*own.drop);
    for (const auto& [p, record] : entriesBelow(path))
      if (Forgotten f = forgetWatch(p); f.drop) drop.push_back(*f.drop);
    return true;
  }
  // The descriptor still has a holder, so its path entry exists, and releaseDescriptor has made it
  // name a path other than the link's.
  const std::string other(*findPath(wd));
  for (const auto& [old, record] : entriesBelow(path)) {
    const std::string now = other + old.substr(path.size());
    // With the link "/l" and the other path "/d", "/l/x" becomes "/d/x" unless that is already
    // watched. The new hold comes before the old one is let go, so the count goes 1, 2, 1 and the
    // descriptor is not reported for dropping.
    if (store_.findWatch(now) == npos)
      holdDescriptor(static_cast<int>(record.wd), store_.insertWatch(now, record));
    if (Forgotten f = forgetWatch(old); f.drop) drop.push_back(*f.drop);
  }
  return true;
}

std::optional<std::string> WatchTables::realPathIfLinked(int wd) const {
  const std::size_t p = store_.findPath(wd);
  if (p == npos) return std::nullopt;
  const std::string_view named = store_.pathAt(p);
  // Nothing to correct when the named path is itself no alias; with one holder there is no other
  // path to find either.
  if (const std::size_t w = store_.findWatch(named); w != npos && !store_.watchRecord(w).alias)
    return std::nullopt;
  if (store_.countAt(p) <= 1) return std::nullopt;
  // A link's path was added last: a scan, for directories that links lead to only.
  for (std::size_t w = 0; w < store_.watchCount(); ++w) {
    const WatchRecord r = store_.watchRecord(w);
    if (static_cast<int>(r.wd) == wd && !r.alias) return std::string(store_.watchPath(w));
  }
  return std::nullopt;
}

void WatchTables::markRoot(std::string_view path) {
  if (std::find(roots_.begin(), roots_.end(), path) == roots_.end()) roots_.emplace_back(path);
}

std::optional<std::string> WatchTables::rootOf(int wd) const {
  // Each root is looked up afresh, so a root whose watch was replaced matches by its present
  // descriptor; the first one marked wins.
  for (const std::string& r : roots_) {
    std::optional<WatchRecord> w = findWatch(r);
    if (w && static_cast<int>(w->wd) == wd) return r;
  }
  return std::nullopt;
}

std::optional<int> WatchTables::moveTree(std::string_view fromIn, std::string_view toIn,
                                         std::vector<int>& drop) {
  const std::string from(fromIn), to(toIn);
  const std::size_t top = store_.findWatch(from);
  if (top == npos) return std::nullopt;
  const WatchRecord topRecord = store_.watchRecord(top);
  std::vector<std::pair<std::string, WatchRecord>> moved = entriesBelow(from);
  moved.emplace_back(from, topRecord);
  // Out of the watch table without letting go of their descriptors: they come back below.
  for (const auto& m : moved) store_.eraseWatchAt(store_.findWatch(m.first));
  for (const auto& [old, record] : moved) {
    const std::string now = to + old.substr(from.size());
    // Whatever was watched at the target name gives way, and its descriptor is reported if this
    // was its last holder.
    if (Forgotten f = forgetWatch(now); f.drop) drop.push_back(*f.drop);
    const std::size_t w = store_.insertWatch(now, record);
    const int wd = static_cast<int>(record.wd);
    const std::size_t p = store_.findPath(wd);
    // Counts stay as they are, since each entry taken out is put back once. The path entry follows
    // the move just when it named the old path; if it names another holder, that path still
    // stands.
    if (p != npos && store_.pathAt(p) == old) (void)store_.setPathOfWatch(wd, w);
  }
  return static_cast<int>(topRecord.wd);
}

}  // namespace kwol
