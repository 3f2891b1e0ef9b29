/*
 * Forwards log lines, with the caller's source location unchanged, to logLine, and hands each
 * notification to sedmsg.
 */
#include "loop_actions.hpp"

#include "sedmsg.hpp"

namespace kwol {

void WatcherActions::write(Severity s, std::string_view text, std::string_view arg,
                           std::source_location where) {
  logLine(s, text, arg, where);
}

void WatcherActions::notify(std::string_view label, std::string_view path) {
  sedmsg(label, path);
}

}  // namespace kwol
