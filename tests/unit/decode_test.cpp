/*
 * Checks the three steps between the bytes read from inotify and a reported change: cutting the
 * buffer into records, turning a mask into change kinds, and joining directory and name into a
 * path. The buffers are assembled by hand, so that padding, truncation and false lengths can be
 * set exactly.
 */
#include "watch/inotify/decode.hpp"
#include "watch/path.hpp"

#include <gtest/gtest.h>
#include <sys/inotify.h>

#include <cstring>

namespace kwol {
namespace {

// Appends one kernel record: header, then the name padded with NULs to padded bytes.
void record(std::string& buf, int wd, std::uint32_t mask, std::string_view name,
            std::uint32_t padded) {
  // The layout of struct inotify_event before its name: descriptor, mask, cookie and length, four
  // bytes each at offsets 0, 4, 8 and 12, in the machine's byte order.
  char h[16];
  std::uint32_t cookie = 0;
  std::memcpy(h, &wd, 4);
  std::memcpy(h + 4, &mask, 4);
  std::memcpy(h + 8, &cookie, 4);
  // The length counts the padding too: "a.txt" padded to 16 makes a record of 32 bytes, 11 of them
  // NULs after the name.
  std::memcpy(h + 12, &padded, 4);
  buf.append(h, 16);
  buf.append(name);
  // padded must be at least the name's length, or the unsigned subtraction wraps to a huge count.
  buf.append(padded - name.size(), '\0');
}

TEST(DecodeRecords, SplitsBackToBackRecordsAndStripsNulPadding) {
  std::string buf;
  record(buf, 1, 0x100, "a.txt", 16);
  record(buf, 2, 0x400, "", 0);                                  // the watched directory itself
  // The explicit length of 10 keeps the inner NUL, at which a view made from the literal alone
  // would end.
  record(buf, 3, 0x2, std::string_view("name\0inner", 10), 16);  // only trailing NULs go
  record(buf, -1, 0x4000, "", 0);                                // overflow record
  std::vector<RawRecord> out;
  decodeRecords(buf, out);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0].wd, 1);
  EXPECT_EQ(out[0].mask, 0x100u);
  EXPECT_EQ(out[0].name, "a.txt");
  EXPECT_EQ(out[1].name, "");
  EXPECT_EQ(out[2].name, std::string_view("name\0inner", 10));
  EXPECT_EQ(out[3].wd, -1);
  EXPECT_EQ(out[3].mask, 0x4000u);
}

TEST(DecodeRecords, StopsWhereNoWholeHeaderIsLeftAndCutsAnOverlongName) {
  std::string buf;
  record(buf, 1, 0x100, "x", 4);
  buf.append(15, '\x7f');  // less than a header: ignored
  std::vector<RawRecord> out;
  decodeRecords(buf, out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].name, "x");

  std::string cut;
  record(cut, 5, 0x2, "abc", 3);
  cut.back() = 'c';
  std::uint32_t claimed = 4000;  // more than the buffer holds
  // Offset 12 is the length field. The buffer has 19 bytes, so only the 3 after the header can be
  // the name.
  std::memcpy(cut.data() + 12, &claimed, 4);
  // out still holds the record of the previous call; a size of 1 afterwards shows that each call
  // replaces the contents instead of adding to them.
  decodeRecords(cut, out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].name, "abc");

  decodeRecords(std::string(16, '\0'), out);  // exactly one header
  ASSERT_EQ(out.size(), 1u);
  decodeRecords("", out);
  EXPECT_TRUE(out.empty());
}

// The two halves of a move map differently: the name it leaves is a rename, the name it arrives at
// a create.
TEST(KindsFromMask, MapsEachBitAndIgnoresTheRest) {
  struct Case {
    std::uint32_t mask, kinds;
  } cases[] = {
      {IN_CREATE, kCreate},
      {IN_MOVED_TO, kCreate},
      {IN_MODIFY, kWrite},
      {IN_DELETE, kRemove},
      {IN_DELETE_SELF, kRemove},
      {IN_MOVED_FROM, kRename},
      {IN_MOVE_SELF, kRename},
      {IN_ATTRIB, kChmod},
      {0, 0},
      {IN_ISDIR | IN_CREATE, kCreate},  // adds nothing
      {IN_UNMOUNT, 0},
      {IN_Q_OVERFLOW, 0},
      {IN_IGNORED, 0},
      {IN_CLOSE_WRITE | IN_CLOSE_NOWRITE | IN_OPEN | IN_ACCESS, 0},
      {IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE | IN_DELETE |
           IN_DELETE_SELF | IN_MOVE_SELF,
       kCreate | kWrite | kRemove | kRename | kChmod},
  };
  for (const auto& c : cases) EXPECT_EQ(kindsFromMask(c.mask), c.kinds) << std::hex << c.mask;
}

TEST(EventPath, JoinsBaseAndNameWithoutNormalising) {
  // The path is base, "/" and name simply joined, so a base of "/" gives two slashes; an empty
  // name adds no slash at all.
  EXPECT_EQ(eventPath("/data/site", "a.txt"), "/data/site/a.txt");
  EXPECT_EQ(eventPath("/data/site", ""), "/data/site");
  EXPECT_EQ(eventPath("/", "etc"), "//etc");      // directly inside "/"
  EXPECT_EQ(eventPath("", "orphan"), "/orphan");  // descriptor without an entry
  EXPECT_EQ(eventPath("", ""), "");
}

}  // namespace
}  // namespace kwol
