// ChangeWatcher: one inotify instance, its watch table and path table under one lock, and
// the reader thread that turns kernel records into ChangeEvents or errors and hands each
// over, unbuffered, to whichever event loop takes it first.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/fd.hpp"
#include "common/result.hpp"
#include "watch/decode.hpp"
#include "watch/handover.hpp"
#include "watch/tables.hpp"

namespace kwol {

// What a loop receives: an event, or a watcher error.
using WatcherItem = std::variant<ChangeEvent, Error>;

class ChangeWatcher {
 public:
  // Opens the inotify instance (close-on-exec) and starts the reader thread, which runs
  // for the rest of the process. Gives the system's error when the instance can't be made.
  static Result<std::shared_ptr<ChangeWatcher>> create();

  // Watches the cleaned path with 0xFC6, widened with IN_MASK_ADD when the path has an
  // entry already. The lock is held for the whole operation, kernel call included.
  Status addWatch(std::string_view path);

  // Deletes the cleaned path's entries (both tables) and then asks the kernel to drop the
  // watch. Fails for a path that has no entry, or with the kernel's error.
  Status removeWatch(std::string_view path);

  // Blocks until the reader hands over the next event or error.
  WatcherItem receive() { return handover_.receive(); }

  // How many paths have a watch now.
  std::size_t watchCount() const;

  // For tests: copies of the table entries.
  std::optional<WatchRecord> watchEntry(std::string_view path) const;
  std::optional<std::string> pathEntry(int wd) const;

  // One record of a read, as the reader treats it: overflow error, the self-deletion
  // bookkeeping, the path rule, the drop rules, then the hand-over. Public so tests can
  // step the reader without a thread.
  void handleRecord(const RawRecord& record);

  ~ChangeWatcher() = delete;  // lives as long as the process; the reader uses it

 private:
  explicit ChangeWatcher(UniqueFd fd) : fd_(std::move(fd)) {}
  void readerLoop();
  // Waits for, reads and handles one read's worth of records.
  void readOnce(std::vector<char>& buffer, std::vector<RawRecord>& records);
  void deliverError(std::string text) { handover_.send(Error{std::move(text)}); }

  UniqueFd fd_;
  mutable std::mutex mutex_;  // guards tables_
  WatchTables tables_;
  Handover<WatcherItem> handover_;
};

}  // namespace kwol
