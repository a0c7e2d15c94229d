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
  // Starts the game; until the game start is built in, the hook below answers.
  common::Error play();

  // ---- game start and window shell (window_shell.cpp) ----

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

  // ---- hooks filled by later parts of the launcher ----
  // Update check after each loaded manifest (runs before the refresh goes on).
  std::function<void(const manifest::ManifestPtr&, bool verbose)> checkSelfUpdateHook;
  // The game start of the main action "play".
  std::function<common::Error()> playHook;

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
