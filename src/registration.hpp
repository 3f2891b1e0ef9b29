// Registration: the walks that watch directories and say so. At start-up, the walk of each
// configured tree; in the reader, the walk of a directory that appears and that of a
// configured root that is there again.
#pragma once

#include <string>
#include <string_view>

#include "loop_actions.hpp"
#include "watch/change.hpp"

namespace kwol {

// The walk of one configured tree at start-up: a watch and a "监控 : " line for every
// directory; failures logged at EROR. A refused watch ends the walk.
void registerTree(LoopActions& act, std::string_view dir);

// A directory at path has appeared (made, or moved in or within the trees, as origin
// says): its watch, its "添加监控 : " line and the walk of what it holds, each directory
// below it watched and, unless origin and the watches the daemon had say otherwise, each
// entry below it reported as made. The lines name the entries below shown: the path its
// appearance was reported under (path leads by the directories' own names).
void watchNewDirectory(LoopActions& act, const std::string& path, const std::string& shown,
                       Origin origin);

// The walk of a configured tree's root that is there again after its own watch ended: a
// watch and a "监控 : " line for every directory, and, when made says it was made anew,
// the report of every entry below it as made.
void registerReturned(LoopActions& act, const std::string& root, bool made);

}  // namespace kwol
