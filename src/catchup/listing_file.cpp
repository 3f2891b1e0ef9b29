// The listing's file: its encoding, its decoding, its reading and its atomic writing.
//
// Layout (integers little-endian; "varint" is LEB128, "zigzag" a signed number folded into
// an unsigned one before its varint, so that small negative deltas stay short):
//
//   fixed header, 24 bytes
//     0   8  magic "\x89KWLST\r\n" (the high byte and the CR LF betray a text-mode copy)
//     8   4  format version, 1
//    12   8  the file's whole length, trailer included
//    20   4  CRC-32C of bytes 0..19
//   body
//     zigzag   writtenAtNs
//     varint   number of exclusions, then each: varint length, bytes
//     varint   number of trees, then each: varint root length, root bytes, 1 byte flags
//              (bit 0: complete), varint error length, error bytes, varint entry count
//     the entries of the first tree, then of the second, ...
//   trailer
//     4  CRC-32C of everything before it
//
//   one entry, against the previous entry of its tree (all zero before the first):
//     varint   bytes its path shares with the previous path
//     varint   length of the rest, then the rest
//     1 byte   flags: bits 0-1 type, 2 partial, 3 mode follows (else the previous one's),
//              4 uid and gid follow (else the previous ones), 5 device follows (else the
//              previous one's), 6 birth time follows (else none), 7 change time follows
//              (else it equals the modification time)
//     varint   mode                              (bit 3)
//     varint   uid, varint gid                   (bit 4)
//     varint   device                            (bit 5)
//     zigzag   inode - previous inode
//     varint   size
//     zigzag   mtime - previous mtime
//     zigzag   ctime - mtime                     (bit 7)
//     zigzag   birth time - ctime                (bit 6)
//
// The length in the checked header tells a file cut short (fewer bytes than it says) from
// a damaged one (a checksum that does not match, more bytes than it says). Siblings share
// most of their path and are usually made close together, on one device, with one owner and
// mode, with neighbouring inodes: the prefixes and deltas make most entries 20 to 35 bytes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <limits>

#include "catchup/listing.hpp"
#include "common/fd.hpp"

namespace kwol {

namespace {

constexpr char kMagic[8] = {'\x89', 'K', 'W', 'L', 'S', 'T', '\r', '\n'};
constexpr std::uint32_t kVersion = 1;
constexpr std::size_t kHeader = 24, kTrailer = 4;
constexpr std::size_t kMaxPath = 1 << 16;  // as the walk's bound
constexpr std::size_t kMinEntry = 6;       // the fewest bytes an entry takes

// ---- CRC-32C (Castagnoli), by eight-byte slices ------------------------------------------

struct CrcTables {
  std::array<std::array<std::uint32_t, 256>, 8> t{};
  constexpr CrcTables() {
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
      t[0][i] = c;
    }
    for (std::uint32_t i = 0; i < 256; ++i)
      for (int s = 1; s < 8; ++s) t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xff];
  }
};
constexpr CrcTables kCrc;

std::uint32_t crc32c(const char* data, std::size_t n) {
  std::uint32_t c = 0xFFFFFFFFu;
  const auto* p = reinterpret_cast<const unsigned char*>(data);
  const auto& t = kCrc.t;
  while (n >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);  // little-endian, as every machine the daemon runs on
    w ^= c;
    c = t[7][w & 0xff] ^ t[6][(w >> 8) & 0xff] ^ t[5][(w >> 16) & 0xff] ^ t[4][(w >> 24) & 0xff] ^
        t[3][(w >> 32) & 0xff] ^ t[2][(w >> 40) & 0xff] ^ t[1][(w >> 48) & 0xff] ^ t[0][w >> 56];
    p += 8;
    n -= 8;
  }
  while (n--) c = (c >> 8) ^ t[0][(c ^ *p++) & 0xff];
  return ~c;
}

// ---- encoding --------------------------------------------------------------------------

void putVarint(std::string& out, std::uint64_t v) {
  char buf[10];
  int n = 0;
  while (v >= 0x80) {
    buf[n++] = static_cast<char>(v | 0x80);
    v >>= 7;
  }
  buf[n++] = static_cast<char>(v);
  out.append(buf, n);
}
std::uint64_t zigzag(std::int64_t v) {
  return (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63);
}
std::int64_t unzigzag(std::uint64_t v) {
  return static_cast<std::int64_t>(v >> 1) ^ -static_cast<std::int64_t>(v & 1);
}
void putSigned(std::string& out, std::int64_t v) {
  putVarint(out, zigzag(v));
}
void putBytes(std::string& out, std::string_view s) {
  putVarint(out, s.size());
  out.append(s);
}
void putFixed(char* at, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) at[i] = static_cast<char>(v >> (8 * i));
}
std::uint64_t getFixed(const char* at, int bytes) {
  std::uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v |= std::uint64_t(static_cast<unsigned char>(at[i])) << (8 * i);
  return v;
}

// Differences are taken modulo 2^64, so any pair of values survives the round trip.
std::int64_t minus(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b));
}
std::int64_t plus(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}

struct Previous {
  std::string_view path;
  std::uint32_t mode = 0, uid = 0, gid = 0;
  std::uint64_t device = 0, inode = 0;
  std::int64_t mtime = 0;
};

enum : unsigned {
  kPartial = 1u << 2,
  kHasMode = 1u << 3,
  kHasOwner = 1u << 4,
  kHasDevice = 1u << 5,
  kHasBirth = 1u << 6,
  kHasCtime = 1u << 7,
};

void putEntry(std::string& out, const ListedEntry& e, Previous& prev) {
  const std::string_view path = e.path;
  std::size_t shared = 0;
  const std::size_t most = std::min(path.size(), prev.path.size());
  while (shared < most && path[shared] == prev.path[shared]) ++shared;
  putVarint(out, shared);
  putBytes(out, path.substr(shared));
  unsigned flags = static_cast<unsigned>(e.type) & 3;
  if (e.partial) flags |= kPartial;
  if (e.mode != prev.mode) flags |= kHasMode;
  if (e.uid != prev.uid || e.gid != prev.gid) flags |= kHasOwner;
  if (e.device != prev.device) flags |= kHasDevice;
  if (e.birthNs != 0) flags |= kHasBirth;
  if (e.ctimeNs != e.mtimeNs) flags |= kHasCtime;
  out.push_back(static_cast<char>(flags));
  if (flags & kHasMode) putVarint(out, e.mode);
  if (flags & kHasOwner) {
    putVarint(out, e.uid);
    putVarint(out, e.gid);
  }
  if (flags & kHasDevice) putVarint(out, e.device);
  putSigned(out, minus(static_cast<std::int64_t>(e.inode), static_cast<std::int64_t>(prev.inode)));
  putVarint(out, e.size);
  putSigned(out, minus(e.mtimeNs, prev.mtime));
  if (flags & kHasCtime) putSigned(out, minus(e.ctimeNs, e.mtimeNs));
  if (flags & kHasBirth) putSigned(out, minus(e.birthNs, e.ctimeNs));
  prev = {path, e.mode, e.uid, e.gid, e.device, e.inode, e.mtimeNs};
}

// ---- decoding --------------------------------------------------------------------------

class Reader {
 public:
  explicit Reader(std::string_view bytes) : p_(bytes.data()), end_(bytes.data() + bytes.size()) {}

  std::size_t left() const { return static_cast<std::size_t>(end_ - p_); }
  bool varint(std::uint64_t& v) {
    v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (p_ == end_) return false;
      const auto b = static_cast<unsigned char>(*p_++);
      if (shift == 63 && b > 1) return false;
      v |= std::uint64_t(b & 0x7f) << shift;
      if (!(b & 0x80)) return true;
    }
    return false;
  }
  bool signedVarint(std::int64_t& v) {
    std::uint64_t u;
    if (!varint(u)) return false;
    v = unzigzag(u);
    return true;
  }
  bool u32(std::uint32_t& v) {
    std::uint64_t u;
    if (!varint(u) || u > std::numeric_limits<std::uint32_t>::max()) return false;
    v = static_cast<std::uint32_t>(u);
    return true;
  }
  bool byte(unsigned& v) {
    if (p_ == end_) return false;
    v = static_cast<unsigned char>(*p_++);
    return true;
  }
  bool bytes(std::string_view& s, std::size_t most) {
    std::uint64_t n;
    if (!varint(n) || n > left() || n > most) return false;
    s = std::string_view(p_, n);
    p_ += n;
    return true;
  }

 private:
  const char* p_;
  const char* end_;
};

ListingError damaged(std::string what) {
  return {ListingFault::Damaged, "damaged: " + std::move(what)};
}

bool getEntry(Reader& r, ListedEntry& e, const ListedEntry* prevEntry) {
  Previous prev;
  if (prevEntry)
    prev = {prevEntry->path,   prevEntry->mode,  prevEntry->uid,    prevEntry->gid,
            prevEntry->device, prevEntry->inode, prevEntry->mtimeNs};
  std::uint64_t shared;
  std::string_view rest;
  if (!r.varint(shared) || shared > prev.path.size() || !r.bytes(rest, kMaxPath - shared))
    return false;
  if (rest.find('\0') != std::string_view::npos) return false;
  e.path.reserve(shared + rest.size());
  e.path.assign(prev.path.substr(0, shared));
  e.path.append(rest);
  unsigned flags;
  if (!r.byte(flags)) return false;
  e.type = static_cast<EntryType>(flags & 3);
  e.partial = flags & kPartial;
  e.mode = prev.mode;
  e.uid = prev.uid;
  e.gid = prev.gid;
  e.device = prev.device;
  if ((flags & kHasMode) && !r.u32(e.mode)) return false;
  if ((flags & kHasOwner) && (!r.u32(e.uid) || !r.u32(e.gid))) return false;
  if ((flags & kHasDevice) && !r.varint(e.device)) return false;
  std::int64_t inodeDelta, mtimeDelta, d = 0;
  if (!r.signedVarint(inodeDelta) || !r.varint(e.size) || !r.signedVarint(mtimeDelta)) return false;
  e.inode = static_cast<std::uint64_t>(plus(static_cast<std::int64_t>(prev.inode), inodeDelta));
  e.mtimeNs = plus(prev.mtime, mtimeDelta);
  if ((flags & kHasCtime) && !r.signedVarint(d)) return false;
  e.ctimeNs = plus(e.mtimeNs, d);
  e.birthNs = 0;
  if (flags & kHasBirth) {
    if (!r.signedVarint(d)) return false;
    e.birthNs = plus(e.ctimeNs, d);
  }
  return true;
}

}  // namespace

std::string encodeListing(const Listing& listing) {
  std::string out(kHeader, '\0');
  std::size_t entries = 0;
  for (const TreeListing& t : listing.trees) entries += t.entries.size();
  out.reserve(kHeader + 256 + 40 * entries);
  putSigned(out, listing.writtenAtNs);
  putVarint(out, listing.exclusions.size());
  for (const std::string& x : listing.exclusions) putBytes(out, x);
  putVarint(out, listing.trees.size());
  for (const TreeListing& t : listing.trees) {
    putBytes(out, t.root);
    out.push_back(t.complete ? 1 : 0);
    putBytes(out, t.error);
    putVarint(out, t.entries.size());
  }
  for (const TreeListing& t : listing.trees) {
    Previous prev;
    for (const ListedEntry& e : t.entries) putEntry(out, e, prev);
  }
  std::memcpy(out.data(), kMagic, 8);
  putFixed(out.data() + 8, kVersion, 4);
  putFixed(out.data() + 12, out.size() + kTrailer, 8);
  putFixed(out.data() + 20, crc32c(out.data(), 20), 4);
  char crc[4];
  putFixed(crc, crc32c(out.data(), out.size()), 4);
  out.append(crc, 4);
  return out;
}

std::variant<Listing, ListingError> decodeListing(std::string_view bytes) {
  const std::size_t size = bytes.size();
  if (size == 0) return ListingError{ListingFault::Cut, "cut: it is empty"};
  const std::size_t magicSeen = std::min<std::size_t>(size, 8);
  if (std::memcmp(bytes.data(), kMagic, magicSeen) != 0)
    return ListingError{ListingFault::OtherFormat, "not a listing of this daemon"};
  if (size < kHeader) return ListingError{ListingFault::Cut, "cut: it ends inside its header"};
  if (getFixed(bytes.data() + 20, 4) != crc32c(bytes.data(), 20))
    return damaged("its header's checksum does not match");
  if (const std::uint64_t version = getFixed(bytes.data() + 8, 4); version != kVersion)
    return ListingError{ListingFault::OtherFormat, "of format version " + std::to_string(version) +
                                                       ", this daemon reads version " +
                                                       std::to_string(kVersion)};
  const std::uint64_t length = getFixed(bytes.data() + 12, 8);
  if (size < length)
    return ListingError{ListingFault::Cut, "cut: it holds " + std::to_string(size) + " of its " +
                                               std::to_string(length) + " bytes"};
  if (size > length) return damaged(std::to_string(size - length) + " bytes follow its end");
  if (length < kHeader + kTrailer) return damaged("its length is too small");
  if (getFixed(bytes.data() + size - 4, 4) != crc32c(bytes.data(), size - 4))
    return damaged("its checksum does not match");

  // The checksum holds: what follows fails only for a file this daemon did not write.
  const ListingError malformed = damaged("its contents are malformed");
  Reader r(bytes.substr(kHeader, size - kHeader - kTrailer));
  Listing out;
  std::uint64_t n;
  if (!r.signedVarint(out.writtenAtNs) || !r.varint(n) || n > r.left()) return malformed;
  for (std::uint64_t i = 0; i < n; ++i) {
    std::string_view x;
    if (!r.bytes(x, r.left())) return malformed;
    out.exclusions.emplace_back(x);
  }
  if (!r.varint(n) || n > r.left()) return malformed;
  std::vector<std::uint64_t> counts;
  for (std::uint64_t i = 0; i < n; ++i) {
    std::string_view root, error;
    unsigned flags;
    std::uint64_t count;
    if (!r.bytes(root, r.left()) || !r.byte(flags) || flags > 1 || !r.bytes(error, r.left()) ||
        !r.varint(count) || count > r.left() / kMinEntry)
      return malformed;
    TreeListing& t = out.trees.emplace_back();
    t.root = root;
    t.complete = flags & 1;
    t.error = error;
    counts.push_back(count);
  }
  for (std::size_t i = 0; i < out.trees.size(); ++i) {
    std::vector<ListedEntry>& entries = out.trees[i].entries;
    // The count is checked against the bytes left, never trusted beyond them.
    entries.reserve(std::min<std::uint64_t>(counts[i], r.left() / kMinEntry));
    for (std::uint64_t k = 0; k < counts[i]; ++k) {
      ListedEntry& e = entries.emplace_back();
      const ListedEntry* prev = k > 0 ? &entries[k - 1] : nullptr;
      if (!getEntry(r, e, prev)) return malformed;
      if (prev ? !pathBefore(prev->path, e.path) : !e.path.empty())
        return damaged("its entries are out of order");
    }
  }
  if (r.left() != 0) return malformed;
  return out;
}

std::variant<Listing, ListingError> readListing(const std::string& file) {
  const auto failed = [&file](ListingFault fault, const char* op, int errnum) {
    return ListingError{fault, systemError(op, file, errnum).text};
  };
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid())
    return failed(errno == ENOENT ? ListingFault::Missing : ListingFault::Unreadable, "open",
                  errno);
  struct stat st;
  if (::fstat(fd.get(), &st) < 0) return failed(ListingFault::Unreadable, "fstat", errno);
  std::string bytes;
  bytes.resize(S_ISREG(st.st_mode) ? static_cast<std::size_t>(st.st_size) + 1 : 65536);
  std::size_t have = 0;
  for (;;) {
    if (have == bytes.size()) bytes.resize(bytes.size() * 2);
    const ssize_t n = ::read(fd.get(), bytes.data() + have, bytes.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed(ListingFault::Unreadable, "read", errno);
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  bytes.resize(have);
  std::variant<Listing, ListingError> out = decodeListing(bytes);
  if (auto* error = std::get_if<ListingError>(&out)) error->text = file + ": " + error->text;
  return out;
}

Status writeListing(const std::string& file, const Listing& listing) {
  const std::string bytes = encodeListing(listing);
  const std::size_t slash = file.rfind('/');
  const std::string dir = slash == std::string::npos ? "."
                          : slash == 0               ? "/"
                                                     : file.substr(0, slash);
  const std::string base = slash == std::string::npos ? file : file.substr(slash + 1);
  std::string temp =
      (slash == std::string::npos ? "" : file.substr(0, slash + 1)) + "." + base + ".XXXXXX";
  const std::string pattern = temp;
  UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));  // O_EXCL, mode 0600
  if (!fd.valid()) return systemError("mkostemp", pattern, errno);
  const auto fail = [&temp](const char* op, int errnum) {
    ::unlink(temp.c_str());  // the old listing stands; a failed unlink leaves only litter
    return Status(systemError(op, temp, errnum));
  };
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd.get()) < 0) return fail("fsync", errno);
  if (::close(fd.release()) < 0) return fail("close", errno);
  if (::rename(temp.c_str(), file.c_str()) < 0) return fail("rename", errno);
  UniqueFd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!d.valid()) return systemError("open", dir, errno);
  if (::fsync(d.get()) < 0) return systemError("fsync", dir, errno);
  return Status::success();
}

}  // namespace kwol
