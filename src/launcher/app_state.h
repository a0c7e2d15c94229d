// The launcher's single application state, its page bridge and its log.
//
// One `AppState` lives for the whole process. Every page function is one of its
// methods; every background task works on it; the page sees it only through the
// `StateSnapshot` that `getState` returns. When anything changes, `refreshUI`
// asks the page to call `getState` again; nothing is pushed.
//
// Locks: `mu_` guards every mutable field and is held only to copy values in or
// out: no file, network, dialog, page call, `refreshUI` or cancel function runs
// under it. `manifestMu_` is held for a whole manifest refresh so refreshes never
// overlap. Order: `manifestMu_` before `mu_`, never the reverse.
//
// Threads: `getState`, `appendUILog`, `chooseClientDir`, `runMainAction` run on
// the UI thread (bound page functions); `appendLog`, `refreshUI`,
// `currentManifest`, `installDir` and the operation helpers run on any thread.
// Operation bodies (`...Sync`) run on the operation's own task.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "launcher/auth.h"
#include "launcher/settings.h"
#include "manifest/manifest.h"
#include "patcher/patcher.h"
#include "platform/desktop.h"
#include "platform/host.h"

namespace launcher {

inline constexpr size_t kMaxLogLines = 240;

// A staged launcher update, as the page sees it.
struct LauncherUpdate {
  bool Ready = false;
  std::string Version;
  std::string Path;
  std::string SHA256;
  std::string URL;
  std::string Text;
};

// One slide of the page's news carousel.
struct NewsSlide {
  std::string Date;
  std::string Title;
  std::string Body;
};

// The read-only picture of the state that the page draws.
struct StateSnapshot {
  std::string InstallDir;
  std::string Channel;
  std::string Build;
  std::string News;
  std::vector<NewsSlide> NewsSlides;
  std::vector<std::string> Log;
  std::string Progress;
  bool ProgressActive = false;
  double ProgressPercent = 0;
  bool OperationActive = false;
  std::string OperationName;
  bool OperationCanceling = false;
  std::string MainAction;
  std::string MainActionLabel;
  std::string ClientStatus;
  bool HasClientFiles = false;
  bool HasClientMarker = false;
  bool ClientMarkerValid = false;
  bool Authenticated = false;
  std::string AuthEmail;
  std::string AuthStatus;
  bool UpdateReady = false;
  std::string UpdateVersion;
  std::string UpdateText;
  std::string LauncherVersion;
  std::string ClientVersion;

  // Every key, in order; an empty list is null.
  nlohmann::ordered_json toJSON() const;
};

// The body of an operation: watches `ctx` and, once cancelled, returns an error
// that is (or wraps) cancellation.
using WorkFunc = std::function<common::Error(const common::ContextPtr& ctx)>;

// `fn` as the page may call it under `name`: an exception never leaves it (it
// rejects the page's promise with "<name> failed: <what>" instead), and a
// rejection's message is valid UTF-8.
platform::BoundFunction guardBinding(std::string name, platform::BoundFunction fn);

class AppState {
 public:
  explicit AppState(platform::Desktop& desktop);
  // Waits for the background tasks it started (tests end this way; the
  // launcher process keeps its one instance until exit).
  ~AppState();
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  // ---- wiring (start-up, before other threads exist) ----
  void setHost(platform::WebViewHost* w) { w_ = w; }
  platform::WebViewHost* host() const { return w_; }
  platform::Desktop& desktop() { return desktop_; }
  void setSettings(const Settings& s);
  Settings settings();
  void setManifest(manifest::ManifestPtr m);
  // Binds the page functions to the host, in order; a failure is logged
  // ("Bridge bind failed for %s: %v") and binding goes on.
  void bindPageFunctions();

  // ---- state, bridge and log ----
  StateSnapshot getState();
  // Appends one finished line (at most 240 are kept) and refreshes the page.
  void appendLog(std::string line);
  void appendUILog(const std::string& line);
  // Queues "window.morvikRefresh && window.morvikRefresh()" on the UI thread;
  // nothing before the host exists.
  void refreshUI();
  manifest::ManifestPtr currentManifest();
  std::string installDir();

  // ---- operations and progress ----
  // Claims the one operation slot and runs `work` on a task of its own; fails
  // with "operation is already running: %s" while one runs.
  common::Error startOperation(const std::string& name, WorkFunc work);
  common::Error cancelOperation();
  void setProgressValue(double percent, const std::string& text);
  void clearProgress();

  // ---- manifest refresh ----
  common::Error refreshManifest() { return refreshManifestWithMode(true); }
  common::Error refreshManifestBackground() { return refreshManifestWithMode(false); }
  common::Error refreshManifestWithMode(bool verbose);

  // ---- client management ----
  common::Error writeClientMarker(const manifest::ManifestPtr& m);
  common::Error runMainAction();
  common::Error checkClient();
  common::Error checkClientSync(const common::ContextPtr& ctx);
  common::Error chooseClientDir();
  common::Error repairClient();
  common::Error repairClientSync(const common::ContextPtr& ctx);
  common::Error downloadClientFiles(const common::ContextPtr& ctx, const std::vector<manifest::ClientFile>& files,
                                    const std::string& label);
  common::Error downloadFullClient();
  common::Error downloadFullClientSync(const common::ContextPtr& ctx);

  // ---- game start and window shell (window_shell.cpp) ----
  // Starts the client executable in its own folder without waiting for it, then
  // hides the launcher in the notification area. UI thread. An error (and
  // nothing logged, the window left as it was) when the executable cannot be
  // resolved, found or started.
  common::Error play();
  // The page's window commands; each always succeeds and does nothing before
  // the view exists. UI thread. `dragWindow` returns when the move has ended.
  common::Error minimizeWindow();
  // Ends the host's message loop; start-up then runs the shutdown sequence.
  common::Error closeWindow();
  common::Error dragWindow();
  // Opens the address behind a page link key ("site", "forum", "account",
  // "map"; exact letter case) from the current manifest; any other key, or an
  // empty address, does nothing. UI thread.
  void openLink(const std::string& key);
  // Hands an http or https address (scheme in any letter case) to the system
  // browser without waiting. Any other address is not opened: one log line and
  // an error. A browser that cannot be started gives its error, unlogged. Any
  // thread; keeps no state.
  common::Error openExternalURL(const std::string& url);
  // Start-up, with the view in place: the frameless look; the tray hook (the
  // icon's clicks arrive through the callback given with the icon, so there is
  // no window procedure to hook on this seam). UI thread.
  void makeBorderlessWindow();
  void subclassForTray();
  // Adds the tray icon on first use, then hides the window; a click on the icon
  // shows the window again and brings it to the front. When the desktop refuses
  // the icon, the window is minimized instead (a hidden window could not be
  // brought back) and the icon is offered again next time. UI thread.
  void minimizeToTray();
  // Removes the tray icon, if one was added (shutdown, restart). UI thread.
  void removeTrayIcon();

  // ---- account sign-in (auth.cpp) ----
  // The session check in verbose mode; bound page function (UI thread, holds it
  // for the request) and run on background tasks. Returns an error only when the
  // session request cannot be built; every other outcome is told through the
  // sign-in state and, in verbose mode, the log.
  common::Error refreshSession() { return refreshSessionWithLog(true); }
  // The same check without its three log lines (after background refreshes).
  common::Error refreshSessionQuiet() { return refreshSessionWithLog(false); }
  common::Error refreshSessionWithLog(bool verbose);
  // Sign-out: tells the service (at most `authLimits.logout`), then always signs
  // out locally. Bound page function.
  void logoutSSO();
  // Starts one browser sign-in on a task of its own and returns at once. Bound
  // page function.
  void loginSSO();
  // The whole browser sign-in; the task of `loginSSO` runs it.
  common::Error runLauncherLoginFlow();
  // The in-memory token (plain); empty when signed out.
  std::string authToken();
  // Stores the token and saves the settings (outside the lock).
  void setAuthToken(const std::string& token);
  void clearAuthToken() { setAuthToken(""); }
  // Sets the three sign-in fields together; does not refresh the page.
  void setAuth(bool ok, const std::string& email, const std::string& status);
  // Limits of the sign-in's network waits (tests shorten them).
  AuthLimits authLimits;

  // ---- self-update (self_update.cpp) ----
  // Start-up, before the window and any background task: records the running
  // build in runtime.json and drops a staged entry that is not newer than it.
  void recordRuntimeState();
  // Start-up, right after `recordRuntimeState`: re-arms a staged update that is
  // newer than this build and still passes its check; clears it otherwise.
  void restoreStagedUpdate();
  // Runs the update scheduler until `ctx` is cancelled (start-up passes a context
  // that is never cancelled; tests cancel it). A background refresh every
  // `period` (60 s), the first one period after the start; a tick that fell due
  // during a long refresh is held once, further ones are dropped.
  void selfUpdateScheduler(const common::ContextPtr& ctx);
  void selfUpdateScheduler(const common::ContextPtr& ctx, std::chrono::steady_clock::duration period);
  // Page function, UI thread: checks the staged executable, starts it in updater
  // mode and ends the process with code 0 through `exitProcess`. Returns only on
  // failure (or when a test's `exitProcess` returns).
  common::Error restartLauncher();
  // The update check after each loaded manifest; runs under manifestMu_ on the
  // refresh's thread. `verbose`: foreground refresh. Never fails: it logs.
  void checkSelfUpdate(const manifest::Manifest& m, bool verbose);
  // Whether the update record is ready for exactly `version` with a path.
  bool updateReadyFor(const std::string& version);
  // Fills the update record (and the page's restart prompt), then persists it.
  void setUpdateReady(const std::string& version, const std::string& path, const std::string& sha256,
                      const std::string& updateURL);
  // The path of a valid staged file of `version`; empty when none is staged. An
  // invalid one is deleted (when it is a file), its runtime.json entry cleared,
  // and the reason returned.
  common::Result<std::string> findStagedUpdate(const std::string& version, const std::string& expectedSHA);
  // Read-modify-write of runtime.json: the runtime fields of this build and the
  // staged entry; `clearStagedUpdate` removes the staged entry only.
  void persistStagedUpdate(const std::string& version, const std::string& path, const std::string& sha256,
                           const std::string& updateURL);
  void clearStagedUpdate();
  // How `restartLauncher` ends the process: at once, without any shutdown
  // (std::_Exit) when empty. Tests set a function that returns.
  std::function<void(int code)> exitProcess;

  // ---- hooks filled by later parts of the launcher ----

  // Options for the HTTP clients made by the refresh (tests point them at a
  // test authority); empty: the system's trusted certificates.
  std::string httpCAFile;

  // Starts `task` on a detached background thread that this state keeps count of.
  void startTask(std::function<void()> task);
  // Blocks until every task started by `startTask` has ended.
  void waitForTasks();

 private:
  platform::Desktop& desktop_;
  platform::WebViewHost* w_ = nullptr;  // written once at start-up, then read without a lock

  std::mutex mu_;
  std::mutex manifestMu_;
  // Guarded by mu_:
  Settings settings_;
  manifest::ManifestPtr manifest_;
  std::vector<std::string> logLines_;
  std::string progress_;
  bool progressActive_ = false;
  double progressPercent_ = 0;
  bool operationActive_ = false;
  std::string operationName_;
  std::function<void()> operationCancel_;
  bool operationCanceling_ = false;
  std::string authEmail_;
  bool authOK_ = false;
  std::string authText_;
  LauncherUpdate update_;
  // Window shell, guarded by mu_:
  bool trayAdded_ = false;  // the tray icon has been added; removeTrayIcon keeps it set

  // Account sign-in, guarded by mu_:
  // Whether the stored token is still `sent`; if so, also clears it (when
  // `clear`) and sets the three sign-in fields, all under one hold of mu_.
  bool setAuthIfToken(const std::string& sent, bool clear, bool ok, const std::string& email,
                      const std::string& status);
  // Ends with the state: pending requests and sign-in flows stop waiting.
  common::ContextPtr authLife_ = common::Context::WithCancel(nullptr);

  // Self-update, guarded by mu_:

  struct TaskTracker {
    std::mutex mu;
    std::condition_variable cv;
    int running = 0;
  };
  std::shared_ptr<TaskTracker> tasks_ = std::make_shared<TaskTracker>();
};

}  // namespace launcher
