// What the launcher needs of the desktop besides the web view: window commands,
// the notification-area icon, the folder dialog, the URL opener, processes, the
// running executable, and protection of the session token for the current user.
//
// One implementation per platform (platform/linux), chosen by the build; tests
// use platform/fake. The core never includes a toolkit header.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "common/error.h"

namespace platform {

class Desktop {
 public:
  virtual ~Desktop() = default;

  // Window commands on the native window of the host. UI thread.
  virtual common::Error makeBorderless(void* window) = 0;
  virtual common::Error minimize(void* window) = 0;
  // Starts moving the window with the mouse from the current pointer position.
  virtual common::Error beginDrag(void* window) = 0;
  virtual void showWindow(void* window) = 0;
  virtual void hideWindow(void* window) = 0;

  // Notification-area icon; `onActivate` runs on the UI thread when the player
  // clicks it. UI thread.
  virtual common::Error addTrayIcon(void* window, const std::string& tooltip, std::function<void()> onActivate) = 0;
  virtual void removeTrayIcon() = 0;

  // Modal folder dialog. An empty path means the player cancelled. UI thread.
  virtual common::Result<std::string> chooseFolder(void* owner, const std::string& title) = 0;

  // Opens an http or https address in the system browser. Any thread.
  virtual common::Error openURL(const std::string& url) = 0;

  // Starts a program without waiting for it. Any thread.
  virtual common::Error startProcess(const std::string& program, const std::vector<std::string>& args,
                                     const std::string& workDir) = 0;
  // Whether a failed start asked for elevation (never on Linux).
  virtual bool isElevationRequired(const common::Error& startError) = 0;
  // Waits for process `pid` to end; an error when it is still running after `timeout`.
  virtual common::Error waitProcess(int pid, std::chrono::milliseconds timeout) = 0;
  virtual int currentProcessId() = 0;
  virtual common::Result<std::string> executablePath() = 0;

  // Token protection for the current user. `protectToken` gives the stored
  // text; `unprotectToken` gives the token back, or an error when the text is
  // not a protected value of this user (the caller then uses it as a plain token).
  virtual common::Result<std::string> protectToken(const std::string& token) = 0;
  virtual common::Result<std::string> unprotectToken(const std::string& stored) = 0;
};

}  // namespace platform
