// ChangeWatcher: one backend (watch/backend.hpp; inotify unless told otherwise), its watch
// table and path table under one lock, and the reader thread that turns the backend's
// records into ChangeEvents or errors and queues each, in the kernel's order, for whichever
// event loop takes it first. The reader keeps reading
// while every loop is busy, so the kernel's own queue does not overflow in a burst.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

#include "common/fd.hpp"
#include "common/result.hpp"
#include "common/severity.hpp"
#include "common/synchronized.hpp"
#include "common/vocabulary.hpp"
#include "watch/backend.hpp"
#include "watch/change.hpp"
#include "watch/exclude.hpp"
#include "watch/handover.hpp"
#include "watch/tables.hpp"

namespace kwol {

// One line, or one notification, that the reader's own work produced; the loop that takes
// its batch writes them, in order, as if it had done that work itself.
struct OutputLine {
  enum class Kind : std::uint8_t { Log, Notification };
  static OutputLine log(Severity s, std::string_view text, std::string arg,
                        std::source_location where = std::source_location::current()) {
    return OutputLine{Kind::Log, s, text, std::move(arg), where};
  }
  static OutputLine notification(std::string_view label, std::string path) {
    return OutputLine{Kind::Notification, Severity::Alrt, label, std::move(path), {}};
  }
  Kind kind;
  Severity severity;      // of a log line
  std::string_view text;  // the log text, or the notification's label: the vocabulary's
  std::string arg;        // the argument, or the notification's path
  std::source_location where;
};
struct OutputBatch {
  std::vector<OutputLine> lines;
};

// The code of the watcher error that says records were lost (no errno is negative).
inline constexpr int kQueueOverflowCode = -1;

// What a loop receives: an event, a watcher error, or the lines of the reader's own work.
using WatcherItem = std::variant<ChangeEvent, Error, OutputBatch>;

// The argument of a registration failure line: the directory and why it is not watched,
// with the remedy when the limit on watches is the cause.
std::string watchFailure(std::string_view path, const Error& error);

class ChangeWatcher;
// The watch work of a Create whose entry may be a directory (its watch, the walk of what it
// holds), done by the reader the moment it reads the record, before any later record: the
// directory is watched before anything made in it can go unseen. The lines go into the
// batch, the Create's own line first. The watch work is done at the second argument, the
// entry's path by the directories' own names: the event's path may lead through a link.
using CreateHandler =
    std::function<void(ChangeWatcher&, const ChangeEvent&, std::string_view, OutputBatch&)>;
// The registration's walk, lines and all, of a configured root that is there again after
// its own watch ended (the second argument; the third: whether it was made anew, so that
// what it holds is new), done by the reader when it finds the root back.
using ReturnHandler = std::function<void(ChangeWatcher&, const std::string&, bool, OutputBatch&)>;

// The reader's own work, given to the watcher when it is made, so that the reader does it
// from the first record on. Without a Create handler, Creates are handed over as events, for
// the loop to do their watch work; without a return handler, a root that is back stays
// unwatched.
struct ReaderWork {
  CreateHandler create;
  ReturnHandler returned;
};

// Whether a watcher reads the kernel's records on a thread of its own (the daemon's), or
// not at all: a test then steps the reader by hand, with handleRecord, and no other thread
// touches the reader's state meanwhile.
enum class ReaderThread { Start, None };

class ChangeWatcher {
 public:
  // Opens the inotify backend and starts the reader thread, unless told not to, with the
  // reader's work. Gives the system's error when the instance or the reader's wake-up can't
  // be made. In the daemon the watcher lives as long as the process; a test's ends with its
  // owner, which stops and joins the reader.
  static Result<std::unique_ptr<ChangeWatcher>> create(ReaderThread reader = ReaderThread::Start,
                                                       ReaderWork work = {});
  // The same over the backend given (a test's stand-in for the kernel).
  static Result<std::unique_ptr<ChangeWatcher>> create(std::unique_ptr<WatchBackend> backend,
                                                       ReaderThread reader, ReaderWork work = {});
  ~ChangeWatcher();
  ChangeWatcher(const ChangeWatcher&) = delete;
  ChangeWatcher& operator=(const ChangeWatcher&) = delete;

  // Watches the cleaned path through the backend, which is told what the path's entry asked
  // before, if it has one. The lock is held for the whole operation, kernel call included. When
  // given, *known tells whether the path's entry held the same directory's watch already.
  Status addWatch(std::string_view path, bool* known = nullptr);

  // Deletes the cleaned path's entries (both tables) and then asks the backend to end the
  // watch, unless another path holds the same descriptor. Fails for a path that has no
  // entry, or with the kernel's error.
  Status removeWatch(std::string_view path);

  // removeWatch for the path and, when it has an entry, for every path below it: what a
  // moved directory leaves behind. A path without an entry costs one lookup.
  Status removeWatchTree(std::string_view path);

  // Called by the reader's walks at every directory: every few directories, takes what the
  // kernel holds into memory, to be handled in the kernel's order once the record at hand
  // is done. A walk of a large tree moved in takes longer than the kernel's queue lasts in
  // a busy tree; without this the queue would overflow meanwhile. Does nothing on another
  // thread than the reader's (a test stepping the reader by hand).
  void keepReading();

  // path (cleaned, absolute) is the root of a configured tree, watched now: the end of its
  // own watch is said in a line, and the path is watched again when a directory appears
  // there.
  void rootWatched(std::string_view path);

  // The reader's walk of a directory it has just watched reported path as made. A record of
  // the same entry's creation still in the kernel's queue (made between the watch and the
  // listing) then reports nothing more: one entry, one report. Reader thread only.
  void reportedFromListing(const std::string& path);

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
  // For tests stepping the reader by hand: reads and handles what the kernel holds now,
  // without waiting. Gives false when it held nothing.
  bool handlePending();

  // The mount table changed (the reader polls it): a file system mounted or unmounted on a
  // root, on a directory inside a tree, or above a root is said in one line, and what
  // stands at that path now is registered in place of what the tables held there. Public
  // so that tests can step it.
  void mountsChanged();
  // The same with the mount points given (sorted) in place of the mount table's: a test's
  // table of mounts, with no file system mounted.
  void mountsChanged(std::vector<std::string> now);
  // For tests: the bytes of records the backend holds, not yet read.
  std::size_t kernelQueuedBytes() const { return backend_->queuedBytes(); }

 private:
  ChangeWatcher(std::unique_ptr<WatchBackend> backend, UniqueFd wake, UniqueFd mounts,
                ReaderWork work)
      : backend_(std::move(backend)),
        wake_(std::move(wake)),
        mounts_(std::move(mounts)),
        work_(std::move(work)) {}
  // The mount points of the mount table as it is now, sorted.
  std::vector<std::string> readMountPoints();
  void readerLoop();
  // Waits for, reads and handles one read's worth of records. Gives false once the
  // watcher is being destroyed.
  bool readOnce(std::vector<char>& buffer, std::vector<RawRecord>& records);
  // Keeps the tables' paths in step with a directory moved within the watched trees.
  enum class MoveOrigin { None, Unwatched, Watched };
  // at: the record's path by the directories' own names; path: the one it is reported under.
  MoveOrigin trackMove(const RawRecord& record, const std::string& at, std::string& path);
  // The directory with descriptor wd left the watched trees: its watches and those of
  // everything below it go, by descriptor.
  void dropLeft(int wd);
  // The root's own watch ended (what says how): one line, then the wait for its return.
  void rootLost(const std::string& root, const char* what);
  // Waits for a directory at root: the nearest directory on the way to it that exists is
  // watched for the creation or arrival of the next name, and only for that; a root that
  // is there already is registered again at once (made says whether what it holds was
  // made there).
  void awaitRoot(const std::string& root, bool made);
  // A record of a watch placed by awaitRoot. Gives true when the record is that watch's only.
  bool awaitedRecord(const RawRecord& record);
  // The registration's walk, lines and all, of a root that is back.
  void registerAgain(const std::string& root, bool made);
  // Handles the records of one read, taking the kernel's queue into memory meanwhile.
  void handleAll(const std::vector<RawRecord>& records);
  // Indexes the directories' departures among records just read from the kernel.
  void noteLeaving(const std::vector<RawRecord>& records);
  // Takes what the kernel holds into memory, behind what was taken before.
  void takeQueued();
  // On the thread handling a record: whether a record still to be handled has the entry
  // at path (cleaned) leave its directory, so that what stands there now came later.
  bool leavesLater(const WatchTables& tables, std::string_view path);
  // Queues the lines of the reader's own work for the loops.
  void sendBatch(OutputBatch batch);
  void deliverError(std::string text, int code = 0) {
    handover_.send(Error{std::move(text), code}, 256);
  }

  std::unique_ptr<WatchBackend> backend_;
  // eventfd, polled beside the backend's descriptor: readable once the reader is to stop
  UniqueFd wake_;
  // The mount table (/proc/self/mountinfo), polled beside the backend's descriptor: inotify
  // says nothing of a file system mounted over a watched directory. Not valid: no mount is
  // followed.
  UniqueFd mounts_;
  const ReaderWork work_;
  std::vector<std::string> mountPoints_;  // as last read, sorted
  Synchronized<WatchTables> tables_;
  // The reader's own: moves of directories whose destination has not been read yet
  // (cookie, old path; empty when the directory had no watch), and moved directories whose report
  // of their own move has not been read yet (descriptor, old path).
  std::vector<std::pair<std::uint32_t, std::string>> movesFrom_;
  std::vector<std::pair<int, std::string>> movedSelf_;
  // Arrivals within the trees of directories whose departure path had no entry, by the
  // number of the record (records_ counts them) that brought each.
  std::vector<std::uint64_t> pairedUnknown_;
  std::uint64_t records_ = 0;
  // Entries reported from listings, by path, with their inode: until the reader has read
  // every record queued before them (it finds the kernel's queue empty).
  std::unordered_map<std::string, std::uint64_t> listed_;
  // The reader's own: roots that went, each with the watch that waits for the next name on
  // the way to it (owned: placed for this alone, not one of the tables' watches).
  struct AwaitedRoot {
    std::string root, next;
    int wd = -1;
    bool owned = false;
  };
  std::vector<AwaitedRoot> awaited_;
  // The reader's own: reads taken while it walked, oldest first, and their bytes.
  std::deque<std::vector<char>> drained_;
  std::size_t drainedBytes_ = 0;
  std::uint32_t walked_ = 0;  // directories walked by the reader, for keepReading's pace
  // Departures of directories (parent descriptor and name) among the records taken from
  // the kernel and not handled yet, with their counts.
  std::unordered_map<std::string, std::uint32_t> leaving_;
  Handover<WatcherItem> handover_;
  std::atomic<ExcludeFilter*> exclusions_{nullptr};
  std::thread reader_;
};

}  // namespace kwol
