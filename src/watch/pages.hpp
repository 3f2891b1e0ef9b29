// Memory for the watch tables' large arrays, mapped straight from the kernel: it grows in
// place or moves without a copy (mremap), is resident only where it has been written, and
// goes back to the system whole when released. A malloc block of that size copies itself
// when it grows and leaves its old copy in the heap, resident, for nothing else to use.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <new>
#include <utility>

namespace kwol {

class Pages {
 public:
  Pages() = default;
  Pages(const Pages&) = delete;
  Pages& operator=(const Pages&) = delete;
  Pages(Pages&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}
  Pages& operator=(Pages&& other) noexcept {
    if (this != &other) {
      release();
      data_ = std::exchange(other.data_, nullptr);
      bytes_ = std::exchange(other.bytes_, 0);
    }
    return *this;
  }
  ~Pages() { release(); }

  void* data() const { return data_; }
  std::size_t bytes() const { return bytes_; }

  // Makes room for at least bytes (whole pages): what was there stays, the rest reads as
  // zero. Throws std::bad_alloc when the system refuses, and then nothing has changed.
  void reserve(std::size_t bytes) {
    if (bytes <= bytes_) return;
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    bytes = (bytes + page - 1) / page * page;
    void* p =
        data_ ? ::mremap(data_, bytes_, bytes, MREMAP_MAYMOVE)
              : ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    data_ = p;
    bytes_ = bytes;
  }

  void release() {
    if (data_) ::munmap(data_, bytes_);
    data_ = nullptr;
    bytes_ = 0;
  }

 private:
  void* data_ = nullptr;
  std::size_t bytes_ = 0;
};

}  // namespace kwol
