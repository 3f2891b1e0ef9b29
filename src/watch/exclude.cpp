/*
 * Compiles exclude patterns into elements and decides by them whether a path in a watched tree is
 * left out. A pattern's text is split at each "/", checked, and sorted into forms that plain
 * string comparison can settle, with fnmatch kept for the rest. The set groups its compiled
 * patterns by how they are applied and asks names before paths. The filter finds the innermost
 * root that holds an absolute path, cuts the path down to the part below it, and hands that to the
 * set. The roots change under a mutex, while the set is const within the filter and is read
 * without a lock.
 */
#include "watch/exclude.hpp"

#include <fnmatch.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace kwol {

namespace {

Error patternError(std::string text) {
  return Error{std::move(text)};
}

bool knownClass(std::string_view name) {
  static constexpr std::array<std::string_view, 12> kClasses = {
      "alnum", "alpha", "blank", "cntrl", "digit", "graph",
      "lower", "print", "punct", "space", "upper", "xdigit"};
  return std::find(kClasses.begin(), kClasses.end(), name) != kClasses.end();
}

// Checks one element (no "/") by fnmatch's rules: what it would take as an ordinary "["
// or drop silently is refused, so that a pattern never means less than it seems to.
Status checkElement(std::string_view e) {
  for (std::size_t i = 0; i < e.size(); ++i) {
    if (e[i] == '\\') {
      // A pair is skipped whole, so an escaped "[" opens no set; a backslash with nothing after it
      // has no pair to form.
      if (i + 1 == e.size()) return patternError("it ends in a lone \"\\\"");
      ++i;
      continue;
    }
    if (e[i] != '[') continue;
    std::size_t j = i + 1;
    if (j < e.size() && (e[j] == '!' || e[j] == '^')) ++j;
    // In "[]a]" the first "]" is a member and the second closes the set; in "[]" the only one is a
    // member, so the set counts as unclosed.
    if (j < e.size() && e[j] == ']') ++j;  // a "]" first is one of the set
    bool closed = false;
    while (j < e.size()) {
      const char c = e[j];
      if (c == ']') {
        closed = true;
        break;
      }
      if (c == '\\') {
        // May step past the end when the backslash is the last byte; the loop then stops with
        // closed still false, and the element is refused.
        j += 2;
        continue;
      }
      if (c == '[' && j + 1 < e.size() && (e[j + 1] == ':' || e[j + 1] == '=' || e[j + 1] == '.')) {
        const char kind = e[j + 1];
        // The search starts after the two opening bytes and looks for the same kind of mark, so
        // the "]" in ":]" is not taken for the end of the set.
        const std::size_t end = e.find(std::string{kind, ']'}, j + 2);
        if (end == std::string_view::npos)
          return patternError(std::string("an unclosed \"[") + kind + "\"");
        if (kind == ':' && !knownClass(e.substr(j + 2, end - j - 2)))
          return patternError("an unknown class \"[:" + std::string(e.substr(j + 2, end - j - 2)) +
                              ":]\"");
        j = end + 2;
        continue;
      }
      ++j;
    }
    if (!closed) return patternError("an unclosed \"[\"");
    // Rests on the closing "]", which the loop's own step then passes.
    i = j;
  }
  return Status::success();
}

// Picks the cheapest form that still matches as fnmatch would: one "*" and no other special
// character splits into the text before and after it. "*.swp" gives an empty a and b ".swp", hence
// Suffix; "a*b" gives PrefixSuffix; "a*b*c" has two stars and goes to General. It expects an
// element that checkElement has passed.
GlobElement classify(std::string_view e) {
  GlobElement g;
  const std::size_t star = e.find('*');
  if (e.find_first_of("?[\\") != std::string_view::npos ||
      (star != std::string_view::npos && e.find('*', star + 1) != std::string_view::npos)) {
    g.kind = GlobElement::General;
    g.pattern = std::string(e);
  } else if (star == std::string_view::npos) {
    g.kind = GlobElement::Literal;
    g.a = std::string(e);
  } else {
    g.a = std::string(e.substr(0, star));
    g.b = std::string(e.substr(star + 1));
    g.kind = g.a.empty() ? (g.b.empty() ? GlobElement::Any : GlobElement::Suffix)
                         : (g.b.empty() ? GlobElement::Prefix : GlobElement::PrefixSuffix);
  }
  return g;
}

bool matchGlob(const GlobElement& g, std::string_view name) {
  switch (g.kind) {
    case GlobElement::Literal:
      return name == g.a;
    case GlobElement::Prefix:
      return name.starts_with(g.a);
    case GlobElement::Suffix:
      return name.ends_with(g.b);
    case GlobElement::PrefixSuffix:
      // The length test keeps the two parts from sharing bytes: "aba" starts with "ab" and ends
      // with "ba", yet "ab*ba" needs at least four bytes.
      return name.size() >= g.a.size() + g.b.size() && name.starts_with(g.a) && name.ends_with(g.b);
    case GlobElement::Any:
    case GlobElement::AnyDirs:
      return true;
    case GlobElement::General:
      break;
  }
  // fnmatch wants the name on its own, ended by a NUL byte. A name is at most 255 bytes on
  // Linux, but a longer one is still matched right.
  char buf[256];
  // Strictly less, to leave room for the NUL: a name of 255 bytes still fits, and a longer one
  // takes the allocating call below.
  if (name.size() < sizeof buf) {
    std::memcpy(buf, name.data(), name.size());
    buf[name.size()] = '\0';
    return ::fnmatch(g.pattern.c_str(), buf, 0) == 0;
  }
  return ::fnmatch(g.pattern.c_str(), std::string(name).c_str(), 0) == 0;
}

std::string_view baseName(std::string_view rel) {
  const std::size_t slash = rel.rfind('/');
  return slash == std::string_view::npos ? rel : rel.substr(slash + 1);
}

// The elements against the path's elements, "**" taking any number of them. Each other
// element takes exactly one, so going back to the last "**" alone is enough: at most
// elements times path elements steps, whatever the pattern.
bool matchElements(const std::vector<GlobElement>& elems, std::string_view rel) {
  // One past the end, as if a "/" followed the last element, so that np - 1 is the end of an
  // element in every case. For "a/b" the positions are 0, 2 and 4, and the last element is the one
  // byte at 2.
  const std::size_t endPos = rel.size() + 1;  // past the last path element
  auto next = [&](std::size_t pos) {
    const std::size_t slash = rel.find('/', pos);
    return slash == std::string_view::npos ? endPos : slash + 1;
  };
  std::size_t ei = 0, pos = 0;
  std::size_t starEi = std::string_view::npos, starPos = 0;
  while (pos < endPos) {
    if (ei < elems.size() && elems[ei].kind == GlobElement::AnyDirs) {
      // Tries first with "**" taking nothing, and remembers where to resume if that fails.
      starEi = ei++;
      starPos = pos;
      continue;
    }
    if (ei < elems.size()) {
      const std::size_t np = next(pos);
      if (matchGlob(elems[ei], rel.substr(pos, np - 1 - pos))) {
        ++ei;
        pos = np;
        continue;
      }
    }
    // With no "**" passed yet there is no other way to line the elements up.
    if (starEi == std::string_view::npos) return false;
    ei = starEi + 1;
    starPos = next(starPos);
    pos = starPos;
  }
  while (ei < elems.size() && elems[ei].kind == GlobElement::AnyDirs) ++ei;
  return ei == elems.size();
}

}  // namespace

Result<ExcludePattern> ExcludePattern::compile(std::string_view text) {
  ExcludePattern p;
  p.text_ = std::string(text);
  // fnmatch takes the pattern as a C string and would stop at the NUL, matching by the first part
  // alone.
  if (text.find('\0') != std::string_view::npos) return patternError("it holds a NUL byte");
  std::string_view s = text;
  // Trailing slashes go before the leading ones and before the search for an inner "/", so
  // "build/" stays a pattern on names while "/build/" is anchored.
  while (!s.empty() && s.back() == '/') {
    p.dirOnly_ = true;
    s.remove_suffix(1);
  }
  while (!s.empty() && s.front() == '/') {
    p.anchored_ = true;
    s.remove_prefix(1);
  }
  if (s.empty()) return patternError("it names no entry, only \"/\"");
  if (s.find('/') != std::string_view::npos) p.anchored_ = true;
  // Since s has no slash at either end, the last element ends at s.size() and start then becomes
  // s.size() + 1, which ends the loop. An empty element can thus come only from a doubled "/"
  // inside.
  for (std::size_t start = 0; start <= s.size();) {
    std::size_t slash = s.find('/', start);
    if (slash == std::string_view::npos) slash = s.size();
    const std::string_view e = s.substr(start, slash - start);
    start = slash + 1;
    if (e.empty()) return patternError("it holds an empty element (\"//\"), which no path has");
    if (e == "." || e == "..")
      return patternError("it holds an element \"" + std::string(e) +
                          "\", which no path below a root has");
    // In a pattern without "/", "**" is no special element: it goes on to classify and becomes a
    // General that fnmatch applies to the name. Neighbouring "**" elements are merged into one, as
    // they take the same paths.
    if (p.anchored_ && e == "**") {
      p.anyDirs_ = true;
      if (p.elements_.empty() || p.elements_.back().kind != GlobElement::AnyDirs)
        p.elements_.push_back(GlobElement{GlobElement::AnyDirs, {}, {}, {}});
      continue;
    }
    if (Status st = checkElement(e); !st.ok()) return st.error();
    p.elements_.push_back(classify(e));
  }
  return p;
}

std::string ExcludePattern::describe() const {
  std::string how = anchored_ ? "matched against each path below a tree's root"
                              : "matched against the name of each entry";
  if (dirOnly_) how += ", directories only";
  return how;
}

bool ExcludePattern::matches(std::string_view rel, bool isDirectory) const {
  if (dirOnly_ && !isDirectory) return false;
  if (!anchored_) return matchGlob(elements_.front(), baseName(rel));
  if (!anyDirs_ &&
      static_cast<std::size_t>(std::count(rel.begin(), rel.end(), '/')) + 1 != elements_.size())
    return false;
  return matchElements(elements_, rel);
}

namespace {

// The fewest bytes a name matched by g can have.
std::size_t shortestMatch(const GlobElement& g) {
  switch (g.kind) {
    case GlobElement::Literal:
    case GlobElement::Prefix:
    case GlobElement::Suffix:
    case GlobElement::PrefixSuffix:
      // The part a form does not use is empty, so the sum holds for all four.
      return g.a.size() + g.b.size();
    case GlobElement::Any:
    case GlobElement::AnyDirs:
      return 0;
    case GlobElement::General:
      break;
  }
  // "*" takes none, every other character, "\x" and "[...]" one each (the compiled
  // pattern has no unclosed "[").
  std::size_t n = 0;
  // Counts as checkElement walks, and relies on its having passed the pattern: "[[:digit:]]?*.log"
  // gives 1 + 1 + 0 + 4 = 6.
  const std::string& e = g.pattern;
  for (std::size_t i = 0; i < e.size(); ++i) {
    if (e[i] == '*') continue;
    ++n;
    if (e[i] == '\\') {
      ++i;
    } else if (e[i] == '[') {
      std::size_t j = i + 1;
      if (j < e.size() && (e[j] == '!' || e[j] == '^')) ++j;
      if (j < e.size() && e[j] == ']') ++j;
      while (j < e.size() && e[j] != ']') {
        if (e[j] == '\\') {
          j += 2;
        } else if (e[j] == '[' && j + 1 < e.size() &&
                   (e[j + 1] == ':' || e[j + 1] == '=' || e[j + 1] == '.')) {
          // The closing mark is known to be there; a failed find plus 2 would wrap round to a
          // small index.
          j = e.find(std::string{e[j + 1], ']'}, j + 2) + 2;
        } else {
          ++j;
        }
      }
      i = j;
    }
  }
  return n;
}

// The elements of a path or pattern text, without empty ones.
std::vector<std::string_view> elementsOf(std::string_view s) {
  std::vector<std::string_view> out;
  for (std::size_t start = 0; start < s.size();) {
    std::size_t slash = s.find('/', start);
    if (slash == std::string_view::npos) slash = s.size();
    if (slash > start) out.push_back(s.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

// The longest name a Linux file system gives an entry (NAME_MAX).
constexpr std::size_t kLongestName = 255;

}  // namespace

std::vector<std::string> ExcludePattern::doubts(const std::vector<std::string>& roots) const {
  std::vector<std::string> texts;
  for (const GlobElement& g : elements_) {
    const std::size_t shortest = shortestMatch(g);
    if (shortest > kLongestName) {
      texts.push_back(
          "it can match nothing below any root: an element of it matches only names of " +
          std::to_string(shortest) + " bytes or more, and no name is longer than " +
          std::to_string(kLongestName));
      break;
    }
  }
  // Written as a tree's absolute path: the elements of the text as written (with or
  // without the leading "/") begin with all of the root's. A pattern without "/" is
  // matched against names, where a root's own name is said elsewhere (addRoot).
  if (!anchored_) return texts;
  // Taken from the text, since elements_ holds compiled forms with neighbouring "**" merged. The
  // comparison with a root is literal, so a wildcard does not stand for a root's name.
  const std::vector<std::string_view> mine = elementsOf(text_);
  for (const std::string& root : roots) {
    const std::vector<std::string_view> theirs = elementsOf(root);
    // The root "/" has no elements and would otherwise count as the beginning of every pattern.
    if (theirs.empty() || theirs.size() > mine.size() ||
        !std::equal(theirs.begin(), theirs.end(), mine.begin()))
      continue;
    // With the root "/srv" and the pattern "/srv/tmp", below becomes "/srv/srv/tmp", what the
    // pattern really matches, and rest becomes "/tmp", the text to suggest.
    std::string below = root;
    for (std::string_view e : mine) below.append("/").append(e);
    if (theirs.size() == mine.size()) {
      texts.push_back("it is the path of the tree " + root +
                      ", but patterns are matched below a tree's root, and a root is always "
                      "watched: it leaves out only " +
                      below);
      continue;
    }
    std::string rest;
    for (std::size_t i = theirs.size(); i < mine.size(); ++i) rest.append("/").append(mine[i]);
    if (dirOnly_) rest += "/";
    texts.push_back("it begins with the path of the tree " + root +
                    ", but patterns are matched below a tree's root: it leaves out " + below +
                    ", not " + root + rest + "; write " + rest + " for that");
  }
  return texts;
}

bool ExcludePattern::matchesName(std::string_view name, bool isDirectory) const {
  // An unanchored pattern from compile has exactly one element, so front() is the whole of it.
  return !anchored_ && !(dirOnly_ && !isDirectory) && matchGlob(elements_.front(), name);
}

void ExcludeSet::add(ExcludePattern p) {
  // The index is taken before the push at the end, which must come last because p is read until
  // then.
  const std::size_t at = patterns_.size();
  if (p.anchored()) {
    anchored_.push_back(at);
  } else if (!p.directoriesOnly() && p.text().find_first_of("*?[\\") == std::string::npos) {
    // Neither anchored nor for directories only means the text holds no "/", and without special
    // characters or escapes it is the very name to compare.
    literalNames_.push_back(p.text());  // a plain name: compared directly
  } else {
    names_.push_back(at);
  }
  patterns_.push_back(std::move(p));
}

bool ExcludeSet::matchesEntry(std::string_view rel, bool isDirectory) const {
  const std::string_view name = baseName(rel);
  for (const std::string& literal : literalNames_)
    if (literal == name) return true;
  for (std::size_t i : names_)
    if (patterns_[i].matchesName(name, isDirectory)) return true;
  for (std::size_t i : anchored_)
    if (patterns_[i].matches(rel, isDirectory)) return true;
  return false;
}

bool ExcludeSet::matchesPath(std::string_view rel, bool isDirectory) const {
  // For "a/b/c" this asks about "a" and "a/b", both as directories because something lies below
  // them; the whole path is asked last, with its own kind.
  for (std::size_t end = rel.find('/'); end != std::string_view::npos; end = rel.find('/', end + 1))
    if (matchesEntry(rel.substr(0, end), true)) return true;
  return matchesEntry(rel, isDirectory);
}

const ExcludePattern* ExcludeSet::matchingName(std::string_view name) const {
  // Goes through the patterns in the order they were added rather than by group, so that the first
  // one is given. The pointer goes into patterns_ and holds until the next add.
  for (const ExcludePattern& p : patterns_)
    if (p.matchesName(name, true)) return &p;
  return nullptr;
}

const ExcludePattern* ExcludeFilter::addRoot(std::string_view root) {
  {
    std::lock_guard lock(mutex_);
    // A root added twice is kept once.
    if (std::find(roots_.begin(), roots_.end(), root) == roots_.end()) roots_.emplace_back(root);
  }
  const std::string_view name = baseName(root);
  // The root "/" has an empty base name, which a pattern such as "*" would match.
  return name.empty() ? nullptr : set_.matchingName(name);
}

bool ExcludeFilter::below(std::string_view path, std::string_view& rel) const {
  std::size_t best = 0;
  bool found = false;
  {
    std::lock_guard lock(mutex_);
    for (const std::string& r : roots_) {
      if (!path.starts_with(r)) continue;
      // Ends the search even if an outer root also holds the path, so a nested root is not left
      // out by the outer tree's patterns.
      if (path.size() == r.size()) return false;  // a root itself
      // The byte after the root must be a "/", or "/srv" would hold "/srvdata"; "/" ends in its
      // own slash and needs no such test.
      if (r != "/" && path[r.size()] != '/') continue;
      // The longest root wins: with "/srv" and "/srv/build", the path "/srv/build/x" becomes "x",
      // and a pattern "build" does not touch it.
      if (!found || r.size() > best) best = r.size();
      found = true;
    }
  }
  if (!found) return false;
  // A view into the caller's path, not into roots_, so it stays good after the lock is released.
  rel = path.substr(best);
  while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);  // "//name" below "/"
  return !rel.empty();
}

bool ExcludeFilter::skipEntry(std::string_view path, bool isDirectory) const {
  std::string_view rel;
  // rel is set only when below succeeds, so the set must be asked second.
  return below(path, rel) && set_.matchesEntry(rel, isDirectory);
}

bool ExcludeFilter::leftOut(std::string_view path, bool isDirectory) const {
  std::string_view rel;
  return below(path, rel) && set_.matchesPath(rel, isDirectory);
}

}  // namespace kwol
