// The saved listing: its file's round trip, each fault a bad file gives, its atomic writing
// when the directory refuses it, and the walk of a real tree.
#include "catchup/listing.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "../support/kit.hpp"

namespace kwol {
namespace {

namespace fs = std::filesystem;
using testkit::TempDir;

// Builds one entry whose remaining fields are derived from the inode number, so that neighbouring
// entries differ in many combinations while staying reproducible. Each optional field hangs on a
// different divisor: inode 10 gives size 370, ctime mtime + 5, birth mtime - 1000, mode 04755, uid
// 0, gid 0 and device 2049, while inode 12 gives ctime equal to mtime, birth 0 and mode 0644.
ListedEntry entry(std::string path, EntryType type, std::uint64_t inode, std::int64_t mtime) {
  ListedEntry e;
  e.path = std::move(path);
  e.type = type;
  e.inode = inode;
  e.size = inode * 37;
  e.mtimeNs = mtime;
  e.ctimeNs = mtime + (inode % 3 ? 5 : 0);
  e.birthNs = inode % 4 ? mtime - 1000 : 0;
  e.mode = inode % 5 ? 0644 : 04755;
  e.uid = inode % 7 ? 0 : 1000;
  e.gid = inode % 11 ? 0 : 100;
  e.device = inode % 13 ? 2049 : 42;
  return e;
}

// Puts entries in the order of pathBefore, which is not plain byte order, so std::string's own
// operator< would not do here.
void sortTree(TreeListing& t) {
  std::sort(t.entries.begin(), t.entries.end(),
            [](const ListedEntry& a, const ListedEntry& b) { return pathBefore(a.path, b.path); });
}

// Names made of every byte but NUL and "/", a long path, a deep chain, extreme numbers.
Listing awkwardListing() {
  Listing l;
  l.writtenAtNs = 1'799'000'000'123'456'789;
  l.exclusions = {".git", "*.swp", "build/", ""};
  // The reference is finished with before the next emplace_back, since growing a vector may move
  // its elements. Keep that order when adding a tree.
  TreeListing& a = l.trees.emplace_back();
  a.root = "/srv/a";
  a.entries.push_back(entry("", EntryType::Directory, 2, 1'700'000'000'000'000'000));
  std::uint64_t ino = 10;
  for (int c = 1; c < 256; ++c) {
    if (c == '/') continue;
    // The trailing "x" keeps the name for '.' from being "." itself. The loop skips '/', so it
    // adds 254 entries with inodes 10 to 263, and each has its own mtime.
    a.entries.push_back(entry(std::string(1, char(c)) + "x", EntryType::File, ino++,
                              1'700'000'000'000'000'000 - c * 777));
  }
  std::string deep = "d";
  a.entries.push_back(entry(deep, EntryType::Directory, ino++, 5));
  // Each round extends the same string, so the paths run "d/0", "d/0/1" and on to 300 levels below
  // "d". The times are 0 down to -299, which covers moments before the epoch.
  for (int i = 0; i < 300; ++i) {
    deep.append("/").append(std::to_string(i));
    a.entries.push_back(entry(deep, i % 2 ? EntryType::Link : EntryType::Other, ino++, -i));
  }
  a.entries.push_back(entry("long" + std::string(5000, 'n'), EntryType::File, ino++, 0));
  // The fields sit at or next to the limits of their types, and mtime and birth differ by one so
  // that exchanging the two would show.
  ListedEntry extreme = entry("zz", EntryType::File, 1, 0);
  extreme.inode = UINT64_MAX;
  extreme.mtimeNs = INT64_MIN;
  extreme.size = UINT64_MAX;
  extreme.ctimeNs = INT64_MAX;
  extreme.birthNs = INT64_MIN + 1;
  extreme.mode = 07777;
  extreme.uid = extreme.gid = UINT32_MAX;
  extreme.device = UINT64_MAX;
  extreme.partial = true;
  a.entries.push_back(extreme);
  // Index 1 is the first single-byte name only while the entries are still in the order they were
  // added, so this comes before the sort.
  a.entries[1].partial = true;
  sortTree(a);
  TreeListing& empty = l.trees.emplace_back();  // a root that did not exist
  empty.root = "/srv/gone";
  TreeListing& failed = l.trees.emplace_back();
  failed.root = "/srv/closed";
  failed.complete = false;
  failed.error = "statx /srv/closed: permission denied";
  TreeListing& file = l.trees.emplace_back();  // a root that is a file
  file.root = "/etc/hosts";
  file.entries.push_back(entry("", EntryType::File, 99, 1));
  return l;
}

// Encodes and decodes in memory, once with an empty listing and once with the awkward one, and
// compares whole listings. The streamed std::get runs only when the assertion fails, that is, when
// the variant does hold the error; otherwise it would throw.
TEST(ListingFile, RoundTripsEveryFieldOfAwkwardTrees) {
  const Listing cases[] = {Listing{}, awkwardListing()};
  for (const Listing& l : cases) {
    const std::string bytes = encodeListing(l);
    auto decoded = decodeListing(bytes);
    ASSERT_TRUE(std::holds_alternative<Listing>(decoded)) << std::get<ListingError>(decoded).text;
    EXPECT_TRUE(std::get<Listing>(decoded) == l);
  }
}

// Decodes bytes that must be refused and returns the fault. If they decode after all, the test is
// marked failed and Missing is returned in place of a std::get that would throw; no caller expects
// Missing, so its own comparison fails too.
ListingFault faultOf(std::string_view bytes) {
  auto d = decodeListing(bytes);
  EXPECT_TRUE(std::holds_alternative<ListingError>(d));
  return std::holds_alternative<ListingError>(d) ? std::get<ListingError>(d).fault
                                                 : ListingFault::Missing;
}

TEST(ListingFile, TellsCutFromDamagedFromAnotherFormat) {
  const std::string good = encodeListing(awkwardListing());
  // Keeps the offsets below meaningful: with more than 1000 bytes, the middle lies beyond 500 and
  // so well past the fixed offsets up to 40.
  ASSERT_GT(good.size(), 1000u);
  // Cut anywhere: before, inside and after the header, in the entries, one byte short.
  for (std::size_t at :
       {std::size_t(0), std::size_t(5), std::size_t(8), std::size_t(23), std::size_t(24),
        std::size_t(40), good.size() / 2, good.size() - 4, good.size() - 1}) {
    SCOPED_TRACE("cut at " + std::to_string(at));
    // Even zero bytes count as a cut file, not as another format.
    EXPECT_EQ(faultOf(good.substr(0, at)), ListingFault::Cut);
  }
  // One byte changed anywhere past the magic: in the version, the length, the header's
  // checksum, the body, the checksum itself.
  for (std::size_t at : {std::size_t(9), std::size_t(13), std::size_t(21), std::size_t(30),
                         good.size() / 2, good.size() - 5, good.size() - 1}) {
    SCOPED_TRACE("byte changed at " + std::to_string(at));
    std::string bad = good;
    // Flipping a bit, unlike storing a fixed value, is certain to change the byte.
    bad[at] ^= 0x10;
    // A changed version must not read as another format, nor a changed length as a cut file. The
    // decoder therefore has to verify the header's checksum before it believes either field.
    EXPECT_EQ(faultOf(bad), ListingFault::Damaged);
  }
  // Extra bytes after a whole listing are refused, not ignored.
  EXPECT_EQ(faultOf(good + "x"), ListingFault::Damaged);

  std::string magic = good;
  // This change also makes the header's checksum wrong, yet the answer must be OtherFormat: the
  // magic is judged before the checksum.
  magic[1] = 'k';
  EXPECT_EQ(faultOf(magic), ListingFault::OtherFormat);
  EXPECT_EQ(faultOf("[topicArr]\ndirname1 = /srv\n"), ListingFault::OtherFormat);
  // A later version, with its header's checksum made right: another format, not damage.
  std::string later = good;
  // Byte 8, the first after the magic, is the low byte of the version.
  later[8] = 2;
  {
    // The header checksum is the file's own CRC-32C of its first 20 bytes: recompute it
    // bit by bit here, independently of the code.
    std::uint32_t c = 0xFFFFFFFF;
    for (int i = 0; i < 20; ++i) {
      // The cast matters where char is signed: a byte of 0x80 or more would be sign-extended and
      // disturb the upper 24 bits of c.
      c ^= static_cast<unsigned char>(later[i]);
      for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82F63B78 : c >> 1;
    }
    c = ~c;
    // Stores the checksum in bytes 20 to 23, lowest byte first, whatever the byte order of the
    // machine.
    for (int i = 0; i < 4; ++i) later[20 + i] = static_cast<char>(c >> (8 * i));
  }
  auto d = decodeListing(later);
  ASSERT_TRUE(std::holds_alternative<ListingError>(d));
  EXPECT_EQ(std::get<ListingError>(d).fault, ListingFault::OtherFormat);
  EXPECT_NE(std::get<ListingError>(d).text.find("version 2"), std::string::npos);
}

TEST(ListingFile, ReadGivesMissingAndUnreadableWithTheFileInTheText) {
  TempDir dir;
  auto missing = readListing(dir / "none");
  ASSERT_TRUE(std::holds_alternative<ListingError>(missing));
  EXPECT_EQ(std::get<ListingError>(missing).fault, ListingFault::Missing);
  EXPECT_EQ(std::get<ListingError>(missing).text,
            "open " + (dir / "none") + ": no such file or directory");

  // On Linux a directory can be opened for reading and only the read fails, so the text starts
  // with "read" and the fault is Unreadable, not Missing.
  auto directory = readListing(dir.path());
  ASSERT_TRUE(std::holds_alternative<ListingError>(directory));
  EXPECT_EQ(std::get<ListingError>(directory).fault, ListingFault::Unreadable);
  EXPECT_EQ(std::get<ListingError>(directory).text, "read " + dir.path() + ": is a directory");

  // 100 bytes are more than the 24-byte header, so the length it states is there and the message
  // can tell how much of the whole is present.
  testkit::writeFile(dir / "cut", encodeListing(awkwardListing()).substr(0, 100));
  auto cut = readListing(dir / "cut");
  ASSERT_TRUE(std::holds_alternative<ListingError>(cut));
  EXPECT_EQ(std::get<ListingError>(cut).fault, ListingFault::Cut);
  // The rest of the message is appended to the file name inside dir / "...", and rfind with
  // position 0 tests only whether the text starts with it, which leaves the total size open.
  EXPECT_EQ(std::get<ListingError>(cut).text.rfind(dir / "cut: cut: it holds 100 of its ", 0), 0u)
      << std::get<ListingError>(cut).text;
}

// Lists a directory's names, dot files included, so a leftover ".listing." temporary file would
// show. They are sorted because directory_iterator promises no order.
std::vector<std::string> names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(ListingFile, WriteReplacesAtomicallyWithMode0600) {
  TempDir dir;
  const std::string file = dir / "listing";
  // The old file starts with mode 0644, which writing into it in place would keep. Finding 0600
  // afterwards shows that a new file took its place.
  testkit::writeFile(file, "old", 0644);
  const Listing l = awkwardListing();
  const Status st = writeListing(file, l);
  ASSERT_TRUE(st.ok()) << st.error().text;
  EXPECT_EQ(names(dir.path()), std::vector<std::string>{"listing"});
  struct stat s;
  ASSERT_EQ(::stat(file.c_str(), &s), 0);
  EXPECT_EQ(s.st_mode & 07777, 0600u);
  auto back = readListing(file);
  ASSERT_TRUE(std::holds_alternative<Listing>(back));
  EXPECT_TRUE(std::get<Listing>(back) == l);
}

TEST(ListingFile, AFailedWriteLeavesTheOldFileAndNoTemporaryFile) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a small file system";
  // The mounts below happen in a private namespace. Without the recursive MS_PRIVATE they could
  // spread to the rest of the system through shared mounts. Root in a container may still lack the
  // right to do this, hence a skip and not a failure.
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    GTEST_SKIP() << "cannot have a mount namespace of its own: " << systemMessage(errno);
  TempDir tmp;
  Listing big = awkwardListing();
  for (int i = 0; i < 40000; ++i)
    big.trees[0].entries.push_back(
        entry("zzz/" + std::to_string(100000 + i), EntryType::File, 100000 + i, i));
  // The new listing has to outgrow the 256 KiB file system of the "full" case, or its write would
  // succeed. The old listing must still fit there.
  ASSERT_GT(encodeListing(big).size(), 300u * 1024);

  // The two cases fail at different steps: on the full file system the temporary file is created
  // and then cannot be filled, on the read-only one it cannot even be created.
  struct Case {
    const char* name;
    const char* options;  // the tmpfs's mount options
    unsigned long flags;  // remounted with these once the old file is there
    const char* error;    // the start of the error's text
  } cases[] = {
      {"full", "size=256k", 0, "write "},
      {"read-only", "size=1m", MS_RDONLY, "mkostemp "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string at = tmp / c.name;
    ASSERT_EQ(mkdir(at.c_str(), 0700), 0);
    ASSERT_EQ(mount("none", at.c_str(), "tmpfs", 0, c.options), 0) << systemMessage(errno);
    const std::string file = at + "/listing";
    ASSERT_TRUE(writeListing(file, awkwardListing()).ok());
    const std::string old = testkit::readFile(file);
    // The file system becomes read-only only now, because the old listing had to be written first.
    if (c.flags) {
      ASSERT_EQ(mount("none", at.c_str(), nullptr, MS_REMOUNT | c.flags, c.options), 0)
          << systemMessage(errno);
    }
    const Status st = writeListing(file, big);
    ASSERT_FALSE(st.ok());
    // Only the start is compared, since mkostemp replaces the end of the temporary name with
    // random characters.
    EXPECT_EQ(st.error().text.rfind(c.error + at + "/.listing.", 0), 0u) << st.error().text;
    EXPECT_NE(st.error().text.find(c.flags ? "read-only file system" : "no space left on device"),
              std::string::npos)
        << st.error().text;
    // In the "full" case this shows that the half-written temporary file was removed.
    EXPECT_EQ(names(at), std::vector<std::string>{"listing"});
    EXPECT_EQ(testkit::readFile(file), old);
    umount(at.c_str());
  }
}

// The parent directory is not created on demand. The expected text holds the name template with
// its six X's unreplaced.
TEST(ListingFile, WriteIntoAMissingDirectoryFailsWithTheSystemText) {
  TempDir dir;
  const Status st = writeListing(dir / "no/listing", Listing{});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text,
            "mkostemp " + (dir / "no/.listing.XXXXXX") + ": no such file or directory");
}

// ---- the walk -----------------------------------------------------------------------------

TEST(ListTree, ListsARealTreeInOrderWithoutFollowingLinksAndLeavesOutWhatSkipSays) {
  TempDir dir;
  const std::string r = dir / "r";
  testkit::makeDirs(r + "/a/x");
  testkit::makeDirs(r + "/skipdir/inner");
  testkit::makeDirs(r + "/a!");
  testkit::writeFile(r + "/a/x/f", "12345");
  testkit::writeFile(r + "/a/g", "", 0600);
  testkit::writeFile(r + "/b.swp", "");
  testkit::writeFile(r + "/skipdir/inner/f", "");
  // The link leads to a directory with contents, so a walk that followed it would also list
  // "link/g" and "link/x".
  fs::create_directory_symlink("a", r + "/link");
  // Opening a FIFO for reading normally waits for a writer, so a walk that opened it that way
  // would hang here.
  ASSERT_EQ(mkfifo((r + "/pipe").c_str(), 0644), 0);
  ASSERT_EQ(chmod((r + "/a/g").c_str(), 0600), 0);

  std::vector<std::pair<std::string, bool>> asked;
  // Records each question, then refuses names ending in ".swp" whatever their type, but "skipdir"
  // only when it is a directory.
  const Skip skip = [&](std::string_view path, bool isDir) {
    asked.emplace_back(std::string(path), isDir);
    return path.ends_with(".swp") || (isDir && path.ends_with("/skipdir"));
  };
  const TreeListing t = listTree(r, skip);
  EXPECT_TRUE(t.complete);
  EXPECT_EQ(t.error, "");
  std::vector<std::string> paths;
  for (const ListedEntry& e : t.entries) paths.push_back(e.path);
  EXPECT_EQ(paths,
            (std::vector<std::string>{"", "a", "a/g", "a/x", "a/x/f", "a!", "link", "pipe"}));
  // Skip is asked with the absolute path; nothing beneath a skipped directory is looked at.
  EXPECT_NE(
      std::find(asked.begin(), asked.end(), std::pair<std::string, bool>(r + "/skipdir", true)),
      asked.end());
  for (const auto& [path, isDir] : asked) EXPECT_EQ(path.find("/inner"), std::string::npos) << path;

  // Returns a copy of the entry for p. The path must be in the listing, as the search result is
  // dereferenced without a check.
  const auto find = [&](const std::string& p) {
    return *std::find_if(t.entries.begin(), t.entries.end(),
                         [&](const ListedEntry& e) { return e.path == p; });
  };
  struct Expect {
    const char* path;
    EntryType type;
  } types[] = {{"", EntryType::Directory},
               {"a", EntryType::Directory},
               {"a/x/f", EntryType::File},
               {"link", EntryType::Link},
               {"pipe", EntryType::Other}};
  for (const Expect& x : types) {
    SCOPED_TRACE(x.path);
    const ListedEntry e = find(x.path);
    EXPECT_EQ(e.type, x.type);
    struct stat s;
    // The root's path in the listing is empty, so no "/" is added for it. lstat describes the link
    // itself, as the listing does, and nothing has changed the tree since the walk, so the times
    // must agree to the nanosecond.
    ASSERT_EQ(lstat((r + (*x.path ? "/" : "") + x.path).c_str(), &s), 0);
    EXPECT_EQ(e.inode, s.st_ino);
    EXPECT_EQ(e.device, s.st_dev);
    EXPECT_EQ(e.size, static_cast<std::uint64_t>(s.st_size));
    EXPECT_EQ(e.mtimeNs, s.st_mtim.tv_sec * 1'000'000'000LL + s.st_mtim.tv_nsec);
    EXPECT_EQ(e.ctimeNs, s.st_ctim.tv_sec * 1'000'000'000LL + s.st_ctim.tv_nsec);
    EXPECT_EQ(e.mode, s.st_mode & 07777);
    EXPECT_EQ(e.uid, s.st_uid);
    EXPECT_EQ(e.gid, s.st_gid);
    EXPECT_FALSE(e.partial);
  }
  EXPECT_EQ(find("a/g").mode, 0600u);
  EXPECT_EQ(find("a/x/f").size, 5u);

  // The walk's order is the one the file and the comparison expect ("a!" sorts before "a/"
  // in plain byte order, after it here): the listing survives its file, and a second walk
  // after a removal compares as that removal alone.
  Listing l;
  l.trees.push_back(t);
  auto back = decodeListing(encodeListing(l));
  ASSERT_TRUE(std::holds_alternative<Listing>(back)) << std::get<ListingError>(back).text;
  EXPECT_TRUE(std::get<Listing>(back) == l);
  fs::remove(r + "/a/x/f");
  std::vector<LateChange> changes = compareTrees(t, listTree(r, skip));
  // Removing f also changes the mtime and ctime of "a/x", and the comparison must not report that
  // directory as a second change.
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].kind, LateKind::Removed);
  EXPECT_EQ(changes[0].path, "a/x/f");

  // A root that is gone: no entries, complete. A deadline already passed: incomplete, and
  // the directories the walk was inside are partial.
  const TreeListing gone = listTree(dir / "none", {});
  EXPECT_TRUE(gone.complete);
  EXPECT_TRUE(gone.entries.empty());
}

// A directory replaced between its examination and its opening (here by skip, which is
// asked in between) is not listed as the one examined: it is partial, with nothing beneath.
TEST(ListTree, ADirectoryReplacedBeforeItIsOpenedIsPartial) {
  TempDir dir;
  const std::string r = dir / "r";
  testkit::makeDirs(r + "/a");
  testkit::writeFile(r + "/a/old", "");
  const TreeListing t = listTree(r, [&](std::string_view path, bool) {
    if (path == r + "/a") {
      // The old directory is moved outside r and kept, not deleted. Its inode thus stays in use,
      // and the new directory cannot receive the same number and pass for the old one.
      fs::rename(r + "/a", dir / "away");
      testkit::makeDirs(r + "/a");
      testkit::writeFile(r + "/a/new", "");
    }
    return false;
  });
  // Just the root and "a": neither "old" nor "new" may be listed.
  ASSERT_EQ(t.entries.size(), 2u);
  EXPECT_EQ(t.entries[1].path, "a");
  EXPECT_TRUE(t.entries[1].partial);
}

TEST(ListTree, AtItsDeadlineStopsIncompleteWithTheOpenDirectoriesPartial) {
  TempDir dir;
  const std::string r = dir / "r";
  for (int d = 0; d < 4; ++d) {
    testkit::makeDirs(r + "/d" + std::to_string(d));
    for (int f = 0; f < 300; ++f)
      testkit::writeFile(r + "/d" + std::to_string(d) + "/" + std::to_string(f), "");
  }
  // The deadline is the present moment, so it has passed by the time the walk checks it.
  const TreeListing t = listTree(r, {}, std::chrono::steady_clock::now());
  EXPECT_FALSE(t.complete);
  ASSERT_FALSE(t.entries.empty());
  // The root is listed even so, and is partial because its contents were not all seen.
  EXPECT_TRUE(t.entries[0].partial);
  EXPECT_LT(t.entries.size(), 1205u);
  // What it did list compares as unchanged with a full walk: an incomplete walk is no report.
  const TreeListing full = listTree(r, {});
  // 4 directories with 300 files each, plus the root: 4 + 1200 + 1.
  EXPECT_EQ(full.entries.size(), 1205u);
  // The incomplete listing stands as the later one, so a comparison without regard to partial
  // directories would report every unseen file as removed.
  EXPECT_TRUE(compareTrees(full, t).empty());
}

TEST(ListTree, WalksAChainDeeperThanItsOpenDirectories) {
  TempDir dir;
  std::string deepest = dir / "r";
  for (int i = 0; i < 40; ++i) deepest.append("/").append(std::to_string(i));
  testkit::makeDirs(deepest);
  testkit::writeFile(deepest + "/f", "");
  // "late" sorts after "21", its sibling directory, so it comes up only once the whole chain below
  // has been walked. If directory 20 was closed on the way down, the walk has to take it up again
  // at the right place.
  testkit::writeFile(dir / "r/0/1/2/3/4/5/6/7/8/9/10/11/12/13/14/15/16/17/18/19/20/late", "");
  const std::size_t fds = testkit::openFdCount();
  std::size_t most = 0;
  const TreeListing t = listTree(dir / "r", [&](std::string_view, bool) {
    // Skip is called during the walk, which makes it the place to sample the open descriptors.
    most = std::max(most, testkit::openFdCount());
    return false;
  });
  EXPECT_TRUE(t.complete);
  EXPECT_EQ(t.entries.size(), 43u);  // the root, 40 directories, two files
  for (const ListedEntry& e : t.entries) EXPECT_FALSE(e.partial) << e.path;
  // Holding the whole chain open would take 41 descriptors, so the walk has to close upper
  // directories as it descends.
  EXPECT_LE(most, fds + 20);
  // Back at the starting count: the walk leaves no descriptor open.
  EXPECT_EQ(testkit::openFdCount(), fds);
}

}  // namespace
}  // namespace kwol
