// A stand-in for the kernel behind the reader: watches are handles given out per
// directory (by inode, as the kernel's are: a directory watched by two paths, or after a
// move, has one handle), and the records are what the test queues, one read per batch, in
// order. The reader's rules can then be stepped record by record over real directories
// without any kernel watch, and what the reader asked of its backend is kept.
#pragma once

#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/fd.hpp"
#include "common/result.hpp"
#include "watch/backend.hpp"

namespace kwol::testkit {

class FakeBackend final : public WatchBackend {
 public:
  // One record as the test writes it; the name is kept here, so that the reader's
  // records can point into it as into a read's bytes.
  struct Record {
    int wd;
    std::uint32_t mask;
    std::string name;
    std::uint32_t cookie = 0;
  };

  FakeBackend() : ready_(eventfd(0, EFD_SEMAPHORE | EFD_NONBLOCK | EFD_CLOEXEC)) {}

  // The handle of the directory at path now (the one watching it), -1 when it has none.
  int handleOf(const std::string& path) const {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return -1;
    auto it = byInode_.find(st.st_ino);
    return it == byInode_.end() || !live_.count(it->second) ? -1 : it->second;
  }
  // Queues one read's records: the descriptor is readable until every read is taken. A
  // record of a watch's end ends it now, as the kernel's watch is gone when it says so: the
  // directory's next watch is another.
  void queue(std::vector<Record> records) {
    for (const Record& r : records)
      if (r.mask & kWatchEnded) live_.erase(r.wd);
    batches_.push_back(std::move(records));
    const std::uint64_t one = 1;
    (void)!::write(counted().get(), &one, sizeof one);
  }
  // Counts the reads queued on a descriptor of its own from now on, one that descriptors()
  // gives beside descriptor(): a seam that waits on descriptor() alone then never sees them.
  void behindASecondDescriptor() {
    behind_ = UniqueFd(eventfd(0, EFD_SEMAPHORE | EFD_NONBLOCK | EFD_CLOEXEC));
  }
  std::vector<int> descriptors() const override {
    if (!behind_.valid()) return {ready_.get()};
    return {ready_.get(), behind_.get()};
  }
  // Runs change once, when the reader first asks for a watch at path, before the watch is
  // placed: the disk changing while the reader walks it.
  void beforeWatch(const std::string& path, std::function<void()> change) {
    before_[path] = std::move(change);
  }
  // What the reader asked: "watch <path>", "await <path>", "unwatch <path watched>".
  const std::vector<std::string>& calls() const { return calls_; }

  Result<Placed> watch(const std::string& path, std::optional<std::uint32_t> held) override {
    if (auto it = before_.find(path); it != before_.end()) {
      const std::function<void()> change = std::move(it->second);
      before_.erase(it);
      change();
    }
    Result<int> wd = place(path);
    if (!wd) return wd.error();
    calls_.push_back("watch " + path);
    return Placed{wd.value(), held ? *held | 1u : 0u};
  }
  Result<int> watchArrivals(const std::string& path) override {
    Result<int> wd = place(path);
    if (wd) calls_.push_back("await " + path);
    return wd;
  }
  Status unwatch(int wd) override {
    if (!live_.erase(wd)) return Error{systemMessage(EINVAL), EINVAL};
    calls_.push_back("unwatch " + watchedPath_[wd]);
    return Status::success();
  }
  int descriptor() const override { return ready_.get(); }
  Result<std::size_t> read(char* buffer, std::size_t size) override {
    std::uint64_t one;
    if (size < sizeof(std::uint32_t) || ::read(counted().get(), &one, sizeof one) != sizeof one)
      return std::size_t{0};
    const auto batch = static_cast<std::uint32_t>(taken_++);
    std::memcpy(buffer, &batch, sizeof batch);
    return sizeof batch;
  }
  void decode(std::string_view bytes, std::vector<RawRecord>& out) const override {
    out.clear();
    for (std::size_t at = 0; at + sizeof(std::uint32_t) <= bytes.size(); at += 4) {
      std::uint32_t batch;
      std::memcpy(&batch, bytes.data() + at, sizeof batch);
      for (const Record& r : batches_[batch])
        out.push_back(RawRecord{r.wd, r.mask, r.name, r.cookie});
    }
  }
  std::size_t queuedBytes() const override { return (batches_.size() - taken_) * 4; }
  std::string_view overflowText() const override { return "the fake queue overflowed"; }

 private:
  Result<int> place(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return Error{systemMessage(errno), errno};
    if (!S_ISDIR(st.st_mode)) return Error{systemMessage(ENOTDIR), ENOTDIR};
    auto [it, added] = byInode_.try_emplace(st.st_ino, next_);
    if (added || !live_.count(it->second)) {
      if (!added) it->second = next_;
      watchedPath_[next_] = path;
      live_.insert(next_++);
    }
    return it->second;
  }

  const UniqueFd& counted() const { return behind_.valid() ? behind_ : ready_; }

  UniqueFd ready_;                           // counts the reads queued and not taken
  UniqueFd behind_;                          // counts them instead, once it is made
  std::deque<std::vector<Record>> batches_;  // every batch stays: records point into it
  std::size_t taken_ = 0;
  std::map<ino_t, int> byInode_;
  std::map<int, std::string> watchedPath_;  // the path each handle was first placed by
  std::set<int> live_;
  int next_ = 1;
  std::vector<std::string> calls_;
  std::map<std::string, std::function<void()>> before_;
};

}  // namespace kwol::testkit
