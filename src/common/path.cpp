/*
 * Cleans paths lexically, without touching the file system. CleanPath splits the path on the
 * separator, drops empty and "." elements, lets each ".." pop one kept element, and rejoins the
 * rest. JoinPath and DirName only build a candidate string and pass it to CleanPath, so all three
 * follow the same rules.
 */
#include "common/path.h"

#include <vector>

namespace common {

std::string CleanPath(std::string_view path, char sep) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == sep;
  std::vector<std::string_view> parts;
  size_t i = 0;
  // Using <= gives one more pass after the last separator, so the final element is read; with i ==
  // size that element is empty and skipped.
  while (i <= path.size()) {
    size_t j = path.find(sep, i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." only cancels a real element, so "../.." keeps both, while "a/b/../c" becomes "a/c".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);  // nothing to remove: it stays
      }                         // after the root: ".." goes
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  if (rooted) out += sep;
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += sep;
    out += parts[k];
  }
  // A rooted result is at least the separator, so only an unrooted path that cleans to nothing,
  // such as "a/..", gets ".".
  if (out.empty()) return ".";
  return out;
}

std::string JoinPath(std::string_view a, std::string_view b, char sep) {
  // Both empty gives "" rather than the "." that CleanPath would return.
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return CleanPath(b, sep);
  if (b.empty()) return CleanPath(a, sep);
  std::string joined(a);
  joined += sep;
  joined += b;
  return CleanPath(joined, sep);
}

std::string DirName(std::string_view path, char sep) {
  size_t pos = path.rfind(sep);
  if (pos == std::string_view::npos) return ".";
  // A separator only at the front, as in "/x", gives the root itself.
  if (pos == 0) return std::string(1, sep);
  // A trailing separator counts as the split point: "a/b/" gives "a/b", and "a//b" gives "a".
  return CleanPath(path.substr(0, pos), sep);
}

}  // namespace common
