// morvik-launcher: the launcher program on Linux.
//
// Everything happens in `launcher::runLauncher`; this file only wires the GTK
// web view host and the Linux desktop to it. The state, the desktop and the host
// are made once and never destroyed: background tasks (an operation, the sign-in
// flow, the update scheduler) may still run when the window closes, and the
// process leaves through _exit so that no destructor, static or otherwise, runs
// under them.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "launcher/app_state.h"
#include "launcher/settings.h"
#include "launcher/startup.h"
#include "platform/linux/desktop_linux.h"
#include "platform/linux/webview_host.h"

int main(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);

  auto* desktop = new platform::LinuxDesktop([] { return launcher::configDir(); });
  auto* app = new launcher::AppState(*desktop);

  launcher::StartupPlatform platform;
  platform.createHost = [desktop](const platform::WebViewOptions& options) -> platform::WebViewHost* {
    // Addresses the page tries to open go to the system browser (http and https only).
    auto host = platform::GtkWebViewHost::Create(options, [desktop](const std::string& url) {
      (void)desktop->openURL(url);
    });
    return host.release();
  };

  const int code = launcher::runLauncher(*app, platform, args);
  std::fflush(nullptr);
  _exit(code);
}
