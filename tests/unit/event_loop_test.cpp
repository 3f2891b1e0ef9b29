// The loop's step, acted out against recording actions: every log line (severity, text,
// argument), notification and watch change, in order.
#include "event_loop.hpp"
#include "registration.hpp"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include "../support/kit.hpp"
#include "recording_actions.hpp"
#include "watch/walk.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace kwol {
namespace {

namespace fs = std::filesystem;

// What stands at the event's path when the step runs. PartlyKnownDir: s with a file f and
// a directory u, and t with a file g.
enum class At { Nothing, File, EmptyDir, FilledDir, LinkToFilledDir, PartlyKnownDir };

// One event with the state of the disk and of the watches before it, and the full list of actions
// it must cause. An action reads "ALRT text|argument" for a log line, "notify message|path" for a
// notification and "add path" for a watch.
struct StepCase {
  const char* name;
  std::uint32_t kinds;
  // Decides whether entries found below a new directory are reported: for Made they are, for
  // MovedIn they are only watched, and for MovedWithin only those in directories that had no watch
  // yet are.
  Origin origin;
  At at;
  std::vector<std::string> done;        // "@" stands for the event's path
  std::vector<std::string> known = {};  // paths whose watch was there already ("@" as above)
};

using HandleItemTable = Scratch;

// In the rows with PartlyKnownDir, known paths still get their "add" line; being known only
// silences what they hold. With s known, s/f is not reported and s/u is watched without a report,
// while t and t/g are reported. In the MovedWithin row the event's path is known as well, so t
// itself goes unreported, but t had no watch, so t/g is reported.
TEST_F(HandleItemTable, FlagsAndWhatIsAtThePathGiveTheActionsInOrder) {
  const std::vector<StepCase> cases = {
      {"no flag", 0, Origin::Made, At::File, {}},
      {"create: a file",
       kCreate,
       Origin::Made,
       At::File,
       {"ALRT 创建文件 : |@", "notify 创建文件|@"}},
      {"create: gone again",
       kCreate,
       Origin::Made,
       At::Nothing,
       {"ALRT 创建文件 : |@", "notify 创建文件|@"}},
      {"create: an empty directory",
       kCreate,
       Origin::Made,
       At::EmptyDir,
       {"ALRT 创建文件 : |@", "notify 创建文件|@", "add @", "ALRT 添加监控 : |@"}},
      {"create: a directory made with entries: each reported as made, a directory before "
       "its watch, in byte order, a subtree before its next sibling",
       kCreate,
       Origin::Made,
       At::FilledDir,
       {"ALRT 创建文件 : |@", "notify 创建文件|@", "add @", "ALRT 添加监控 : |@",
        "ALRT 创建文件 : |@/A", "notify 创建文件|@/A", "ALRT 创建文件 : |@/s",
        "notify 创建文件|@/s", "add @/s", "ALRT 添加监控 : |@/s", "ALRT 创建文件 : |@/s/f",
        "notify 创建文件|@/s/f", "ALRT 创建文件 : |@/t", "notify 创建文件|@/t", "add @/t",
        "ALRT 添加监控 : |@/t"}},
      {"create: a directory moved in: watched whole, entries not reported",
       kCreate,
       Origin::MovedIn,
       At::FilledDir,
       {"ALRT 创建文件 : |@", "notify 创建文件|@", "add @", "ALRT 添加监控 : |@", "add @/s",
        "ALRT 添加监控 : |@/s", "add @/t", "ALRT 添加监控 : |@/t"}},
      {"create: a link to a directory is watched by its path, never walked",
       kCreate,
       Origin::Made,
       At::LinkToFilledDir,
       {"ALRT 创建文件 : |@", "notify 创建文件|@", "add @", "ALRT 添加监控 : |@"}},
      {"create: what a directory watched already holds is not reported again (s was "
       "registered by an earlier walk, which reported what it held)",
       kCreate,
       Origin::Made,
       At::PartlyKnownDir,
       {"ALRT 创建文件 : |@", "notify 创建文件|@", "add @", "ALRT 添加监控 : |@",
        "ALRT 创建文件 : |@/s", "notify 创建文件|@/s", "add @/s", "ALRT 添加监控 : |@/s",
        "add @/s/u", "ALRT 添加监控 : |@/s/u", "ALRT 创建文件 : |@/t", "notify 创建文件|@/t",
        "add @/t", "ALRT 添加监控 : |@/t", "ALRT 创建文件 : |@/t/g", "notify 创建文件|@/t/g"},
       {"@/s"}},
      {"create: moved within the trees: registered there, so only what no loop had "
       "registered yet when the move came (t) is reported",
       kCreate,
       Origin::MovedWithin,
       At::PartlyKnownDir,
       {"ALRT 创建文件 : |@", "notify 创建文件|@", "add @", "ALRT 添加监控 : |@", "add @/s",
        "ALRT 添加监控 : |@/s", "add @/s/u", "ALRT 添加监控 : |@/s/u", "add @/t",
        "ALRT 添加监控 : |@/t", "ALRT 创建文件 : |@/t/g", "notify 创建文件|@/t/g"},
       {"@", "@/s", "@/s/u"}},
      {"create: moved in from elsewhere, nothing watched already: nothing below it reported",
       kCreate,
       Origin::MovedIn,
       At::PartlyKnownDir,
       {"ALRT 创建文件 : |@", "notify 创建文件|@", "add @", "ALRT 添加监控 : |@", "add @/s",
        "ALRT 添加监控 : |@/s", "add @/s/u", "ALRT 添加监控 : |@/s/u", "add @/t",
        "ALRT 添加监控 : |@/t"}},
      {"write", kWrite, Origin::Made, At::File, {"ALRT 写入文件 : |@", "notify 写入文件|@"}},
      {"remove: gone",
       kRemove,
       Origin::Made,
       At::Nothing,
       {"ALRT 删除文件 : |@", "notify 删除文件|@"}},
      {"remove: a file there again",
       kRemove,
       Origin::Made,
       At::File,
       {"ALRT 删除文件 : |@", "notify 删除文件|@"}},
      {"remove: a directory there again: its lines, but its watch is not touched (it may be "
       "the new directory's)",
       kRemove,
       Origin::Made,
       At::EmptyDir,
       {"ALRT 删除文件 : |@", "notify 删除文件|@", "ALRT 删除监控 : |@", "notify 删除监控|@"}},
      {"rename: no watch changes by path (the reader made them when it read the move)",
       kRename,
       Origin::Made,
       At::EmptyDir,
       {"ALRT 重命名文件 : |@", "notify 重命名文件|@"}},
      {"chmod", kChmod, Origin::Made, At::File, {"ALRT 修改权限 : |@", "notify 修改权限|@"}},
      {"every flag: Create, Write, Remove, Rename, Chmod",
       kChmod | kRename | kRemove | kWrite | kCreate,
       Origin::Made,
       At::File,
       {"ALRT 创建文件 : |@", "notify 创建文件|@", "ALRT 写入文件 : |@", "notify 写入文件|@",
        "ALRT 删除文件 : |@", "notify 删除文件|@", "ALRT 重命名文件 : |@", "notify 重命名文件|@",
        "ALRT 修改权限 : |@", "notify 修改权限|@"}},
  };
  for (const StepCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string p = dir + "/p";
    // When the previous row left a link here, this removes the link and not the directory behind
    // it, which is why the target has a removal of its own.
    fs::remove_all(p);
    fs::remove_all(dir + "/target");
    switch (c.at) {
      case At::Nothing:
        break;
      case At::File:
        touch("p");
        break;
      case At::EmptyDir:
        mkdirs("p");
        break;
      case At::FilledDir:
        mkdirs("p/s");
        mkdirs("p/t");
        // Made after s and t, yet expected before them: "A" (0x41) sorts below "s" (0x73), so an
        // order of creation would not pass for byte order.
        touch("p/A");
        touch("p/s/f");
        break;
      case At::LinkToFilledDir:
        // The directory s behind the link would show up as "add @/s" if the link were followed;
        // the row expects a watch on the link's path alone.
        mkdirs("target/s");
        fs::create_directory_symlink(dir + "/target", p);
        break;
      case At::PartlyKnownDir:
        // u gives the known directory s a subdirectory without a watch, so the row shows that a
        // walk goes on below a known directory instead of stopping at it.
        mkdirs("p/s/u");
        mkdirs("p/t");
        touch("p/s/f");
        touch("p/t/g");
        break;
    }
    // Puts the real path in place of each "@", so "notify 创建文件|@/A" ends in "/p/A". The search
    // starts from the front again after each replacement, so it would never end if the scratch
    // path itself contained an "@".
    auto withPath = [&](const std::vector<std::string>& lines) {
      std::vector<std::string> out;
      for (std::string w : lines) {
        for (std::size_t at; (at = w.find('@')) != std::string::npos;) w.replace(at, 1, p);
        out.push_back(w);
      }
      return out;
    };
    // A new recorder for each row, since both its list of actions and its set of known watches
    // would otherwise carry over to the next.
    RecordingActions act;
    // Filled before the step runs, because the step's result depends on which watches it finds
    // already there.
    for (const std::string& k : withPath(c.known)) act.known.insert(k);
    // True means that the loop goes on, and every row expects it, even the one with no flag set
    // and those whose path is gone.
    EXPECT_TRUE(handleItem(act, ChangeEvent{p, c.kinds, c.origin}));
    // Compares the whole list, so an extra action or a changed order fails a row just as a missing
    // action does.
    EXPECT_EQ(act.done, withPath(c.done));
  }
}

// An item is either a change or an error. The error gives false, which ends the loop, and the
// single expected line shows that it is logged without any notification being sent.
TEST_F(HandleItemTable, AWatcherErrorIsLoggedAndEndsTheLoop) {
  RecordingActions act;
  EXPECT_FALSE(handleItem(act, Error{"inotify event queue overflowed: changes were lost"}));
  EXPECT_EQ(act.done, (std::vector<std::string>{
                          "EROR error : |inotify event queue overflowed: changes were lost"}));
}

}  // namespace
}  // namespace kwol
