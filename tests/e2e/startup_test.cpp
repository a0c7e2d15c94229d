// The start-up sequence on the fake host and desktop: what gets bound, logged,
// hooked and loaded, and what a failed bind, a failed page unpack or a missing
// window do.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <future>
#include <thread>

#include "launcher/app_state.h"
#include "launcher/startup.h"
#include "platform/fake/fake_platform.h"
#include "support/http_server.h"
#include "support/temp_dir.h"
#include "ui/ui.h"

namespace {

using namespace std::chrono_literals;

const std::vector<std::string> kBoundNames = {
    "getState",       "appendUILog", "refreshManifest", "refreshSession", "chooseClientDir", "runMainAction",
    "checkClient",    "repairClient", "downloadFullClient", "cancelOperation", "play",         "loginSSO",
    "logoutSSO",      "restartLauncher", "openLink",      "minimizeWindow", "closeWindow",     "dragWindow"};

class Startup : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("APPDATA", dir.sub("appdata").c_str(), 1);
    test::WriteFile(dir.sub("appdata/MorvikLauncher/settings.json"),
                    "{\"manifestUrl\": \"http://127.0.0.1:" + std::to_string(test::FreePort()) +
                        "/m.json\", \"installDir\": \"" + dir.sub("client") + "\"}");
    platform.createHost = [this](const platform::WebViewOptions& o) -> platform::WebViewHost* {
      options = o;
      return withHost ? &host : nullptr;
    };
    platform.schedulerContext = scheduler;
  }
  void TearDown() override {
    scheduler->Cancel();
    app.waitForTasks();
  }

  // Runs the launcher on a thread of its own (its UI thread) until the page is
  // loaded, then closes it the way the window does; returns the exit code.
  int runAndClose() {
    std::promise<int> code;
    auto result = code.get_future();
    std::thread ui([&] { code.set_value(launcher::runLauncher(app, platform, {})); });
    const bool loaded = [&] {
      for (int i = 0; i < 500; ++i) {
        if (!host.navigations().empty() || result.wait_for(0s) == std::future_status::ready) return true;
        std::this_thread::sleep_for(10ms);
      }
      return false;
    }();
    EXPECT_TRUE(loaded);
    // As after a game start: the window went to the tray.
    if (trayBeforeClose) host.dispatch([this] { app.minimizeToTray(); });
    // Queued, so that it ends the loop even when the loop has not started yet.
    host.dispatch([this] { host.terminate(); });
    ui.join();
    return result.get();
  }

  std::vector<std::string> log() { return app.getState().Log; }

  test::TempDir dir;
  platform::FakeHost host;
  platform::FakeDesktop desktop;
  launcher::AppState app{desktop};
  launcher::StartupPlatform platform;
  common::ContextPtr scheduler = common::Context::WithCancel(nullptr);
  bool withHost = true;
  bool trayBeforeClose = false;
  platform::WebViewOptions options;
};

TEST_F(Startup, OpensTheWindowLoadsThePageAndClosesWithZero) {
  trayBeforeClose = true;
  EXPECT_EQ(runAndClose(), 0);
  const std::string config = dir.sub("appdata/MorvikLauncher");
  auto lines = log();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "Launcher v0.3.13");
  EXPECT_EQ(lines[1], "Config: " + config + "/settings.json");
  EXPECT_EQ(lines[2], "Client directory: " + dir.sub("client"));
  EXPECT_EQ(host.navigations(), std::vector<std::string>{ui::fileURL(config + "/ui/0.3.13/index.html")});
  EXPECT_TRUE(test::Exists(config + "/ui/0.3.13/assets/morvik-mark.png"));
  EXPECT_EQ(options.title, "MORVIK Launcher");
  EXPECT_EQ(options.width, 1180);
  EXPECT_EQ(options.height, 820);
  EXPECT_TRUE(options.center);
  EXPECT_TRUE(options.autoFocus);
  EXPECT_FALSE(options.debug);
  EXPECT_EQ(options.userDataFolder, config + "/WebView2");
  // Frameless before the page; the tray icon of a game start removed after the loop.
  auto calls = desktop.calls();
  auto at = [&](const std::string& c) { return std::find(calls.begin(), calls.end(), c) - calls.begin(); };
  ASSERT_LT(at("makeBorderless"), static_cast<long>(calls.size()));
  ASSERT_LT(at("addTrayIcon MORVIK Launcher"), static_cast<long>(calls.size()));
  ASSERT_LT(at("removeTrayIcon"), static_cast<long>(calls.size()));
  EXPECT_LT(at("makeBorderless"), at("addTrayIcon MORVIK Launcher"));
  EXPECT_LT(at("addTrayIcon MORVIK Launcher"), at("removeTrayIcon"));
}

// Complete once the window shell, sign-in and self-update names are all bound.
TEST_F(Startup, BindsTheEighteenPageFunctionsInOrder) {
  runAndClose();
  EXPECT_EQ(host.boundNames(), kBoundNames);
}

TEST_F(Startup, AFailedBindIsLoggedAndTheOthersAreStillBound) {
  host.refuseBinding("refreshManifest");
  EXPECT_EQ(runAndClose(), 0);
  auto lines = log();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "Bridge bind failed for refreshManifest: binding refused by the test host: refreshManifest"),
            lines.end());
  auto bound = host.boundNames();
  EXPECT_EQ(std::find(bound.begin(), bound.end(), "refreshManifest"), bound.end());
  EXPECT_NE(std::find(bound.begin(), bound.end(), "getState"), bound.end());
  EXPECT_NE(std::find(bound.begin(), bound.end(), "runMainAction"), bound.end());
  EXPECT_EQ(host.navigations().size(), 1u);
}

TEST_F(Startup, PageFilesThatCannotBeWrittenShowABlankPage) {
  test::WriteFile(dir.sub("appdata/MorvikLauncher/ui"), "a file, not a folder");
  EXPECT_EQ(runAndClose(), 0);
  EXPECT_EQ(host.navigations(), std::vector<std::string>{"about:blank"});
  auto lines = log();
  EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                         [](const std::string& l) { return l.rfind("UI unpack failed: ", 0) == 0; }),
            lines.end());
}

TEST_F(Startup, WithoutAWindowTheLauncherEndsWithZero) {
  withHost = false;
  EXPECT_EQ(launcher::runLauncher(app, platform, {}), 0);
  EXPECT_TRUE(host.navigations().empty());
  EXPECT_TRUE(host.boundNames().empty());
  EXPECT_EQ(log().at(0), "Launcher v0.3.13");
}

}  // namespace
