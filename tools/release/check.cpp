// Verify and sync: the launcher's own plan and download operations, run
// without a window.
#include <fmt/format.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "common/fs.h"
#include "common/http.h"
#include "launcher/app_state.h"
#include "launcher/client.h"
#include "platform/desktop.h"
#include "platform/host.h"
#include "release/release.h"

namespace release {

using common::Error;

common::Result<manifest::ManifestPtr> LoadManifest(const common::ContextPtr& ctx, const std::string& source,
                                                   const std::string& caFile) {
  if (source.starts_with("http://") || source.starts_with("https://")) {
    common::HttpClientOptions options;
    options.timeout = std::chrono::seconds(60);
    options.caFile = caFile;
    common::HttpClient client(options);
    auto m = manifest::LoadURL(ctx, source, &client);
    if (!m) return Error::Wrap(fmt::format("manifest {}: {}", source, m.error().message()), m.error());
    return m;
  }
  auto text = common::ReadFile(source);
  if (!text) return Error::Wrap("manifest: " + text.error().message(), text.error());
  auto m = manifest::Decode(std::string_view(*text));
  if (!m) return Error::Wrap(fmt::format("manifest {}: {}", source, m.error().message()), m.error());
  return m;
}

common::Result<VerifyReport> Verify(const common::ContextPtr& ctx, const manifest::ManifestPtr& m,
                                    const std::string& dir, const StepProgressFunc& progress) {
  std::chrono::steady_clock::time_point last;
  auto statuses = patcher::PlanWithContext(ctx, dir, m->Client.Files, [&](patcher::Progress p) {
    auto now = std::chrono::steady_clock::now();
    bool complete = p.FilesDone == p.FilesTotal;
    if (!progress || (now - last < std::chrono::milliseconds(200) && !complete)) return;
    last = now;
    progress(StepProgress{"Checking", p.BytesDone, p.BytesTotal, p.FilesDone, p.FilesTotal});
  });
  if (!statuses) return statuses.error();
  VerifyReport report;
  report.statuses = std::move(statuses).value();
  for (const auto& s : report.statuses) {
    if (s.State != patcher::kStateOK) report.needRepair.push_back(s);
  }
  return report;
}

namespace {

// The desktop of a process without a window: nothing to show, nothing to ask.
class HeadlessDesktop final : public platform::Desktop {
 public:
  common::Error makeBorderless(void*) override { return none(); }
  common::Error minimize(void*) override { return none(); }
  common::Error beginDrag(void*) override { return none(); }
  void showWindow(void*) override {}
  void hideWindow(void*) override {}
  common::Error addTrayIcon(void*, const std::string&, std::function<void()>) override { return none(); }
  void removeTrayIcon() override {}
  common::Result<std::string> chooseFolder(void*, const std::string&) override { return none(); }
  common::Error openURL(const std::string&) override { return none(); }
  common::Error startProcess(const std::string&, const std::vector<std::string>&, const std::string&) override {
    return none();
  }
  bool isElevationRequired(const common::Error&) override { return false; }
  common::Error waitProcess(int, std::chrono::milliseconds) override { return none(); }
  int currentProcessId() override { return 0; }
  common::Result<std::string> executablePath() override { return none(); }
  common::Result<std::string> protectToken(const std::string&) override { return none(); }
  common::Result<std::string> unprotectToken(const std::string&) override { return none(); }

 private:
  static Error none() { return Error::New("not available without a window"); }
};

// Stands where the window would be. Every page refresh the launcher asks for
// runs at once, on the asking thread, and hands the new log lines and the
// progress line to the caller instead of a page.
class ConsoleHost final : public platform::WebViewHost {
 public:
  ConsoleHost(launcher::AppState& app, const SyncCallbacks& callbacks) : app_(app), callbacks_(callbacks) {}

  common::Error bind(const std::string&, platform::BoundFunction) override { return {}; }
  void dispatch(std::function<void()> task) override { task(); }
  void evaluate(const std::string&) override { refresh(); }
  void navigate(const std::string&) override {}
  void* window() override { return nullptr; }
  void run() override {}
  void terminate() override {}
  void destroy() override {}

  // Reads the state and reports what is new since the last refresh.
  void refresh() {
    // One refresh at a time, snapshot included, so a later snapshot is never
    // compared with an earlier one.
    std::lock_guard<std::mutex> lock(mu_);
    launcher::StateSnapshot snap = app_.getState();
    for (const auto& line : newLines(snap.Log)) {
      if (callbacks_.log) callbacks_.log(line);
    }
    seen_ = std::move(snap.Log);
    if (snap.ProgressActive != progressActive_ || snap.Progress != progress_) {
      progressActive_ = snap.ProgressActive;
      progress_ = snap.Progress;
      if (callbacks_.progress) callbacks_.progress(snap.ProgressActive, snap.ProgressPercent, snap.Progress);
    }
  }

 private:
  // The log keeps its last 240 lines. While it is shorter, the new lines are
  // what follows the lines already seen; once full, the oldest lines drop out
  // at the front, so the new lines are the tail after the longest overlap of
  // the old list's end with the new list's start.
  std::vector<std::string> newLines(const std::vector<std::string>& now) const {
    const auto& old = seen_;
    if (now.size() >= old.size() && std::equal(old.begin(), old.end(), now.begin())) {
      return {now.begin() + static_cast<long>(old.size()), now.end()};
    }
    for (size_t shift = 1; shift <= old.size(); ++shift) {
      size_t overlap = old.size() - shift;
      if (overlap > now.size()) continue;
      if (std::equal(old.begin() + static_cast<long>(shift), old.end(), now.begin())) {
        return {now.begin() + static_cast<long>(overlap), now.end()};
      }
    }
    return now;
  }

  launcher::AppState& app_;
  const SyncCallbacks& callbacks_;
  std::mutex mu_;
  std::vector<std::string> seen_;  // guarded by mu_
  bool progressActive_ = false;    // guarded by mu_
  std::string progress_;           // guarded by mu_
};

}  // namespace

SyncOutcome Sync(const common::ContextPtr& ctx, const manifest::ManifestPtr& m, const std::string& dir, SyncMode mode,
                 const SyncCallbacks& callbacks) {
  HeadlessDesktop desktop;
  SyncOutcome outcome;
  {
    launcher::AppState app(desktop);
    ConsoleHost host(app, callbacks);
    launcher::Settings settings;
    settings.InstallDir = dir;
    app.setSettings(settings);
    app.setManifest(m);
    app.setHost(&host);

    std::mutex mu;
    std::condition_variable cv;
    bool finished = false;
    Error result;
    auto body = [&](const common::ContextPtr& opCtx) {
      Error err = mode == SyncMode::kRepair ? app.repairClientSync(opCtx) : app.downloadFullClientSync(opCtx);
      {
        std::lock_guard<std::mutex> lock(mu);
        finished = true;
        result = err;
      }
      cv.notify_all();
      return err;
    };
    const char* name = mode == SyncMode::kRepair ? "Ремонт клиента" : "Скачивание клиента";
    if (Error err = app.startOperation(name, body)) {
      outcome.error = err;
      return outcome;
    }
    // Cancelling the caller's context is the page's cancel button.
    bool cancelSent = false;
    std::unique_lock<std::mutex> lock(mu);
    while (!finished) {
      cv.wait_for(lock, std::chrono::milliseconds(50));
      if (!finished && !cancelSent && ctx->Done()) {
        cancelSent = true;
        lock.unlock();
        app.cancelOperation();
        lock.lock();
      }
    }
    lock.unlock();
    // The operation's own end (its error line, the cleared progress) comes after the body.
    app.waitForTasks();
    host.refresh();
    if (result) {
      if (common::IsCancelled(result)) {
        outcome.cancelled = true;
      } else {
        outcome.error = result;
      }
    }
    app.setHost(nullptr);
  }
  if (!outcome.error && !outcome.cancelled) {
    auto state = launcher::clientFolderState(dir, m);
    outcome.complete = state.MarkerValid;
  }
  return outcome;
}

}  // namespace release
