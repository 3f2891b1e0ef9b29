// Registration: the walks that watch directories and say so. At start-up, the walk of each
// configured tree; in the reader, the walk of a directory that appears and that of a
// configured root that is there again, with the reader's half of it (readerWork).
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

// The watch work of a Create whose entry may be a directory (ev.settled: the reader found
// none): a directory is watched and walked (watchNewDirectory) by its own path own when
// ev.path leads through a link (empty: ev.path), so that a move or removal of the link does
// not cost it its watch; a link to a directory is watched by its own path, but never walked.
void watchCreated(LoopActions& act, const ChangeEvent& ev, std::string_view own = {});

// The reader's half of registration, for the watcher to be made with (ChangeWatcher::create):
// for every Create whose entry may be a directory, the loop's Create step create (its line,
// then watchCreated), and for a configured root that is there again, registerReturned, each
// the moment the reader reads the record, with actions that change the watches at once and
// keep the lines and notifications, in order, in a batch for the loop.
using CreateStep = void (*)(LoopActions& act, const ChangeEvent& ev, std::string_view own);
ReaderWork readerWork(CreateStep create);

}  // namespace kwol
