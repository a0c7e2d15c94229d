// A launcher state wired to the fake host, a desktop whose token protection is
// the real one, and the fake account service over HTTPS on loopback (trusted
// through a test authority).
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

#include "fake_account/fake_account.h"
#include "launcher/app_state.h"
#include "launcher/manifest_refresh.h"
#include "launcher/settings.h"
#include "platform/fake/fake_platform.h"
#include "platform/linux/token_vault.h"
#include "support/temp_dir.h"
#include "support/tls.h"

namespace test {

// The fake desktop with the platform's own token protection, so that what lands
// in settings.json is what the launcher would really write.
class VaultDesktop : public platform::FakeDesktop {
 public:
  common::Result<std::string> protectToken(const std::string& token) override { return vault_.protect(token); }
  common::Result<std::string> unprotectToken(const std::string& stored) override { return vault_.unprotect(stored); }

 private:
  platform::TokenVault vault_{[] { return launcher::configDir(); }};
};

class AuthFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    certs_ = new TestCertificates;
    MakeTestCertificates(*certs_);
  }
  static void TearDownTestSuite() {
    delete certs_;
    certs_ = nullptr;
  }

  void SetUp() override {
    ::setenv("APPDATA", dir.sub("appdata").c_str(), 1);
    service =
        std::make_unique<fake_account::Service>(fake_account::Service::Options{certs_->certFile, certs_->keyFile});
    ASSERT_TRUE(service->start().ok());
    host.startUIThread();
    app = std::make_unique<launcher::AppState>(desktop);
    launcher::Settings s;
    s.ManifestURL = "http://127.0.0.1:1/manifest.json";
    s.InstallDir = dir.sub("client");
    app->setSettings(s);
    useAccountURL(service->baseURL() + "/");
    app->setHost(&host);
    app->httpCAFile = certs_->caFile;
  }

  void TearDown() override {
    if (app) {
      app->waitForTasks();
      host.drain();
      app.reset();
    }
    host.stopUIThread();
    service->stop();
  }

  // Installs a manifest whose `auth.accountUrl` is `url`.
  void useAccountURL(const std::string& url) {
    auto m = std::make_shared<manifest::Manifest>(*launcher::bootstrapManifest());
    m->Auth.AccountURL = url;
    app->setManifest(m);
  }

  std::vector<std::string> log() { return app->getState().Log; }
  nlohmann::ordered_json snapshot() { return app->getState().toJSON(); }
  std::string settingsFile() { return Exists(launcher::settingsPath()) ? ReadFile(launcher::settingsPath()) : ""; }
  // The token as settings.json holds it (opened with the user's key); empty
  // when the file has no `authToken`.
  std::string storedToken() {
    auto j = nlohmann::json::parse(settingsFile(), nullptr, false);
    if (!j.is_object() || !j.contains("authToken")) return "";
    return launcher::unprotectAuthToken(desktop, j["authToken"].get<std::string>());
  }

  // `secret` has left the process nowhere but in protected form: not in the
  // snapshot the page gets, the log, the scripts run in the page, or the bytes
  // of settings.json.
  void expectSecretKept(const std::string& secret) {
    ASSERT_FALSE(secret.empty());
    host.drain();
    EXPECT_EQ(snapshot().dump().find(secret), std::string::npos) << "token in the snapshot";
    for (const auto& line : log()) EXPECT_EQ(line.find(secret), std::string::npos) << "token in the log: " << line;
    for (const auto& s : host.evaluations()) EXPECT_EQ(s.find(secret), std::string::npos) << "token in the page";
    EXPECT_EQ(settingsFile().find(secret), std::string::npos) << "plain token in settings.json";
  }

  static TestCertificates* certs_;
  TempDir dir;
  platform::FakeHost host;
  VaultDesktop desktop;
  std::unique_ptr<fake_account::Service> service;
  std::unique_ptr<launcher::AppState> app;
};

inline TestCertificates* AuthFixture::certs_ = nullptr;

}  // namespace test
