// Notifier dispatch: one message line, one invocation line and one notifier run per call.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "common/clock.hpp"
#include "common/result.hpp"
#include "notify/notifier.hpp"

namespace kwol {

inline constexpr std::string_view kNotifierPath = "/usr/local/kwol_fsnotify/sbin/kwol_sendmail";

// Shown in the invocation line in place of the corporation secret.
inline constexpr std::string_view kSecretMask = "******";

// The four settings a notification uses, as the lookups gave them ("" when unset).
struct NotifierSettings {
  std::string ipaddr;
  std::string appid;
  std::string corpid;
  std::string corpsecret;
};

// "<ipaddr> HH:MM:SS <label> <path>", with nothing else added.
std::string notificationMessage(std::string_view ipaddr, const LocalTime& time,
                                std::string_view label, std::string_view path);

// The invocation line, line feed included:
// <program> -c "<message>" -i <appid> -p <corpid> -s ******
std::string invocationLine(std::string_view program, std::string_view message,
                           std::string_view appid, std::string_view corpid);

// Everything after the lookups: takes the time of day, builds the message, prints the
// message line and the invocation line, then has notifier start program with the message
// and the credentials (Notifier::start: its pid, 0 when it waits its turn, or the failure,
// printed).
Result<pid_t> dispatch(Notifier& notifier, const std::string& program,
                       const NotifierSettings& settings, std::string_view label,
                       std::string_view path);

// Looks up ipaddr, appid, corpid and corpsecret, prints the message and the invocation
// line (secret masked) on standard output, and starts the notifier through the process's
// notifier (Notifier::setUp) without waiting for it. Failures to start are printed on
// standard output and go no further.
void sedmsg(std::string_view label, std::string_view path);

}  // namespace kwol
