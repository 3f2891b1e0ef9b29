/*
 * Parses the command line and holds the configuration path chosen by it for the whole process.
 * init stores the arguments and must run before the others. peekCommandLine parses them without
 * changing anything, which lets the caller act on a check or version request first.
 * parseCommandLine then parses them once more and either stores the path or ends the process with
 * status 2. Until that has happened configFile gives the default.
 */
#include "cmdline.hpp"

#include <unistd.h>

#include <mutex>

#include "kwol_version.h"  // generated at every build: KWOL_VERSION, KWOL_COMMIT

#include "common/output.hpp"

namespace kwol {

namespace {

constexpr std::string_view kOptionName = "configfile";
// Added options, beside the one the daemon always had. They take no value.
constexpr std::string_view kCheckName = "check";
constexpr std::string_view kVersionName = "version";

// Shared by the functions below. Only the parse is guarded, by the once flag, so init has to be
// finished before other threads use this.
struct CommandLineState {
  std::string program;
  std::vector<std::string> args;
  std::string configFile{kDefaultConfigFile};
  std::once_flag parsed;
};

// Never destroyed: a fatal end on another thread must not race static destructors.
CommandLineState& state() {
  static CommandLineState* s = new CommandLineState;
  return *s;
}

CommandLineOutcome failure(std::string message) {
  CommandLineOutcome out;
  out.kind = CommandLineOutcome::Kind::kError;
  out.message = std::move(message);
  return out;
}

}  // namespace

void init(int argc, char** argv) {
  CommandLineState& s = state();
  // argc may be 0 and argv[0] null when the program is started by exec with an empty list; the
  // name is then "".
  s.program = argc > 0 && argv[0] != nullptr ? argv[0] : "";
  s.args.clear();
  for (int i = 1; i < argc; ++i) s.args.emplace_back(argv[i]);
  s.configFile.assign(kDefaultConfigFile);
}

// Refers to the stored string itself, which parseCommandLine replaces, so it should be read after
// that call.
const std::string& configFile() {
  return state().configFile;
}

// Works on its argument alone and touches no stored state. "-configfile a.ini", "--configfile
// a.ini" and "-configfile=a.ini" mean the same, and of several the last one counts.
CommandLineOutcome parseArguments(const std::vector<std::string>& args) {
  CommandLineOutcome out;
  out.configFile.assign(kDefaultConfigFile);
  bool check = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // "-", "" and non-options end the parse
    size_t dashes = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) break;  // "--": consumed, nothing after it is examined
      dashes = 2;
    }
    std::string_view name = std::string_view(arg).substr(dashes);
    // Refuses "---x" and "-=x", where no name follows the dashes.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return failure("bad flag syntax: " + arg);
    }
    // The name runs to the first "=" after its first character.
    bool hasValue = false;
    std::string_view value;
    // Later "=" signs belong to the value: "configfile=a=b" is split at position 10 into
    // "configfile" and "a=b". The value is cut out first because name is shortened afterwards.
    size_t eq = name.find('=', 1);
    if (eq != std::string_view::npos) {
      hasValue = true;
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (name == kCheckName || name == kVersionName) {
      if (hasValue)
        return failure("flag -" + std::string(name) + " takes no value: " + std::string(arg));
      if (name == kVersionName) {
        // Returns at once, so later arguments are not examined: "-version -x" prints the version,
        // while "-x -version" is an error.
        out.kind = CommandLineOutcome::Kind::kVersion;
        return out;
      }
      // Only noted, as a -configfile may still follow and a later error, help or version request
      // takes precedence.
      check = true;
      continue;
    }
    if (name != kOptionName) {
      if (name == "h" || name == "help") {
        out.kind = CommandLineOutcome::Kind::kHelp;
        return out;
      }
      return failure("flag provided but not defined: -" + std::string(name));
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) return failure("flag needs an argument: -" + std::string(name));
      value = args[++i];  // taken whatever it is, also when it begins with "-"
    }
    // An empty value is accepted: "-configfile=" sets the path to "", not to the default.
    out.configFile.assign(value);
  }
  if (check) out.kind = CommandLineOutcome::Kind::kCheck;
  return out;
}

std::string usageText(std::string_view program) {
  std::string text;
  text.reserve(program.size() + 128);
  text.append("Usage of ").append(program).append(":\n");
  text.append("  -").append(kOptionName).append(" string\n");
  text.append("    \tGeneral configuration file (default \"")
      .append(kDefaultConfigFile)
      .append("\")\n");
  text.append("  -").append(kCheckName).append("\n");
  text.append(
      "    \tCheck the configuration file and exit, without watching anything: status 0 when it "
      "is good, 1 with one line per finding\n");
  text.append("  -").append(kVersionName).append("\n");
  text.append("    \tPrint the version and exit\n");
  return text;
}

CommandLineOutcome peekCommandLine() {
  return parseArguments(state().args);
}

std::string versionText() {
  std::string text = "kwol_fsnotify " KWOL_VERSION;
  // KWOL_COMMIT must be a string literal, since it is joined to its neighbours at compile time. An
  // empty one drops the parenthesis.
  if (std::string_view(KWOL_COMMIT).size() > 0) text += " (commit " KWOL_COMMIT ")";
  return text + "\n";
}

void parseCommandLine() {
  CommandLineState& s = state();
  // Later calls do nothing, and a thread that calls during the parse waits until the path is
  // stored.
  std::call_once(s.parsed, [&s] {
    CommandLineOutcome out = parseArguments(s.args);
    switch (out.kind) {
      case CommandLineOutcome::Kind::kConfig:
      case CommandLineOutcome::Kind::kCheck:  // main has done the check and ended by now
      case CommandLineOutcome::Kind::kVersion:
        s.configFile = std::move(out.configFile);
        return;
      // The reason comes before the usage text; help prints the usage alone. Both leave through
      // _exit, which runs no static destructors or exit handlers.
      case CommandLineOutcome::Kind::kError:
        writeStderr(out.message + "\n" + usageText(s.program));
        _exit(2);
      case CommandLineOutcome::Kind::kHelp:
        writeStderr(usageText(s.program));
        _exit(2);
    }
  });
}

}  // namespace kwol
