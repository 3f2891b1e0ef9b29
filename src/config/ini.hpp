// The INI-style configuration file: reading it into a ConfigDocument, and expanding the
// option references %(name)s and environment references ${name} in its values.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace kwol {

inline constexpr std::string_view kDefaultSection = "DEFAULT";

// The longest line accepted, not counting its line feed.
inline constexpr size_t kMaxLineBytes = 65535;

// A parsed configuration file: sections of options to raw (unexpanded) values. Names are
// byte strings compared exactly. The section DEFAULT always exists.
class ConfigDocument {
 public:
  using Options = std::map<std::string, std::string, std::less<>>;
  using Sections = std::map<std::string, Options, std::less<>>;

  ConfigDocument();

  const Sections& sections() const { return sections_; }

  // The section of that name, or nullptr when the document has none.
  const Options* section(std::string_view name) const;
  // The section of that name, added empty when the document has none.
  Options& addSection(std::string_view name);
  // The raw value of option in section, or in DEFAULT when the section does not hold it;
  // nullptr when neither does.
  const std::string* rawValue(std::string_view section, std::string_view option) const;

 private:
  Sections sections_;
};

// Reads a configuration text fed in pieces of any size; the result does not depend on where
// the pieces are cut. The first failure ends the parse: later feeds are ignored and finish
// gives that failure.
class ConfigParser {
 public:
  // path is used only in failure texts.
  explicit ConfigParser(std::string_view path);
  // It points into its own document.
  ConfigParser(const ConfigParser&) = delete;
  ConfigParser& operator=(const ConfigParser&) = delete;

  Status feed(std::string_view bytes);
  // Takes the text after the last line feed as the last line and gives the document.
  // Called once, after the last feed.
  Result<ConfigDocument> finish();

  // For a check of the whole file: a line that cannot be parsed is recorded with its
  // number and passed over (the parser's state stays as it was before it), and every
  // option's line is kept. Before the first feed. A line too long still ends the parse.
  void keepGoing() { keepGoing_ = true; }
  struct LineFailure {
    std::size_t line;  // from 1
    std::string text;  // "could not parse line: ..."
  };
  const std::vector<LineFailure>& failures() const { return failures_; }
  // The number of the line that last set option in section (0: none), with keepGoing.
  std::size_t lineOf(std::string_view section, std::string_view option) const;

 private:
  Status line(std::string_view raw);
  Status tooLong();
  // A line that cannot be parsed: recorded with keepGoing, otherwise the end of the parse
  // with the failure, which gains the line's number after the text.
  Status refused(Error error);

  std::string path_;
  ConfigDocument doc_;
  std::string pending_;  // the current line's bytes so far, when it spans pieces
  size_t lineNumber_ = 0;
  bool failed_ = false;
  Error error_;
  bool inSection_ = false;               // current section name not empty
  ConfigDocument::Options* section_;     // the section receiving option lines
  std::string* currentValue_ = nullptr;  // value a continuation line extends, or nullptr
  std::string sectionName_;              // the current section's name, DEFAULT when empty
  bool keepGoing_ = false;
  std::vector<LineFailure> failures_;
  std::map<std::string, std::size_t, std::less<>> lines_;  // section, NUL, option: its line
};

// Parses a whole configuration text; path is used only in failure texts.
Result<ConfigDocument> parseConfig(std::string_view content, std::string_view path);

// Reads and parses the file at path. Failures: "open <path>: ...", "read <path>: ...",
// a line too long, "could not parse line: ...", "close <path>: ...".
Result<ConfigDocument> loadConfig(const std::string& path);

// The file at path read whole, not yet parsed: loadConfig is readConfigFile, then
// parseConfigFile. The bytes are what was read, up to a failure.
struct ConfigFileBytes {
  std::string path;
  std::string bytes;
  bool opened = false;
  std::optional<Error> readError;   // open or read ("open <path>: ...", "read <path>: ...")
  std::optional<Error> closeError;  // "close <path>: ..."
  // Read to its end, opened and closed without a failure.
  bool whole() const { return !readError && !closeError; }
};
ConfigFileBytes readConfigFile(const std::string& path);
// What loadConfig gives for the file read so: the failure it would have met first (a line
// that cannot be parsed, in the bytes read before a failed read, comes before that
// failure; a failed close comes after every parse failure), or the document.
Result<ConfigDocument> parseConfigFile(const ConfigFileBytes& file);

// The names of the options the section itself holds (not those of DEFAULT). The section
// must exist.
std::vector<std::string> listOptions(const ConfigDocument& doc, std::string_view section);

// The option's value with its option references and then its environment references
// expanded.
Result<std::string> expandValue(const ConfigDocument& doc, std::string_view section,
                                std::string_view option);

}  // namespace kwol
