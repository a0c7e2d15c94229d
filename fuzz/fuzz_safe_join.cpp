// Whatever the relative path, a joined path stays strictly inside the root.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "patcher/patcher.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view rel(reinterpret_cast<const char*>(data), size);
  const std::string root = "/srv/client";
  auto r = patcher::SafeJoin(root, rel);
  if (!r.ok()) return 0;
  const std::string& path = *r;
  if (path.size() <= root.size() + 1 || path.compare(0, root.size() + 1, root + "/") != 0) __builtin_trap();
  // A NUL would end the path early in every system call.
  if (path.find('\0') != std::string::npos) __builtin_trap();
  // No element of what follows the root may climb or stand still.
  std::string_view tail(path);
  tail.remove_prefix(root.size() + 1);
  size_t start = 0;
  while (start <= tail.size()) {
    size_t end = tail.find('/', start);
    if (end == std::string_view::npos) end = tail.size();
    std::string_view part = tail.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") __builtin_trap();
    start = end + 1;
  }
  return 0;
}
