// Progress helpers of the launcher's operations: percentages, the rate limiter
// that keeps page refreshes to about five per second, and the byte formats of
// the progress line. All free of shared state; any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "patcher/patcher.h"

namespace launcher {

// Bytes, else files, as a percentage of the total; -1 when neither total is
// known. Not clamped.
double progressPercent(const patcher::Progress& report);
// A negative percent becomes -1 (undetermined); above 100 becomes 100.
double normalizeProgressPercent(double percent);
// "1023 B", "1.0 KiB", "1.5 MiB", ... up to PiB.
std::string formatBytes(int64_t n);
// "<done> / <total> (<pct>%)", or just the bytes when the total is unknown.
std::string formatProgress(int64_t done, int64_t total);

using SteadyNow = std::function<std::chrono::steady_clock::time_point()>;

// A callback that passes a report on to `update` when it is the first one, when
// `interval` has passed since the last one passed on, or when it is complete
// (bytes or files done reach their total); other reports are dropped for good.
// Each returned callback has its own memory; it is called by one task at a time.
patcher::ProgressFunc throttledProgress(std::chrono::milliseconds interval, patcher::ProgressFunc update,
                                        SteadyNow now = nullptr);

}  // namespace launcher
