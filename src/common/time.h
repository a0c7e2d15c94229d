// RFC 3339 time stamps as the launcher writes them: UTC, whole seconds, "Z".
#pragma once

#include <chrono>
#include <string>

namespace common {

std::string FormatRFC3339(std::chrono::system_clock::time_point t);
inline std::string NowRFC3339() { return FormatRFC3339(std::chrono::system_clock::now()); }

}  // namespace common
