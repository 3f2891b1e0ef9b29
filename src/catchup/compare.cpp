// What changed in one tree between two listings of it.
//
// The rules:
// - An entry's identity is its device, inode and type, and its birth time where both
//   listings know one. At a path on both sides with one identity, the entry is the same:
//   Written when it is not a directory and its size or modification time changed; Modes
//   when its mode, uid or gid changed (directories included). A directory whose times or
//   size alone changed, and any entry whose change time alone changed, give nothing.
// - An entry that is gone from its path (absent now, or its path now holds another
//   identity) and an entry that appeared at another path with the same device, inode and
//   type are one entry Renamed, provided it is not an inode freed and given again:
//     where both know a birth time, the birth times must be equal;
//     where one does not, a non-directory's modification time must be unchanged (a new
//     file has a new one; a moved file keeps its own). So a file moved and written while
//     nobody watched is, on a file system without birth times, a removal and a making.
//   Several candidates: the first in path order that passes.
//   A Renamed entry is also Written and Modes by the rule above, at its new path.
// - A renamed directory is one change: an entry beneath it whose old path is its new path
//   with the directory's new path replaced by its old one moved with it and gives no
//   Renamed (its own changes are still reported). Otherwise the entry was moved on its own.
// - What else is gone is Removed (at the path it had), what else appeared is Made.
// - keep(path, isDirectory) is asked about every entry below the root on each side; an
//   entry it rejects on either side, and everything beneath a directory it rejects, gives
//   nothing. Beneath a directory that is partial on one side, an entry present only on the
//   other side gives nothing (its absence is not known). A side that is incomplete and has
//   not even its root gives nothing at all.
// - The result is in the listings' path order of its path (the old path for Removed, the
//   new one otherwise), and at one path Removed, Made, Renamed, Written, Modes.
#include <algorithm>
#include <unordered_map>

#include "catchup/listing.hpp"

namespace kwol {

namespace {

bool beneath(std::string_view path, std::string_view dir) {
  if (dir.empty()) return !path.empty();
  return path.size() > dir.size() && path[dir.size()] == '/' && path.starts_with(dir);
}

bool sameIdentity(const ListedEntry& a, const ListedEntry& b) {
  return a.device == b.device && a.inode == b.inode && a.type == b.type &&
         (a.birthNs == 0 || b.birthNs == 0 || a.birthNs == b.birthNs);
}

// The entry b that appeared elsewhere may be the entry a that went: see the rules above.
bool mayBeRenamed(const ListedEntry& a, const ListedEntry& b) {
  if (a.device != b.device || a.inode != b.inode || a.type != b.type) return false;
  if (a.birthNs != 0 && b.birthNs != 0) return a.birthNs == b.birthNs;
  return a.type == EntryType::Directory || a.mtimeNs == b.mtimeNs;
}

// A subtree being passed over: "" with active false is none (the root's path is "").
struct Prefix {
  std::string_view path;
  bool active = false;
  void update(std::string_view p) {
    if (active && !beneath(p, path)) active = false;
  }
  bool covers(std::string_view p) const { return active && beneath(p, path); }
  void set(std::string_view p) {
    if (!active) path = p, active = true;
  }
};

int rank(LateKind k) {
  switch (k) {
    case LateKind::Removed:
      return 0;
    case LateKind::Made:
      return 1;
    case LateKind::Renamed:
      return 2;
    case LateKind::Written:
      return 3;
    case LateKind::Modes:
      return 4;
  }
  return 5;
}

void attributes(const ListedEntry& a, const ListedEntry& b, std::vector<LateChange>& out) {
  if (b.type != EntryType::Directory && (a.size != b.size || a.mtimeNs != b.mtimeNs))
    out.push_back({LateKind::Written, b.path, {}, b.type});
  if (a.mode != b.mode || a.uid != b.uid || a.gid != b.gid)
    out.push_back({LateKind::Modes, b.path, {}, b.type});
}

}  // namespace

std::vector<LateChange> compareTrees(
    const TreeListing& before, const TreeListing& now,
    const std::function<bool(std::string_view rel, bool dir)>& keep) {
  std::vector<LateChange> out;
  const auto rootless = [](const TreeListing& t) { return !t.complete && t.entries.empty(); };
  if (rootless(before) || rootless(now)) return out;

  const std::vector<ListedEntry>& b = before.entries;
  const std::vector<ListedEntry>& n = now.entries;
  std::vector<const ListedEntry*> gone, appeared;
  Prefix rejected, partialBefore, partialNow;
  const auto kept = [&](const ListedEntry& e) {
    if (e.path.empty() || !keep) return true;
    if (keep(e.path, e.type == EntryType::Directory)) return true;
    if (e.type == EntryType::Directory) rejected.set(e.path);
    return false;
  };

  std::size_t i = 0, j = 0;
  while (i < b.size() || j < n.size()) {
    const ListedEntry* x = i < b.size() ? &b[i] : nullptr;
    const ListedEntry* y = j < n.size() ? &n[j] : nullptr;
    if (x && y) {
      if (pathBefore(x->path, y->path))
        y = nullptr;
      else if (pathBefore(y->path, x->path))
        x = nullptr;
    }
    const std::string_view p = x ? x->path : y->path;
    rejected.update(p);
    partialBefore.update(p);
    partialNow.update(p);
    if (x) ++i;
    if (y) ++j;
    if (rejected.covers(p)) continue;
    const bool keptX = x && kept(*x), keptY = y && kept(*y);
    if ((x && !keptX) || (y && !keptY)) {
      // Rejected on one side: the whole subtree on both is passed over.
      if ((x && x->type == EntryType::Directory) || (y && y->type == EntryType::Directory))
        rejected.set(p);
      continue;
    }
    if (x && y) {
      if (sameIdentity(*x, *y)) {
        attributes(*x, *y, out);
      } else {
        gone.push_back(x);
        appeared.push_back(y);
      }
    } else if (x) {
      if (!partialNow.covers(p)) gone.push_back(x);
    } else if (!partialBefore.covers(p)) {
      appeared.push_back(y);
    }
    if (x && x->partial) partialBefore.set(p);
    if (y && y->partial) partialNow.set(p);
  }

  // Pairs of one entry that went from a path and appeared at another.
  struct Key {
    std::uint64_t device, inode;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const {
      return std::hash<std::uint64_t>()(k.inode * 0x9E3779B97F4A7C15ull ^ k.device);
    }
  };
  std::unordered_multimap<Key, std::size_t, KeyHash> byInode;
  byInode.reserve(gone.size());
  for (std::size_t g = 0; g < gone.size(); ++g)
    byInode.emplace(Key{gone[g]->device, gone[g]->inode}, g);
  std::vector<bool> goneMatched(gone.size());
  std::vector<std::pair<const ListedEntry*, const ListedEntry*>> pairs;  // (before, now)
  std::unordered_map<std::string_view, std::string_view> movedDirs;      // new path -> old
  for (const ListedEntry* a : appeared) {
    const ListedEntry* from = nullptr;
    if (!gone.empty()) {
      auto [lo, hi] = byInode.equal_range(Key{a->device, a->inode});
      std::size_t best = gone.size();
      for (auto it = lo; it != hi; ++it)
        if (!goneMatched[it->second] && it->second < best && mayBeRenamed(*gone[it->second], *a))
          best = it->second;
      if (best < gone.size()) {
        goneMatched[best] = true;
        from = gone[best];
      }
    }
    if (!from) {
      out.push_back({LateKind::Made, a->path, {}, a->type});
      continue;
    }
    pairs.emplace_back(from, a);
    if (a->type == EntryType::Directory) movedDirs.emplace(a->path, from->path);
  }
  for (std::size_t g = 0; g < gone.size(); ++g)
    if (!goneMatched[g]) out.push_back({LateKind::Removed, gone[g]->path, {}, gone[g]->type});

  for (const auto& [from, to] : pairs) {
    // Where the entry would have been before had it only moved with its directory.
    bool withDirectory = false;
    if (!movedDirs.empty()) {
      const std::string_view p = to->path;
      for (std::size_t cut = p.rfind('/'); cut != std::string_view::npos && cut > 0;
           cut = p.rfind('/', cut - 1)) {
        auto it = movedDirs.find(p.substr(0, cut));
        if (it == movedDirs.end()) continue;
        const std::string_view old = it->second, rest = p.substr(cut);
        withDirectory = from->path.size() == old.size() + rest.size() &&
                        from->path.starts_with(old) && from->path.ends_with(rest);
        break;
      }
    }
    if (!withDirectory) out.push_back({LateKind::Renamed, to->path, from->path, to->type});
    attributes(*from, *to, out);
  }

  std::stable_sort(out.begin(), out.end(), [](const LateChange& l, const LateChange& r) {
    if (pathBefore(l.path, r.path)) return true;
    if (pathBefore(r.path, l.path)) return false;
    return rank(l.kind) < rank(r.kind);
  });
  return out;
}

}  // namespace kwol
