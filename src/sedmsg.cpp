#include "sedmsg.hpp"

#include <new>
#include <string>
#include <utility>
#include <vector>

#include "common/output.hpp"
#include "config/settings.hpp"

namespace kwol {

std::string notificationMessage(std::string_view ipaddr, const LocalTime& time,
                                std::string_view label, std::string_view path) {
  std::string m;
  // One spare byte, so that the caller can append the line feed without a new allocation.
  m.reserve(ipaddr.size() + label.size() + path.size() + 12);
  m.append(ipaddr).push_back(' ');
  char hms[8];
  formatTimeOfDay(hms, time);
  m.append(hms, sizeof hms).push_back(' ');
  m.append(label).push_back(' ');
  m.append(path);
  return m;
}

std::string invocationLine(std::string_view program, std::string_view message,
                           std::string_view appid, std::string_view corpid) {
  constexpr std::string_view c = " -c \"", i = "\" -i ", p = " -p ", s = " -s ";
  std::string line;
  line.reserve(program.size() + message.size() + appid.size() + corpid.size() + c.size() +
               i.size() + p.size() + s.size() + kSecretMask.size() + 1);
  line.append(program).append(c).append(message).append(i).append(appid);
  line.append(p).append(corpid).append(s).append(kSecretMask).push_back('\n');
  return line;
}

Result<pid_t> dispatch(Notifier& notifier, const std::string& program,
                       const NotifierSettings& settings, std::string_view label,
                       std::string_view path) {
  try {
    // Steps 2 to 4: the message, its line and the invocation line, printed now, right after
    // the change's line, however long the notifier has to wait.
    std::string message = notificationMessage(settings.ipaddr, localNow(), label, path);
    std::string invocation = invocationLine(program, message, settings.appid, settings.corpid);
    message.push_back('\n');
    writeStdout(message);
    message.pop_back();
    writeStdout(invocation);
    // Steps 5 to 8.
    return notifier.start(
        NotifierArgs{program, settings.appid, settings.corpid, settings.corpsecret}, message);
  } catch (const std::bad_alloc&) {
    return notifier.shortOfMemory();
  }
}

void sedmsg(std::string_view label, std::string_view path) {
  // One reading of the file for the four: an edit made meanwhile cannot pair an old
  // address with new credentials.
  std::vector<std::string> values = readconf({"ipaddr", "appid", "corpid", "corpsecret"});
  NotifierSettings settings;
  settings.ipaddr = std::move(values[0]);
  settings.appid = std::move(values[1]);
  settings.corpid = std::move(values[2]);
  settings.corpsecret = std::move(values[3]);
  static const std::string program(kNotifierPath);
  Notifier* notifier = Notifier::process();
  if (!notifier) {
    // main sets the notifier up before the first tree: only a caller outside that order
    // gets here, and no default is taken for it.
    writeStdout("Error:The command is err, the notifier is not set up\n");
    return;
  }
  (void)dispatch(*notifier, program, settings, label, path);  // failures are printed there
}

}  // namespace kwol
