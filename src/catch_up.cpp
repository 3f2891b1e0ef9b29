#include "catch_up.hpp"

#include <malloc.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <utility>
#include <variant>

#include "common/clock.hpp"
#include "common/journal.hpp"
#include "common/output.hpp"
#include "common/vocabulary.hpp"
#include "config/settings.hpp"
#include "log/log.hpp"
#include "watch/exclude.hpp"
#include "watch/path.hpp"

namespace kwol {

namespace {

// What the loops reported live since the walk of the newest listing began, as the action's
// number and the path: such a change, found again by the next comparison, is not reported
// twice. Only the same kind at the same path counts: a later change of another kind, lost
// in an overflow, is still reported. Bounded: past the bound a change may be reported twice
// (live and late), never not at all.
constexpr std::size_t kMaxNoted = 500'000;
std::atomic<bool> noting{false};
std::mutex notedMutex;
// Guarded by notedMutex; never destroyed (loops note until the process ends).
std::unordered_set<std::string>* noted = new std::unordered_set<std::string>;

std::string noteKey(Action a, std::string_view path) {
  std::string key(1, static_cast<char>('0' + static_cast<int>(a)));
  key.append(path);
  return key;
}

// The notes so far, and a fresh start: for a listing whose walk begins now.
std::unordered_set<std::string> takeNotes() {
  std::unordered_set<std::string> taken;
  std::lock_guard lock(notedMutex);
  taken.swap(*noted);
  return taken;
}

bool notedNow(const std::string& key) {
  std::lock_guard lock(notedMutex);
  return noted->count(key) > 0;
}

// The entry at rel below root, as the live lines name it: root, "/" and rel ("//x" below "/").
std::string absolute(std::string_view root, std::string_view rel) {
  std::string p(root);
  if (rel.empty()) return p;
  p.push_back('/');
  p.append(rel);
  return p;
}

const ActionText& lateText(LateKind k) {
  switch (k) {
    case LateKind::Made:
      return kLateTexts[0];
    case LateKind::Written:
      return kLateTexts[1];
    case LateKind::Removed:
      return kLateTexts[2];
    case LateKind::Renamed:
      return kLateTexts[3];
    case LateKind::Modes:
      break;
  }
  return kLateTexts[4];
}

std::string seconds(std::chrono::steady_clock::duration d) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f s", std::chrono::duration<double>(d).count());
  return text;
}

std::int64_t realtimeNs() {
  timespec t{};
  ::clock_gettime(CLOCK_REALTIME, &t);
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

}  // namespace

CatchUpOptions catchUpOptions(std::string_view file, std::string_view interval,
                              std::string_view lateNotifications,
                              std::vector<std::string>& warnings) {
  CatchUpOptions o;
  if (!file.empty() && file.front() != '/') {
    warnings.push_back("listing_file = " + std::string(file) +
                       ": not an absolute path; no listing is kept, and nothing that changes "
                       "while the daemon is not watching is caught up");
  } else if (!file.empty()) {
    o.file = cleanPath(file);
  }
  o.interval = wholeNumber<std::chrono::seconds>(
      "listing_interval", interval, kMinListingInterval.count(), kMaxListingInterval.count(),
      o.interval, o.interval.count(), warnings);
  o.lateNotifications =
      wholeNumber<std::size_t>("late_notifications", lateNotifications, 0, kMaxLateNotifications,
                               o.lateNotifications, o.lateNotifications, warnings);
  return o;
}

std::string lateCountsText(const LateCounts& c) {
  if (c.total() == 0) return "nothing changed";
  return std::to_string(c.made) + " made, " + std::to_string(c.removed) + " removed, " +
         std::to_string(c.written) + " written, " + std::to_string(c.modes) +
         " changed in mode or owner, " + std::to_string(c.renamed) + " renamed";
}

std::string sinceText(std::int64_t writtenAtNs) {
  // As the log lines give their time: local, from the same conversion.
  const LocalTime t = toLocalTime(static_cast<std::time_t>(writtenAtNs / 1'000'000'000));
  char text[19];
  formatDate(text, t, '-');
  text[10] = ' ';
  formatTimeOfDay(text + 11, t);
  return std::string(text, sizeof text);
}

void reportLate(LoopActions& act, std::string_view root, const std::vector<LateChange>& changes,
                const std::string& since, std::size_t& budget, LateCounts& counts,
                const SeenLive& seenLive) {
  auto seen = [&](Action a, const std::string& p) { return seenLive && seenLive(a, p); };
  for (const LateChange& c : changes) {
    const std::string at = absolute(root, c.path);
    std::string arg = at;
    if (c.kind == LateKind::Renamed) {
      const std::string from = absolute(root, c.from);
      if (seen(Action::Rename, from) || seen(Action::Create, at)) continue;
      arg = from + " -> " + at;
    } else if (seen(c.kind == LateKind::Made      ? Action::Create
                    : c.kind == LateKind::Removed ? Action::Remove
                    : c.kind == LateKind::Written ? Action::Write
                                                  : Action::Chmod,
                    at)) {
      continue;
    }
    switch (c.kind) {
      case LateKind::Made:
        ++counts.made;
        break;
      case LateKind::Removed:
        ++counts.removed;
        break;
      case LateKind::Written:
        ++counts.written;
        break;
      case LateKind::Modes:
        ++counts.modes;
        break;
      case LateKind::Renamed:
        ++counts.renamed;
        break;
    }
    const ActionText& t = lateText(c.kind);
    act.log(Severity::Alrt, t.log, arg);
    if (budget > 0) {
      --budget;
      act.notify(t.label, arg + " (since " + since + ")");
    }
  }
}

void noteReported(Action a, std::string_view path) {
  if (!noting.load(std::memory_order_acquire)) return;
  std::string key = noteKey(a, path);
  std::lock_guard lock(notedMutex);
  if (noted->size() < kMaxNoted) noted->insert(std::move(key));
}

void noteReported(std::string_view label, std::string_view path) {
  if (!noting.load(std::memory_order_acquire)) return;
  for (std::size_t i = 0; i < kActionTexts.size(); ++i)
    if (!kActionTexts[i].label.empty() && kActionTexts[i].label == label)
      return noteReported(static_cast<Action>(i), path);
}

// A listing's entries take a few hundred bytes each while it is worked on, most of them
// small blocks that the allocator would keep: given back to the system once the work is done,
// so that the daemon's memory between listings stays what watching takes.
static void giveBack() {
  ::malloc_trim(0);
}

struct CatchUp::State {
  CatchUpOptions options;
  ChangeWatcher& watcher;
  std::vector<std::string> roots;
  std::vector<std::string> patterns;
  ExcludeFilter* filter;

  // One listing's work at a time: the catch-ups and the writes.
  std::timed_mutex work;
  // Guarded by mutex: what the thread is to do.
  std::mutex mutex;
  std::condition_variable wake;
  bool overflowDue = false;
  bool ending = false;
  // Set while a catch-up is owed: until the first has ended, and from an overflow until the
  // catch-up it makes has ended. The listing is not replaced meanwhile: that would hide what
  // the catch-up is to find.
  std::atomic<bool> owed{true};
  // A listing that could not be written: the base of the next catch-up, until one is.
  std::string unsaved;
  bool writeFailed = false;
  std::thread thread;

  State(CatchUpOptions o, ChangeWatcher& w, std::vector<std::string> r, std::vector<std::string> p,
        ExcludeFilter* f)
      : options(std::move(o)), watcher(w), roots(std::move(r)), patterns(std::move(p)), filter(f) {}

  enum class Why { Start, Overflow };

  Listing listNow(LoopActions& act, bool watchNew,
                  std::optional<std::chrono::steady_clock::time_point> deadline = {}) {
    Listing now;
    now.writtenAtNs = realtimeNs();
    now.exclusions = patterns;
    for (const std::string& root : roots) {
      Skip skip = [this, &act, watchNew](std::string_view path, bool isDirectory) {
        if (filter && filter->skipEntry(path, isDirectory)) return true;
        if (watchNew && isDirectory) {
          // After an overflow: a directory made while the kernel's records were lost has no
          // watch yet; it gets one before it is listed, as registration's walks do.
          bool known = false;
          if (act.addWatch(path, &known).ok() && !known) act.report(Action::AddWatch, path);
        }
        return false;
      };
      now.trees.push_back(listTree(root, skip, deadline));
      // Named as the live lines name it: without the "/" that has the walk follow a link.
      if (root.size() > 1 && root.back() == '/') now.trees.back().root.pop_back();
    }
    return now;
  }

  std::variant<Listing, ListingError> base() {
    if (!unsaved.empty()) return decodeListing(unsaved);
    return readListing(options.file);
  }

  // Waits, for a short while at most, until what the kernel had queued is in the loops'
  // hands: the changes made before the walk ended are then noted, if they were reported.
  void settle() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (std::chrono::steady_clock::now() < until) {
      if (watcher.kernelQueuedBytes() == 0 && watcher.queued() == 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  void save(LoopActions& act, const Listing& now) {
    Status written = writeListing(options.file, now);
    if (written.ok()) {
      unsaved.clear();
      if (writeFailed)
        act.log(Severity::Info,
                "listing written : ", options.file + " (the listing is saved again)");
      writeFailed = false;
      return;
    }
    unsaved = encodeListing(now);
    if (!writeFailed)
      act.log(Severity::Eror, "listing not written : ",
              options.file + ": " + written.error().text + "; the daemon goes on watching and " +
                  "tries again in " + std::to_string(options.interval.count()) + " s");
    writeFailed = true;
  }

  void catchUp(Why why) {
    WatcherActions act(watcher);
    const auto began = std::chrono::steady_clock::now();
    // What was reported live since the base was listed, and what is reported while the
    // trees are listed now; the second also counts for the next comparison, with this
    // listing as its base.
    const std::unordered_set<std::string> before = takeNotes();
    Listing now = listNow(act, why == Why::Overflow);
    std::variant<Listing, ListingError> was = base();
    settle();
    SeenLive reported = [&before](Action a, const std::string& path) {
      const std::string key = noteKey(a, path);
      return before.count(key) > 0 || notedNow(key);
    };

    if (auto* fault = std::get_if<ListingError>(&was)) {
      if (fault->fault == ListingFault::Missing) {
        act.log(Severity::Info, "listing : ",
                options.file + ": none yet; the trees are listed now, and what changes while the " +
                    "daemon is not watching is caught up from now on");
      } else {
        act.log(Severity::Warn, "listing : ",
                options.file + ": " + fault->text +
                    "; nothing is compared, and a fresh listing is written");
      }
      std::size_t listed = 0;
      for (const TreeListing& t : now.trees) listed += t.entries.size();
      save(act, now);
      owed = false;
      act.log(Severity::Info, kCatchUpText,
              "nothing compared; " + std::to_string(listed) + " entries listed in " +
                  seconds(std::chrono::steady_clock::now() - began));
      return;
    }
    const Summary summary = compareWith(act, std::get<Listing>(was), now, reported, why);
    save(act, now);
    owed = false;
    // Last: once it is written, the new listing is the base of the next catch-up.
    std::string text = summary.text + " in " + seconds(std::chrono::steady_clock::now() - began);
    if (why == Why::Overflow) text += " (after the kernel's queue overflowed)";
    act.log(summary.counts.total() > 0 ? Severity::Warn : Severity::Info, kCatchUpText, text);
    if (!summary.notification.empty()) act.notify(kLateSummaryLabel, summary.notification);
  }

  struct Summary {
    LateCounts counts;
    std::string text;          // up to the time taken
    std::string notification;  // of the changes not notified one by one; empty: none
  };

  Summary compareWith(LoopActions& act, const Listing& before, const Listing& now,
                      const SeenLive& reported, Why why) {
    const std::string since = sinceText(before.writtenAtNs);
    setLateSince(since);
    // What the listing's exclusions left out is not compared, nor what the configuration's
    // leave out now: a part newly kept has no entries to compare with.
    std::optional<ExcludeSet> old;
    if (before.exclusions != patterns) {
      ExcludeSet set;
      for (const std::string& text : before.exclusions)
        if (auto p = ExcludePattern::compile(text)) set.add(std::move(p.value()));
      old = std::move(set);
      act.log(Severity::Warn, "listing : ",
              options.file + ": written with other exclusions; what either leaves out is not " +
                  "compared");
    }
    auto keep = [&](std::string_view rel, bool isDirectory) {
      if (rel.empty()) return true;
      if (old && old->matchesPath(rel, isDirectory)) return false;
      if (filter && filter->set().matchesPath(rel, isDirectory)) return false;
      return true;
    };
    std::vector<std::string> unknown;
    std::size_t compared = 0;
    std::size_t budget = options.lateNotifications;
    LateCounts counts;
    for (const TreeListing& tree : now.trees) {
      auto it = std::find_if(before.trees.begin(), before.trees.end(),
                             [&](const TreeListing& t) { return t.root == tree.root; });
      if (it == before.trees.end()) {
        unknown.push_back(tree.root);
        continue;
      }
      compared += tree.entries.size();
      std::vector<LateChange> changes = compareTrees(*it, tree, keep);
      reportLate(act, tree.root, changes, since, budget, counts, reported);
      if (why == Why::Overflow) {
        // Watches of directories that went while the records were lost.
        for (const LateChange& c : changes) {
          if (c.type != EntryType::Directory) continue;
          if (c.kind == LateKind::Removed) (void)act.removeWatchTree(absolute(tree.root, c.path));
          if (c.kind == LateKind::Renamed) (void)act.removeWatchTree(absolute(tree.root, c.from));
        }
      }
    }
    if (!unknown.empty()) {
      std::string list;
      for (const std::string& r : unknown) list += (list.empty() ? "" : ", ") + r;
      act.log(Severity::Warn, "listing : ",
              options.file + ": written for other trees; not compared, as new: " + list);
    }
    setLateSince({});
    Summary summary;
    summary.counts = counts;
    summary.text = "since " + since + ": " + lateCountsText(counts) + "; " +
                   std::to_string(compared) + " entries compared";
    const std::size_t notified = options.lateNotifications - budget;
    if (counts.total() > notified)
      summary.notification = "since " + since + ": " + lateCountsText(counts) + "; " +
                             std::to_string(counts.total() - notified) +
                             " not notified one by one, every one is in the log";
    return summary;
  }

  void run() {
    std::unique_lock lock(mutex);
    for (;;) {
      const auto next = std::chrono::steady_clock::now() + options.interval;
      wake.wait_until(lock, next, [&] { return overflowDue || ending; });
      if (ending) return;
      const bool overflow = overflowDue;
      overflowDue = false;
      lock.unlock();
      {
        std::lock_guard job(work);
        if (overflow) {
          catchUp(Why::Overflow);
        } else if (!owed) {
          WatcherActions act(watcher);
          (void)takeNotes();  // the next comparison's base is listed from now
          save(act, listNow(act, false));
        }
      }
      giveBack();
      lock.lock();
    }
  }
};

CatchUp::CatchUp(CatchUpOptions options, ChangeWatcher& watcher, std::vector<std::string> roots,
                 std::vector<std::string> patterns, ExcludeFilter* filter)
    : state_(std::make_unique<State>(std::move(options), watcher, std::move(roots),
                                     std::move(patterns), filter)) {}

CatchUp::~CatchUp() {
  if (state_->thread.joinable()) {
    {
      std::lock_guard lock(state_->mutex);
      state_->ending = true;
    }
    state_->wake.notify_all();
    state_->thread.join();
  }
}

void CatchUp::beginNoting() {
  noting.store(true, std::memory_order_release);
}

void CatchUp::afterRegistration() {
  {
    std::lock_guard job(state_->work);
    state_->catchUp(State::Why::Start);
  }
  giveBack();
  try {
    state_->thread = std::thread([s = state_.get()] { s->run(); });
  } catch (const std::system_error& e) {
    logLine(Severity::Eror, "listing : ",
            state_->options.file + ": no thread for the listing's intervals (" +
                systemMessage(e.code().value()) +
                "); the listing is written again only at a clean stop, and an overflow is not "
                "caught up");
  }
}

void CatchUp::overflowed() {
  {
    std::lock_guard lock(state_->mutex);
    state_->overflowDue = true;
  }
  state_->owed = true;
  state_->wake.notify_all();
}

void CatchUp::atStop() {
  const auto deadline = std::chrono::steady_clock::now() + kListingStopGrace;
  std::unique_lock job(state_->work, std::defer_lock);
  WatcherActions act(state_->watcher);
  if (!job.try_lock_until(deadline)) {
    act.log(Severity::Warn, "listing kept : ",
            state_->options.file + ": the listing's work did not end within " +
                std::to_string(kListingStopGrace.count()) + " s of the stop");
    return;
  }
  if (state_->owed) {
    act.log(Severity::Warn, "listing kept : ",
            state_->options.file +
                ": a catch-up was still due; what it was to find is caught up at the next start");
    return;
  }
  Listing now = state_->listNow(act, false, deadline);
  for (const TreeListing& t : now.trees) {
    if (!t.complete) {
      act.log(Severity::Warn, "listing kept : ",
              state_->options.file + ": the trees could not be listed within " +
                  std::to_string(kListingStopGrace.count()) +
                  " s of the stop; the listing written before stands");
      return;
    }
  }
  state_->save(act, now);
}

namespace {
std::atomic<CatchUp*> theCatchUp{nullptr};
}  // namespace

CatchUp* processCatchUp() {
  return theCatchUp.load(std::memory_order_acquire);
}

void setProcessCatchUp(CatchUp* catchUp) {
  theCatchUp.store(catchUp, std::memory_order_release);
}

}  // namespace kwol
