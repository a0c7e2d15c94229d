#include "launcher/settings.h"

#include <cstdlib>
#include <mutex>
#include <utility>
#include <vector>

#include "common/flat_json.h"
#include "common/fs.h"
#include "common/path.h"
#include "common/text.h"
#include "launcher/build_config.h"

namespace launcher {
namespace {

constexpr const char* kConfigFolderName = "MorvikLauncher";
constexpr const char* kSettingsFileName = "settings.json";

constexpr const char* kKeyManifestURL = "manifestUrl";
constexpr const char* kKeyInstallDir = "installDir";
constexpr const char* kKeyAuthToken = "authToken";

// The value of an environment variable; empty when unset.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// Held for the whole of a save, so two saves never interleave their writes.
std::mutex& SaveMutex() {
  static std::mutex mu;
  return mu;
}

}  // namespace

std::string defaultManifestURL() { return std::string(kSiteURL) + "/launcher/manifest/v1.json"; }

Settings defaultSettings() { return Settings{defaultManifestURL(), defaultInstallDir(), ""}; }

std::string configDir() {
  std::string base = Env("APPDATA");
  if (base.empty()) {
    // The XDG rules say a relative value is to be ignored.
    std::string xdg = Env("XDG_CONFIG_HOME");
    if (!xdg.empty() && xdg.front() == '/') base = xdg;
  }
  if (base.empty()) {
    std::string home = Env("HOME");
    if (!home.empty()) base = common::JoinPath(home, ".config");
  }
  return common::JoinPath(base.empty() ? "." : base, kConfigFolderName);
}

std::string defaultInstallDir() {
  std::string base = Env("USERPROFILE");
  if (base.empty()) {
    std::string home = Env("HOME");
    if (!home.empty()) base = common::JoinPath(home, "Games");
  } else {
    base = common::JoinPath(base, "Games");
  }
  return common::JoinPath(base.empty() ? "." : base, "MORVIK-KZ9");
}

std::string settingsPath() { return common::JoinPath(configDir(), kSettingsFileName); }

Settings loadSettings(platform::Desktop& desktop) {
  Settings s = defaultSettings();
  std::string storedToken;

  if (common::Result<std::string> text = common::ReadFile(settingsPath())) {
    // An invalid document changes nothing; the error itself is of no use here.
    if (common::Result<std::vector<common::FlatMember>> members = common::ReadFlatJSON(*text)) {
      for (const common::FlatMember& m : *members) {
        if (!m.value) continue;  // null or not a text: the field stays as it is
        if (common::EqualFold(m.key, kKeyManifestURL)) {
          s.ManifestURL = *m.value;
        } else if (common::EqualFold(m.key, kKeyInstallDir)) {
          s.InstallDir = *m.value;
        } else if (common::EqualFold(m.key, kKeyAuthToken)) {
          storedToken = *m.value;
        }
      }
    }
  }

  if (!storedToken.empty()) s.AuthToken = unprotectAuthToken(desktop, storedToken);
  if (s.ManifestURL.empty()) s.ManifestURL = defaultManifestURL();
  if (s.InstallDir.empty()) s.InstallDir = defaultInstallDir();

  saveSettings(desktop, s);
  return s;
}

void saveSettings(platform::Desktop& desktop, const Settings& s) {
  std::lock_guard<std::mutex> lock(SaveMutex());

  std::string path = settingsPath();
  if (common::MakeDirs(common::DirName(path), 0755)) return;

  std::vector<std::pair<std::string, std::string>> members = {
      {kKeyManifestURL, s.ManifestURL},
      {kKeyInstallDir, s.InstallDir},
  };
  if (!s.AuthToken.empty()) {
    // Without protection the token stays out of the file; it is never written in
    // plain text.
    if (common::Result<std::string> stored = protectAuthToken(desktop, s.AuthToken)) {
      members.emplace_back(kKeyAuthToken, *stored);
    }
  }
  // A failed write leaves the old file in place; the settings live on in memory.
  (void)common::WriteFileAtomic(path, common::WriteFlatJSON(members), 0644);
}

common::Result<std::string> protectAuthToken(platform::Desktop& desktop, const std::string& token) {
  return desktop.protectToken(token);
}

std::string unprotectAuthToken(platform::Desktop& desktop, const std::string& stored) {
  common::Result<std::string> token = desktop.unprotectToken(stored);
  if (!token) return stored;
  return std::move(token).value();
}

}  // namespace launcher
