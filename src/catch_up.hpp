// The catch-up: what changed in the trees while the daemon did not watch them (stopped,
// restarting, or deaf for a while after the kernel's queue overflowed), found by comparing
// the trees with the listing saved the last time, and reported as late changes: a line at
// Severity 1 with the change's own label and the late mark, a notification for the first
// few, and one summary. The listing (catchup/listing.hpp) is written again after every
// catch-up, at a fixed interval while running, and at a clean stop.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "catchup/listing.hpp"
#include "loop_actions.hpp"

namespace kwol {

inline constexpr std::chrono::seconds kDefaultListingInterval{600};
inline constexpr std::chrono::seconds kMinListingInterval{10};
inline constexpr std::chrono::seconds kMaxListingInterval{86400};
inline constexpr std::size_t kDefaultLateNotifications = 20;
inline constexpr std::size_t kMaxLateNotifications = 100000;
// How long a clean stop may spend on the listing: within systemd's default stop time (90 s)
// with room to spare; a listing not written by then leaves the previous one in force.
inline constexpr std::chrono::seconds kListingStopGrace{20};

// The settings listing_file, listing_interval and late_notifications of section topicArr.
struct CatchUpOptions {
  std::string file;  // empty: no listing and no catch-up, the daemon as without the settings
  std::chrono::seconds interval = kDefaultListingInterval;
  std::size_t lateNotifications = kDefaultLateNotifications;
};

// The options from the settings' values ("" when unset: the default). A value out of range
// leaves the default, with a text for the warning line in warnings. A relative file is
// refused (the daemon's working directory is no place for it): no listing, and a warning.
CatchUpOptions catchUpOptions(std::string_view file, std::string_view interval,
                              std::string_view lateNotifications,
                              std::vector<std::string>& warnings);

// The counts of one catch-up, by kind of change.
struct LateCounts {
  std::size_t made = 0, removed = 0, written = 0, modes = 0, renamed = 0;
  std::size_t total() const { return made + removed + written + modes + renamed; }
};

// "2 made, 1 removed, 0 written, 1 changed in mode or owner, 0 renamed", or "nothing changed".
std::string lateCountsText(const LateCounts& counts);

// When the listing was written, as the late lines say it: local time, "2027-01-04 16:55:02".
std::string sinceText(std::int64_t writtenAtNs);

// Whether the live watch reported the change a of path (absolute) since the base listing.
using SeenLive = std::function<bool(Action a, const std::string& path)>;

// Writes the lines of a tree's late changes (root: absolute, cleaned) through act, and
// notifies each while budget lasts (budget counts down). A change the live watch reported
// already gives nothing: one change, one report.
void reportLate(LoopActions& act, std::string_view root, const std::vector<LateChange>& changes,
                const std::string& since, std::size_t& budget, LateCounts& counts,
                const SeenLive& seenLive = {});

// Notes that a loop reported the change a of path live (or a change with the notification
// label given). With the listing on, the next comparison does not report it again; without
// it, costs one atomic load.
void noteReported(Action a, std::string_view path);
void noteReported(std::string_view label, std::string_view path);

class CatchUp {
 public:
  // roots: the configured trees, absolute and cleaned, with a trailing "/" where the walk
  // is to follow a root that is a link (as registration does); patterns: the exclusions in force,
  // as written; filter: what they leave out (null: nothing). The watcher outlives it.
  CatchUp(CatchUpOptions options, ChangeWatcher& watcher, std::vector<std::string> roots,
          std::vector<std::string> patterns, ExcludeFilter* filter);
  ~CatchUp();
  CatchUp(const CatchUp&) = delete;
  CatchUp& operator=(const CatchUp&) = delete;

  // From before the first tree's registration: what the loops report is noted, so that the
  // comparisons do not report it again.
  void beginNoting();
  // After the registration of every tree: the comparison with the saved listing, its lines
  // and notifications, a new listing; then the thread that writes one at every interval and
  // catches up after an overflow.
  void afterRegistration();
  // The kernel lost changes: the trees are compared again, on the catch-up's thread. Returns
  // at once; overflows before that catch-up has begun make one.
  void overflowed();
  // A clean stop: a listing of the trees as they are now, written by the grace's end, unless
  // a catch-up is still owed (its changes would be lost with the older listing). Otherwise a
  // line says why the previous listing stands.
  void atStop();

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// The process's catch-up, if the listing is on (null otherwise): for the loops' overflows
// and the stop.
CatchUp* processCatchUp();
void setProcessCatchUp(CatchUp* catchUp);

}  // namespace kwol
