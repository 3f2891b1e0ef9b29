// The file-system-wide backend: one fanotify group, one mark per file system that holds a
// watched directory, and the events translated through a table of directory handles
// (fanotify/events.hpp). It needs no kernel watch per directory and sees a new directory's
// changes from the instant it is made, before any watch of it; it needs the CAP_SYS_ADMIN
// capability, a file system that reports by file handle and Linux 5.17 or later
// (fanotifyRefusal says which of these a tree lacks).
//
// A watch here is an entry of the table: watching a directory gives its handle's id (the
// same id for the same directory, by any path) and makes sure its file system has the mark.
// The events are translated when they are read, in the kernel's order, so that the table is
// as the directories were when each event happened, however far behind the reader's handling
// is; decoding the translated bytes is then a pure split, done as often as the reader likes.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/fd.hpp"
#include "common/result.hpp"
#include "watch/backend.hpp"
#include "watch/fanotify/events.hpp"

namespace kwol {

class FanotifyBackend final : public WatchBackend {
 public:
  // Gives the system's error when the group can't be made (fanotifyRefusal says why).
  static Result<std::unique_ptr<FanotifyBackend>> open();

  // Marks the directory's file system (the mark is asked for at every watch: one given up
  // with its file system's unmounting is placed again on what is mounted there), then gives
  // the id of the directory's handle. A directory that is gone from the path by now is found
  // by the names of the table's directories down from the nearest one still there: the one
  // the events read so far have at that path.
  Result<Placed> watch(const std::string& path, std::optional<std::uint32_t> held) override;
  // The same: every change of a marked file system comes anyway.
  Result<int> watchArrivals(const std::string& path) override;
  // Drops the entry; the mark goes with the last entry of its file system.
  Status unwatch(int wd) override;
  // Readable while the group holds events, or events read before wait for their turn.
  int descriptor() const override { return ready_.get(); }
  std::vector<int> descriptors() const override { return {fd_.get(), waiting_.get()}; }
  // Translates the events read before that did not fit, if any, else reads the kernel's
  // events (at most half of size bytes) and translates them into the buffer. Never waits
  // but for the pause after other writers' changes: gives 0 when the group holds nothing
  // (or a signal came), or when none of the events of a bounded number of reads was of a
  // directory of the table.
  Result<std::size_t> read(char* buffer, std::size_t size) override;
  void decode(std::string_view bytes, std::vector<RawRecord>& out) const override {
    decodeTranslated(bytes, out);
  }
  // The kernel's bytes waiting (not the records they translate to).
  std::size_t queuedBytes() const override;
  std::string_view overflowText() const override {
    return "fanotify event queue overflowed: changes were lost";
  }

  // A file system mark sees every change from its first instant.
  bool seesFromTheFirstInstant(std::string_view) const override { return true; }

  // For tests: the directories the table holds.
  std::size_t tableSize() const {
    std::lock_guard lock(mutex_);
    return state_.table.size();
  }

 private:
  FanotifyBackend(UniqueFd fd, UniqueFd ready, UniqueFd waiting)
      : fd_(std::move(fd)), ready_(std::move(ready)), waiting_(std::move(waiting)) {}
  // Says whether events read wait in pending_, on waiting_. Under the lock.
  void noteWaiting();
  Result<Placed> placeLocked(const std::string& path);
  Result<int> resolveGone(const std::string& path) const;

  UniqueFd fd_;
  // An epoll instance over the group and waiting_: what the reader polls. Events read and
  // not yet translated (their records did not fit what the reader gave) are the reader's
  // to take before anything the kernel holds, also when the kernel holds nothing more.
  UniqueFd ready_;
  UniqueFd waiting_;  // an eventfd, readable while pending_ holds events
  // The table is the reader's (its reads translate) and the watches' (placed by whichever
  // thread registers a tree): each holds this while it uses the table, never while it waits
  // for the kernel's events.
  mutable std::mutex mutex_;
  Translation state_;
  std::vector<char> pending_;  // events read and not yet translated, for lack of room
  bool waitingSaid_ = false;   // whether waiting_ is readable now
  // What a read takes from the kernel, before its translation: the reader's alone, kept
  // from read to read.
  std::vector<char> readBuffer_;
  // A path last watched on each file system (by its id), by which its mark is removed.
  std::unordered_map<std::string, std::string> markedBy_;
};

// Whether the tree at root can be watched by a file system mark: nothing when it can, else
// the reason, as the text of a warning that names the tree. Makes a group of its own and
// marks root's file system with it for the moment of the test.
std::optional<std::string> fanotifyRefusal(const std::string& root);

}  // namespace kwol
