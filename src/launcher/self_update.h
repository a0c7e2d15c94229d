// The launcher's self-update: version numbers, the staged executable and its
// check, the runtime record (runtime.json) and the updater mode.
//
// A newer launcher announced by the manifest is downloaded into the "updates"
// folder of the configuration folder, verified against the announced SHA-256
// digest and recorded in runtime.json (the check and the record are methods of
// `AppState`, see app_state.h). The page's restart starts the staged executable
// with "--morvik-apply-update"; that process (`runUpdaterMode`) waits for the old
// launcher to end, swaps the executables (keeping "<target>.old"), verifies the
// result and starts the new launcher. No file is ever run or installed unless its
// SHA-256 equals the announced digest; a launcher is never accepted without one.
//
// Every free function here is thread-safe and keeps no state; the file
// functions touch only the paths they are given (and the configuration folder).
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "platform/desktop.h"

namespace launcher {

// ---- versions ----

// A version text as a list of integers: trimmed, one leading lower-case "v"
// dropped, split at every "."; each part trimmed; a part that is empty or not a
// decimal integer (optional sign, digits, 64-bit range) counts 0. Never empty.
std::vector<int64_t> parseVersion(std::string_view text);
// -1 when `a` is older than `b`, 1 when newer, 0 when equal (missing trailing
// parts count 0, so "1.0" equals "1.0.0").
int compareVersions(std::string_view a, std::string_view b);

// ---- the staged executable ----

// "MorvikLauncher-<version>" followed by the platform's executable suffix.
std::string launcherUpdateFileName(std::string_view version);
// The "updates" folder inside the configuration folder.
std::string launcherUpdatesDir();
// Where the staged executable of `version` lies: `launcherUpdateFileName`
// joined to the updates folder with `SafeJoin`, so always inside that folder; a
// version that would lead elsewhere gets SafeJoin's error.
common::Result<std::string> stagedLauncherUpdatePath(const std::string& version);
// Accepts `path` only when it is an existing file (not a folder) whose SHA-256
// equals `expectedSHA` (compared untrimmed, ignoring letter case). Errors: the
// file query's own (a missing file is a not-found error), "path is a directory:
// %s", "no SHA-256 digest is given for %s" (blank digest), a read error,
// "sha256 mismatch for %s".
common::Error validateLauncherUpdateFile(const std::string& path, const std::string& expectedSHA);

// ---- the runtime record ----

// The whole content of runtime.json. The staged fields are set and cleared
// together; empty ones are left out of the file.
struct LauncherRuntimeState {
  std::string RuntimeVersion;
  std::string RuntimeExecutable;
  std::string RuntimeStartedAt;
  std::string StagedVersion;
  std::string StagedPath;
  std::string StagedSha256;
  std::string StagedURL;
  std::string StagedAt;
};

// "runtime.json" in the configuration folder.
std::string runtimeStatePath();
// Never fails: a missing, unreadable or invalid file gives an empty record; keys
// are matched ignoring letter case, members that are not texts and unknown keys
// are ignored.
LauncherRuntimeState loadRuntimeState();
// Writes the record whole (a temporary file of its own, then a rename; mode
// 0644; the folder made with 0755). Best effort: reports nothing.
void saveRuntimeState(const LauncherRuntimeState& state);
// The exact text `saveRuntimeState` writes.
std::string encodeRuntimeState(const LauncherRuntimeState& state);

// ---- the scheduler's clock ----

// The time of the tick the scheduler takes next, for a ticker started at
// `start` with `period` whose last tick was taken at `lastTaken` (`start` before
// the first): the first tick after `lastTaken`. A tick that fell due while the
// previous refresh ran is thus taken at once, and the ones after it are dropped.
std::chrono::steady_clock::time_point nextSchedulerTick(std::chrono::steady_clock::time_point start,
                                                        std::chrono::steady_clock::duration period,
                                                        std::chrono::steady_clock::time_point lastTaken);

// ---- the updater mode ----

inline constexpr std::string_view kUpdaterSwitch = "--morvik-apply-update";
// How long the updater waits for the launcher that started it.
inline constexpr std::chrono::seconds kParentWaitLimit{90};

struct UpdaterOutcome {
  bool handled = false;  // the arguments asked for the updater mode
  int exitCode = 0;      // the process's exit code when handled
};

// The first thing the launcher does at start. `args` are the arguments after
// the program path. Not handled unless the first one is exactly
// "--morvik-apply-update". Otherwise runs the whole update, writing updater.log,
// and gives the exit code: 0 launched, 2 source or target missing, 3 the source
// failed its check, 4 the replacement failed, 5 the replaced file failed its
// check, 6 the replaced launcher could not be started. `desktop` starts and
// waits for processes.
UpdaterOutcome runUpdaterMode(platform::Desktop& desktop, const std::vector<std::string>& args);
// The same with another limit for the wait on the parent (for tests; the
// launcher uses `kParentWaitLimit`).
UpdaterOutcome runUpdaterModeWithParentLimit(platform::Desktop& desktop, const std::vector<std::string>& args,
                                             std::chrono::milliseconds parentWaitLimit);

// The arguments `restartLauncher` starts the staged executable with.
std::vector<std::string> updaterArguments(int parentPid, const std::string& source, const std::string& target,
                                          const std::string& sha256);

// Options as name -> value: an argument starting with "--" and at least one
// more character names an option whose value is the next argument, whatever it
// is; other arguments, a bare "--" and a name without a value are skipped; a
// later name replaces an earlier one. No "--name=value" form.
std::map<std::string, std::string> parseUpdaterArgs(const std::vector<std::string>& args);

// Waits for process `pid` to end, at most `limit` (zero or less: without a
// limit). Empty when it ended; "timeout waiting for process %d" after the limit;
// otherwise the system's error (for a process that is already gone, a not-found
// error).
common::Error waitForProcessExit(platform::Desktop& desktop, uint32_t pid, std::chrono::milliseconds limit);

// Copies `source` to "<target>.new", checks it against `expectedSHA`, moves
// `target` (if any) to "<target>.old" (replacing an older one) and the new file
// onto `target`. When the last rename fails the backup is moved back. On every
// failure "<target>.new" is removed and `target` is what it was.
common::Error replaceExecutableFromUpdate(const std::string& source, const std::string& target,
                                          const std::string& expectedSHA);

// Streams `source` into `target` (created or truncated, mode 0755).
common::Error copyFile(const std::string& source, const std::string& target);

// Whether `a` and `b` name the same file: both made absolute and cleaned, then
// compared ignoring letter case.
bool samePath(const std::string& a, const std::string& b);

// "updater.log" in the configuration folder.
std::string updaterLogPath();
// Appends "<UTC RFC 3339 time> <message>\n" to updater.log (folder and file
// made when missing); failures drop the line silently.
void appendUpdaterLogLine(std::string_view message);
template <class... Args>
void appendUpdaterLog(fmt::format_string<Args...> format, Args&&... args) {
  appendUpdaterLogLine(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace launcher
