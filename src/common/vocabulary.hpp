// The daemon's vocabulary, written down once: each change's log text and the label its
// notification carries, and the fixed texts of the registration's lines. Every room that
// writes or records such a line takes its text from here.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kwol {

// The changes the daemon reports, in the order of its action table.
enum class Action : std::uint8_t {
  Create,
  Write,
  Remove,
  RemoveWatch,  // a directory there again when its removal is handled
  Rename,
  Chmod,
  AddWatch,  // a new directory watched: a line, never a notification
};

struct ActionText {
  std::string_view log;    // the log text, Severity 1
  std::string_view label;  // the notification's label; empty: the change is not notified
};

inline constexpr std::array<ActionText, 7> kActionTexts{{
    {"创建文件 : ", "创建文件"},
    {"写入文件 : ", "写入文件"},
    {"删除文件 : ", "删除文件"},
    {"删除监控 : ", "删除监控"},
    {"重命名文件 : ", "重命名文件"},
    {"修改权限 : ", "修改权限"},
    {"添加监控 : ", ""},
}};

constexpr const ActionText& textOf(Action a) {
  return kActionTexts[static_cast<std::size_t>(a)];
}

// A directory watched by a registration (INFO), and one that could not be, or a root that
// went (EROR).
inline constexpr std::string_view kWatchedText = "监控 : ";
inline constexpr std::string_view kWatchFailedText = "监控失败 : ";

// A change found by a catch-up, made while the daemon was not watching: the label of the
// same change seen live, then this mark, so that its line never reads as a live one
// ("创建文件(补报) : " is no "创建文件 : ") and its notification says so too.
inline constexpr std::string_view kLateMark = "(补报)";
// The late texts of the changes a catch-up can find: the log text (Severity 1) and the label.
inline constexpr std::array<ActionText, 5> kLateTexts{{
    {"创建文件(补报) : ", "创建文件(补报)"},
    {"写入文件(补报) : ", "写入文件(补报)"},
    {"删除文件(补报) : ", "删除文件(补报)"},
    {"重命名文件(补报) : ", "重命名文件(补报)"},
    {"修改权限(补报) : ", "修改权限(补报)"},
}};
// The label of the one notification that sums up the late changes not notified one by one,
// and the log text of a catch-up's summary line.
inline constexpr std::string_view kLateSummaryLabel = "补报汇总";
inline constexpr std::string_view kCatchUpText = "catch-up : ";

}  // namespace kwol
