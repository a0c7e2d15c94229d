// Window commands, tray icon, external links and game start.
#include "launcher/window_shell.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <filesystem>

#include "common/path.h"
#include "common/text.h"
#include "launcher/app_state.h"
#include "launcher/build_config.h"
#include "launcher/client.h"
#include "patcher/patcher.h"

namespace launcher {

using common::Error;

namespace {

bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }

// `path` made absolute against the launcher's current folder. The started
// program's folder becomes its working folder, so a relative program path would
// otherwise be looked up from there.
std::string AbsolutePath(const std::string& path) {
  if (!path.empty() && path.front() == common::kPathSeparator) return path;
  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) return path;
  return common::JoinPath(cwd.string(), path);
}

// The start through the system's elevation prompt, after a start that the
// desktop reports as needing elevation. The desktop seam offers no such prompt
// (the Linux desktop never asks for elevation), so this reports the retry as
// failed rather than claim a start.
Error StartElevated(const std::string& path) {
  return Error::New(fmt::format("ShellExecute {} failed: elevation is not available on this desktop", path));
}

}  // namespace

// ---- Links ---------------------------------------------------------------------

std::string linkAddress(const manifest::ManifestPtr& m, const std::string& key) {
  if (!m) {
    if (key == "site") return std::string(kSiteURL) + "/";
    if (key == "forum") return std::string(kForumURL) + "/";
    if (key == "account") return std::string(kAccountURL) + "/";
    if (key == "map") return std::string(kSiteURL) + "/map/";
    return {};
  }
  if (key == "site") return m->Links.Site;
  if (key == "forum") return m->Links.Forum;
  if (key == "account") return m->Auth.AccountURL.empty() ? m->Links.Account : m->Auth.AccountURL;
  if (key == "map") return m->Links.Map;
  return {};
}

bool isWebURL(std::string_view url) {
  const size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  const std::string_view scheme = url.substr(0, colon);
  if (!IsAsciiLetter(scheme.front())) return false;
  for (char c : scheme) {
    if (!IsAsciiLetter(c) && !IsAsciiDigit(c) && c != '+' && c != '-' && c != '.') return false;
  }
  // ASCII only from here, so folding is plain letter case.
  return common::EqualFold(scheme, "http") || common::EqualFold(scheme, "https");
}

void AppState::openLink(const std::string& key) {
  const std::string address = linkAddress(currentManifest(), key);
  if (address.empty()) return;
  // A browser that cannot be started is not reported to the player.
  (void)openExternalURL(address);
}

common::Error AppState::openExternalURL(const std::string& url) {
  if (!isWebURL(url)) {
    appendLog(fmt::format("Link not opened (only http and https addresses are opened): {}", url));
    return Error::New(fmt::format("not an http or https address: {}", url));
  }
  return desktop_.openURL(url);
}

// ---- Window commands -----------------------------------------------------------

void AppState::makeBorderlessWindow() {
  if (w_ == nullptr) return;
  (void)desktop_.makeBorderless(w_->window());
}

common::Error AppState::minimizeWindow() {
  if (w_ == nullptr) return {};
  // An ordinary minimize; the tray is only for the game start.
  (void)desktop_.minimize(w_->window());
  return {};
}

common::Error AppState::closeWindow() {
  if (w_ == nullptr) return {};
  w_->terminate();
  return {};
}

common::Error AppState::dragWindow() {
  if (w_ == nullptr) return {};
  (void)desktop_.beginDrag(w_->window());
  return {};
}

// ---- Tray icon -----------------------------------------------------------------

void AppState::subclassForTray() {
  // Nothing to hook: the desktop hands the icon's clicks to the callback given
  // with the icon (minimizeToTray). Start-up still calls this before the
  // frameless look, where a desktop that routes them through the window would
  // hook it.
}

void AppState::minimizeToTray() {
  platform::WebViewHost* w = w_;
  if (w == nullptr) return;
  bool add = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!trayAdded_) add = trayAdded_ = true;
  }
  if (add) {
    platform::Desktop& desktop = desktop_;
    // A left, double or right click restores the window, on the UI thread.
    auto restore = [w, &desktop] { w->dispatch([w, &desktop] { desktop.showWindow(w->window()); }); };
    if (Error err = desktop_.addTrayIcon(w->window(), kTrayTooltip, restore)) {
      // A hidden window without an icon could not be brought back: minimize it
      // instead and offer the icon again at the next start.
      {
        std::lock_guard<std::mutex> lock(mu_);
        trayAdded_ = false;
      }
      (void)desktop_.minimize(w->window());
      appendLog(fmt::format("Tray icon could not be added: {}. Launcher minimized instead.", err.message()));
      return;
    }
  }
  desktop_.hideWindow(w->window());
  appendLog("Launcher minimized to tray. Click the tray icon to restore.");
}

void AppState::removeTrayIcon() {
  if (w_ == nullptr) return;
  bool added = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    added = trayAdded_;
  }
  if (added) desktop_.removeTrayIcon();
}

// ---- Game start ----------------------------------------------------------------

common::Error AppState::play() {
  const std::string dir = installDir();
  const manifest::ManifestPtr m = currentManifest();
  auto joined = patcher::SafeJoin(dir, clientExecutable(m));
  if (!joined) return joined.error();
  const std::string path = AbsolutePath(*joined);

  // A folder passes here and fails to start below, with the system's error.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Error::New(fmt::format("client executable is not found: {}", path));

  const std::string workDir = common::DirName(path);
  if (Error err = desktop_.startProcess(path, {}, workDir)) {
    if (!desktop_.isElevationRequired(err)) return err;
    if (Error elevated = StartElevated(path)) return elevated;
    appendLog(fmt::format("Client started with elevation: {}", path));
  } else {
    appendLog(fmt::format("Client started: {}", path));
  }
  minimizeToTray();
  refreshUI();
  return {};
}

}  // namespace launcher
