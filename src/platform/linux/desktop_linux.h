// The Linux desktop: window commands on the host's GTK window, the tray icon,
// the folder dialog, the URL opener, processes and token protection.
//
// Window commands, the tray icon and the folder dialog run on the UI thread (the
// thread of the GTK web view host). `openURL`, the process functions and the
// token functions may be called from any thread.
//
// Tray: a GtkStatusIcon, which shows in the XEmbed notification areas of X11
// desktops and reports left, double and right clicks as such, so a click can
// restore the window without a menu. (An AppIndicator would show on more
// desktops but always opens a menu on click.) When no notification area is
// present at all, hiding the window would leave the player no way back, so
// `hideWindow` minimizes it to the taskbar instead.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <string>

#include "platform/desktop.h"
#include "platform/linux/token_vault.h"

namespace platform {

class LinuxDesktop : public Desktop {
 public:
  // `configDir` yields the folder of the token key (see TokenVault).
  explicit LinuxDesktop(std::function<std::string()> configDir);
  ~LinuxDesktop() override;
  LinuxDesktop(const LinuxDesktop&) = delete;
  LinuxDesktop& operator=(const LinuxDesktop&) = delete;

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

  // Whether an XEmbed notification area runs on the window's screen.
  static bool TrayAvailable(GtkWindow* window);

 private:
  static void OnTrayActivate(GObject*, gpointer self);
  static void OnTrayPopup(GObject*, guint, guint, gpointer self);

  TokenVault vault_;
  GObject* tray_ = nullptr;  // the GtkStatusIcon, UI thread only
  std::function<void()> onTrayActivate_;
};

}  // namespace platform
