// Two backends behind the one seam, each for trees of its own: the trees given to the second
// are watched through it, every other path (and every wait for a root's return) through the
// first. The reader polls one descriptor that is readable when either is; each read is of
// one backend's records, marked, and decoded by that backend. The second's watch handles
// carry a bit of their own, so that both sets of handles key the one watch table.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/fd.hpp"
#include "common/result.hpp"
#include "watch/backend.hpp"

namespace kwol {

class PerTreeBackend final : public WatchBackend {
 public:
  // The bit that marks the second backend's handles; its own stay below it.
  static constexpr int kSecondBit = 1 << 30;

  // Gives the system's error when the descriptor polled for both can't be made.
  static Result<std::unique_ptr<PerTreeBackend>> make(std::unique_ptr<WatchBackend> first,
                                                      std::unique_ptr<WatchBackend> second);

  // The tree rooted at root (absolute, cleaned) is the second's: before its first watch.
  void addSecondTree(std::string root);
  // Whether path lies in a tree of the second's.
  bool inSecond(std::string_view path) const;

  Result<Placed> watch(const std::string& path, std::optional<std::uint32_t> held) override;
  Result<int> watchArrivals(const std::string& path) override;
  Status unwatch(int wd) override;
  int descriptor() const override { return epoll_.get(); }
  Result<std::size_t> read(char* buffer, std::size_t size) override;
  void decode(std::string_view bytes, std::vector<RawRecord>& out) const override;
  std::size_t queuedBytes() const override;
  bool seesFromTheFirstInstant(std::string_view path) const override {
    return inSecond(path) ? second_->seesFromTheFirstInstant(path)
                          : first_->seesFromTheFirstInstant(path);
  }
  std::string_view overflowText() const override {
    return "kernel event queue overflowed: changes were lost";
  }

 private:
  PerTreeBackend(std::unique_ptr<WatchBackend> first, std::unique_ptr<WatchBackend> second,
                 UniqueFd epoll)
      : first_(std::move(first)), second_(std::move(second)), epoll_(std::move(epoll)) {}

  std::unique_ptr<WatchBackend> first_, second_;
  UniqueFd epoll_;
  std::vector<std::string> secondRoots_;  // set before the first watch, read only after
  bool secondLast_ = false;  // which was read last: the other goes first when both wait
};

}  // namespace kwol
