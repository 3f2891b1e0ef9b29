// A dense array of small fixed-size entries with one open-addressing index over it. The
// entries lie packed (an erased entry's place is taken by the last one); each slot of the
// index holds an entry's position + 1 (0: empty) and a few bits of its key's hash, probed
// linearly. The index keeps no key of its own: Hooks says what an entry's key hashes to
// and whether an entry has a given key, so a key that lives elsewhere (a path in an arena)
// is stored once.
//
// Hooks:
//   std::uint64_t hash(Key) const;                  for every Key type find() is asked with
//   std::uint64_t hashOf(const Entry&) const;       the hash of the entry's own key
//   bool matches(const Entry&, Key) const;
//
// Memory: the index is kept between half and four fifths full (5 to 8 bytes per entry);
// the tag bits in each slot spare most probes a look at the entry, which at that load and
// in a large table would cost a cache miss each. Both arrays live in mapped pages
// (pages.hpp): entries are trivially copyable, so growing moves pages instead of copying.
#pragma once

#include <cstdint>
#include <new>
#include <type_traits>
#include <utility>

#include "watch/pages.hpp"

namespace kwol {

template <class Entry, class Hooks>
class IndexedArray {
  static_assert(std::is_trivially_copyable_v<Entry>);
  static constexpr unsigned kPositionBits = 27;
  static constexpr std::uint32_t kPositionMask = (std::uint32_t{1} << kPositionBits) - 1;
  static constexpr std::size_t kMinSlots = 16;

 public:
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);
  // The tag: the hash's lowest bits. The next three bits set the home's place within
  // kHomeSpan slots: keys whose hashes share their upper half and differ there get homes
  // next to each other.
  static constexpr unsigned kTagBits = 32 - kPositionBits;
  static constexpr std::uint64_t kHomeSpan = 8;
  // Positions share a slot with the tag. More entries than this would take several GiB of
  // paths, and the kernel far more for their watches; insert() then fails as memory would.
  static constexpr std::size_t kMaxEntries = kPositionMask - 1;

  explicit IndexedArray(Hooks hooks = Hooks()) : hooks_(std::move(hooks)) {}
  IndexedArray(const IndexedArray&) = delete;
  IndexedArray& operator=(const IndexedArray&) = delete;

  std::size_t size() const { return count_; }
  Entry& operator[](std::size_t pos) { return entries_[pos]; }
  const Entry& operator[](std::size_t pos) const { return entries_[pos]; }
  // For changes that keep every key as it is (a key's bytes moved elsewhere).
  Entry* begin() { return entries_; }
  Entry* end() { return entries_ + count_; }
  const Entry* begin() const { return entries_; }
  const Entry* end() const { return entries_ + count_; }

  // The position of the entry with key, or npos.
  template <class Key>
  std::size_t find(const Key& key) const {
    return count_ == 0 ? npos : find(key, hooks_.hash(key));
  }
  // The same, with h = Hooks::hash(key) worked out already (for an insert that may follow).
  template <class Key>
  std::size_t find(const Key& key, std::uint64_t h) const {
    if (count_ == 0) return npos;
    const std::uint32_t tag = tagOf(h);
    for (std::size_t s = home(h);; s = next(s)) {
      const std::uint32_t v = slots_[s];
      if (v == 0) return npos;
      if ((v & ~kPositionMask) == tag && hooks_.matches(entries_[(v & kPositionMask) - 1], key))
        return (v & kPositionMask) - 1;
    }
  }

  // Appends e, whose key no entry has yet; gives its position.
  std::size_t insert(const Entry& e) { return insert(e, hooks_.hashOf(e)); }
  // The same, with h = Hooks::hashOf(e) worked out already.
  std::size_t insert(const Entry& e, std::uint64_t h) {
    // Everything that can fail comes first: a failed insert leaves both arrays as they were.
    if (count_ >= kMaxEntries) throw std::bad_alloc();
    if (count_ == capacity_) growEntries();
    if ((count_ + 1) * 5 > slotCount_ * 4) rehash((count_ + 1) * 2);
    entries_[count_] = e;
    const std::size_t pos = count_++;
    place(pos, h);
    return pos;
  }

  // Removes the entry at pos; the last entry moves into its place.
  void eraseAt(std::size_t pos) {
    const std::size_t last = count_ - 1;
    const std::size_t hole = slotOf(pos);
    if (pos != last) {
      const std::size_t s = slotOf(last);
      slots_[s] = (slots_[s] & ~kPositionMask) | static_cast<std::uint32_t>(pos + 1);
      entries_[pos] = entries_[last];
    }
    --count_;
    unslot(hole);
  }

  // For audits: every slot holds nothing or a position in use, once each, and probing for
  // each entry by its key's hash reaches its slot.
  bool consistent() const {
    std::size_t occupied = 0;
    for (std::size_t s = 0; s < slotCount_; ++s) {
      const std::uint32_t v = slots_[s];
      if (v == 0) continue;
      if ((v & kPositionMask) == 0 || (v & kPositionMask) > count_) return false;
      ++occupied;
    }
    if (occupied != count_) return false;
    for (std::size_t pos = 0; pos < count_; ++pos)
      if (!indexed(pos)) return false;
    return true;
  }

 private:
  // The hash's upper half picks a slot (by multiplication, so any table size works), bits 5
  // to 7 move the home up to seven slots on from there (so that keys which share their upper
  // half, kHomeSpan in a row, get neighbouring slots: see PathHooks), its lowest bits are
  // the tag.
  std::size_t home(std::uint64_t h) const {
    const std::size_t s = static_cast<std::size_t>(((h >> 32) * slotCount_) >> 32) +
                          static_cast<std::size_t>((h >> kTagBits) & (kHomeSpan - 1));
    return s >= slotCount_ ? s - slotCount_ : s;
  }
  static std::uint32_t tagOf(std::uint64_t h) {
    return static_cast<std::uint32_t>(h) << kPositionBits;
  }
  std::size_t next(std::size_t s) const { return s + 1 == slotCount_ ? 0 : s + 1; }

  void place(std::size_t pos) { place(pos, hooks_.hashOf(entries_[pos])); }
  void place(std::size_t pos, std::uint64_t h) {
    std::size_t s = home(h);
    while (slots_[s] != 0) s = next(s);
    slots_[s] = tagOf(h) | static_cast<std::uint32_t>(pos + 1);
  }

  bool indexed(std::size_t pos) const {
    const std::uint64_t h = hooks_.hashOf(entries_[pos]);
    for (std::size_t s = home(h);; s = next(s)) {
      const std::uint32_t v = slots_[s];
      if (v == 0) return false;
      if ((v & kPositionMask) == pos + 1) return (v & ~kPositionMask) == tagOf(h);
    }
  }

  // The slot of the entry at pos, which is indexed.
  std::size_t slotOf(std::size_t pos) const {
    std::size_t s = home(hooks_.hashOf(entries_[pos]));
    while ((slots_[s] & kPositionMask) != pos + 1) s = next(s);
    return s;
  }

  // Empties slot i and shifts the later members of its probe run back into the gap, so that
  // no probe stops short of its entry.
  void unslot(std::size_t i) {
    for (std::size_t j = next(i);; j = next(j)) {
      const std::uint32_t v = slots_[j];
      if (v == 0) break;
      const std::size_t k = home(hooks_.hashOf(entries_[(v & kPositionMask) - 1]));
      const bool stays = i <= j ? (i < k && k <= j) : (i < k || k <= j);
      if (stays) continue;
      slots_[i] = v;
      i = j;
    }
    slots_[i] = 0;
  }

  void growEntries() {
    // Pages not yet written cost no memory: the growth step only spares system calls.
    entryPages_.reserve((capacity_ < 256 ? 256 : capacity_ * 2) * sizeof(Entry));
    entries_ = static_cast<Entry*>(entryPages_.data());
    capacity_ = entryPages_.bytes() / sizeof(Entry);
  }

  void rehash(std::size_t slots) {
    if (slots < kMinSlots) slots = kMinSlots;
    Pages fresh;
    fresh.reserve(slots * sizeof(std::uint32_t));  // zero: every slot empty
    slotPages_ = std::move(fresh);
    slots_ = static_cast<std::uint32_t*>(slotPages_.data());
    slotCount_ = slots;
    for (std::size_t pos = 0; pos < count_; ++pos) place(pos);
  }

  Hooks hooks_;
  Pages entryPages_, slotPages_;
  Entry* entries_ = nullptr;
  std::size_t count_ = 0, capacity_ = 0;
  std::uint32_t* slots_ = nullptr;
  std::size_t slotCount_ = 0;
};

}  // namespace kwol
