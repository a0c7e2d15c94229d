// In-memory stand-ins for the web view host and the desktop, for tests.
//
// FakeHost runs dispatched tasks in order on a UI thread that the test owns
// (call `run()` on a thread of the test, or `startUIThread()`), records every
// evaluated script, and lets a test call bound functions as the page would: on
// the UI thread, waiting for the result. An exception that escapes a bound
// function is handed to the calling test rather than ending the UI thread.
//
// FakeDesktop answers the folder dialog from a script, records opened URLs and
// started processes, and "protects" tokens with a reversible marker (tests of
// the real protection use the platform's own implementation).
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/desktop.h"
#include "platform/host.h"

namespace platform {

class FakeHost : public WebViewHost {
 public:
  FakeHost() = default;
  ~FakeHost() override;

  common::Error bind(const std::string& name, BoundFunction fn) override;
  void dispatch(std::function<void()> task) override;
  void evaluate(const std::string& script) override;
  void navigate(const std::string& url) override;
  void* window() override { return this; }
  void run() override;
  void terminate() override;
  void destroy() override {}

  // Runs `run()` on a thread of its own until `stopUIThread()` or destruction.
  void startUIThread();
  void stopUIThread();
  // Calls a bound function as the page would, on the UI thread, and waits.
  // An exception thrown by the function is rethrown here.
  CallResult call(const std::string& name, const nlohmann::json& args = nlohmann::json::array());

  // What the page receives for one call.
  struct PageReply {
    bool rejected = false;  // the promise is rejected with `text`
    std::string text;       // resolved: the JSON text of the value ("null" when absent)
  };
  // Like `call`, and turns the outcome into the text the page receives, on the
  // UI thread, as a real bridge does. The serialisation is strict: a value or a
  // message that is not valid UTF-8 throws here (nlohmann's type_error 316), as
  // it would break the real bridge.
  PageReply reply(const std::string& name, const nlohmann::json& args = nlohmann::json::array());
  // Waits until every task queued so far has run.
  void drain();

  std::vector<std::string> evaluations() const;
  std::vector<std::string> navigations() const;
  std::vector<std::string> boundNames() const;
  // Names that `bind` refuses (to test bind failures).
  void refuseBinding(const std::string& name);

 private:
  BoundFunction lookup(const std::string& name);

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool terminated_ = false;
  std::map<std::string, BoundFunction> bound_;
  std::vector<std::string> boundOrder_;
  std::vector<std::string> refused_;
  std::vector<std::string> evaluations_;
  std::vector<std::string> navigations_;
  std::thread uiThread_;
};

class FakeDesktop : public Desktop {
 public:
  common::Error makeBorderless(void* window) override;
  common::Error minimize(void* window) override;
  common::Error beginDrag(void* window) override;
  void showWindow(void* window) override;
  void hideWindow(void* window) override;
  common::Error addTrayIcon(void* window, const std::string& tooltip, std::function<void()> onActivate) override;
  void removeTrayIcon() override;
  common::Result<std::string> chooseFolder(void* owner, const std::string& title) override;
  common::Error openURL(const std::string& url) override;
  common::Error startProcess(const std::string& program, const std::vector<std::string>& args,
                             const std::string& workDir) override;
  bool isElevationRequired(const common::Error& startError) override;
  common::Error waitProcess(int pid, std::chrono::milliseconds timeout) override;
  int currentProcessId() override;
  common::Result<std::string> executablePath() override;
  common::Result<std::string> protectToken(const std::string& token) override;
  common::Result<std::string> unprotectToken(const std::string& stored) override;

  // The next answers of the folder dialog, in order; when none is left the
  // dialog reports that the player cancelled.
  void scriptFolderAnswer(common::Result<std::string> answer);
  // Clicks the tray icon: runs the callback given to addTrayIcon, if any.
  void clickTray();
  // Hands every address given to openURL also to `opener` (after recording it);
  // openURL then returns the opener's result. Empty: nothing is opened.
  void setURLOpener(std::function<common::Error(const std::string&)> opener);
  std::vector<std::string> calls() const;  // "minimize", "openURL https://..." and so on
  std::vector<std::string> dialogTitles() const;
  // Failures to answer with: every process start, the elevation test of a failed
  // start, the next tray icon added (empty: success).
  void scriptStartError(common::Error err);
  void scriptElevationRequired(bool required);
  void scriptTrayError(common::Error err);

 private:
  void record(std::string call);
  mutable std::mutex mu_;
  std::deque<common::Result<std::string>> folderAnswers_;
  std::vector<std::string> calls_;
  std::vector<std::string> titles_;
  std::function<void()> trayActivate_;
  common::Error startError_;
  bool elevationRequired_ = false;
  common::Error trayError_;
  std::function<common::Error(const std::string&)> urlOpener_;
};

}  // namespace platform
