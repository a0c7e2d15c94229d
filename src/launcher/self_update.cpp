// Self-update: the update check and staging, the runtime record, the restart and
// the updater mode.
#include "launcher/self_update.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>

#include "common/flat_json.h"
#include "common/fs.h"
#include "common/path.h"
#include "common/text.h"
#include "common/time.h"
#include "launcher/app_state.h"
#include "launcher/build_config.h"
#include "launcher/operations.h"
#include "launcher/settings.h"
#include "patcher/patcher.h"

namespace launcher {

namespace {

using common::Error;

// Caps the whole launcher download: the context made in checkSelfUpdate cancels the download once
// ten minutes have passed.
constexpr auto kDownloadLimit = std::chrono::minutes(10);
// Progress reports reach the page at most once per 200 ms (about five refreshes a second), plus
// the first and the completing one.
constexpr auto kDownloadProgressInterval = std::chrono::milliseconds(200);
// Background manifest refreshes fall on a fixed grid of this period, counted from the scheduler's
// start.
constexpr auto kSchedulerPeriod = std::chrono::seconds(60);

// Keys of runtime.json. They are matched ignoring letter case on reading; the staged keys are
// written only when their value is not empty.
constexpr const char* kKeyRuntimeVersion = "runtimeVersion";
constexpr const char* kKeyRuntimeExecutable = "runtimeExecutable";
constexpr const char* kKeyRuntimeStartedAt = "runtimeStartedAt";
constexpr const char* kKeyStagedVersion = "stagedVersion";
constexpr const char* kKeyStagedPath = "stagedPath";
constexpr const char* kKeyStagedSha256 = "stagedSha256";
constexpr const char* kKeyStagedURL = "stagedUrl";
constexpr const char* kKeyStagedAt = "stagedAt";

// An optional sign followed by decimal digits, within the 64-bit range.
std::optional<int64_t> parseDecimal(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // An empty text or a lone sign is rejected: "+" leaves nothing after the sign, so it gives
  // nullopt.
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Parsed with the sign so that the most negative value still fits.
  std::string signedDigits = negative ? "-" + std::string(digits) : std::string(digits);
  int64_t value = 0;
  auto [end, ec] = std::from_chars(signedDigits.data(), signedDigits.data() + signedDigits.size(), value);
  // A value outside the 64-bit range fails here; "9223372036854775808" gives nullopt, while
  // "-9223372036854775808" parses.
  if (ec != std::errc() || end != signedDigits.data() + signedDigits.size()) return std::nullopt;
  return value;
}

// The running executable, or empty when the system cannot tell.
std::string runningExecutable(platform::Desktop& desktop) {
  // The failure's reason is dropped; callers put the empty path into records and messages as it
  // is.
  common::Result<std::string> exe = desktop.executablePath();
  return exe ? *exe : std::string();
}

// Stamps the record with this build's version, its executable and the current time; both
// recordRuntimeState and persistStagedUpdate call it before saving.
void setRuntimeFields(LauncherRuntimeState& state, const std::string& executable) {
  state.RuntimeVersion = kLauncherVersion;
  state.RuntimeExecutable = executable;
  state.RuntimeStartedAt = common::NowRFC3339();
}

// Emptied fields are left out by encodeRuntimeState, so they vanish from the file.
void clearStagedFields(LauncherRuntimeState& state) {
  state.StagedVersion.clear();
  state.StagedPath.clear();
  state.StagedSha256.clear();
  state.StagedURL.clear();
  state.StagedAt.clear();
}

}  // namespace

// ---- versions ----

std::vector<int64_t> parseVersion(std::string_view text) {
  // Only a lowercase leading 'v' is dropped. Each dot-separated part that is not a decimal becomes
  // 0: "v1.2.x" gives [1, 2, 0] and "" gives [0].
  std::string_view v = common::TrimSpace(text);
  if (!v.empty() && v.front() == 'v') v.remove_prefix(1);
  std::vector<int64_t> parts;
  for (;;) {
    size_t dot = v.find('.');
    std::string_view part = common::TrimSpace(v.substr(0, dot));
    parts.push_back(parseDecimal(part).value_or(0));
    if (dot == std::string_view::npos) break;
    v.remove_prefix(dot + 1);
  }
  return parts;
}

// Missing parts count as 0, so "1.2" equals "1.2.0". Parts compare as numbers: "1.10" against
// "1.9" gives 1, because 10 > 9.
int compareVersions(std::string_view a, std::string_view b) {
  std::vector<int64_t> pa = parseVersion(a);
  std::vector<int64_t> pb = parseVersion(b);
  size_t n = std::max(pa.size(), pb.size());
  for (size_t i = 0; i < n; ++i) {
    int64_t x = i < pa.size() ? pa[i] : 0;
    int64_t y = i < pb.size() ? pb[i] : 0;
    if (x > y) return 1;
    if (x < y) return -1;
  }
  return 0;
}

// ---- the staged executable ----

std::string launcherUpdateFileName(std::string_view version) {
  // The name is built from the version alone, so a staged file for a version is found again by
  // computing the same name.
  return fmt::format("MorvikLauncher-{}{}", version, kExecutableSuffix);
}

std::string launcherUpdatesDir() { return common::JoinPath(configDir(), "updates"); }

// findStagedUpdate reads an error from this join as "nothing is staged".
common::Result<std::string> stagedLauncherUpdatePath(const std::string& version) {
  return patcher::SafeJoin(launcherUpdatesDir(), launcherUpdateFileName(version));
}

// Checks run in a fixed order: the file exists, it is not a folder, a digest is given, and the
// SHA-256 matches ignoring letter case. A missing file keeps its errno, which findStagedUpdate
// tests for not-found.
Error validateLauncherUpdateFile(const std::string& path, const std::string& expectedSHA) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Error::FromErrno(errno, "stat " + path);
  if (S_ISDIR(st.st_mode)) return Error::New("path is a directory: " + path);
  if (common::IsBlank(expectedSHA)) return Error::New("no SHA-256 digest is given for " + path);
  common::Result<std::string> actual = patcher::SHA256File(path);
  if (!actual) return actual.error();
  if (!common::EqualFold(*actual, expectedSHA)) return Error::New("sha256 mismatch for " + path);
  return {};
}

// ---- the runtime record ----

std::string runtimeStatePath() { return common::JoinPath(configDir(), "runtime.json"); }

// Never fails: a missing, unreadable or invalid file gives a record with every field empty.
LauncherRuntimeState loadRuntimeState() {
  LauncherRuntimeState state;
  common::Result<std::string> text = common::ReadFile(runtimeStatePath());
  if (!text) return state;
  common::Result<std::vector<common::FlatMember>> members = common::ReadFlatJSON(*text);
  if (!members) return state;
  // One table ties each key to its field, so a single loop fills all eight; when a key appears
  // twice, the later member wins.
  const std::pair<const char*, std::string*> fields[] = {
      {kKeyRuntimeVersion, &state.RuntimeVersion},
      {kKeyRuntimeExecutable, &state.RuntimeExecutable},
      {kKeyRuntimeStartedAt, &state.RuntimeStartedAt},
      {kKeyStagedVersion, &state.StagedVersion},
      {kKeyStagedPath, &state.StagedPath},
      {kKeyStagedSha256, &state.StagedSha256},
      {kKeyStagedURL, &state.StagedURL},
      {kKeyStagedAt, &state.StagedAt},
  };
  for (const common::FlatMember& m : *members) {
    if (!m.value) continue;  // not a text: the field stays as it is
    for (const auto& [key, field] : fields) {
      if (common::EqualFold(m.key, key)) *field = *m.value;
    }
  }
  return state;
}

// The three runtime fields are always written, even when empty; the staged fields appear only when
// set.
std::string encodeRuntimeState(const LauncherRuntimeState& state) {
  std::vector<std::pair<std::string, std::string>> members = {
      {kKeyRuntimeVersion, state.RuntimeVersion},
      {kKeyRuntimeExecutable, state.RuntimeExecutable},
      {kKeyRuntimeStartedAt, state.RuntimeStartedAt},
  };
  const std::pair<const char*, const std::string*> staged[] = {
      {kKeyStagedVersion, &state.StagedVersion}, {kKeyStagedPath, &state.StagedPath},
      {kKeyStagedSha256, &state.StagedSha256},   {kKeyStagedURL, &state.StagedURL},
      {kKeyStagedAt, &state.StagedAt},
  };
  for (const auto& [key, value] : staged) {
    if (!value->empty()) members.emplace_back(key, *value);
  }
  return common::WriteFlatJSON(members);
}

// Failures are silent: when the folder cannot be made, nothing is written and the old file stays.
void saveRuntimeState(const LauncherRuntimeState& state) {
  std::string path = runtimeStatePath();
  if (common::MakeDirs(common::DirName(path), 0755)) return;
  (void)common::WriteFileAtomic(path, encodeRuntimeState(state), 0644);
}

// This is a read-modify-write, so the staged fields survive only while they name a version newer
// than the running one. With staged 1.4 and running 1.4 the comparison gives 0 and they are
// cleared.
void AppState::recordRuntimeState() {
  LauncherRuntimeState state = loadRuntimeState();
  setRuntimeFields(state, runningExecutable(desktop_));
  // After an update was applied the new build finds its own version staged.
  if (compareVersions(state.StagedVersion, kLauncherVersion) != 1) clearStagedFields(state);
  saveRuntimeState(state);
}

// A newer staged version is checked against its digest again before it is offered. A version that
// is not newer, or a file that fails the check, clears the staged fields.
void AppState::restoreStagedUpdate() {
  LauncherRuntimeState state = loadRuntimeState();
  if (common::IsBlank(state.StagedVersion) || common::IsBlank(state.StagedPath)) return;
  if (compareVersions(state.StagedVersion, kLauncherVersion) == 1) {
    if (Error err = validateLauncherUpdateFile(state.StagedPath, state.StagedSha256)) {
      appendLog(fmt::format("Self-update: staged version {} is ignored: {}", state.StagedVersion, err.message()));
      clearStagedUpdate();
      return;
    }
    // setUpdateReady also writes the record back, with a fresh staging time.
    setUpdateReady(state.StagedVersion, state.StagedPath, state.StagedSha256, state.StagedURL);
    appendLog(
        fmt::format("Self-update: staged version {} found in AppData. Current runtime is {}; restart is required.",
                    state.StagedVersion, kLauncherVersion));
    return;
  }
  clearStagedUpdate();
}

// Runtime fields are refreshed too, so the record names the build that staged the file.
void AppState::persistStagedUpdate(const std::string& version, const std::string& path, const std::string& sha256,
                                   const std::string& updateURL) {
  LauncherRuntimeState state = loadRuntimeState();
  setRuntimeFields(state, runningExecutable(desktop_));
  state.StagedVersion = version;
  state.StagedPath = path;
  state.StagedSha256 = sha256;
  state.StagedURL = updateURL;
  state.StagedAt = common::NowRFC3339();
  saveRuntimeState(state);
}

void AppState::clearStagedUpdate() {
  LauncherRuntimeState state = loadRuntimeState();
  clearStagedFields(state);
  saveRuntimeState(state);
}

// ---- the update check ----

bool AppState::updateReadyFor(const std::string& version) {
  std::lock_guard<std::mutex> lock(mu_);
  return update_.Ready && update_.Version == version && !update_.Path.empty();
}

void AppState::setUpdateReady(const std::string& version, const std::string& path, const std::string& sha256,
                              const std::string& updateURL) {
  // Looked up before the lock is taken; it only feeds the message shown to the player.
  std::string executable = runningExecutable(desktop_);
  LauncherUpdate update;
  update.Ready = true;
  update.Version = version;
  update.Path = path;
  update.SHA256 = sha256;
  update.URL = updateURL;
  // Player-facing text naming the new version, the running version and the executable.
  update.Text =
      fmt::format("Новый лаунчер {} скачан. Сейчас запущен {} из {}. Нажмите рестарт, чтобы перейти на новую версию.",
                  version, kLauncherVersion, executable);
  {
    // Only the swap happens under mu_; the record is written to disk after the lock is released.
    std::lock_guard<std::mutex> lock(mu_);
    update_ = std::move(update);
  }
  persistStagedUpdate(version, path, sha256, updateURL);
}

// There are three outcomes: a path (valid file), an empty string (nothing staged), or an error (a
// file present but invalid). In the error case that file is deleted when it is not a folder, and
// the staged record is cleared.
common::Result<std::string> AppState::findStagedUpdate(const std::string& version, const std::string& expectedSHA) {
  common::Result<std::string> path = stagedLauncherUpdatePath(version);
  if (!path) return std::string();  // no place inside the updates folder: nothing is staged
  Error err = validateLauncherUpdateFile(*path, expectedSHA);
  if (err.ok()) return std::move(path).value();
  if (common::IsNotFound(err)) return std::string();
  struct stat st {};
  if (::stat(path->c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) ::unlink(path->c_str());
  clearStagedUpdate();
  return err;
}

void AppState::checkSelfUpdate(const manifest::Manifest& m, bool verbose) {
  // The early exits below are logged only on a verbose check; the download path always logs.
  auto foreground = [&](std::string line) {
    if (verbose) appendLog(std::move(line));
  };
  const std::string announced(common::TrimSpace(m.Launcher.Version));
  if (announced.empty()) {
    foreground("Self-update: no launcher metadata yet.");
    return;
  }
  if (compareVersions(announced, kLauncherVersion) != 1) {
    foreground(fmt::format("Self-update: launcher is current ({}).", kLauncherVersion));
    return;
  }
  const std::string& url = m.Launcher.UpdateURL;
  const std::string& sha = m.Launcher.SHA256;
  if (url.empty()) {
    foreground(fmt::format("Self-update: version {} is announced, download URL is not configured yet.", announced));
    return;
  }
  if (common::IsBlank(sha)) {
    foreground(
        fmt::format("Self-update: version {} is announced without a SHA-256 digest; it is not downloaded.", announced));
    return;
  }
  // The in-memory state is checked first, so a repeated check needs no disk work for an update
  // that is already ready.
  if (updateReadyFor(announced)) {
    foreground(fmt::format("Self-update: version {} is already staged. Current runtime is {}; restart is required.",
                           announced, kLauncherVersion));
    refreshUI();
    return;
  }
  common::Result<std::string> staged = findStagedUpdate(announced, sha);
  if (staged && !staged->empty()) {
    setUpdateReady(announced, *staged, sha, url);
    appendLog(
        fmt::format("Self-update: version {} is already staged in AppData. Current runtime is {}; restart is required.",
                    announced, kLauncherVersion));
    refreshUI();
    return;
  }
  // An invalid staged file has already been removed; its reason is logged, and a fresh download
  // follows.
  if (!staged) {
    appendLog(fmt::format("Self-update: staged version {} is ignored: {}", announced, staged.error().message()));
  }
  appendLog(fmt::format("Self-update: version {} is available. Downloading launcher update...", announced));

  manifest::Archive archive;
  archive.Name = launcherUpdateFileName(announced);
  archive.Version = announced;
  archive.Size = 0;
  archive.SHA256 = sha;
  archive.URLs = {url};
  // The only time limit on the download is the context's ten minutes below.
  common::HttpClient client(common::HttpClientOptions{std::chrono::milliseconds(0), httpCAFile});
  // Throttled: the page sees the first report, then one every 200 ms, and the report that
  // completes the download.
  patcher::ProgressFunc progress = throttledProgress(kDownloadProgressInterval, [this](const patcher::Progress& p) {
    setProgressValue(progressPercent(p), fmt::format("Launcher update {}", formatProgress(p.BytesDone, p.BytesTotal)));
  });
  common::Result<std::string> downloaded = std::string();
  {
    auto ctx = common::Context::WithTimeout(nullptr, kDownloadLimit);
    downloaded = patcher::DownloadArchive(ctx, archive, launcherUpdatesDir(), &client, progress);
    ctx->Cancel();  // the download's context ends with the download
  }
  // Runs before the error check, so the progress bar is cleared on success and on failure alike.
  clearProgress();
  if (!downloaded) {
    appendLog(fmt::format("Self-update download failed: {}", downloaded.error().message()));
    refreshUI();
    return;
  }
  // The staged file is an executable: it is started as the updater.
  ::chmod(downloaded->c_str(), 0755);
  // Records the update both in memory and in runtime.json, so a later start finds it through
  // restoreStagedUpdate.
  setUpdateReady(announced, *downloaded, sha, url);
  appendLog(fmt::format("Self-update: version {} downloaded and ready for restart.", announced));
  refreshUI();
}

// ---- the scheduler ----

std::chrono::steady_clock::time_point nextSchedulerTick(std::chrono::steady_clock::time_point start,
                                                        std::chrono::steady_clock::duration period,
                                                        std::chrono::steady_clock::time_point lastTaken) {
  // A non-positive period gives lastTaken back, so the scheduler refreshes again at once.
  if (period <= std::chrono::steady_clock::duration::zero()) return lastTaken;
  auto elapsed = lastTaken - start;
  // A time before the start maps to the first tick.
  if (elapsed < std::chrono::steady_clock::duration::zero()) return start + period;
  // Ticks stay on the grid start + k·period, and missed ticks are not made up. With period 60 s
  // and lastTaken 130 s after start, 130/60 = 2, so the next tick is at 180 s.
  return start + period * (elapsed / period + 1);
}

void AppState::selfUpdateScheduler(const common::ContextPtr& ctx) { selfUpdateScheduler(ctx, kSchedulerPeriod); }

// Because lastTaken starts equal to start, the first refresh comes one period after the start, not
// at once.
void AppState::selfUpdateScheduler(const common::ContextPtr& ctx, std::chrono::steady_clock::duration period) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  Clock::time_point lastTaken = start;
  for (;;) {
    const Clock::time_point tick = nextSchedulerTick(start, period, lastTaken);
    Clock::time_point now;
    for (;;) {  // until the tick is due (a wait may end early)
      if (ctx->Done()) return;
      now = Clock::now();
      if (now >= tick) break;
      // The wait can end before the tick, for example when the context is cancelled; the loop then
      // checks Done and the clock again.
      ctx->WaitFor(tick - now);
    }
    // The wake time, not the tick, is recorded, so a late wake is followed by the next grid point
    // after it.
    lastTaken = now;
    (void)refreshManifestBackground();  // it logs for itself
  }
}

// ---- the restart ----

std::vector<std::string> updaterArguments(int parentPid, const std::string& source, const std::string& target,
                                          const std::string& sha256) {
  // The switch comes first, then name/value pairs that parseUpdaterArgs reads back with the "--"
  // removed.
  return {std::string(kUpdaterSwitch),
          "--parent-pid",
          std::to_string(parentPid),
          "--source",
          source,
          "--target",
          target,
          "--sha256",
          sha256};
}

// Works on a copy of update_ taken under mu_, so the checks and the process start run without the
// lock.
common::Error AppState::restartLauncher() {
  LauncherUpdate update;
  {
    std::lock_guard<std::mutex> lock(mu_);
    update = update_;
  }
  if (!update.Ready || common::IsBlank(update.Path)) return Error::New("launcher update is not ready");
  struct stat st {};
  if (::stat(update.Path.c_str(), &st) != 0) return Error::FromErrno(errno, "stat " + update.Path);
  if (S_ISDIR(st.st_mode)) return Error::New("launcher update path is a directory: " + update.Path);
  if (Error err = validateLauncherUpdateFile(update.Path, update.SHA256)) return err;
  common::Result<std::string> executable = desktop_.executablePath();
  if (!executable) return executable.error();
  // A file staged by hand or by an older build may lack the execute bit.
  if ((st.st_mode & S_IXUSR) == 0) ::chmod(update.Path.c_str(), (st.st_mode & 07777) | 0111);
  std::vector<std::string> args =
      updaterArguments(desktop_.currentProcessId(), update.Path, *executable, update.SHA256);
  // The updater starts in the staged file's folder. It receives this process's id, so it waits for
  // this process to exit before replacing the target.
  if (Error err = desktop_.startProcess(update.Path, args, common::DirName(update.Path))) return err;
  appendLog(fmt::format("Restarting launcher to apply version {}...", update.Version));
  removeTrayIcon();
  // The exit hook is used when set. Otherwise _Exit ends the process without destructors or atexit
  // handlers.
  if (exitProcess) {
    exitProcess(0);
  } else {
    std::_Exit(0);  // no shutdown: the updater takes over from here
  }
  // Reached only when the exit hook returns.
  return {};
}

// ---- the updater mode ----

std::map<std::string, std::string> parseUpdaterArgs(const std::vector<std::string>& args) {
  // Only "--name value" pairs count. For ["--source", "a", "x", "--target"] the result is {source:
  // a}: "x" is skipped and the trailing name has no value. A repeated name keeps its last value.
  std::map<std::string, std::string> options;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() <= 2 || !a.starts_with("--")) continue;
    if (i + 1 >= args.size()) break;  // a name without a value
    options[a.substr(2)] = args[i + 1];
    ++i;
  }
  return options;
}

common::Error waitForProcessExit(platform::Desktop& desktop, uint32_t pid, std::chrono::milliseconds limit) {
  // The desktop wait takes an int id, so 0 and ids above INT_MAX are refused before waiting.
  if (pid == 0 || pid > static_cast<uint32_t>(INT_MAX)) return Error::New(fmt::format("no such process: {}", pid));
  // Without a limit: as long as a wait can be (about 24 days).
  std::chrono::milliseconds wait = limit.count() > 0 ? limit : std::chrono::milliseconds(INT_MAX);
  Error err = desktop.waitProcess(static_cast<int>(pid), wait);
  if (err.ok()) return {};
  // A deadline is reported as a plain timeout naming the pid; other errors pass through unchanged.
  if (common::IsDeadlineExceeded(err)) return Error::New(fmt::format("timeout waiting for process {}", pid));
  return err;
}

Error copyFile(const std::string& source, const std::string& target) {
  // Copies in 256 KiB chunks. A read interrupted by a signal is retried; a read or write error
  // stops the copy.
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return Error::FromErrno(errno, "open " + source);
  int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  if (out < 0) {
    Error err = Error::FromErrno(errno, "create " + target);
    ::close(in);
    return err;
  }
  Error copyErr;
  std::string buf(256 * 1024, '\0');
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      copyErr = Error::FromErrno(errno, "read " + source);
      break;
    }
    if (n == 0) break;
    if ((copyErr = common::WriteAll(out, std::string_view(buf.data(), static_cast<size_t>(n)), target))) break;
  }
  Error closeErr;
  if (::close(out) != 0) closeErr = Error::FromErrno(errno, "close " + target);
  ::close(in);
  // A copy error outranks an error from closing the target.
  if (copyErr) return copyErr;
  return closeErr;
}

// Replacement in steps: copy the source to "<target>.new", check its digest, move the target to
// "<target>.old", then rename the new file into place. If that last rename fails, the old file is
// moved back. The .old file is left behind on success.
Error replaceExecutableFromUpdate(const std::string& source, const std::string& target,
                                  const std::string& expectedSHA) {
  const std::string newPath = target + ".new";
  const std::string oldPath = target + ".old";
  if (Error err = common::MakeDirs(common::DirName(target), 0755)) return err;
  ::unlink(newPath.c_str());  // a leftover of an earlier attempt; failure ignored
  if (Error err = copyFile(source, newPath)) {
    ::unlink(newPath.c_str());
    return err;
  }
  if (Error err = validateLauncherUpdateFile(newPath, expectedSHA)) {
    ::unlink(newPath.c_str());
    return err;
  }
  ::unlink(oldPath.c_str());  // failure ignored
  bool backedUp = false;
  struct stat st {};
  // A missing target (ENOENT) is allowed: the new file is simply installed, with no backup to
  // restore.
  if (::stat(target.c_str(), &st) != 0) {
    int e = errno;
    if (e != ENOENT) {
      ::unlink(newPath.c_str());
      return Error::FromErrno(e, "stat " + target);
    }
  } else {
    if (::rename(target.c_str(), oldPath.c_str()) != 0) {
      Error err = Error::FromErrno(errno, "rename " + target + " to " + oldPath);
      ::unlink(newPath.c_str());
      return err;
    }
    backedUp = true;
  }
  if (::rename(newPath.c_str(), target.c_str()) != 0) {
    Error err = Error::FromErrno(errno, "rename " + newPath + " to " + target);
    if (backedUp) ::rename(oldPath.c_str(), target.c_str());  // failure ignored
    ::unlink(newPath.c_str());
    return err;
  }
  return {};
}

// Relative paths are joined to the current folder before comparing, and letter case is ignored.
bool samePath(const std::string& a, const std::string& b) {
  auto absolute = [](const std::string& p) {
    if (!p.empty() && p.front() == common::kPathSeparator) return common::CleanPath(p);
    std::string cwd(PATH_MAX, '\0');
    if (::getcwd(cwd.data(), cwd.size()) == nullptr) return common::CleanPath(p);
    // getcwd wrote a C string into the fixed buffer; this trims the buffer to that string's
    // length.
    cwd.resize(std::char_traits<char>::length(cwd.c_str()));
    return common::JoinPath(cwd, p);
  };
  return common::EqualFold(absolute(a), absolute(b));
}

std::string updaterLogPath() { return common::JoinPath(configDir(), "updater.log"); }

// Each line is the time, a space and the message. The file is opened to append, and any failure
// drops the line silently.
void appendUpdaterLogLine(std::string_view message) {
  std::string path = updaterLogPath();
  if (common::MakeDirs(common::DirName(path), 0755)) return;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  std::string line = common::NowRFC3339();
  line += ' ';
  line += message;
  line += '\n';
  (void)common::WriteAll(fd, line, path);
  ::close(fd);
}

UpdaterOutcome runUpdaterMode(platform::Desktop& desktop, const std::vector<std::string>& args) {
  return runUpdaterModeWithParentLimit(desktop, args, kParentWaitLimit);
}

UpdaterOutcome runUpdaterModeWithParentLimit(platform::Desktop& desktop, const std::vector<std::string>& args,
                                             std::chrono::milliseconds parentWaitLimit) {
  // Without the switch, handled is false and the caller goes on with a normal start.
  if (args.empty() || args[0] != kUpdaterSwitch) return {false, 0};
  std::map<std::string, std::string> options = parseUpdaterArgs(std::vector<std::string>(args.begin() + 1, args.end()));
  auto option = [&](const char* name) {
    auto it = options.find(name);
    return it == options.end() ? std::string() : std::string(common::TrimSpace(it->second));
  };
  const std::string source = option("source");
  const std::string target = option("target");
  const std::string digest = option("sha256");
  int64_t parent = 0;
  // A missing or non-numeric id gives 0, and then no wait happens.
  if (auto it = options.find("parent-pid"); it != options.end()) parent = parseDecimal(it->second).value_or(0);

  appendUpdaterLog("Updater started: source={} target={} parent={}", source, target, parent);
  // Exit codes mark the stage that failed: 2 arguments, 3 source check, 4 replacement, 5 target
  // check, 6 start; 0 means success.
  if (source.empty() || target.empty()) {
    appendUpdaterLog("Updater failed: source or target is empty");
    return {true, 2};
  }
  if (parent > 0) {
    // Ids above the 32-bit range are clamped, and waitForProcessExit then refuses them as above
    // INT_MAX.
    uint32_t pid = parent > static_cast<int64_t>(UINT32_MAX) ? UINT32_MAX : static_cast<uint32_t>(parent);
    if (Error err = waitForProcessExit(desktop, pid, parentWaitLimit)) {
      // A failed or timed-out wait is only a warning; the update goes on.
      appendUpdaterLog("Parent wait warning: {}", err.message());
    }
  }
  if (Error err = validateLauncherUpdateFile(source, digest)) {
    appendUpdaterLog("Updater failed: source validation: {}", err.message());
    return {true, 3};
  }
  // When source and target are the same file nothing is copied; the target is still checked below.
  if (!samePath(source, target)) {
    if (Error err = replaceExecutableFromUpdate(source, target, digest)) {
      appendUpdaterLog("Updater failed: replace: {}", err.message());
      return {true, 4};
    }
  }
  if (Error err = validateLauncherUpdateFile(target, digest)) {
    appendUpdaterLog("Updater failed: target validation: {}", err.message());
    return {true, 5};
  }
  // Started with no arguments, so the new executable runs in its normal mode rather than as an
  // updater.
  if (Error err = desktop.startProcess(target, {}, common::DirName(target))) {
    appendUpdaterLog("Updater failed: start target: {}", err.message());
    return {true, 6};
  }
  appendUpdaterLog("Updater finished: launched {}", target);
  return {true, 0};
}

}  // namespace launcher
