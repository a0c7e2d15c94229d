// Application state, page bridge and log.
#include "launcher/app_state.h"

#include <fmt/format.h>

#include "common/text.h"
#include "launcher/build_config.h"
#include "launcher/client.h"
#include "launcher/manifest_refresh.h"

namespace launcher {

namespace {

nlohmann::ordered_json ListOrNull(const std::vector<std::string>& items) {
  if (items.empty()) return nullptr;
  return items;
}

}  // namespace

nlohmann::ordered_json StateSnapshot::toJSON() const {
  nlohmann::ordered_json j;
  j["installDir"] = InstallDir;
  j["channel"] = Channel;
  j["build"] = Build;
  j["news"] = News;
  if (NewsSlides.empty()) {
    j["newsSlides"] = nullptr;
  } else {
    auto& slides = j["newsSlides"] = nlohmann::ordered_json::array();
    for (const auto& s : NewsSlides) {
      nlohmann::ordered_json o;
      o["date"] = s.Date;
      o["title"] = s.Title;
      o["body"] = s.Body;
      slides.push_back(std::move(o));
    }
  }
  j["log"] = ListOrNull(Log);
  j["progress"] = Progress;
  j["progressActive"] = ProgressActive;
  j["progressPercent"] = ProgressPercent;
  j["operationActive"] = OperationActive;
  j["operationName"] = OperationName;
  j["operationCanceling"] = OperationCanceling;
  j["mainAction"] = MainAction;
  j["mainActionLabel"] = MainActionLabel;
  j["clientStatus"] = ClientStatus;
  j["hasClientFiles"] = HasClientFiles;
  j["hasClientMarker"] = HasClientMarker;
  j["clientMarkerValid"] = ClientMarkerValid;
  j["authenticated"] = Authenticated;
  j["authEmail"] = AuthEmail;
  j["authStatus"] = AuthStatus;
  j["updateReady"] = UpdateReady;
  j["updateVersion"] = UpdateVersion;
  j["updateText"] = UpdateText;
  j["launcherVersion"] = LauncherVersion;
  j["clientVersion"] = ClientVersion;
  return j;
}

AppState::AppState(platform::Desktop& desktop) : desktop_(desktop) {}

AppState::~AppState() {
  authLife_->Cancel();  // sign-in flows and session requests stop waiting
  waitForTasks();
}

void AppState::setSettings(const Settings& s) {
  std::lock_guard<std::mutex> lock(mu_);
  settings_ = s;
}

Settings AppState::settings() {
  std::lock_guard<std::mutex> lock(mu_);
  return settings_;
}

void AppState::setManifest(manifest::ManifestPtr m) {
  std::lock_guard<std::mutex> lock(mu_);
  manifest_ = std::move(m);
}

StateSnapshot AppState::getState() {
  StateSnapshot snap;
  Settings settings;
  manifest::ManifestPtr m;
  LauncherUpdate update;
  std::string authText;
  {
    std::lock_guard<std::mutex> lock(mu_);
    settings = settings_;
    m = manifest_;
    snap.Log = logLines_;
    snap.Progress = progress_;
    snap.ProgressActive = progressActive_;
    snap.ProgressPercent = progressPercent_;
    snap.OperationActive = operationActive_;
    snap.OperationName = operationName_;
    snap.OperationCanceling = operationCanceling_;
    snap.AuthEmail = authEmail_;
    snap.Authenticated = authOK_;
    authText = authText_;
    update = update_;
  }
  // Outside the lock: this reads the disk.
  clientFolderStatus folder = clientFolderState(settings.InstallDir, m);

  snap.InstallDir = settings.InstallDir;
  snap.Channel = "zbt";
  snap.Build = "manifest не загружен";
  snap.News = "Новостей пока нет.";
  snap.LauncherVersion = kLauncherVersion;
  snap.ClientVersion = "offline";
  snap.NewsSlides = manifestNewsSlides(nullptr);
  snap.MainAction = folder.MainAction;
  snap.MainActionLabel = folder.MainLabel;
  snap.ClientStatus = folder.Status;
  snap.HasClientFiles = folder.HasFiles;
  snap.HasClientMarker = folder.HasMarker;
  snap.ClientMarkerValid = folder.MarkerValid;
  snap.AuthStatus = authText.empty() ? "Вход не выполнен" : authText;
  snap.UpdateReady = update.Ready;
  snap.UpdateVersion = update.Version;
  snap.UpdateText = update.Text;

  if (m) {
    snap.Channel = m->Client.Channel.empty() ? "zbt" : m->Client.Channel;
    snap.Build = std::string(common::TrimSpace(m->Client.Build + " / " + m->Client.Version));
    snap.News = m->NewsText(m->Client.Channel);
    snap.NewsSlides = manifestNewsSlides(m);
    snap.ClientVersion = m->Client.Version.empty() ? "unknown" : m->Client.Version;
  }
  return snap;
}

void AppState::appendLog(std::string line) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    logLines_.push_back(std::move(line));
    if (logLines_.size() > kMaxLogLines) {
      logLines_.erase(logLines_.begin(), logLines_.begin() + static_cast<long>(logLines_.size() - kMaxLogLines));
    }
  }
  refreshUI();
}

void AppState::appendUILog(const std::string& line) { appendLog(line); }

void AppState::refreshUI() {
  platform::WebViewHost* w = w_;
  if (w == nullptr) return;
  w->dispatch([w] { w->evaluate("window.morvikRefresh && window.morvikRefresh()"); });
}

manifest::ManifestPtr AppState::currentManifest() {
  std::lock_guard<std::mutex> lock(mu_);
  return manifest_;
}

std::string AppState::installDir() {
  std::lock_guard<std::mutex> lock(mu_);
  return settings_.InstallDir;
}

common::Error AppState::play() {
  if (playHook) return playHook();
  return common::Error::New("game start is not available in this build");
}

void AppState::bindPageFunctions() {
  if (w_ == nullptr) return;
  using platform::CallResult;
  auto noArgs = [this](common::Error (AppState::*method)()) {
    return [this, method](const nlohmann::json&) { return CallResult{nullptr, (this->*method)()}; };
  };
  auto noResult = [this](void (AppState::*method)()) {
    return [this, method](const nlohmann::json&) {
      (this->*method)();
      return CallResult{nullptr, {}};
    };
  };
  struct Binding {
    const char* name;
    platform::BoundFunction fn;
  };
  const Binding bindings[] = {
      {"getState", [this](const nlohmann::json&) { return CallResult{getState().toJSON(), {}}; }},
      {"appendUILog",
       [this](const nlohmann::json& args) {
         std::string line;
         if (args.is_array() && !args.empty()) {
           line = args[0].is_string() ? args[0].get<std::string>() : args[0].dump();
         }
         appendUILog(line);
         return CallResult{nullptr, {}};
       }},
      {"refreshManifest", noArgs(&AppState::refreshManifest)},
      {"refreshSession", noArgs(&AppState::refreshSession)},
      {"chooseClientDir", noArgs(&AppState::chooseClientDir)},
      {"runMainAction", noArgs(&AppState::runMainAction)},
      {"checkClient", noArgs(&AppState::checkClient)},
      {"repairClient", noArgs(&AppState::repairClient)},
      {"downloadFullClient", noArgs(&AppState::downloadFullClient)},
      {"cancelOperation", noArgs(&AppState::cancelOperation)},
      {"play", noArgs(&AppState::play)},
      {"loginSSO", noResult(&AppState::loginSSO)},
      {"logoutSSO", noResult(&AppState::logoutSSO)},
  };
  for (const auto& b : bindings) {
    if (common::Error err = w_->bind(b.name, b.fn)) {
      appendLog(fmt::format("Bridge bind failed for {}: {}", b.name, err.message()));
    }
  }
}

}  // namespace launcher
