// The inotify backend: one inotify instance (close-on-exec, blocking), a kernel watch per
// directory, and the kernel's records decoded as they are (inotify/decode.hpp).
#pragma once

#include <memory>

#include "common/fd.hpp"
#include "common/result.hpp"
#include "watch/backend.hpp"

namespace kwol {

class InotifyBackend final : public WatchBackend {
 public:
  // Gives the system's error when the instance can't be made.
  static Result<std::unique_ptr<InotifyBackend>> open();

  // 0xFC6; widened with IN_MASK_ADD over what the entry held, when it has one.
  Result<Placed> watch(const std::string& path, std::optional<std::uint32_t> held) override;
  Result<int> watchArrivals(const std::string& path) override;
  Status unwatch(int wd) override;
  int descriptor() const override { return fd_.get(); }
  // A read shorter than one record's header is a failure of its own.
  Result<std::size_t> read(char* buffer, std::size_t size) override;
  void decode(std::string_view bytes, std::vector<RawRecord>& out) const override;
  std::size_t queuedBytes() const override;
  std::string_view overflowText() const override {
    return "inotify event queue overflowed: changes were lost";
  }

 private:
  explicit InotifyBackend(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

}  // namespace kwol
