/*
 * Checks how arguments turn into a configuration path, an error, or a request for help, check or
 * version. One table flattens each parse into a string, another test compares the usage text byte
 * for byte, and the last runs the process-wide parse in children that end by themselves, judged by
 * exit status and standard error. The same usage constant serves the last two, so a change of
 * wording must be made there once and shows in both.
 */
#include "cmdline.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/output.hpp"

namespace kwol {
namespace {

struct Case {
  const char* name;
  std::vector<std::string> args;
  std::string expected;  // "config: <path>", "error: <message>" or "help"
};

// Keeps only the field that belongs to the kind, behind a prefix naming the kind, so one string
// comparison catches both a wrong kind and a wrong value.
std::string outcome(const std::vector<std::string>& args) {
  CommandLineOutcome out = parseArguments(args);
  switch (out.kind) {
    case CommandLineOutcome::Kind::kConfig:
      return "config: " + out.configFile;
    case CommandLineOutcome::Kind::kError:
      return "error: " + out.message;
    case CommandLineOutcome::Kind::kHelp:
      return "help";
    case CommandLineOutcome::Kind::kCheck:
      return "check: " + out.configFile;
    case CommandLineOutcome::Kind::kVersion:
      return "version";
  }
  // Reached only by a kind that has no case above; no row expects it, so such a result fails its
  // row.
  return "?";
}

TEST(ParseArguments, Table) {
  // Holds the prefix as well as the path, so it fits only rows whose kind is the configuration;
  // the -check rows spell out their own strings.
  const std::string def = "config: /usr/local/kwol_fsnotify/conf/config.ini";
  // Undefined options and missing values are reported with one dash however many were typed:
  // --verbose=1 gives "-verbose". Syntax errors quote the argument as typed. A value starts after
  // the first "=", so -configfile=a=b= gives "a=b=".
  const std::vector<Case> cases = {
      {"no arguments", {}, def},
      {"one dash, next argument", {"-configfile", "/a.ini"}, "config: /a.ini"},
      {"two dashes, inline", {"--configfile=/b.ini"}, "config: /b.ini"},
      {"inline empty", {"-configfile="}, "config: "},
      {"inline holding =", {"-configfile=a=b="}, "config: a=b="},
      {"next argument taken whatever it is", {"-configfile", "-x"}, "config: -x"},
      {"next argument --", {"--configfile", "--"}, "config: --"},
      {"last one wins", {"-configfile=/1", "--configfile", "/2"}, "config: /2"},
      {"-- ends the parse", {"--", "-bogus"}, def},
      {"- ends the parse", {"-", "-bogus"}, def},
      {"empty argument ends the parse", {"", "-bogus"}, def},
      {"non-option ends the parse", {"file", "-configfile=/x"}, def},
      {"options before a non-option count", {"-configfile=/x", "rest", "-bogus"}, "config: /x"},
      {"missing argument", {"-configfile"}, "error: flag needs an argument: -configfile"},
      {"missing argument, two dashes",
       {"--configfile"},
       "error: flag needs an argument: -configfile"},
      {"three dashes", {"---configfile=/x"}, "error: bad flag syntax: ---configfile=/x"},
      {"dash then =", {"-=x"}, "error: bad flag syntax: -=x"},
      {"two dashes then =", {"--="}, "error: bad flag syntax: --="},
      {"undefined", {"-x"}, "error: flag provided but not defined: -x"},
      {"undefined with value",
       {"--verbose=1", "-configfile"},
       "error: flag provided but not defined: -verbose"},
      {"names are case sensitive",
       {"-ConfigFile=/x"},
       "error: flag provided but not defined: -ConfigFile"},
      {"prefix is no match", {"-config=/x"}, "error: flag provided but not defined: -config"},
      {"= right after the dashes only", {"-a=b=c"}, "error: flag provided but not defined: -a"},
      {"-h", {"-h"}, "help"},
      {"-help", {"-help"}, "help"},
      {"--help=x", {"--help=x"}, "help"},
      {"help after a valid option", {"-configfile=/x", "-h"}, "help"},
      {"error before help", {"-x", "-h"}, "error: flag provided but not defined: -x"},
      {"-h as the option's value", {"-configfile", "-h"}, "config: -h"},
      // The added options: no value, anywhere among the others.
      {"-check alone", {"-check"}, "check: /usr/local/kwol_fsnotify/conf/config.ini"},
      {"-check before the file", {"--check", "-configfile", "/c.ini"}, "check: /c.ini"},
      {"-check after the file", {"-configfile=/c.ini", "-check"}, "check: /c.ini"},
      {"-check with a value", {"-check=yes"}, "error: flag -check takes no value: -check=yes"},
      {"-check, then an error", {"-check", "-x"}, "error: flag provided but not defined: -x"},
      {"-check after a non-option", {"file", "-check"}, def},
      {"-version", {"-version"}, "version"},
      {"-version ends the parse", {"--version", "-x"}, "version"},
      {"-version with a value", {"-version=1"}, "error: flag -version takes no value: -version=1"},
      {"-check as the option's value", {"-configfile", "-check"}, "config: -check"},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a failure, and the row's name
  // tells which one it was.
  for (const Case& c : cases) EXPECT_EQ(outcome(c.args), c.expected) << c.name;
}

// Adjacent literals join into one string. The program name must stay at offset 9 with 15
// characters, because the test below cuts it out by position.
const char kUsage[] =
    "Usage of ./kwol_fsnotify:\n"
    "  -configfile string\n"
    "    \tGeneral configuration file (default \"/usr/local/kwol_fsnotify/conf/config.ini\")\n"
    // The added options come after the three lines of configfile, which stay as they were.
    "  -check\n"
    "    \tCheck the configuration file and exit, without watching anything: status 0 when it "
    "is good, 1 with one line per finding\n"
    "  -version\n"
    "    \tPrint the version and exit\n";

TEST(UsageText, Exact) {
  EXPECT_EQ(usageText("./kwol_fsnotify"), kUsage);
  // "Usage of " is 9 characters and "./kwol_fsnotify" is 15, so the cut leaves "Usage of :" on the
  // first line and everything else as it was.
  EXPECT_EQ(usageText(""), std::string(kUsage).replace(9, 15, ""));
}

// The pointers lead into the strings of args, which must outlive the result and not be resized
// meanwhile. The closing null follows the convention of main's argv.
std::vector<char*> argvFor(std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return argv;
}

// parseCommandLine works on process-wide state, parsed once: each case runs in a forked
// child, and this process never parses its own command line.
void parseInChild(std::vector<std::string> args) {
  // args is this function's own copy, so the pointers stay valid until the child exits.
  std::vector<char*> argv = argvFor(args);
  // The count comes from args, not argv, which is one longer for its null: {"./kwol_fsnotify",
  // "-nope"} gives 2, not 3.
  init(static_cast<int>(args.size()), argv.data());
  // No case expects status 5, so a wrong default before the parse fails whichever case is running.
  if (configFile() != "/usr/local/kwol_fsnotify/conf/config.ini") _exit(5);  // before the parse
  parseCommandLine();
  parseCommandLine();  // a second call finds it parsed
  // Standard error is what EXPECT_EXIT hands to its matcher, so this is how the parsed path gets
  // back to the parent.
  writeStderr(configFile());
  // Ends the child at once, without the exit handlers and static destructors it shares with the
  // test process by being its copy.
  _exit(0);
}

// Eq compares the whole of standard error, where a plain string would be taken as a pattern to
// search for; stray output therefore fails a case too.
TEST(ParseCommandLine, SetsConfigFileOrEnds) {
  EXPECT_EXIT(parseInChild({"./kwol_fsnotify", "-configfile", "/etc/k.ini"}),
              ::testing::ExitedWithCode(0), ::testing::Eq("/etc/k.ini"));
  EXPECT_EXIT(parseInChild({"./kwol_fsnotify"}), ::testing::ExitedWithCode(0),
              ::testing::Eq("/usr/local/kwol_fsnotify/conf/config.ini"));
  EXPECT_EXIT(parseInChild({"./kwol_fsnotify", "-nope"}), ::testing::ExitedWithCode(2),
              ::testing::Eq(std::string("flag provided but not defined: -nope\n") + kUsage));
  EXPECT_EXIT(parseInChild({"./kwol_fsnotify", "-configfile"}), ::testing::ExitedWithCode(2),
              ::testing::Eq(std::string("flag needs an argument: -configfile\n") + kUsage));
  // Help ends with status 2, as the errors do, but prints the usage with no message line before
  // it.
  EXPECT_EXIT(parseInChild({"./kwol_fsnotify", "--help"}), ::testing::ExitedWithCode(2),
              ::testing::Eq(std::string(kUsage)));
}

}  // namespace
}  // namespace kwol
