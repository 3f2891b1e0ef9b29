// Notifier dispatch: one message line, one invocation line and one notifier run per call.
#pragma once

#include <string_view>

namespace kwol {

inline constexpr std::string_view kNotifierPath = "/usr/local/kwol_fsnotify/sbin/kwol_sendmail";

// Looks up ipaddr, appid, corpid and corpsecret, prints the message and the invocation
// line (secret masked) on standard output, and starts the notifier without waiting for
// it. Failures to start are printed on standard output and go no further.
void sedmsg(std::string_view label, std::string_view path);

}  // namespace kwol
