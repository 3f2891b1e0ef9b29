/*
 * Checks that a "device:inode" text matches a descriptor only when both numbers are exactly those
 * fstat gives for it. An ordinary temporary file stands in for the stream.
 */
#include "common/journal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "support.hpp"

namespace kwol {
namespace {

using namespace testing_support;

TEST(StreamIsJournal, MatchesTheDeviceAndInodeOfTheDescriptorOnly) {
  TempDir tmp;
  const std::string path = tmp.path() + "/out";
  writeFile(path, "");
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  struct stat st;
  ASSERT_EQ(::fstat(fd, &st), 0);
  const std::string dev = std::to_string(st.st_dev), ino = std::to_string(st.st_ino);
  struct Case {
    std::string stream;
    bool journal;
  } cases[] = {
      {dev + ":" + ino, true},
      {dev + ":" + std::to_string(st.st_ino + 1), false},  // another file
      {std::to_string(st.st_dev + 1) + ":" + ino, false},
      {dev + ":" + ino + "x", false},
      {dev + ino, false},
      {":" + ino, false},
      {dev + ":", false},
      {"", false},
      {"-" + dev + ":" + ino, false},
  };
  // The false rows change one number or break the form; trailing text, a missing part or a sign
  // must not be read leniently.
  for (const auto& c : cases) EXPECT_EQ(streamIsJournal(c.stream, fd), c.journal) << c.stream;
  ::close(fd);
  // The text still matches the old file, but fstat now fails, which must count as no match.
  EXPECT_FALSE(streamIsJournal(dev + ":" + ino, fd));  // a closed descriptor
}

}  // namespace
}  // namespace kwol
