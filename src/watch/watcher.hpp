// ChangeWatcher: one inotify instance, its watch table and path table under one lock, and
// the reader thread that turns kernel records into ChangeEvents or errors and queues each,
// in the kernel's order, for whichever event loop takes it first. The reader keeps reading
// while every loop is busy, so the kernel's own queue does not overflow in a burst.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "common/fd.hpp"
#include "common/result.hpp"
#include "common/synchronized.hpp"
#include "watch/decode.hpp"
#include "watch/exclude.hpp"
#include "watch/handover.hpp"
#include "watch/tables.hpp"

namespace kwol {

// What a loop receives: an event, or a watcher error.
using WatcherItem = std::variant<ChangeEvent, Error>;

class ChangeWatcher {
 public:
  // Opens the inotify instance (close-on-exec) and starts the reader thread. Gives the
  // system's error when the instance or the reader's wake-up can't be made. In the daemon
  // the watcher lives as long as the process; a test's ends with its owner, which stops
  // and joins the reader.
  static Result<std::unique_ptr<ChangeWatcher>> create();
  ~ChangeWatcher();
  ChangeWatcher(const ChangeWatcher&) = delete;
  ChangeWatcher& operator=(const ChangeWatcher&) = delete;

  // Watches the cleaned path with 0xFC6, widened with IN_MASK_ADD when the path has an
  // entry already. The lock is held for the whole operation, kernel call included. When
  // given, *known tells whether the path's entry held the same directory's watch already.
  Status addWatch(std::string_view path, bool* known = nullptr);

  // Deletes the cleaned path's entries (both tables) and then asks the kernel to drop the
  // watch, unless another path holds the same descriptor. Fails for a path that has no
  // entry, or with the kernel's error.
  Status removeWatch(std::string_view path);

  // removeWatch for the path and, when it has an entry, for every path below it: what a
  // moved directory leaves behind. A path without an entry costs one lookup.
  Status removeWatchTree(std::string_view path);

  // Blocks until the reader has queued an event or error, and takes the oldest.
  WatcherItem receive() { return handover_.receive(); }
  // The oldest queued item, if any, without waiting.
  std::optional<WatcherItem> tryReceive() { return handover_.tryReceive(); }

  // The paths to leave out (null: none). Set once, before the first watch is added; the
  // filter outlives the watcher. The reader drops every record whose path it leaves out,
  // so a left-out path is as one outside the trees.
  void setExclusions(ExcludeFilter* filter) {
    exclusions_.store(filter, std::memory_order_release);
  }
  ExcludeFilter* exclusions() const { return exclusions_.load(std::memory_order_acquire); }

  // How many paths have a watch now.
  std::size_t watchCount() const;
  // How many items the reader has queued that no loop has taken yet.
  std::size_t queued() const { return handover_.queued(); }

  // For tests: copies of the table entries.
  std::optional<WatchRecord> watchEntry(std::string_view path) const;
  std::optional<std::string> pathEntry(int wd) const;

  // One record of a read, as the reader treats it: overflow error, the self-deletion
  // bookkeeping, the path rule, the drop rules, then the hand-over. Public so tests can
  // step the reader without a thread.
  void handleRecord(const RawRecord& record);

 private:
  ChangeWatcher(UniqueFd fd, UniqueFd wake) : fd_(std::move(fd)), wake_(std::move(wake)) {}
  void readerLoop();
  // Waits for, reads and handles one read's worth of records. Gives false once the
  // watcher is being destroyed.
  bool readOnce(std::vector<char>& buffer, std::vector<RawRecord>& records);
  // Keeps the tables' paths in step with a directory moved within the watched trees.
  enum class MoveOrigin { None, Unwatched, Watched };
  MoveOrigin trackMove(const RawRecord& record, std::string& path);
  void deliverError(std::string text) { handover_.send(Error{std::move(text)}, 256); }

  UniqueFd fd_;
  UniqueFd wake_;  // eventfd, polled beside fd_: readable once the reader is to stop
  Synchronized<WatchTables> tables_;
  // The reader's own: moves of directories whose destination has not been read yet
  // (cookie, old path; empty when the directory had no watch), and moved directories whose report
  // of their own move has not been read yet (descriptor, old path).
  std::vector<std::pair<std::uint32_t, std::string>> movesFrom_;
  std::vector<std::pair<int, std::string>> movedSelf_;
  Handover<WatcherItem> handover_;
  std::atomic<ExcludeFilter*> exclusions_{nullptr};
  std::thread reader_;
};

}  // namespace kwol
