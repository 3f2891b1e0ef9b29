// The seam between the reader and a source of changes. A backend places and ends watches,
// gives the descriptor the reader polls, reads what it holds and splits those bytes into
// records; the reader (watcher.hpp) does everything else: paths, moves, drops, exclusions,
// roots, the pacing of its reads, the hand-over. The watch tables key their entries by the
// backend's watch handle.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "watch/change.hpp"

namespace kwol {

// What a record says happened, as bits of its mask. The values are inotify's own (the
// kernel's other notification interface gives the same events the same values), so that
// a backend's decoding copies the kernel's mask rather than translating it bit by bit.
inline constexpr std::uint32_t kModified = 0x2;          // an entry's contents written
inline constexpr std::uint32_t kAttributes = 0x4;        // an entry's metadata changed
inline constexpr std::uint32_t kMovedFrom = 0x40;        // an entry moved out of the directory
inline constexpr std::uint32_t kMovedTo = 0x80;          // an entry moved into the directory
inline constexpr std::uint32_t kCreated = 0x100;         // an entry made in the directory
inline constexpr std::uint32_t kDelete = 0x200;          // an entry removed from the directory
inline constexpr std::uint32_t kDeleteSelf = 0x400;      // the watched directory removed
inline constexpr std::uint32_t kMoveSelf = 0x800;        // the watched directory moved
inline constexpr std::uint32_t kUnmount = 0x2000;        // the directory's file system unmounted
inline constexpr std::uint32_t kQueueOverflow = 0x4000;  // records were lost
inline constexpr std::uint32_t kWatchEnded = 0x8000;     // the watch is gone; the last of it
inline constexpr std::uint32_t kIsDir = 0x40000000;      // the entry is a directory

// One record of a read. name has no padding and points into the bytes read; wd is the
// handle of the watch it came by (-1 for a record of no watch's, as an overflow).
struct RawRecord {
  int wd = 0;
  std::uint32_t mask = 0;
  std::string_view name;
  std::uint32_t cookie = 0;  // pairs the two records of one move
  // For the creation or arrival of a directory: the handle its own changes come by from
  // now on, when the backend knows it from the record itself (-1: it does not, and a watch
  // placed by the directory's path gives it). A backend that sees a directory's changes
  // before any watch of it knows it here, also once the path has gone.
  int child = -1;
};

// The union of the ChangeKind flags of the mask's bits; other bits add nothing.
std::uint32_t kindsFromMask(std::uint32_t mask);

class WatchBackend {
 public:
  virtual ~WatchBackend() = default;

  // A watch placed: its handle, and what was asked of the backend (kept in the watch
  // table's entry, handed back as held when the same path is watched again).
  struct Placed {
    int wd;
    std::uint32_t mask;
  };
  // Watches the directory at path (cleaned) for every change of its entries and of itself.
  // held: what the path's entry asked before, if it has one; what it asked is kept then.
  // The same directory watched again, by this path or another, gives the same handle.
  // Fails with the system's error.
  virtual Result<Placed> watch(const std::string& path, std::optional<std::uint32_t> held) = 0;
  // Watches the directory at path only for the creation or arrival of directories in it
  // and for its own end: the wait for a configured root's return. A watch of the same
  // directory keeps what it asked, and shares the handle.
  virtual Result<int> watchArrivals(const std::string& path) = 0;
  // Ends the watch with handle wd. Fails with the system's error (a watch already gone).
  virtual Status unwatch(int wd) = 0;
  // Ends the watches of a tree that left the tables, rooted at path: wds are the handles
  // that no path holds any more. The first failure is given; every watch is tried.
  virtual Status unwatchTree(std::string_view path, const std::vector<int>& wds) {
    (void)path;  // watches are per directory here: the handles are all there is to end
    Status outcome = Status::success();
    for (int wd : wds) {
      Status done = unwatch(wd);
      if (!done.ok() && outcome.ok()) outcome = std::move(done);
    }
    return outcome;
  }

  // The descriptor the reader polls: readable while records wait to be read.
  virtual int descriptor() const = 0;
  // The descriptors behind descriptor(), for a seam that polls several backends at once and
  // would rather wait on them directly than on one epoll instance nested in another.
  virtual std::vector<int> descriptors() const { return {descriptor()}; }
  // Reads what waits, at most size bytes, waiting if nothing does. Gives the bytes read,
  // 0 when a signal interrupted the wait, or the reason no records could be read.
  virtual Result<std::size_t> read(char* buffer, std::size_t size) = 0;
  // Splits the bytes of one read into records, in order.
  virtual void decode(std::string_view bytes, std::vector<RawRecord>& out) const = 0;
  // The bytes of records waiting to be read.
  virtual std::size_t queuedBytes() const = 0;
  // The text of the error the reader hands over when a record says records were lost.
  virtual std::string_view overflowText() const = 0;
  // Whether the backend tells of what happens in a directory below path from the instant the
  // directory is made, before any watch of it (inotify: only once its watch is placed). An
  // entry gone again by the time its record is handled was there all the same, and what a
  // directory held before it went comes by the handle its creation's record gives (child).
  virtual bool seesFromTheFirstInstant(std::string_view path) const {
    (void)path;
    return false;
  }
};

}  // namespace kwol
