// Paths to leave out of the watched trees (the settings exclude1, exclude2, ...): shell
// patterns with the rules of fnmatch, matched against an entry's path below its tree's
// root, or against its name alone for a pattern without "/". A left-out directory is not
// watched and nothing below it is; a left-out entry is never reported. The patterns are
// pure values; the filter adds the roots, which registration extends while the reader and
// the loops consult them.
//
// Pattern syntax, beyond fnmatch's "*", "?", "[...]" (with "!" or "^", ranges, classes) and
// "\" escapes:
//   - without "/": matched against the entry's name, in every directory of every tree;
//   - with "/": matched against the path below the tree's root, element by element: "*"
//     and "?" never match a "/"; a leading "/" anchors a pattern of one element too
//     ("/build" is the root's build only);
//   - an element "**" stands for any number of directories, none included;
//   - a trailing "/" restricts the pattern to directories.
// "*" and "?" also match a leading ".", so "*.swp" matches ".name.swp".
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace kwol {

// One element of a pattern, compiled so that the common forms need no fnmatch call.
struct GlobElement {
  enum Kind : unsigned char {
    Literal,       // a: the name a
    Prefix,        // a*
    Suffix,        // *b
    PrefixSuffix,  // a*b
    Any,           // *: every name
    General,       // anything else: fnmatch with pattern
    AnyDirs,       // **: any number of elements
  };
  Kind kind = Literal;
  std::string a, b;     // the literal parts (Literal: a; Prefix: a; Suffix: b; PrefixSuffix: a, b)
  std::string pattern;  // the element as written, for General
};

class ExcludePattern {
 public:
  // Compiles text as written in the configuration. Fails, with the reason, for a pattern
  // that fnmatch would read otherwise than the operator meant or that can match nothing:
  // an unclosed "[", an unknown class "[:name:]", a trailing lone "\", an element "", "."
  // or "..", nothing but "/".
  static Result<ExcludePattern> compile(std::string_view text);

  const std::string& text() const { return text_; }
  // Matched against the path below the root (the pattern holds a "/"), not the name alone.
  bool anchored() const { return anchored_; }
  bool directoriesOnly() const { return dirOnly_; }
  // How the pattern is applied, in words: for the line that lists it at start.
  std::string describe() const;

  // Whether the entry at rel (its path below its root: no leading "/", not empty) matches,
  // the entry itself only, not the directories on the way to it.
  bool matches(std::string_view rel, bool isDirectory) const;
  // Whether an entry's name alone matches (a pattern with "/" never does).
  bool matchesName(std::string_view name, bool isDirectory) const;

  // Why the pattern will not leave out what it seems to, against the roots of the trees
  // (absolute, cleaned): one text per reason, none when it is sound. A pattern that begins
  // with a tree's path (an absolute path written where a path below the root belongs), one
  // that names a tree's root itself, and one with an element longer than any name can be.
  // The pattern is used all the same: the texts are for a warning, not a refusal.
  std::vector<std::string> doubts(const std::vector<std::string>& roots) const;

 private:
  std::string text_;
  bool anchored_ = false;
  bool dirOnly_ = false;
  bool anyDirs_ = false;  // holds an element "**"
  std::vector<GlobElement> elements_;
};

// The patterns of the configuration, in their order.
class ExcludeSet {
 public:
  void add(ExcludePattern p);
  bool empty() const { return patterns_.empty(); }
  const std::vector<ExcludePattern>& patterns() const { return patterns_; }

  // The entry at rel matches a pattern itself (what a walk asks, its parent being kept).
  bool matchesEntry(std::string_view rel, bool isDirectory) const;
  // The entry at rel or one of the directories on the way to it matches a pattern.
  bool matchesPath(std::string_view rel, bool isDirectory) const;
  // The first pattern that matches the name of a directory as a base name, or null.
  const ExcludePattern* matchingName(std::string_view name) const;

 private:
  std::vector<ExcludePattern> patterns_;
  std::vector<std::size_t> names_;         // indexes of the patterns without "/"
  std::vector<std::size_t> anchored_;      // indexes of the patterns with "/"
  std::vector<std::string> literalNames_;  // names left out whatever the entry's kind
};

// The patterns and the roots of the trees they apply to. A path belongs to the innermost
// root that holds it; a root itself is never left out. A path outside every root is never
// left out either: the patterns only speak of what lies below a root.
class ExcludeFilter {
 public:
  explicit ExcludeFilter(ExcludeSet set) : set_(std::move(set)) {}
  ExcludeFilter(const ExcludeFilter&) = delete;
  ExcludeFilter& operator=(const ExcludeFilter&) = delete;

  const ExcludeSet& set() const { return set_; }
  bool empty() const { return set_.empty(); }

  // Adds the root of a tree (absolute and cleaned). Gives the first pattern that matches
  // the root's own name, or null: the root is watched all the same.
  const ExcludePattern* addRoot(std::string_view root);

  // The entry at path (absolute), met by a walk that did not leave out its parent: whether
  // it is left out by its own path.
  bool skipEntry(std::string_view path, bool isDirectory) const;
  // Whether path (absolute, as the kernel's records give it) is left out, or lies below a
  // directory that is.
  bool leftOut(std::string_view path, bool isDirectory) const;

 private:
  // path below its innermost root; false when no root holds it or it is a root.
  bool below(std::string_view path, std::string_view& rel) const;

  const ExcludeSet set_;
  mutable std::mutex mutex_;  // guards roots_
  std::vector<std::string> roots_;
};

}  // namespace kwol
