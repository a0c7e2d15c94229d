// Application state, page bridge and log.
#include "launcher/app_state.h"

#include <fmt/format.h>

#include <cmath>
#include <exception>

#include "common/text.h"
#include "launcher/build_config.h"
#include "launcher/client.h"
#include "launcher/manifest_refresh.h"

namespace launcher {

namespace {

// `s` as valid UTF-8: every byte that does not start a valid sequence becomes
// U+FFFD. Text bound for the page goes through here, since a file name or an
// error text may carry any bytes and a JSON text must not.
std::string ValidText(std::string_view s) {
  // Fast path: valid input is copied back unchanged, and the output is only rebuilt from the first
  // bad byte onward.
  size_t i = 0;
  while (i < s.size()) {
    size_t at = i;
    // A one-byte step that yields 0xFFFD marks a bad byte; an encoded U+FFFD advances three bytes
    // and is kept.
    if (common::DecodeUtf8(s, i) == 0xFFFD && i - at == 1) {
      // The first bad byte: copy what came before, then replace as we go.
      std::string out(s.substr(0, at));
      out.reserve(s.size() + 8);
      // Rewinds to the bad byte so the second loop replaces it and every later one. Each bad byte
      // becomes the three-byte encoding of U+FFFD.
      i = at;
      while (i < s.size()) common::AppendUtf8(out, common::DecodeUtf8(s, i));
      return out;
    }
  }
  return std::string(s);
}

nlohmann::ordered_json TextList(const std::vector<std::string>& items) {
  // An empty list goes to the page as null, not [].
  if (items.empty()) return nullptr;
  auto list = nlohmann::ordered_json::array();
  for (const auto& item : items) list.push_back(ValidText(item));
  return list;
}

// A whole percent is written as an integer (-1, 0, 100), any other as a decimal (42.5).
nlohmann::ordered_json Number(double v) {
  // Values below 9e15 are under 2^53, so a whole double converts to int64 exactly. For example,
  // 100.0 is written as 100, while 42.5 and non-finite values stay doubles.
  if (std::isfinite(v) && std::trunc(v) == v && std::fabs(v) < 9.0e15) return static_cast<int64_t>(v);
  return v;
}

}  // namespace

nlohmann::ordered_json StateSnapshot::toJSON() const {
  nlohmann::ordered_json j;
  j["installDir"] = ValidText(InstallDir);
  j["channel"] = ValidText(Channel);
  j["build"] = ValidText(Build);
  j["news"] = ValidText(News);
  // No slides is written as null, the same as an empty list in TextList.
  if (NewsSlides.empty()) {
    j["newsSlides"] = nullptr;
  } else {
    auto& slides = j["newsSlides"] = nlohmann::ordered_json::array();
    for (const auto& s : NewsSlides) {
      nlohmann::ordered_json o;
      o["date"] = ValidText(s.Date);
      o["title"] = ValidText(s.Title);
      o["body"] = ValidText(s.Body);
      slides.push_back(std::move(o));
    }
  }
  j["log"] = TextList(Log);
  j["progress"] = ValidText(Progress);
  j["progressActive"] = ProgressActive;
  j["progressPercent"] = Number(ProgressPercent);
  j["operationActive"] = OperationActive;
  j["operationName"] = ValidText(OperationName);
  j["operationCanceling"] = OperationCanceling;
  j["mainAction"] = ValidText(MainAction);
  j["mainActionLabel"] = ValidText(MainActionLabel);
  j["clientStatus"] = ValidText(ClientStatus);
  j["hasClientFiles"] = HasClientFiles;
  j["hasClientMarker"] = HasClientMarker;
  j["clientMarkerValid"] = ClientMarkerValid;
  j["authenticated"] = Authenticated;
  j["authEmail"] = ValidText(AuthEmail);
  j["authStatus"] = ValidText(AuthStatus);
  j["updateReady"] = UpdateReady;
  j["updateVersion"] = ValidText(UpdateVersion);
  j["updateText"] = ValidText(UpdateText);
  j["launcherVersion"] = ValidText(LauncherVersion);
  j["clientVersion"] = ValidText(ClientVersion);
  return j;
}

AppState::AppState(platform::Desktop& desktop) : desktop_(desktop) {}

AppState::~AppState() {
  // Cancels first so that sign-in waits and session requests watching authLife_ return; only then
  // can waitForTasks finish without sitting out their limits.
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

// Copies the guarded fields under one hold of mu_ so the picture is consistent, then does the
// disk-reading work without the lock.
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
    // An empty manifest channel falls back to the same default as having no manifest.
    snap.Channel = m->Client.Channel.empty() ? "zbt" : m->Client.Channel;
    // Trimming removes the blanks around the slash but not the slash itself: an empty Build with
    // Version "1.2" gives "/ 1.2".
    snap.Build = std::string(common::TrimSpace(m->Client.Build + " / " + m->Client.Version));
    // The news lookup uses the manifest's own channel, even when empty, not the displayed
    // fallback.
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
    // Drops the oldest lines so at most kMaxLogLines remain; with one push per call, this removes
    // one line.
    if (logLines_.size() > kMaxLogLines) {
      logLines_.erase(logLines_.begin(), logLines_.begin() + static_cast<long>(logLines_.size() - kMaxLogLines));
    }
  }
  // Called after the lock is released, since refreshUI must never run under mu_.
  refreshUI();
}

void AppState::appendUILog(const std::string& line) { appendLog(line); }

void AppState::refreshUI() {
  // Reads w_ once, so the queued lambda captures the pointer value rather than `this`.
  platform::WebViewHost* w = w_;
  if (w == nullptr) return;
  // The `&&` guard makes the call do nothing while the page has not yet defined its refresh
  // function.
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

platform::BoundFunction guardBinding(std::string name, platform::BoundFunction fn) {
  return [name = std::move(name), fn = std::move(fn)](const nlohmann::json& args) -> platform::CallResult {
    platform::CallResult r;
    try {
      r = fn(args);
    } catch (const std::exception& e) {
      // An exception's text may carry any bytes, so it is made valid UTF-8 before it reaches the
      // page.
      return {nullptr, common::Error::New(ValidText(fmt::format("{} failed: {}", name, e.what())))};
    } catch (...) {
      return {nullptr, common::Error::New(fmt::format("{} failed: unexpected error", name))};
    }
    if (r.error) {
      std::string message = ValidText(r.error.message());
      // The error is replaced only when its message actually changed; otherwise the original error
      // is kept.
      if (message != r.error.message()) r.error = common::Error::New(std::move(message));
    }
    return r;
  };
}

void AppState::bindPageFunctions() {
  // Without a host nothing is bound, and nothing is logged.
  if (w_ == nullptr) return;
  using platform::CallResult;
  // Adapts a method returning an Error: the page gets null as its value, and the Error (if any) as
  // its rejection.
  auto noArgs = [this](common::Error (AppState::*method)()) {
    return [this, method](const nlohmann::json&) { return CallResult{nullptr, (this->*method)()}; };
  };
  // Adapts a void method: the call always succeeds with null.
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
  // Bound in this order; each page name maps to exactly one entry.
  const Binding bindings[] = {
      {"getState", [this](const nlohmann::json&) { return CallResult{getState().toJSON(), {}}; }},
      {"appendUILog",
       [this](const nlohmann::json& args) {
         std::string line;
         // Non-array or empty arguments log an empty line. A first argument that is not a string
         // is logged as its JSON text, so [42] logs "42".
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
      {"restartLauncher", noArgs(&AppState::restartLauncher)},
      {"openLink",
       [this](const nlohmann::json& args) {
         // Anything other than exactly one string argument is rejected before openLink runs.
         if (!args.is_array() || args.size() != 1 || !args[0].is_string()) {
           return CallResult{nullptr, common::Error::New("openLink expects one text argument: the link key")};
         }
         openLink(args[0].get<std::string>());
         return CallResult{nullptr, {}};
       }},
      {"minimizeWindow", noArgs(&AppState::minimizeWindow)},
      {"closeWindow", noArgs(&AppState::closeWindow)},
      {"dragWindow", noArgs(&AppState::dragWindow)},
  };
  for (const auto& b : bindings) {
    // Each function is wrapped by guardBinding. A failed bind is logged, and the loop goes on with
    // the next name.
    if (common::Error err = w_->bind(b.name, guardBinding(b.name, b.fn))) {
      appendLog(fmt::format("Bridge bind failed for {}: {}", b.name, err.message()));
    }
  }
}

}  // namespace launcher
