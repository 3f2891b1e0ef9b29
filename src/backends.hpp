// Which backend watches each tree: the setting backend of section topicArr. inotify (the
// default): a kernel watch per directory, for every tree. fanotify or auto: one mark per file
// system for each tree whose file system, kernel and privileges allow it, which sees a new
// directory's first changes and needs no watch per directory; inotify for the others, with a
// line that names the tree and the reason (WARN for fanotify, which was asked for; INFO for
// auto, which says to take what can be had).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "watch/per_tree_backend.hpp"
#include "watch/watcher.hpp"

namespace kwol {

enum class BackendSetting { Inotify, Fanotify, Auto };

// The setting's value ("" when unset: inotify). Another value leaves inotify, with a text
// for the warning line in warnings.
BackendSetting backendSetting(std::string_view value, std::vector<std::string>& warnings);

// The setting, looked up in file before the log and the configuration are set up (the
// watcher is made first): a file that cannot be read gives inotify here, and its failure
// comes at the lookups that follow, as ever.
BackendSetting peekBackendSetting(const std::string& file);

// The watcher for the setting, made with the reader's work. For fanotify or auto, with both
// backends behind one seam; *perTree is then set, for assignTrees. A file-system-wide group that
// cannot be made leaves inotify alone, and failure (when given) holds the reason.
Result<std::unique_ptr<ChangeWatcher>> createWatcher(BackendSetting setting, ReaderWork work,
                                                     PerTreeBackend** perTree,
                                                     std::string* failure);

// Gives each tree (roots: absolute, cleaned) its backend, before the first is registered,
// and says which fall back to inotify and why. refusedAll: the reason the group could not
// be made, when it could not.
void assignTrees(BackendSetting setting, PerTreeBackend* perTree,
                 const std::vector<std::string>& roots, const std::string& refusedAll);

}  // namespace kwol
