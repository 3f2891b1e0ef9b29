#include "watch/fanotify/events.hpp"

#include <sys/fanotify.h>

#include <algorithm>
#include <cstring>

namespace kwol {

// The record bits are the kernel's own here too, but for the moves: a rename is one event
// with both of its places, split below into the departure and the arrival.
static_assert(kModified == FAN_MODIFY && kAttributes == FAN_ATTRIB && kCreated == FAN_CREATE);
static_assert(kDelete == FAN_DELETE && kDeleteSelf == FAN_DELETE_SELF);
static_assert(kIsDir == FAN_ONDIR && kQueueOverflow == FAN_Q_OVERFLOW);
// A file system's error has the bit of a watch's end: it is never taken for one.
static_assert(kWatchEnded == FAN_FS_ERROR);

std::string HandleTable::key(const void* fsid, std::int32_t type, const void* bytes,
                             std::size_t len) {
  std::string k(12 + len, '\0');
  std::memcpy(k.data(), fsid, 8);
  std::memcpy(k.data() + 8, &type, 4);
  std::memcpy(k.data() + 12, bytes, len);
  return k;
}

std::string HandleTable::nameKey(int parent, std::string_view name) {
  std::string k(reinterpret_cast<const char*>(&parent), sizeof parent);
  k.append(name);
  return k;
}

int HandleTable::find(std::string_view key) const {
  auto it = byHandle_.find(key);
  return it == byHandle_.end() ? -1 : it->second;
}

void HandleTable::link(int id, const Dir& d) {
  if (d.parent >= 0) byName_[nameKey(d.parent, d.name)] = id;
}

void HandleTable::unlink(int id, const Dir& d) {
  if (d.parent < 0) return;
  auto it = byName_.find(nameKey(d.parent, d.name));
  if (it != byName_.end() && it->second == id) byName_.erase(it);
}

int HandleTable::add(std::string_view key, int parent, std::string_view name, bool placed) {
  if (auto it = byHandle_.find(key); it != byHandle_.end()) {
    if (placed) placedBy(it->second);
    // Seen again in a directory of the table: where it is now.
    const Dir& d = dirs_[it->second];
    if (parent >= 0 && (parent != d.parent || name != d.name)) moved(it->second, parent, name);
    return it->second;
  }
  const int id = next_++;
  Dir& d = dirs_[id];
  d = Dir{std::string(key), parent, std::string(name), false};
  byHandle_.emplace(d.key, id);
  link(id, d);
  if (placed) placedBy(id);
  return id;
}

void HandleTable::placedBy(int id) {
  auto it = dirs_.find(id);
  if (it == dirs_.end() || it->second.placed) return;
  it->second.placed = true;
  ++watched_[it->second.key.substr(0, 8)];
}

bool HandleTable::unplace(int id) {
  auto it = dirs_.find(id);
  if (it == dirs_.end() || !it->second.placed) return false;
  it->second.placed = false;
  auto fs = watched_.find(std::string_view(it->second.key).substr(0, 8));
  if (fs != watched_.end() && --fs->second == 0) watched_.erase(fs);
  return true;
}

std::size_t HandleTable::watchedOn(std::string_view fsid) const {
  auto it = watched_.find(fsid);
  return it == watched_.end() ? 0 : it->second;
}

void HandleTable::eraseFileSystem(std::string_view fsid) {
  std::vector<int> ids;
  for (const auto& [id, d] : dirs_)
    if (std::string_view(d.key).substr(0, 8) == fsid) ids.push_back(id);
  for (int id : ids) erase(id);
}

void HandleTable::moved(int id, int parent, std::string_view name) {
  auto it = dirs_.find(id);
  if (it == dirs_.end()) return;
  unlink(id, it->second);
  it->second.parent = parent;
  it->second.name.assign(name);
  link(id, it->second);
}

void HandleTable::erase(int id) {
  auto it = dirs_.find(id);
  if (it == dirs_.end()) return;
  unplace(id);
  unlink(id, it->second);
  byHandle_.erase(it->second.key);
  dirs_.erase(it);
}

int HandleTable::child(int parent, std::string_view name) const {
  auto it = byName_.find(nameKey(parent, name));
  return it == byName_.end() ? -1 : it->second;
}

std::optional<HandleTable::Place> HandleTable::place(int id) const {
  auto it = dirs_.find(id);
  if (it == dirs_.end()) return std::nullopt;
  return Place{it->second.parent, it->second.name, it->second.placed};
}

std::string_view HandleTable::fsidOf(int id) const {
  auto it = dirs_.find(id);
  if (it == dirs_.end()) return {};
  return std::string_view(it->second.key).substr(0, 8);
}

namespace {

// One information record of an event that names an object by its handle.
struct Named {
  bool present = false;
  std::string_view key;   // the handle's table key, in the scratch buffer
  std::string_view name;  // empty for a record without a name
};

struct Parsed {
  Named dir;       // the parent (or, for a directory's own event, the directory: name ".")
  Named from, to;  // a rename's two places
  Named object;    // the entry itself
};

// Room for the keys of one event's records, built without an allocation: a key is 12 bytes
// and the handle, and a handle at most 128 bytes (MAX_HANDLE_SZ).
struct KeyRoom {
  char bytes[4][12 + 128];
};

// Reads the information records of one event; the keys are built in keys (4 at most).
void parseInfo(const char* p, std::size_t n, Parsed& out, KeyRoom& keys) {
  std::size_t at = 0;
  int used = 0;
  while (n - at >= sizeof(fanotify_event_info_header)) {
    fanotify_event_info_header h;
    std::memcpy(&h, p + at, sizeof h);
    if (h.len < sizeof h || h.len > n - at) return;
    const char* info = p + at;
    const std::size_t len = h.len;
    at += len;
    Named* into = nullptr;
    bool named = false;
    switch (h.info_type) {
      case FAN_EVENT_INFO_TYPE_FID:
        into = &out.object;
        break;
      case FAN_EVENT_INFO_TYPE_DFID:
        into = &out.dir;
        break;
      case FAN_EVENT_INFO_TYPE_DFID_NAME:
        into = &out.dir;
        named = true;
        break;
      case FAN_EVENT_INFO_TYPE_OLD_DFID_NAME:
        into = &out.from;
        named = true;
        break;
      case FAN_EVENT_INFO_TYPE_NEW_DFID_NAME:
        into = &out.to;
        named = true;
        break;
      default:
        continue;  // what else an event may carry says nothing of a place
    }
    // header (4), fsid (8), handle_bytes (4), handle_type (4), the handle, then the name
    constexpr std::size_t kFixed = 4 + 8 + 8;
    if (len < kFixed || used == 4) continue;
    std::uint32_t bytes;
    std::int32_t type;
    std::memcpy(&bytes, info + 12, 4);
    std::memcpy(&type, info + 16, 4);
    if (bytes > len - kFixed || bytes > sizeof keys.bytes[0] - 12) continue;
    char* key = keys.bytes[used++];
    std::memcpy(key, info + 4, 8);  // as HandleTable::key writes it
    std::memcpy(key + 8, &type, 4);
    std::memcpy(key + 12, info + kFixed, bytes);
    into->present = true;
    into->key = std::string_view(key, 12 + bytes);
    if (named) {
      const char* name = info + kFixed + bytes;
      const std::size_t most = len - kFixed - bytes;
      into->name = std::string_view(name, strnlen(name, most));
    }
  }
}

class Writer {
 public:
  Writer(char* out, std::size_t room) : out_(out), room_(room) {}
  void put(int wd, std::uint32_t mask, std::string_view name, std::uint32_t cookie = 0,
           int child = -1) {
    char* p = out_ + used_;
    const auto len = static_cast<std::uint32_t>(name.size());
    std::memcpy(p, &wd, 4);
    std::memcpy(p + 4, &mask, 4);
    std::memcpy(p + 8, &cookie, 4);
    std::memcpy(p + 12, &child, 4);
    std::memcpy(p + 16, &len, 4);
    if (len != 0) std::memcpy(p + kTranslatedHeader, name.data(), len);
    used_ += kTranslatedHeader + len;
  }
  std::size_t used() const { return used_; }
  std::size_t left() const { return room_ - used_; }

 private:
  char* out_;
  std::size_t room_;
  std::size_t used_ = 0;
};

// The most one event's records take: six records (a merged creation, write, change and
// removal of a directory), each with the longest name the event or the table gives it.
std::size_t mostFor(const Parsed& e, const HandleTable& table) {
  std::size_t name = std::max({e.dir.name.size(), e.from.name.size(), e.to.name.size()});
  if (e.dir.present && e.dir.name == ".") {
    if (std::optional<HandleTable::Place> self = table.place(table.find(e.dir.key)))
      name = std::max(name, self->name.size());
  }
  return 6 * (kTranslatedHeader + name);
}

void translateOne(std::uint64_t mask, const Parsed& e, Translation& state, Writer& w) {
  HandleTable& table = state.table;
  const std::uint32_t dirBit = (mask & FAN_ONDIR) ? kIsDir : 0;
  if (mask & FAN_RENAME) {
    const int from = e.from.present ? table.find(e.from.key) : -1;
    const int to = e.to.present ? table.find(e.to.key) : -1;
    const int self = dirBit && e.object.present ? table.find(e.object.key) : -1;
    if (from < 0 && to < 0 && self < 0) return;
    if (++state.cookie == 0) ++state.cookie;  // 0 pairs nothing
    if (from >= 0) w.put(from, kMovedFrom | dirBit, e.from.name, state.cookie);
    if (to >= 0) {
      int child = self;
      // A directory moved in from outside the table: its handle is learnt now, so that
      // what happens in it before the reader watches it is known.
      if (dirBit && child < 0 && e.object.present)
        child = table.add(e.object.key, to, e.to.name, false);
      w.put(to, kMovedTo | dirBit, e.to.name, state.cookie, child);
    }
    if (self >= 0) {
      // Its own report of the move, after the arrival, as a directory's watch gives it: a
      // watch the reader had while it was in the trees. Moved in from outside them, it had
      // none (the reader ended its watches when it left): its arrival is all there is.
      if (from >= 0) w.put(self, kMoveSelf | kIsDir, {});
      const std::optional<HandleTable::Place> was = table.place(self);
      if (to >= 0 || (was && was->placed)) {
        table.moved(self, to, e.to.name);
      } else {
        table.erase(self);  // seen, never watched, and gone out of the table's directories
      }
    }
    return;
  }
  if (!e.dir.present) return;  // an entry's own event (a file's): no directory's change
  if (dirBit && e.dir.name == ".") {
    // A directory's own event: its own handle, no name.
    const int self = table.find(e.dir.key);
    if (self < 0) return;
    if (mask & FAN_ATTRIB) {
      // Said in the parent, by the directory's name, and by the directory itself.
      const std::optional<HandleTable::Place> at = table.place(self);
      if (at && at->parent >= 0 && table.place(at->parent))
        w.put(at->parent, kAttributes | kIsDir, at->name);
      w.put(self, kAttributes | kIsDir, {});
    }
    // Alone, its end: ended here, before the removal from the parent, as a watch's end
    // comes. Merged into a change of its own still queued (the kernel merges an event into
    // a like one not yet read), the end's place in the order is lost: its removal from the
    // parent, which comes later, ends it there instead.
    if ((mask & FAN_DELETE_SELF) && !(mask & FAN_ATTRIB)) {
      w.put(self, kDeleteSelf | kIsDir, {});
      w.put(self, kWatchEnded, {});
      table.erase(self);
    }
    return;
  }
  const int parent = table.find(e.dir.key);
  // A directory removed whose end has not come yet (merged, or a root of a tree whose
  // parent is not in the table): its end comes with the removal.
  const bool removedDir = (mask & FAN_DELETE) && dirBit && e.object.present;
  if (parent < 0 && !(removedDir && table.find(e.object.key) >= 0)) return;
  // The kernel merges a like event not yet read into the first: the bits come in the order
  // in which one entry's life has them.
  if (parent >= 0 && (mask & FAN_CREATE)) {
    const int child =
        dirBit && e.object.present ? table.add(e.object.key, parent, e.dir.name, false) : -1;
    w.put(parent, kCreated | dirBit, e.dir.name, 0, child);
  }
  if (parent >= 0 && (mask & FAN_MODIFY)) w.put(parent, kModified | dirBit, e.dir.name);
  if (parent >= 0 && (mask & FAN_ATTRIB)) w.put(parent, kAttributes | dirBit, e.dir.name);
  if (mask & FAN_DELETE) {
    // Looked up after the creation: one merged into it is of the directory it made.
    const int gone = removedDir ? table.find(e.object.key) : -1;
    if (gone >= 0) w.put(gone, kDeleteSelf | kIsDir, {});
    if (parent >= 0) w.put(parent, kDelete | dirBit, e.dir.name);
    if (gone >= 0) {
      w.put(gone, kWatchEnded, {});
      table.erase(gone);
    }
  }
}

}  // namespace

std::size_t translateEvents(std::string_view events, Translation& state, char* out,
                            std::size_t room, std::size_t* taken) {
  Writer w(out, room);
  const char* p = events.data();
  const std::size_t n = events.size();
  std::size_t at = 0;
  KeyRoom keys;
  while (n - at >= FAN_EVENT_METADATA_LEN) {
    fanotify_event_metadata m;
    std::memcpy(&m, p + at, sizeof m);
    if (m.event_len < FAN_EVENT_METADATA_LEN || m.event_len > n - at) break;
    Parsed e;
    if (m.vers == FANOTIFY_METADATA_VERSION && m.metadata_len >= FAN_EVENT_METADATA_LEN &&
        m.metadata_len <= m.event_len)
      parseInfo(p + at + m.metadata_len, m.event_len - m.metadata_len, e, keys);
    if (w.left() < mostFor(e, state.table)) break;
    if (m.mask & FAN_Q_OVERFLOW) w.put(-1, kQueueOverflow, {});
    if (m.vers == FANOTIFY_METADATA_VERSION) translateOne(m.mask, e, state, w);
    at += m.event_len;
  }
  if (taken) *taken = at;
  return w.used();
}

void decodeTranslated(std::string_view bytes, std::vector<RawRecord>& out) {
  out.clear();
  const char* p = bytes.data();
  std::size_t at = 0;
  while (bytes.size() - at >= kTranslatedHeader) {
    RawRecord r;
    std::uint32_t len;
    std::memcpy(&r.wd, p + at, 4);
    std::memcpy(&r.mask, p + at + 4, 4);
    std::memcpy(&r.cookie, p + at + 8, 4);
    std::memcpy(&r.child, p + at + 12, 4);
    std::memcpy(&len, p + at + 16, 4);
    at += kTranslatedHeader;
    if (len > bytes.size() - at) break;
    r.name = std::string_view(p + at, len);
    at += len;
    out.push_back(r);
  }
}

}  // namespace kwol
