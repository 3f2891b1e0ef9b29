/*
 * Checks a configuration by running it through the parser, the expansion and the option functions,
 * gathering problems as findings instead of stopping at the first. readAll feeds the parser, then
 * checkConfiguration builds a table of expanded settings and tests trees, exclusions, notifier and
 * remaining options against it. Only a file that cannot be read through ends the check early.
 * checkOutput turns the report into text, and runCheck prints it and derives the exit status.
 */
#include "check.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

#include "backends.hpp"
#include "catch_up.hpp"
#include "common/fd.hpp"
#include "common/output.hpp"
#include "common/result.hpp"
#include "config/ini.hpp"
#include "config/keys.hpp"
#include "config/settings.hpp"
#include "exclusions.hpp"
#include "notify/notifier.hpp"
#include "sedmsg.hpp"
#include "watch/exclude.hpp"

namespace kwol {

namespace {

// The file read whole through a parser that goes on past a refused line. False when it
// could not be read (or a line is too long), with the finding for it.
bool readAll(const std::string& path, ConfigParser& parser, CheckReport& report) {
  // Set before the first feed, so that refused lines are collected in failures() for
  // checkConfiguration to report.
  parser.keepGoing();
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) {
    report.findings.push_back({0, systemError("open", path, errno).text});
    return false;
  }
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(file.get(), buf, sizeof buf);
    if (n < 0) {
      // A signal arrived before any data was read; nothing is lost by trying again.
      if (errno == EINTR) continue;
      report.findings.push_back({0, systemError("read", path, errno).text});
      return false;
    }
    if (n == 0) return true;
    // A chunk can end in the middle of a line, so the parser has to carry the rest over to the
    // next feed.
    if (Status st = parser.feed(std::string_view(buf, static_cast<std::size_t>(n))); !st) {
      report.findings.push_back({0, st.error().text});
      return false;
    }
  }
}

std::string lower(std::string_view s) {
  std::string out(s);
  // tolower is undefined for negative values, which a plain char above 127 can have; hence the
  // detour through unsigned char.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A tree's root as registration would find it: the reason it would not be watched, or "".
std::string rootProblem(const std::string& root) {
  struct stat st;
  // lstat looks at a link itself, but a trailing "/" makes the system follow it. The caller keeps
  // that slash, so "link" is refused where "link/" is accepted if it leads to a directory.
  if (::lstat(root.c_str(), &st) != 0) return systemMessage(errno) + ": nothing of it is watched";
  if (S_ISLNK(st.st_mode))
    return "a symbolic link, which is not watched: give it with a trailing \"/\" to watch the "
           "directory it points to";
  if (!S_ISDIR(st.st_mode)) return "not a directory: nothing of it is watched";
  return {};
}

std::string notifierProblem(const std::string& notifier) {
  struct stat st;
  // stat follows links, so a link to an executable file passes.
  if (::stat(notifier.c_str(), &st) != 0) return systemMessage(errno);
  if (!S_ISREG(st.st_mode)) return "not a regular file";
  // The mode bits are tested as well because access may grant root execution where no execute bit
  // is set. access then answers for the user running the check.
  if ((st.st_mode & 0111) == 0 || ::access(notifier.c_str(), X_OK) != 0) return "not executable";
  return {};
}

}  // namespace

CheckReport checkConfiguration(const std::string& path, const std::string& notifier) {
  CheckReport report;
  ConfigParser parser(path);
  if (!readAll(path, parser, report)) return report;
  Result<ConfigDocument> parsed = parser.finish();
  // Refused lines do not end the check; what follows works on the lines that were accepted.
  for (const ConfigParser::LineFailure& f : parser.failures())
    report.findings.push_back({f.line, f.text + "; the daemon would end here with status 1"});
  if (!parsed) return report;  // not reached: a parser that goes on only fails on a long line
  const ConfigDocument& doc = parsed.value();
  auto lineOf = [&](std::string_view key) { return parser.lineOf(kSettingsSection, key); };

  SettingsTable table;
  if (doc.section(kSettingsSection) == nullptr) {
    std::string text = "no section [" + std::string(kSettingsSection) + "]: nothing is watched";
    // Looks for a section whose name differs only in case, a likely slip that exact comparison
    // would otherwise leave unexplained.
    for (const auto& [name, options] : doc.sections())
      if (name != kSettingsSection && lower(name) == lower(kSettingsSection))
        text += " (there is a section [" + name + "]: names are compared exactly)";
    report.findings.push_back({0, text});
  } else {
    for (const std::string& name : listOptions(doc, kSettingsSection)) {
      Result<std::string> v = expandValue(doc, kSettingsSection, name);
      if (v) {
        // Only expanded settings enter the table. One that fails is looked up later as if it were
        // not set, so a dirname2 that does not expand also ends the tree loop below at 2.
        table[name] = std::move(v.value());
      } else {
        report.findings.push_back(
            {lineOf(name), name + ": " + v.error().text + "; the setting is left out"});
      }
    }
    for (const UnusedKey& u : unusedKeys(table))
      report.findings.push_back(
          {lineOf(u.key), "setting not used: " + u.key + " (" + u.reason + ")"});
  }
  // A missing setting and an empty one both give "", which is what ends the numbered loops below.
  auto value = [&](const std::string& key) {
    auto it = table.find(key);
    return it == table.end() ? std::string() : it->second;
  };

  std::vector<std::string> dirnames;
  // Numbers run from 1 to the first gap: with dirname1 and dirname3 set, only dirname1 is examined
  // here.
  for (unsigned n = 1;; ++n) {
    const std::string key = "dirname" + std::to_string(n);
    const std::string dir = value(key);
    if (dir.empty()) break;
    dirnames.push_back(dir);
    // Resolved one at a time, so that a problem can be tied to its own key and line.
    const std::vector<std::string> roots = absoluteRoots({dir});
    // With its trailing "/", as registration examines it: a link then names its directory.
    const std::string problem =
        roots.empty() ? "the working directory cannot be determined"
                      : rootProblem(dir.back() == '/' ? roots.front() + "/" : roots.front());
    if (problem.empty()) {
      ++report.trees;
    } else {
      report.findings.push_back({lineOf(key), key + " = " + dir + ": " + problem});
    }
  }
  if (dirnames.empty() && doc.section(kSettingsSection) != nullptr)
    report.findings.push_back({0, "no tree is configured (no dirname1 setting)"});

  // Includes trees that had a finding, since dirnames is filled before the root is tested.
  // Patterns are thus judged against all configured trees.
  const std::vector<std::string> roots = absoluteRoots(dirnames);
  for (unsigned n = 1;; ++n) {
    const std::string key = "exclude" + std::to_string(n);
    const std::string text = value(key);
    if (text.empty()) break;
    Result<ExcludePattern> p = ExcludePattern::compile(text);
    if (!p) {
      report.findings.push_back(
          {lineOf(key), key + " = " + text + ": " + p.error().text + "; this pattern is not used"});
      // A pattern that does not compile leaves the numbering intact: exclude2 is still examined
      // after a bad exclude1. Only an empty value stops the loop.
      continue;
    }
    // Counted before its doubts are looked at, so a pattern can add to the count and to the
    // findings.
    ++report.exclusions;
    for (const std::string& why : p.value().doubts(roots))
      report.findings.push_back({lineOf(key), key + " = " + text + ": " + why});
  }

  if (std::string problem = notifierProblem(notifier); !problem.empty())
    report.findings.push_back(
        {0, "the notifier " + notifier + ": " + problem + "; no change would be notified"});

  // The three calls are made for the warnings they append; the options they return are dropped.
  std::vector<std::string> warnings;
  (void)notifierOptions(value("max_notifiers"), value("notifier_timeout"), warnings);
  (void)catchUpOptions(value("listing_file"), value("listing_interval"),
                       value("late_notifications"), warnings);
  (void)backendSetting(value("backend"), warnings);
  for (const std::string& w : warnings) {
    // Relies on each warning beginning with the setting's name and a space. A warning worded
    // otherwise would look up the line of the wrong key. Without a space the whole text is the
    // key.
    const std::string key = w.substr(0, w.find(' '));
    report.findings.push_back({lineOf(key), w});
  }
  return report;
}

std::string checkOutput(std::string_view path, const CheckReport& report) {
  std::string out;
  for (const CheckFinding& f : report.findings) {
    out.append(path);
    if (f.line > 0) out.append(":").append(std::to_string(f.line));
    out.append(": ").append(f.text).append("\n");
  }
  // The counts appear only when there are no findings: 1 tree and 0 exclusions give "good: 1 tree,
  // 0 exclusions".
  if (report.findings.empty()) {
    out.append(path).append(": good: ").append(std::to_string(report.trees));
    out.append(report.trees == 1 ? " tree, " : " trees, ")
        .append(std::to_string(report.exclusions));
    out.append(report.exclusions == 1 ? " exclusion\n" : " exclusions\n");
  }
  return out;
}

int runCheck(const std::string& path) {
  const CheckReport report = checkConfiguration(path, std::string(kNotifierPath));
  writeStdout(checkOutput(path, report));
  return report.findings.empty() ? 0 : 1;
}

}  // namespace kwol
