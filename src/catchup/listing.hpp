// STUB (lead's local copy of the agreed API; replaced by the room's own header)
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>
#include "common/result.hpp"
#include "watch/walk.hpp"
namespace kwol {
enum class EntryType : std::uint8_t { File, Directory, Link, Other };
struct ListedEntry {
  std::string path;
  EntryType type = EntryType::Other;
  std::uint64_t inode = 0, size = 0;
  std::int64_t mtimeNs = 0, ctimeNs = 0;
  std::uint32_t mode = 0;
  std::uint32_t uid = 0, gid = 0;
  std::uint64_t device = 0;
};
struct TreeListing {
  std::string root;
  std::vector<ListedEntry> entries;
  bool complete = true;
};
struct Listing {
  std::int64_t writtenAtNs = 0;
  std::vector<std::string> exclusions;
  std::vector<TreeListing> trees;
};
TreeListing listTree(const std::string& root, const Skip& skip,
                     std::optional<std::chrono::steady_clock::time_point> deadline = {});
std::string encodeListing(const Listing&);
enum class ListingFault { Missing, Damaged, Cut, OtherFormat, Unreadable };
struct ListingError {
  ListingFault fault;
  std::string text;
};
std::variant<Listing, ListingError> decodeListing(std::string_view bytes);
std::variant<Listing, ListingError> readListing(const std::string& file);
Status writeListing(const std::string& file, const Listing&);
enum class LateKind { Made, Removed, Written, Modes, Renamed };
struct LateChange {
  LateKind kind;
  std::string path;
  std::string from;
  EntryType type;
};
std::vector<LateChange> compareTrees(
    const TreeListing& before, const TreeListing& now,
    const std::function<bool(std::string_view rel, bool dir)>& keep = {});
}  // namespace kwol
