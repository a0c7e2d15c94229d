// Lexical path helpers. Nothing here touches the file system.
#pragma once

#include <string>
#include <string_view>

namespace common {

// The system's path separator.
inline constexpr char kPathSeparator = '/';

// The shortest path equal to `path` by purely lexical processing, with `sep` as
// the separator: repeated separators collapse, "." elements go, each ".." removes
// the element before it (a ".." with nothing before it stays, and one right after
// a leading separator goes), a trailing separator goes. An empty result is ".".
std::string CleanPath(std::string_view path, char sep = kPathSeparator);

// `a` and `b` joined by one separator and cleaned. An empty `a` or `b` is left
// out; both empty gives "".
std::string JoinPath(std::string_view a, std::string_view b, char sep = kPathSeparator);

// The folder part of `path` (cleaned), "." when it has none.
std::string DirName(std::string_view path, char sep = kPathSeparator);

}  // namespace common
