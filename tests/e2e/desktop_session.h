// The real desktop for end-to-end tests: an Xvfb display on a free number with
// the openbox window manager and, on request, an XEmbed notification area
// (trayer); a WebDriver session that starts the launcher and drives its page;
// and small X11 helpers (windows, screenshots).
//
// Every process here is started by the test and ended by it, by its own pid.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace e2e {

// Starts `argv` with the current environment plus `env`, its output into
// `logFile` (or the null device when empty). Returns the pid.
pid_t Spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
            const std::string& logFile = "");
// Sends SIGTERM (then SIGKILL after a while) to `pid` and reaps it.
void Stop(pid_t pid);
// Whether process `pid` is still there.
bool Alive(pid_t pid);

// Polls `pred` every 50 ms until it holds or `timeout` has passed.
bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout);

// Runs a shell command and returns its standard output.
std::string Capture(const std::string& command);

class XSession {
 public:
  static constexpr int kWidth = 1600;
  static constexpr int kHeight = 1000;

  explicit XSession(bool withTray = false);
  ~XSession();
  XSession(const XSession&) = delete;
  XSession& operator=(const XSession&) = delete;

  bool ok() const { return ok_; }
  const std::string& display() const { return display_; }
  // `command` run with this display.
  std::string run(const std::string& command) const;
  // Saves the whole screen as `name`.png in the screenshot folder.
  void screenshot(const std::string& name) const;

  // Top-level client windows whose name is `title` (X window ids in hex).
  std::vector<std::string> windowsNamed(const std::string& title) const;
  // Whether window `id` is viewable (mapped).
  bool viewable(const std::string& id) const;
  struct Geometry {
    int x = 0, y = 0, width = 0, height = 0;
  };
  Geometry geometry(const std::string& id) const;
  // The value of property `name` on window `id` as xprop prints it.
  std::string property(const std::string& id, const std::string& name) const;
  // Child windows embedded in the notification area.
  std::vector<std::string> trayIcons() const;

 private:
  std::string display_;
  pid_t xvfb_ = -1;
  pid_t wm_ = -1;
  pid_t tray_ = -1;
  bool ok_ = false;
};

// A WebDriver session on the launcher, started through WebKitWebDriver. The
// launcher runs inside a small wrapper that records its pid and its exit code.
class LauncherSession {
 public:
  // Starts the launcher program `program` with `workDir` for the driver's files;
  // `env` is added to the launcher's environment (APPDATA and so on).
  LauncherSession(const XSession& x, const std::string& program, const std::string& workDir,
                  std::map<std::string, std::string> env);
  ~LauncherSession();
  LauncherSession(const LauncherSession&) = delete;
  LauncherSession& operator=(const LauncherSession&) = delete;

  bool ok() const { return !sessionId_.empty(); }
  const std::string& error() const { return error_; }
  pid_t launcherPid() const;
  // The launcher's exit code once it has ended, or -1.
  int exitCode() const;

  // Runs `body` in the page as an async script: `done(value)` ends it. Returns
  // the value, or an object {"webdriverError": ...} when the script failed.
  nlohmann::json run(const std::string& body, std::chrono::seconds timeout = std::chrono::seconds(20));
  // Clicks the element `css` from inside the page, after the script has
  // answered: for buttons that take the window away (minimise, close), whose
  // WebDriver click would wait for a page that is no longer shown.
  bool press(const std::string& css);
  // Clicks the element matched by `css` as a player would.
  bool click(const std::string& css);
  // Clicks the element matched by `css` with the X pointer of `x`, inside the
  // window `window`. For buttons that hide the window (Play): the WebDriver
  // click may wait for ever for a window that is no longer shown.
  bool pointerClick(const XSession& x, const std::string& window, const std::string& css);
  // Text of the element matched by `css` ("" when absent).
  std::string text(const std::string& css);
  // Polls the page until `css`'s text contains `part`.
  bool waitForText(const std::string& css, const std::string& part, std::chrono::milliseconds timeout);
  // The page's current snapshot through the real bridge.
  nlohmann::json state();

 private:
  nlohmann::json request(const std::string& method, const std::string& path, const nlohmann::json& body,
                         int timeoutSeconds = 30);

  std::string dir_;
  pid_t driver_ = -1;
  int port_ = 0;
  std::string sessionId_;
  std::string error_;
};

}  // namespace e2e
