// Start-up and shutdown of the launcher.
#include "launcher/startup.h"

#include <fmt/format.h>

#include "common/path.h"
#include "launcher/build_config.h"
#include "launcher/manifest_refresh.h"
#include "launcher/self_update.h"
#include "launcher/settings.h"
#include "ui/ui.h"

namespace launcher {

platform::WebViewOptions launcherWindowOptions() {
  platform::WebViewOptions o;
  o.debug = false;
  o.userDataFolder = common::JoinPath(configDir(), "WebView2");
  o.autoFocus = true;
  o.title = kWindowTitle;
  o.width = kWindowWidth;
  o.height = kWindowHeight;
  o.center = true;
  return o;
}

int runLauncher(AppState& app, const StartupPlatform& platform, const std::vector<std::string>& args) {
  // 1. The updater mode decides first; when it handles the arguments nothing
  //    else runs, not even the settings.
  UpdaterOutcome updater = runUpdaterMode(app.desktop(), args);
  if (updater.handled) return updater.exitCode;

  // 2.-4. Settings, the start lines (the page shows them when it first asks)
  //    and the offline manifest.
  Settings settings = loadSettings(app.desktop());
  app.setSettings(settings);
  app.appendLog(fmt::format("Launcher v{}", kLauncherVersion));
  app.appendLog(fmt::format("Config: {}", settingsPath()));
  app.appendLog(fmt::format("Client directory: {}", settings.InstallDir));
  app.setManifest(bootstrapManifest());

  // 5. Runtime state.
  app.recordRuntimeState();
  app.restoreStagedUpdate();

  // 6.-7. The window; without one the launcher ends quietly.
  platform::WebViewHost* w = platform.createHost ? platform.createHost(launcherWindowOptions()) : nullptr;
  if (w == nullptr) return 0;
  app.setHost(w);

  // 8.-9. Page functions, then the window hooks.
  app.bindPageFunctions();
  app.subclassForTray();
  app.makeBorderlessWindow();

  // 10. Page files.
  auto index = ui::WriteRuntimeFiles(common::JoinPath(common::JoinPath(configDir(), "ui"), kLauncherVersion));
  if (!index) {
    app.appendLog(fmt::format("UI unpack failed: {}", index.error().message()));
    w->navigate("about:blank");
  } else {
    w->navigate(ui::fileURL(index.value()));
  }

  // 11. Background tasks, not waited for; each reports through the log.
  AppState* state = &app;
  app.startTask([state] { (void)state->refreshManifest(); });
  common::ContextPtr schedulerCtx = platform.schedulerContext ? platform.schedulerContext : common::Context::Background();
  app.startTask([state, schedulerCtx] { state->selfUpdateScheduler(schedulerCtx); });
  app.startTask([state] { (void)state->refreshSession(); });

  // 12. The loop, until the window closes or `closeWindow` ends it.
  w->run();

  // Shutdown: tray icon, then the view. Running tasks end with the process.
  app.removeTrayIcon();
  w->destroy();
  return 0;
}

}  // namespace launcher
