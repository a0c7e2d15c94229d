#include <algorithm>

#include "common/path.h"
#include "common/text.h"
#include "patcher/patcher.h"

namespace patcher {

common::Result<std::string> SafeJoin(std::string_view root, std::string_view rel) {
  using common::Error;
  if (common::IsBlank(root)) return Error::New("root path is empty");
  if (common::IsBlank(rel)) return Error::New("relative path is empty");

  // The normalised form: slashes only. Messages show it.
  std::string normalised(rel);
  std::replace(normalised.begin(), normalised.end(), '\\', '/');

  // A leading separator is absolute or a network path; a colon is a drive letter
  // or an alternate data stream; a NUL would end the name early in every system
  // call ("..\0" names the parent).
  if (normalised.front() == '/' || normalised.find(':') != std::string::npos ||
      normalised.find('\0') != std::string::npos) {
    return Error::New("unsafe path: " + normalised);
  }

  std::string local = normalised;
  std::replace(local.begin(), local.end(), '/', common::kPathSeparator);
  std::string cleaned = common::CleanPath(local);
  const std::string parent = std::string("..") + common::kPathSeparator;
  if (cleaned == "." || cleaned == ".." || cleaned.starts_with(parent)) {
    return Error::New("unsafe path: " + normalised);
  }
  return common::JoinPath(root, cleaned);
}

}  // namespace patcher
