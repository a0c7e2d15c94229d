// The launcher's start-up and shutdown: from the command line to the running
// window and back to an exit code.
//
// `runLauncher` runs on the main thread, which becomes the UI thread. It first
// offers the arguments to the updater mode; otherwise it loads the settings, logs
// the three start lines, installs the offline manifest, records the runtime
// state, creates the window, binds the page functions, hooks the window for the
// tray and the frameless look, writes the page files and navigates to them,
// starts the three background tasks (manifest refresh, update scheduler, session
// check) and runs the message loop. When the loop ends it removes the tray icon,
// destroys the view and returns 0.
//
// Lifetime: nothing here waits for a background task. The caller keeps `app`,
// the desktop and the host alive for as long as the process runs (the launcher
// never destroys them and leaves the process without running destructors that
// background tasks could still need); tests that call in wait for the state's
// tasks themselves after cancelling `schedulerContext`.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "common/context.h"
#include "launcher/app_state.h"
#include "platform/host.h"

namespace launcher {

struct StartupPlatform {
  // Makes the window and its web view (the calling thread becomes the UI
  // thread); null when it cannot be made. The caller keeps ownership and keeps
  // the host alive past the return of `runLauncher`.
  std::function<platform::WebViewHost*(const platform::WebViewOptions&)> createHost;
  // The update scheduler runs until this is cancelled: never in the launcher.
  common::ContextPtr schedulerContext = common::Context::Background();
};

inline constexpr const char* kWindowTitle = "MORVIK Launcher";
inline constexpr int kWindowWidth = 1180;
inline constexpr int kWindowHeight = 820;

// The options the launcher window is made with; the user data folder is
// `configDir()` joined with "WebView2".
platform::WebViewOptions launcherWindowOptions();

// Runs the launcher with the arguments after the program path and returns the
// process exit code: the updater mode's code when it handles the arguments,
// otherwise 0 (also when no window can be made).
int runLauncher(AppState& app, const StartupPlatform& platform, const std::vector<std::string>& args);

}  // namespace launcher
