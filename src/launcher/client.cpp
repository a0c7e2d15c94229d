// Client folder state, client marker, check, repair and full download.
#include "launcher/client.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/flat_json.h"
#include "common/fs.h"
#include "common/path.h"
#include "common/text.h"
#include "common/time.h"
#include "launcher/app_state.h"
#include "launcher/operations.h"

namespace launcher {

using common::Error;

// ---- Availability predicates ----------------------------------------------------

bool hasUsableURL(const std::vector<std::string>& urls) {
  // Returns true at the first URL that is not blank; an empty list, or one made only of blank
  // entries, gives false.
  for (const auto& u : urls) {
    if (!common::IsBlank(u)) return true;
  }
  return false;
}

// Walks the full-client archives in manifest order and returns the first one with a usable URL. A
// null manifest or a list with no usable archive gives null. The pointer refers into the manifest
// object, so it is valid only while that manifest is held.
const manifest::Archive* firstAvailableFullClientArchive(const manifest::ManifestPtr& m) {
  if (!m) return nullptr;
  for (const auto& a : m->Client.FullClient) {
    if (hasUsableURL(a.URLs)) return &a;
  }
  return nullptr;
}

bool fullClientArchiveAvailable(const manifest::ManifestPtr& m) { return firstAvailableFullClientArchive(m) != nullptr; }

// An empty list counts as not downloadable, and one file without a usable URL makes the whole set
// unavailable. Repair and download therefore start only when every listed file can be fetched,
// never a partial set.
bool clientFileDownloadsAvailable(const std::vector<manifest::ClientFile>& files) {
  if (files.empty()) return false;
  for (const auto& f : files) {
    if (!hasUsableURL(f.URLs)) return false;
  }
  return true;
}

// A full-client archive is tried first. For a null manifest that call returns false, and the `m
// &&` test stops before the file index is dereferenced.
bool clientDownloadAvailable(const manifest::ManifestPtr& m) {
  if (fullClientArchiveAvailable(m)) return true;
  return m && clientFileDownloadsAvailable(m->Client.Files);
}

// ---- The folder and the marker ---------------------------------------------------

std::string clientExecutable(const manifest::ManifestPtr& m) {
  // Falls back to the built-in relative path when there is no manifest or its executable entry is
  // blank.
  if (m && !common::IsBlank(m->Client.Executable)) return m->Client.Executable;
  return "system/qd.exe";
}

// When SafeJoin returns nothing for the path, the executable counts as missing. stat follows
// links, and anything that exists and is not a directory counts as present.
bool clientExecutableExists(const std::string& dir, const manifest::ManifestPtr& m) {
  auto path = patcher::SafeJoin(dir, clientExecutable(m));
  if (!path) return false;
  struct stat st {};
  if (::stat(path->c_str(), &st) != 0) return false;
  return !S_ISDIR(st.st_mode);
}

// Stops at the first entry other than "." and "..". A folder that is missing or cannot be opened
// counts as empty. Because the loop breaks instead of returning, closedir runs on both paths.
bool folderHasFiles(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return false;
  bool any = false;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    any = true;
    break;
  }
  ::closedir(d);
  return any;
}

// Keys are matched without regard to case, and unknown keys are ignored. A null value leaves its
// field empty, while any other non-string value fails the whole decode. When a key repeats, the
// later value wins. For example, {"Project":"x","channel":null} gives Project "x" and an empty
// Channel.
common::Result<clientMarker> decodeClientMarker(std::string_view text) {
  auto members = common::ReadFlatJSON(text);
  if (!members) return members.error();
  clientMarker marker;
  struct Field {
    const char* key;
    std::string clientMarker::*member;
  };
  // Pointer-to-member table, so one loop fills every string field. It is static and shared by all
  // calls.
  static const Field kFields[] = {
      {"project", &clientMarker::Project},
      {"channel", &clientMarker::Channel},
      {"clientVersion", &clientMarker::ClientVersion},
      {"clientBuild", &clientMarker::ClientBuild},
      {"manifestGeneratedAt", &clientMarker::ManifestGeneratedAt},
      {"updatedAt", &clientMarker::UpdatedAt},
  };
  for (const auto& member : *members) {
    for (const auto& f : kFields) {
      if (!common::EqualFold(member.key, f.key)) continue;
      if (member.value) {
        marker.*f.member = *member.value;
      } else if (!member.isNull) {
        return Error::New(fmt::format("client marker: {} is not a string", member.key));
      }
      // Each member fills at most one field, so the inner scan ends at the first matching key.
      break;
    }
  }
  return marker;
}


// Three outcomes: a missing file gives an empty optional (no marker); any other read failure is
// returned as an error; text that reads but does not decode is also an error.
common::Result<std::optional<clientMarker>> readClientMarker(const std::string& dir) {
  auto text = common::ReadFile(common::JoinPath(dir, kClientMarkerName));
  if (!text) {
    if (common::IsNotFound(text.error())) return std::optional<clientMarker>();
    return text.error();
  }
  auto marker = decodeClientMarker(*text);
  if (!marker) return marker.error();
  return std::optional<clientMarker>(std::move(marker).value());
}

// The project must equal kProjectID after trimming, ignoring case. With no remote manifest, that
// is the only test. The version test is skipped when the remote version is empty or "offline",
// which is what bootstrapManifest sets, so a marker stays valid while offline. The channel test
// applies only when both sides are non-empty. For example, remote "1.2" against marker "1.1" gives
// false.
bool clientMarker::ValidFor(const manifest::ManifestPtr& remote) const {
  if (!common::EqualFold(common::TrimSpace(Project), kProjectID)) return false;
  if (!remote) return true;
  const auto& version = remote->Client.Version;
  if (!version.empty() && !common::EqualFold(version, "offline") && !common::EqualFold(ClientVersion, version)) {
    return false;
  }
  const auto& channel = remote->Client.Channel;
  if (!channel.empty() && !Channel.empty() && !common::EqualFold(Channel, channel)) return false;
  return true;
}

// Keys come out in a fixed order. manifestGeneratedAt is left out when empty, and
// decodeClientMarker turns a missing key back into an empty string, so a round trip keeps the same
// fields.
std::string clientMarker::encode() const {
  std::vector<std::pair<std::string, std::string>> members = {
      {"project", Project},
      {"channel", Channel},
      {"clientVersion", ClientVersion},
      {"clientBuild", ClientBuild},
  };
  if (!ManifestGeneratedAt.empty()) members.emplace_back("manifestGeneratedAt", ManifestGeneratedAt);
  members.emplace_back("updatedAt", UpdatedAt);
  return common::WriteFlatJSON(members);
}

// Evaluates in a fixed order and stops at the first match: blank folder, unreadable marker, valid
// marker with executable, valid marker without executable, stale marker, files without marker,
// then empty folder. Reordering the checks changes which button the page offers.
clientFolderStatus clientFolderState(const std::string& dir, const manifest::ManifestPtr& m) {
  clientFolderStatus s;
  if (common::IsBlank(dir)) {
    s.Status = "Папка клиента не выбрана. Укажите папку или скачайте клиент.";
    s.MainAction = "download";
    s.MainLabel = "Скачать клиент";
    return s;
  }
  // Computed before the marker is read, because the unreadable-marker branch also picks its label
  // from it.
  s.HasFiles = folderHasFiles(dir);
  auto marker = readClientMarker(dir);
  if (!marker) {
    s.Status = fmt::format("Папка выбрана, но маркер клиента не читается: {}", marker.error().message());
    s.MainAction = "download";
    s.MainLabel = s.HasFiles ? "Проверить и докачать" : "Скачать клиент";
    return s;
  }
  if (marker->has_value()) {
    s.HasMarker = true;
    // MarkerValid is set only inside this branch, which keeps it false whenever HasMarker is
    // false.
    s.MarkerValid = (*marker)->ValidFor(m);
  }
  // The executable is looked up on disk only when the marker is valid; every later branch ignores
  // it.
  const bool executableOK = s.MarkerValid && clientExecutableExists(dir, m);

  // Fills the message and button of `s`, then returns a copy of it, so each branch ends with one
  // call.
  auto pick = [&](std::string status, const char* key, const char* label) {
    s.Status = std::move(status);
    s.MainAction = key;
    s.MainLabel = label;
    return s;
  };
  if (s.MarkerValid && executableOK) {
    const clientMarker& mk = **marker;
    // A marker with no version gets a plain message; otherwise the message shows build and
    // version, for example "… b42 / 1.2".
    if (mk.ClientVersion.empty()) return pick("Клиент подтвержден. Можно запускать игру.", "play", "Играть");
    return pick(fmt::format("Клиент подтвержден: {} / {}", mk.ClientBuild, mk.ClientVersion), "play", "Играть");
  }
  // The marker vouches for the folder, but the executable is absent, so the button offers a check
  // and top-up rather than play.
  if (s.MarkerValid) {
    return pick(fmt::format("Маркер клиента найден, но {} не найден. Нужно проверить клиент.", clientExecutable(m)),
                "download", "Проверить и докачать");
  }
  // Reached only when a marker exists but ValidFor rejected it, for example after the remote
  // version changed.
  if (s.HasFiles && s.HasMarker) {
    return pick("Маркер клиента устарел или не совпадает с manifest. Нужно проверить клиент.", "download",
                "Проверить и докачать");
  }
  if (s.HasFiles) {
    return pick("В папке есть файлы. Нужно проверить клиент перед запуском.", "download", "Проверить и докачать");
  }
  // Only the last two rows need to know whether anything can be downloaded; the
  // scan over the file index is left out of every other state request.
  if (clientDownloadAvailable(m)) {
    // The folder is empty or missing, and the manifest offers either an archive or a complete
    // per-file set.
    return pick("Папка пуста или еще не создана. Можно скачать полный клиент.", "download", "Скачать клиент");
  }
  // Nothing to download, so the only useful action is pointing at an existing client folder.
  return pick("Папка пуста. Клиент пока не опубликован в зеркалах; укажите папку существующего клиента.", "choose",
              "Указать папку");
}

// ---- Operations -------------------------------------------------------------------

namespace {

// Clears the progress line on every way out of a scope.
class ProgressGuard {
 public:
  // Holds a reference only; the AppState must outlive the guard.
  explicit ProgressGuard(AppState& app) : app_(app) {}
  // Runs on every return path, including errors and cancellation, so a stopped step never leaves a
  // stale progress line.
  ~ProgressGuard() { app_.clearProgress(); }
  // Copying is disabled, so the progress line is cleared once per guard.
  ProgressGuard(const ProgressGuard&) = delete;
  ProgressGuard& operator=(const ProgressGuard&) = delete;

 private:
  AppState& app_;
};

// Minimum gap between two forwarded progress reports; reports that show completion bypass it in
// throttledProgress.
constexpr auto kProgressInterval = std::chrono::milliseconds(200);

// Negative sizes count as zero, so they cannot shrink the total or the running count of finished
// bytes.
int64_t clientFileSize(const manifest::ClientFile& f) { return f.Size > 0 ? f.Size : 0; }

// Sum used as the byte denominator of the overall download progress.
int64_t clientFilesTotalSize(const std::vector<manifest::ClientFile>& files) {
  int64_t total = 0;
  for (const auto& f : files) total += clientFileSize(f);
  return total;
}

// The check progress line: "Checking %d/%d %s %s".
patcher::ProgressFunc checkProgress(AppState& app) {
  // Captures `app` by reference, so the returned function must not be called after `app` is gone.
  return throttledProgress(kProgressInterval, [&app](patcher::Progress p) {
    app.setProgressValue(progressPercent(p), fmt::format("Checking {}/{} {} {}", p.FilesDone, p.FilesTotal, p.Name,
                                                         formatProgress(p.BytesDone, p.BytesTotal)));
  });
}

// Writes the marker for `m` and logs its name.
Error markClientComplete(AppState& app, const manifest::ManifestPtr& m) {
  // The log line is written only after the marker has been stored successfully.
  if (Error err = app.writeClientMarker(m)) return err;
  app.appendLog(fmt::format("Client marker written: {}", kClientMarkerName));
  return {};
}

// Removes the marker before anything is written into the client folder: once
// files are being replaced the folder is no longer known to be complete, and a
// write that stops half-way must not leave an old marker vouching for it. A
// marker that is already gone is fine.
Error dropClientMarker(const std::string& dir) {
  const std::string path = common::JoinPath(dir, kClientMarkerName);
  // ENOENT (no marker) and ENOTDIR (a path component is not a folder) both mean there is no marker
  // to remove; every other failure stops the operation before any file is written.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT && errno != ENOTDIR) {
    return Error::FromErrno(errno, "remove " + path);
  }
  return {};
}

// The folder operations write into: a blank setting names no folder (joined
// with anything it would point into the process's working folder).
Error requireClientFolder(const std::string& dir) {
  // Blank means empty or whitespace only, as decided by common::IsBlank.
  if (common::IsBlank(dir)) return Error::New("client folder is not chosen");
  return {};
}

// Verifies the client folder against `m`'s index with the check progress line,
// after showing `preparing` at 0 %.
common::Result<std::vector<patcher::FileStatus>> planClient(AppState& app, const common::ContextPtr& ctx,
                                                            const manifest::ManifestPtr& m,
                                                            const std::string& preparing) {
  // Dereferences `m`, so callers must reject a null manifest first. The 0 % line shows until the
  // first check report arrives.
  app.setProgressValue(0, preparing);
  return patcher::PlanWithContext(ctx, app.installDir(), m->Client.Files, checkProgress(app));
}

}  // namespace

// Empty manifest fields get defaults: channel "zbt" and version "unknown". The folder is created
// first, so a marker can be written for a folder that does not exist yet.
common::Error AppState::writeClientMarker(const manifest::ManifestPtr& m) {
  if (!m) return Error::New("manifest is not loaded");
  clientMarker marker;
  marker.Project = kProjectID;
  marker.Channel = m->Client.Channel.empty() ? "zbt" : m->Client.Channel;
  marker.ClientVersion = m->Client.Version.empty() ? "unknown" : m->Client.Version;
  marker.ClientBuild = m->Client.Build;
  marker.ManifestGeneratedAt = m->GeneratedAt;
  marker.UpdatedAt = common::NowRFC3339();
  if (Error err = common::MakeDirs(installDir(), 0755)) return err;
  // Written whole through a temporary file, so a reader never sees half a marker.
  return common::WriteFileAtomic(common::JoinPath(installDir(), kClientMarkerName), marker.encode(), 0644);
}

common::Error AppState::runMainAction() {
  // The state is computed again when the button is pressed, so the action follows the folder and
  // manifest as they are now, not as the page last drew them.
  clientFolderStatus state = clientFolderState(installDir(), currentManifest());
  const std::string& key = state.MainAction;
  if (key == "play") return play();
  if (key == "choose") return chooseClientDir();
  if (key == "download") return downloadFullClient();
  return Error::New(fmt::format("unknown main action: {}", key));
}

common::Error AppState::checkClient() {
  // Returns an error only when the operation cannot start, for example because another one is
  // running; errors from the work itself are logged by startOperation.
  return startOperation("Проверка клиента", [this](const common::ContextPtr& ctx) { return checkClientSync(ctx); });
}

// An empty file index logs and returns success without touching the marker. A check that finds
// problems lists every non-OK file and leaves the marker as it is; only a clean result writes a
// new one.
common::Error AppState::checkClientSync(const common::ContextPtr& ctx) {
  manifest::ManifestPtr m = currentManifest();
  if (!m) return Error::New("manifest is not loaded");
  if (m->Client.Files.empty()) {
    appendLog("Client file index is empty. Generate release manifest before repair can work.");
    return {};
  }
  appendLog(fmt::format("Checking {} files in {}", m->Client.Files.size(), installDir()));
  // Declared after the early returns, so the progress line is cleared only once this method has
  // started showing it.
  ProgressGuard clear(*this);
  auto statuses = planClient(*this, ctx, m, "Preparing client check...");
  if (!statuses) return statuses.error();
  auto repair = patcher::NeedsRepair(*statuses);
  appendLog(fmt::format("Checked {} files: {} need repair.", statuses->size(), repair.size()));
  for (const auto& s : *statuses) {
    if (s.State != patcher::kStateOK) appendLog(fmt::format("{}: {} ({})", s.Entry.Path, s.State, s.Reason));
  }
  if (repair.empty()) {
    if (Error err = markClientComplete(*this, m)) return err;
  }
  refreshUI();
  return {};
}

common::Error AppState::chooseClientDir() {
  // The dialog is given the main window when one exists, or no parent otherwise. An error from the
  // dialog is returned; an empty path returns without changing anything.
  auto chosen = desktop_.chooseFolder(w_ != nullptr ? w_->window() : nullptr, "Выберите папку клиента Quarrow");
  if (!chosen) return chosen.error();
  if (chosen->empty()) return {};
  Settings copy;
  {
    // The setting is changed and copied under mu_, and the copy is saved after the lock is
    // released, so the file write does not hold the state lock.
    std::lock_guard<std::mutex> lock(mu_);
    settings_.InstallDir = *chosen;
    copy = settings_;
  }
  saveSettings(desktop_, copy);
  appendLog(fmt::format("Client directory changed: {}", *chosen));
  refreshUI();
  return {};
}

common::Error AppState::repairClient() {
  return startOperation("Ремонт клиента", [this](const common::ContextPtr& ctx) { return repairClientSync(ctx); });
}

// Three outcomes after the check: nothing to repair (marker written), every broken file
// downloadable (marker dropped, files fetched, marker rewritten), or some file without a mirror
// (nothing downloaded, and each such file logged).
common::Error AppState::repairClientSync(const common::ContextPtr& ctx) {
  manifest::ManifestPtr m = currentManifest();
  if (!m) return Error::New("manifest is not loaded");
  if (m->Client.Files.empty()) {
    appendLog("Client file index is empty. Generate release manifest before repair can work.");
    refreshUI();
    return {};
  }
  appendLog("Checking client before repair...");
  ProgressGuard clear(*this);
  auto statuses = planClient(*this, ctx, m, "Preparing repair check...");
  if (!statuses) return statuses.error();
  auto files = patcher::NeedsRepair(*statuses);
  if (files.empty()) {
    appendLog("Client files are current.");
    if (Error err = markClientComplete(*this, m)) return err;
    refreshUI();
    return {};
  }
  if (clientFileDownloadsAvailable(files)) {
    appendLog(fmt::format("Repairing {} files in {}", files.size(), installDir()));
    // Removed before the first byte is written; if a download fails, the marker stays removed, and
    // the folder state then asks for another check.
    if (Error err = dropClientMarker(installDir())) return err;
    if (Error err = downloadClientFiles(ctx, files, "Downloading")) return err;
    appendLog("Repair finished.");
    if (Error err = markClientComplete(*this, m)) return err;
    refreshUI();
    return {};
  }
  appendLog(fmt::format(
      "Repair cannot download {} changed/missing files because file mirrors are not configured in manifest yet.",
      files.size()));
  for (const auto& f : files) {
    if (!hasUsableURL(f.URLs)) appendLog(fmt::format("No mirror URLs: {}", f.Path));
  }
  refreshUI();
  return {};
}

common::Error AppState::downloadClientFiles(const common::ContextPtr& ctx,
                                            const std::vector<manifest::ClientFile>& files, const std::string& label) {
  // Example: files of 100 and 300 bytes, with 150 bytes of the second received, give 250 of 400,
  // which is 62.5 %.
  const int64_t totalDownloadBytes = clientFilesTotalSize(files);
  int64_t completedDownloadBytes = 0;
  const int count = static_cast<int>(files.size());
  for (int index = 0; index < count; ++index) {
    // Cancellation is checked between files. Files finished before the stop stay on disk, and the
    // loop also stops at the first failed download.
    if (Error err = ctx->Err()) return err;
    const auto& entry = files[static_cast<size_t>(index)];
    // A new limiter for each file, so the first report of every file is shown at once. The lambda
    // reads `index` and `completedDownloadBytes` by reference while the loop is running.
    auto limiter = throttledProgress(kProgressInterval, [&](patcher::Progress p) {
      patcher::Progress total{p.Name, completedDownloadBytes + p.BytesDone, totalDownloadBytes, index, count};
      setProgressValue(progressPercent(total), fmt::format("{} {}/{} {} {}", label, index + 1, count, p.Name,
                                                           formatProgress(total.BytesDone, total.BytesTotal)));
    });
    common::HttpClient client;
    if (Error err = patcher::DownloadFile(ctx, installDir(), entry, &client, limiter)) return err;
    // Adds the size from the manifest, not the number of bytes actually received.
    completedDownloadBytes += clientFileSize(entry);
    appendLog(fmt::format("Updated: {}", entry.Path));
  }
  return {};
}

common::Error AppState::downloadFullClient() {
  return startOperation("Скачивание клиента",
                        [this](const common::ContextPtr& ctx) { return downloadFullClientSync(ctx); });
}

namespace {

// The extension of `path`: from the last dot after the last separator, dot included.
std::string Extension(const std::string& path) {
  // Both slash kinds count as separators. For example, "a/b.c/d" gives "" because the last dot
  // comes before the last separator, "c/x.zip" gives ".zip", and "x.tar.gz" gives ".gz".
  size_t sep = path.find_last_of("/\\");
  size_t dot = path.rfind('.');
  if (dot == std::string::npos || (sep != std::string::npos && dot < sep)) return {};
  return path.substr(dot);
}

}  // namespace

// An archive in the manifest takes priority. Only when none has a usable URL does the method fall
// back to the per-file index, and then it fetches only the files the check reports as changed or
// missing.
common::Error AppState::downloadFullClientSync(const common::ContextPtr& ctx) {
  manifest::ManifestPtr m = currentManifest();
  if (!m) return Error::New("manifest is not loaded");

  if (fullClientArchiveAvailable(m)) {
    // Cannot be null here, because the same lookup just succeeded.
    const manifest::Archive& archive = *firstAvailableFullClientArchive(m);
    if (Error err = requireClientFolder(installDir())) return err;
    // The archive is saved in a subfolder of the install folder.
    const std::string downloads = common::JoinPath(installDir(), "_downloads");
    appendLog(fmt::format("Downloading full client to {}", installDir()));
    ProgressGuard clear(*this);
    setProgressValue(0, "Preparing full client download...");
    common::HttpClient client;
    auto archivePath = patcher::DownloadArchive(
        ctx, archive, downloads, &client, throttledProgress(kProgressInterval, [this](patcher::Progress p) {
          setProgressValue(progressPercent(p),
                           fmt::format("Downloading full client {}", formatProgress(p.BytesDone, p.BytesTotal)));
        }));
    if (!archivePath) return archivePath.error();
    appendLog(fmt::format("Downloaded: {}", *archivePath));
    // An archive that is not a zip stays downloaded but is not extracted. The marker is neither
    // removed nor written, and the operation reports success.
    if (!common::EqualFold(Extension(*archivePath), ".zip")) {
      refreshUI();
      return {};
    }
    appendLog("Extracting zip archive...");
    // The marker is removed only now, just before extraction, so the archive download alone does
    // not change the folder's state.
    if (Error err = dropClientMarker(installDir())) return err;
    if (Error err = patcher::ExtractZipWithContext(
            ctx, *archivePath, installDir(), throttledProgress(kProgressInterval, [this](patcher::Progress p) {
              setProgressValue(progressPercent(p),
                               fmt::format("Extracting {} {}", p.Name, formatProgress(p.BytesDone, p.BytesTotal)));
            }))) {
      return err;
    }
    appendLog("Full client extracted.");
    if (Error err = markClientComplete(*this, m)) return err;
    refreshUI();
    return {};
  }

  // No archive and no complete mirror set: nothing is fetched, and this does not count as an
  // error.
  if (!clientFileDownloadsAvailable(m->Client.Files)) {
    appendLog("Client mirrors are not configured yet. Choose an existing client folder for now.");
    refreshUI();
    return {};
  }
  if (Error err = requireClientFolder(installDir())) return err;
  appendLog("Checking client folder before download...");
  ProgressGuard clear(*this);
  auto statuses = planClient(*this, ctx, m, "Preparing client check...");
  if (!statuses) return statuses.error();
  auto files = patcher::NeedsRepair(*statuses);
  if (!files.empty()) {
    appendLog(fmt::format("Downloading {} changed/missing files to {}", files.size(), installDir()));
    setProgressValue(0, "Preparing client download...");
    if (Error err = dropClientMarker(installDir())) return err;
    if (Error err = downloadClientFiles(ctx, files, "Downloading client")) return err;
    appendLog("Client file set downloaded.");
  } else {
    appendLog("Client files are current.");
  }
  // Written whether or not any file had to be downloaded.
  if (Error err = markClientComplete(*this, m)) return err;
  refreshUI();
  return {};
}

}  // namespace launcher
