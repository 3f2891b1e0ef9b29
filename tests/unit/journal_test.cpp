// The journal's fields that a fleet filters on: the tree of a path, and the fixed MESSAGE_ID
// of each kind of line.
#include "common/journal.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace kwol {
namespace {

TEST(JournalTree, APathBelongsToTheInnermostRootThatHoldsIt) {
  EXPECT_EQ(journalTreeOf("/srv/www/a"), "") << "before any tree";
  addJournalTree("/srv/www");
  addJournalTree("/srv/www/uploads");
  addJournalTree("/srv/www");  // the same tree twice is kept once
  const std::pair<const char*, const char*> cases[] = {
      {"/srv/www/a.txt", "/srv/www"},
      {"/srv/www", "/srv/www"},
      {"/srv/www/uploads/x", "/srv/www/uploads"},
      {"/srv/www/uploadsx/x", "/srv/www"},
      {"/srv/wwwx/a", ""},
      {"/srv", ""},
      {"", ""},
  };
  for (const auto& [path, tree] : cases) EXPECT_EQ(journalTreeOf(path), tree) << path;
  addJournalTree("/");
  EXPECT_EQ(journalTreeOf("/etc/passwd"), "/");
  EXPECT_EQ(journalTreeOf("/srv/www/a"), "/srv/www");
}

// Written out here: an ID must never change once a filter uses it.
TEST(JournalMessageId, EachKindHasItsFixedId) {
  const std::pair<EntryKind, const char*> ids[] = {
      {EntryKind::Change, "99706d71ba21426388057db8d8d570fe"},
      {EntryKind::Watch, "83e4182204f349c6bc523386627f39de"},
      {EntryKind::WatchFailure, "86baa650b3fc4de6a043398b38328886"},
      {EntryKind::NotifierFailure, "573dd8e0c6dd445491aa0a75c0388e32"},
      {EntryKind::Error, "9bdec7651d83425094cfe1628bbacaa8"},
      {EntryKind::Summary, "2e9a271a0b0b4fe29bc2649d67b92129"},
      {EntryKind::Notification, "9e099d2ca1114c17b2f1b6ddac248294"},
  };
  for (const auto& [kind, id] : ids) EXPECT_EQ(messageId(kind), id);
}

}  // namespace
}  // namespace kwol
