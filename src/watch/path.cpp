/*
 * Cleans, tests and joins paths as text, and asks the file system only whether a directory is
 * there. cleanPath builds its result in one pass over the input, while isCleanPath stops at the
 * first element it must refuse and allocates nothing. No state is kept between calls.
 */
#include "watch/path.hpp"

#include <sys/stat.h>

#include <algorithm>

namespace kwol {

std::string cleanPath(std::string_view p) {
  const size_t n = p.size();
  if (n == 0) return ".";
  const bool rooted = p[0] == '/';
  std::string out;
  out.reserve(n);
  size_t r = 0;
  size_t dotdot = 0;  // out[:dotdot] can not be backtracked by ".."
  if (rooted) {
    out.push_back('/');
    r = 1;
    dotdot = 1;
  }
  // The end of the input counts as a separator. The "." test must come before the ".." test: its
  // failure proves r + 1 < n, so p[r + 1] can be read.
  auto sep = [&](size_t i) { return i == n || p[i] == '/'; };
  while (r < n) {
    if (p[r] == '/') {
      ++r;
    } else if (p[r] == '.' && sep(r + 1)) {
      ++r;
    } else if (p[r] == '.' && p[r + 1] == '.' && sep(r + 2)) {
      r += 2;
      if (out.size() > dotdot) {
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        // Cuts the last element with its "/": "/a/b" becomes "/a", while "/a" stops at dotdot = 1
        // and becomes "/".
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out.append("..");
        // In "a/../../b" the first ".." empties out; the second is kept and dotdot becomes 2, so
        // the result is "../b".
        dotdot = out.size();
      }
    } else {
      if (out.size() != (rooted ? 1u : 0u)) out.push_back('/');
      while (r < n && p[r] != '/') out.push_back(p[r++]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

bool isCleanPath(std::string_view p) {
  if (p.empty()) return false;
  if (p == "/") return true;
  if (p.back() == '/') return false;
  // Each element: from its first byte (after its "/") to the next "/" or the end.
  std::size_t i = p[0] == '/' ? 1 : 0;
  for (;;) {
    const std::size_t end = std::min(p.find('/', i), p.size());
    const std::string_view e = p.substr(i, end - i);
    if (e.empty() || e == "." || e == "..") return false;
    if (end == p.size()) return true;
    i = end + 1;
  }
}

bool isDirectory(const std::string& path) {
  struct stat st;
  // A failed stat counts as no directory, whatever the cause.
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string eventPath(std::string_view base, std::string_view name) {
  std::string path;
  path.reserve(base.size() + 1 + name.size());
  path.append(base);
  if (!name.empty()) path.append("/").append(name);
  return path;
}

}  // namespace kwol
