/*
 * Turns INI text into a ConfigDocument and, as a separate later step, expands the references in a
 * stored value. Bytes read from a file pass through feed, which cuts them at line feeds, to line,
 * which files each option under the current section. The parser keeps pointers into its own
 * document (section_, currentValue_), and these hold because std::map never moves its nodes.
 * finish moves that document out, so it comes last and once. Values stay raw until expandValue
 * works on a copy.
 */
#include "config/ini.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/fd.hpp"

namespace kwol {

namespace {

// Bounds the replacements in one unfold call, not the nesting. The check comes before the search,
// so 199 replacements can succeed and the 200th ends in the error.
constexpr int kMaxSubstitutions = 200;

// The length of the Unicode white-space character (UTF-8) that begins s, or 0.
size_t whiteSpaceAtStart(std::string_view s) {
  if (s.empty()) return 0;
  auto b = [&s](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  // U+0085 and U+00A0.
  if (c == 0xC2) return s.size() >= 2 && (b(1) == 0x85 || b(1) == 0xA0) ? 2 : 0;
  // The size test guards the reads of b(1) and b(2), and the range test leaves 0xE3 as the one
  // value that reaches the default case.
  if (s.size() < 3 || c < 0xE1 || c > 0xE3) return 0;
  unsigned char c1 = b(1), c2 = b(2);
  switch (c) {
    case 0xE1:  // U+1680
      return c1 == 0x9A && c2 == 0x80 ? 3 : 0;
    case 0xE2:  // U+2000..U+200A, U+2028, U+2029, U+202F, U+205F
      if (c1 == 0x80) {
        return (c2 >= 0x80 && c2 <= 0x8A) || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF ? 3 : 0;
      }
      return c1 == 0x81 && c2 == 0x9F ? 3 : 0;
    default:  // 0xE3: U+3000
      return c1 == 0x80 && c2 == 0x80 ? 3 : 0;
  }
}

// The length of the Unicode white-space character (UTF-8) that ends s, or 0. Every such
// character is a lead byte and continuation bytes, so a match at the end is that character.
size_t whiteSpaceAtEnd(std::string_view s) {
  size_t n = s.size();
  if (n == 0) return 0;
  unsigned char c = static_cast<unsigned char>(s[n - 1]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (c < 0x80) return 0;
  // U+3000 is E3 80 80: its last two bytes, 80 80, match nothing, so the three-byte test finds it.
  if (n >= 2 && whiteSpaceAtStart(s.substr(n - 2)) == 2) return 2;
  if (n >= 3 && whiteSpaceAtStart(s.substr(n - 3)) == 3) return 3;
  return 0;
}

std::string_view trimEnd(std::string_view s) {
  while (size_t k = whiteSpaceAtEnd(s)) s.remove_suffix(k);
  return s;
}

std::string_view trimBoth(std::string_view s) {
  while (size_t k = whiteSpaceAtStart(s)) s.remove_prefix(k);
  return trimEnd(s);
}

// Narrower than the white space that trimming removes: a line that starts with U+3000 does not
// count as indented.
bool isBlank(char c) {
  return c == ' ' || c == '\t';
}

// Cuts a comment (a space or tab followed by ";" or "#", and all after it), then white
// space at the end.
std::string_view prepareLine(std::string_view s) {
  // The marker needs a blank before it: "a=b ;c" becomes "a=b", while "a=b;c" stays whole. A
  // marker in the first column is left for line to test.
  for (size_t i = 0; i + 1 < s.size(); ++i) {
    if (isBlank(s[i]) && (s[i + 1] == ';' || s[i + 1] == '#')) {
      s = s.substr(0, i);
      break;
    }
  }
  return trimEnd(s);
}

bool isNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.' || c == '-';
}

// name is a view into the searched text, so it is valid only until that text is changed.
struct Reference {
  size_t begin = 0, end = 0;  // the whole reference
  std::string_view name;
};

// The leftmost reference open + name + close in text, where open is two bytes.
bool findReference(std::string_view text, std::string_view open, std::string_view close,
                   Reference& ref) {
  size_t pos = 0;
  // In "%(a%(b)s" the scan from 0 stops at the second "%", finds no close there, and the search
  // resumes at 3, where "%(b)s" matches. An empty name, as in "%()s", is no reference.
  while ((pos = text.find(open, pos)) != std::string_view::npos) {
    size_t nameBegin = pos + open.size();
    size_t q = nameBegin;
    while (q < text.size() && isNameChar(text[q])) ++q;
    if (q > nameBegin && text.substr(q, close.size()) == close) {
      ref.begin = pos;
      ref.end = q + close.size();
      ref.name = text.substr(nameBegin, q - nameBegin);
      return true;
    }
    // No reference can open inside the run of name characters.
    pos = q;
  }
  return false;
}

// Replaces the leftmost reference again and again until none is left. lookup gives the
// value for a name, empty when there is none.
template <class Lookup>
Status unfold(std::string& text, std::string_view open, std::string_view close,
              const Lookup& lookup) {
  for (int count = 0;; ++count) {
    if (count == kMaxSubstitutions) {
      return Error{"Possible cycle while unfolding variables: max depth of " +
                   std::to_string(kMaxSubstitutions) + " reached"};
    }
    Reference ref;
    // Each search starts again from the front, so references inside an inserted value are expanded
    // too: with b = "%(c)s" and c = "/srv", "%(b)s/x" becomes "%(c)s/x", then "/srv/x". A value
    // that refers to itself runs into the limit.
    if (!findReference(text, open, close, ref)) return Status::success();
    std::string_view value = lookup(ref.name);
    // An option or variable that is set but empty fails here just like a missing one.
    if (value.empty()) return Error{"Option not found: " + std::string(ref.name)};
    text.replace(ref.begin, ref.end - ref.begin, value);
  }
}

}  // namespace

ConfigDocument::ConfigDocument() {
  // rawValue dereferences the DEFAULT section without a null test and relies on this entry.
  sections_.try_emplace(std::string(kDefaultSection));
}

const ConfigDocument::Options* ConfigDocument::section(std::string_view name) const {
  auto it = sections_.find(name);
  return it == sections_.end() ? nullptr : &it->second;
}

// A header that appears twice gets the same section again, so its later options join the earlier
// ones.
ConfigDocument::Options& ConfigDocument::addSection(std::string_view name) {
  auto it = sections_.find(name);
  if (it != sections_.end()) return it->second;
  return sections_.try_emplace(std::string(name)).first->second;
}

const std::string* ConfigDocument::rawValue(std::string_view section,
                                            std::string_view option) const {
  if (const Options* s = this->section(section)) {
    auto it = s->find(option);
    // Presence decides, not content: an empty value in the section still hides the one in DEFAULT.
    if (it != s->end()) return &it->second;
  }
  const Options* d = this->section(kDefaultSection);
  auto it = d->find(option);
  return it == d->end() ? nullptr : &it->second;
}

ConfigParser::ConfigParser(std::string_view path)
    : path_(path), section_(&doc_.addSection(kDefaultSection)) {}

Status ConfigParser::tooLong() {
  failed_ = true;
  // The line has not been counted yet at either call, hence the + 1.
  error_.text = "line " + std::to_string(lineNumber_ + 1) + " of " + path_ +
                " is too long: the limit is " + std::to_string(kMaxLineBytes) +
                " bytes before the line feed";
  return error_;
}

Status ConfigParser::feed(std::string_view bytes) {
  if (failed_) return error_;
  while (!bytes.empty()) {
    const void* lf = std::memchr(bytes.data(), '\n', bytes.size());
    if (lf == nullptr) {
      // Tested before the append, so pending_ never grows past the limit: 65530 bytes held and 6
      // more without a line feed are refused.
      if (pending_.size() + bytes.size() > kMaxLineBytes) return tooLong();
      pending_.append(bytes);
      return Status::success();
    }
    size_t n = static_cast<size_t>(static_cast<const char*>(lf) - bytes.data());
    if (pending_.size() + n > kMaxLineBytes) return tooLong();
    ++lineNumber_;
    std::string_view raw;
    // A line that lies whole in this piece is parsed in place; one that began in an earlier piece
    // is joined in pending_ first.
    if (pending_.empty()) {
      raw = bytes.substr(0, n);
    } else {
      pending_.append(bytes.data(), n);
      raw = pending_;
    }
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    Status st = line(raw);
    // Only after line has run, because raw may be a view of pending_.
    pending_.clear();
    if (!st) st = refused(st.error());
    if (!st) {
      failed_ = true;
      error_ = st.error();
      return st;
    }
    bytes.remove_prefix(n + 1);
  }
  return Status::success();
}

Result<ConfigDocument> ConfigParser::finish() {
  if (failed_) return error_;
  // Text that ends in a line feed leaves nothing pending, so no extra line is counted.
  if (!pending_.empty()) {
    ++lineNumber_;
    Status st = line(pending_);
    pending_.clear();
    if (!st) st = refused(st.error());
    if (!st) {
      failed_ = true;
      error_ = st.error();
      return error_;
    }
  }
  return std::move(doc_);
}

Status ConfigParser::refused(Error error) {
  if (keepGoing_) {
    failures_.push_back(LineFailure{lineNumber_, std::move(error.text)});
    return Status::success();
  }
  // After the text, so that what the line said before stays whole at its start.
  error.text += " (line " + std::to_string(lineNumber_) + ")";
  return error;
}

std::size_t ConfigParser::lineOf(std::string_view section, std::string_view option) const {
  // The NUL keeps section "ab" with option "c" apart from "a" with "bc". Unlike rawValue, this
  // does not fall back to DEFAULT.
  std::string key(section);
  key.push_back('\0');
  key.append(option);
  auto it = lines_.find(key);
  return it == lines_.end() ? 0 : it->second;
}

// The order of the tests matters: an indented "a=b" below an option of a named section extends
// that option's value, and "[x]=[y]" is a header named "x]=[y".
Status ConfigParser::line(std::string_view raw) {
  std::string_view s = prepareLine(raw);
  // Blank and comment lines leave currentValue_ alone, so a continuation may still follow them.
  if (s.empty()) return Status::success();
  const char first = s.front();
  if (first == '#' || first == ';') return Status::success();

  if (first == '[' && s.back() == ']') {
    std::string_view name = trimBoth(s.substr(1, s.size() - 2));
    if (name.empty()) {
      // After "[]", as before the first header, options go to DEFAULT and continuation lines are
      // not accepted; "[DEFAULT]" does accept them.
      inSection_ = false;
      section_ = &doc_.addSection(kDefaultSection);
      if (keepGoing_) sectionName_.assign(kDefaultSection);
    } else {
      inSection_ = true;
      section_ = &doc_.addSection(name);
      if (keepGoing_) sectionName_.assign(name);
    }
    // Without this, an indented line right below the header would extend the previous section's
    // last value.
    currentValue_ = nullptr;
    return Status::success();
  }

  if (inSection_ && currentValue_ != nullptr && isBlank(first)) {
    // "k = /a" followed by "  /b" gives the value "/a\n/b".
    currentValue_->push_back('\n');
    currentValue_->append(trimBoth(s));
    return Status::success();
  }

  // The first separator of either kind splits the line: "a:b=c" sets a to "b=c". An indented line
  // that continues nothing is refused.
  size_t sep = s.find_first_of("=:");
  if (sep == std::string_view::npos || sep == 0 || isBlank(first)) {
    std::string text = "could not parse line: ";
    text.append(s);
    return Error{std::move(text)};
  }
  std::string_view name = trimBoth(s.substr(0, sep));
  std::string_view value = trimBoth(s.substr(sep + 1));
  auto it = section_->find(name);
  if (it == section_->end()) {
    it = section_->try_emplace(std::string(name), value).first;
  } else {
    // The last setting of a repeated option wins.
    it->second.assign(value);
  }
  // The name is empty when only white space other than space and tab, such as U+3000, precedes the
  // separator; such an entry takes no continuation.
  currentValue_ = name.empty() ? nullptr : &it->second;
  if (keepGoing_) {
    std::string key = sectionName_.empty() ? std::string(kDefaultSection) : sectionName_;
    key.push_back('\0');
    key.append(name);
    lines_[std::move(key)] = lineNumber_;
  }
  return Status::success();
}

Result<ConfigDocument> parseConfig(std::string_view content, std::string_view path) {
  ConfigParser parser(path);
  Status st = parser.feed(content);
  if (!st) return st.error();
  return parser.finish();
}

ConfigFileBytes readConfigFile(const std::string& path) {
  ConfigFileBytes f;
  f.path = path;
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) {
    f.readError = systemError("open", path, errno);
    return f;
  }
  f.opened = true;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(file.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      f.readError = systemError("read", path, errno);
      return f;  // closes the file
    }
    if (n == 0) break;
    f.bytes.append(buf, static_cast<size_t>(n));
  }
  // EINTR from close still releases the descriptor on Linux and loses nothing read.
  if (::close(file.release()) != 0 && errno != EINTR)
    f.closeError = systemError("close", path, errno);
  return f;
}

Result<ConfigDocument> parseConfigFile(const ConfigFileBytes& file) {
  // readError is set whenever opened is false in what readConfigFile returns, so the dereference
  // holds.
  if (!file.opened) return *file.readError;
  ConfigParser parser(file.path);
  if (Status st = parser.feed(file.bytes); !st) return st.error();
  // Returning before finish leaves the cut-off last line of a failed read unparsed.
  if (file.readError) return *file.readError;
  Result<ConfigDocument> doc = parser.finish();
  if (!doc) return doc;
  if (file.closeError) return *file.closeError;
  return doc;
}

Result<ConfigDocument> loadConfig(const std::string& path) {
  return parseConfigFile(readConfigFile(path));
}

std::vector<std::string> listOptions(const ConfigDocument& doc, std::string_view section) {
  std::vector<std::string> names;
  if (const ConfigDocument::Options* s = doc.section(section)) {
    names.reserve(s->size());
    for (const auto& [name, value] : *s) names.push_back(name);
  }
  return names;
}

Result<std::string> expandValue(const ConfigDocument& doc, std::string_view section,
                                std::string_view option) {
  const std::string* raw = doc.rawValue(section, option);
  if (raw == nullptr) return Error{"Option not found: " + std::string(option)};
  // A copy, so the document keeps the raw value.
  std::string text = *raw;
  Status st = unfold(text, "%(", ")s", [&](std::string_view name) -> std::string_view {
    const std::string* v = doc.rawValue(section, name);
    return v == nullptr ? std::string_view() : std::string_view(*v);
  });
  if (!st) return st.error();
  // Runs second, so a "${name}" brought in by an option reference is expanded, while a "%(name)s"
  // inside an environment value stays as text.
  st = unfold(text, "${", "}", [](std::string_view name) -> std::string_view {
    const char* v = std::getenv(std::string(name).c_str());
    return v == nullptr ? std::string_view() : std::string_view(v);
  });
  if (!st) return st.error();
  return text;
}

}  // namespace kwol
