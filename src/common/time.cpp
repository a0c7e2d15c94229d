/*
 * Formats a time point as a UTC RFC 3339 stamp; to_time_t drops any fraction of a second.
 */
#include "common/time.h"

#include <ctime>

namespace common {

std::string FormatRFC3339(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

}  // namespace common
