// A launcher state wired to the fake host and desktop, with its configuration
// folder and client folder in a temporary directory.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include "launcher/app_state.h"
#include "launcher/manifest_refresh.h"
#include "platform/fake/fake_platform.h"
#include "support/temp_dir.h"

namespace test {

class LauncherFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("APPDATA", dir.sub("appdata").c_str(), 1);
    host.startUIThread();
    app = std::make_unique<launcher::AppState>(desktop);
    launcher::Settings s;
    s.ManifestURL = "http://127.0.0.1:1/manifest.json";
    s.InstallDir = clientDir();
    app->setSettings(s);
    app->setManifest(launcher::bootstrapManifest());
    app->setHost(&host);
  }
  void TearDown() override {
    app->waitForTasks();
    host.drain();
    app.reset();
    host.stopUIThread();
  }

  std::string clientDir() const { return dir.sub("client"); }
  std::vector<std::string> log() { return app->getState().Log; }
  // Runs one operation to its end.
  void finish() { app->waitForTasks(); }

  TempDir dir;
  platform::FakeHost host;
  platform::FakeDesktop desktop;
  std::unique_ptr<launcher::AppState> app;
};

}  // namespace test
