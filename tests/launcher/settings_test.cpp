/*
 * Tests how the launcher loads and saves its settings. Covered are the defaults, reading the JSON
 * file over them, rewriting it in one fixed layout, keeping the auth token protected through the
 * desktop, and working out folders from environment variables. The fixture points APPDATA and
 * USERPROFILE into a temporary folder, so every load and save lands there, and it restores the
 * four path variables afterwards. VaultDesktop gives a real token vault in the configuration
 * folder, while all of its window and process calls fail or do nothing. Layout builds the exact
 * bytes expected for a file without a token, and storedToken reads back the protected value as
 * written.
 */
#include "launcher/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "launcher/build_config.h"
#include "platform/desktop.h"
#include "platform/linux/token_vault.h"
#include "support/temp_dir.h"

namespace {

using common::Error;
using common::Result;
using launcher::Settings;

// A desktop that protects tokens with a real vault in the configuration folder and
// has nothing else to offer.
class VaultDesktop : public platform::Desktop {
 public:
  // The vault gets its folder through a callback rather than a fixed path, so the folder is worked
  // out from the environment when the vault asks for it, after SetUp has redirected APPDATA.
  VaultDesktop() : vault_([] { return launcher::configDir(); }) {}

  // Each window, tray and process call returns the same error or does nothing, and none of the
  // settings tests calls them.
  Error makeBorderless(void*) override { return Unavailable(); }
  Error minimize(void*) override { return Unavailable(); }
  Error beginDrag(void*) override { return Unavailable(); }
  void showWindow(void*) override {}
  void hideWindow(void*) override {}
  Error addTrayIcon(void*, const std::string&, std::function<void()>) override { return Unavailable(); }
  void removeTrayIcon() override {}
  Result<std::string> chooseFolder(void*, const std::string&) override { return Unavailable(); }
  Error openURL(const std::string&) override { return Unavailable(); }
  Error startProcess(const std::string&, const std::vector<std::string>&, const std::string&) override {
    return Unavailable();
  }
  bool isElevationRequired(const Error&) override { return false; }
  Error waitProcess(int, std::chrono::milliseconds) override { return Unavailable(); }
  int currentProcessId() override { return 0; }
  Result<std::string> executablePath() override { return Unavailable(); }

  // Only the token calls are real. They forward to the vault, whose key file lives in the
  // configuration folder, so token.key appears beside settings.json once a token has been
  // protected.
  Result<std::string> protectToken(const std::string& token) override { return vault_.protect(token); }
  Result<std::string> unprotectToken(const std::string& stored) override { return vault_.unprotect(stored); }

  // Lets a test open or make protected values with the same key that the launcher uses.
  const platform::TokenVault& vault() const { return vault_; }

 private:
  // The one error returned by every call that this desktop does not offer.
  static Error Unavailable() { return Error::New("not available in this test"); }
  platform::TokenVault vault_;
};

// An empty variable and an unset one are separate cases for the path code, so nullopt removes the
// variable instead of setting it to empty.
void SetEnv(const char* name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

// The file as the launcher must write it, for values without characters to escape.
std::string Layout(const std::string& manifest, const std::string& install) {
  // For example Layout("u", "/g") is a two-space indented object with manifestUrl before
  // installDir and no final newline. It never contains authToken, so it matches only files saved
  // with an empty token.
  return "{\n  \"manifestUrl\": \"" + manifest + "\",\n  \"installDir\": \"" + install + "\"\n}";
}

class SettingsTest : public ::testing::Test {
 protected:
  // These are the variables the path code reads. setenv changes the whole process, so each one is
  // saved before the test and put back after it.
  static constexpr const char* kVars[] = {"APPDATA", "XDG_CONFIG_HOME", "HOME", "USERPROFILE"};

  void SetUp() override {
    // Variables that are unset now stay out of saved_, so TearDown unsets them again.
    for (const char* name : kVars) {
      const char* v = std::getenv(name);
      if (v != nullptr) saved_[name] = v;
    }
    // The configuration folder comes from APPDATA and the default install folder from USERPROFILE.
    // XDG_CONFIG_HOME and HOME are left alone because a non-empty APPDATA is used first.
    SetEnv("APPDATA", tmp.sub("appdata"));
    SetEnv("USERPROFILE", tmp.sub("profile"));
  }
  void TearDown() override {
    for (const char* name : kVars) {
      auto it = saved_.find(name);
      // A variable that was unset at the start is unset again rather than set to an empty value.
      SetEnv(name, it == saved_.end() ? std::nullopt : std::optional<std::string>(it->second));
    }
  }

  // These paths hold only for the environment set in SetUp. Tests that change the environment ask
  // launcher::configDir instead.
  std::string configDir() const { return tmp.sub("appdata/MorvikLauncher"); }
  std::string settingsFile() const { return configDir() + "/settings.json"; }
  std::string defaultInstall() const { return tmp.sub("profile/Games/MORVIK-KZ9"); }

  // The authToken member of the file as written, or nullopt when it is absent.
  std::optional<std::string> storedToken() const {
    // parse throws on text that is not JSON, which fails the test. It is only called after a save
    // that wrote the file.
    auto doc = nlohmann::json::parse(test::ReadFile(settingsFile()));
    if (!doc.contains("authToken")) return std::nullopt;
    return doc["authToken"].get<std::string>();
  }

  // Removed with the fixture, together with every file a test wrote under it.
  test::TempDir tmp;
  VaultDesktop desktop;
  std::map<std::string, std::string> saved_;
};

TEST_F(SettingsTest, CleanStartWritesTheDefaultsByteForByte) {
  // A fixed umask of 022 makes the expected modes 0644 and 0755 independent of the runner's own
  // umask. The old mask goes back right after the load.
  mode_t oldMask = ::umask(022);
  // No settings file exists yet, so loading writes the defaults to disk at once.
  Settings s = launcher::loadSettings(desktop);
  ::umask(oldMask);

  // The default manifest address is the built-in site address followed by the manifest path.
  const std::string manifest = std::string(launcher::kSiteURL) + "/launcher/manifest/v1.json";
  EXPECT_EQ(s.ManifestURL, manifest);
  EXPECT_EQ(s.InstallDir, defaultInstall());
  EXPECT_EQ(s.AuthToken, "");
  EXPECT_EQ(launcher::settingsPath(), settingsFile());
  EXPECT_EQ(test::ReadFile(settingsFile()), Layout(manifest, defaultInstall()));

  struct stat st {};
  ASSERT_EQ(::stat(settingsFile().c_str(), &st), 0);
  // Only the permission bits are compared: 0644 for the file and 0755 for the folder made with it.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(::stat(configDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // Nothing else: no temporary file, and no key while there is no token.
  EXPECT_EQ(test::ListTree(configDir()), std::vector<std::string>{"settings.json"});

  // defaultSettings must give the same values as a clean start.
  Settings d = launcher::defaultSettings();
  EXPECT_EQ(d.ManifestURL, s.ManifestURL);
  EXPECT_EQ(d.InstallDir, s.InstallDir);
  EXPECT_EQ(d.AuthToken, "");
}

TEST_F(SettingsTest, LoadReadsOverTheDefaultsAndRewritesCanonically) {
  const std::string M = launcher::defaultManifestURL();
  const std::string D = defaultInstall();
  const std::string url = "https://mirror.example/m.json";
  struct Case {
    const char* name;
    std::string file;
    std::string manifest;
    std::string install;
  };
  // The cases run in order over one file, each overwriting the last. M and D are the default
  // manifest URL and install folder. A default is used wherever the key is missing, empty or not
  // text, and wherever the whole file is not exactly one JSON object. Keys match at the top level
  // only, ignoring letter case, including Unicode case folding, so a nested installDir or a near
  // miss such as install_dir is ignored. A blank value is not empty, so it is kept.
  const std::vector<Case> cases = {
      {"only installDir", R"({"installDir": "/srv/games/q"})", M, "/srv/games/q"},
      {"both keys", R"({"manifestUrl": ")" + url + R"(", "installDir": "/g"})", url, "/g"},
      {"other letter case and extra keys",
       R"({"InstallDIR": "/g/a", "extra": "x", "MANIFESTURL": ")" + url +
           R"(", "nested": {"installDir": "/no"}, "list": [1]})",
       url, "/g/a"},
      {"Unicode case folding of keys", R"({"manifeſtUrl": ")" + url + R"("})", url, D},  // U+017F folds to "s"
      {"near misses are other keys", R"({"install_dir": "/x", "installDirs": "/y", "manifest": "z"})", M, D},
      {"null and non-text values leave their field", R"({"manifestUrl": null, "installDir": 7, "authToken": false})", M,
       D},
      {"one bad value, the other key still applies", R"({"manifestUrl": ["a"], "installDir": "/g/b"})", M, "/g/b"},
      {"empty installDir", R"({"manifestUrl": ")" + url + R"(", "installDir": ""})", url, D},
      {"empty manifestUrl", R"({"manifestUrl": "", "installDir": "/g"})", M, "/g"},
      {"blanks are kept", R"({"manifestUrl": "   ", "installDir": " "})", "   ", " "},
      {"the later of two spellings wins", R"({"installDir": "/a", "INSTALLDIR": "/b"})", M, "/b"},
      {"not JSON", "not json at all", M, D},
      {"truncated", R"({"installDir": "/g")", M, D},
      {"empty file", "", M, D},
      {"an array", R"(["/g"])", M, D},
      {"a string", R"("/g")", M, D},
      {"trailing garbage", R"({"installDir": "/g"} x)", M, D},
      {"literal null", "null", M, D},
  };
  // Every load rewrites the file in the fixed layout. The expected bytes therefore follow from the
  // loaded values alone. A non-text authToken gives an empty token, so no authToken key is written
  // back.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::WriteFile(settingsFile(), c.file);
    Settings s = launcher::loadSettings(desktop);
    EXPECT_EQ(s.ManifestURL, c.manifest);
    EXPECT_EQ(s.InstallDir, c.install);
    EXPECT_EQ(s.AuthToken, "");
    EXPECT_EQ(test::ReadFile(settingsFile()), Layout(c.manifest, c.install));
  }
}

TEST_F(SettingsTest, SpecialCharactersAreEscapedAndReadBackUnchanged) {
  Settings s;
  s.ManifestURL = "https://m.example/v1.json?a=1&b=<2>";
  s.InstallDir = "/home/p/Tom & Jerry <beta> \"q\" \\ Игры";
  launcher::saveSettings(desktop, s);

  const std::string want =
      "{\n"
      "  \"manifestUrl\": \"https://m.example/v1.json?a=1\\u0026b=\\u003c2\\u003e\",\n"
      "  \"installDir\": \"/home/p/Tom \\u0026 Jerry \\u003cbeta\\u003e \\\"q\\\" \\\\ Игры\"\n"
      "}";
  EXPECT_EQ(test::ReadFile(settingsFile()), want);

  // Loading reads every value back unchanged, and the rewrite at load gives the same bytes again.
  Settings back = launcher::loadSettings(desktop);
  EXPECT_EQ(back.ManifestURL, s.ManifestURL);
  EXPECT_EQ(back.InstallDir, s.InstallDir);
  EXPECT_EQ(test::ReadFile(settingsFile()), want);
}

TEST_F(SettingsTest, TokenIsStoredProtectedAndReadBack) {
  const std::string token = "tok-секрет-1234567890";
  // The fields in order are manifest URL, install folder and token.
  Settings s{"https://m.example/m.json", "/g", token};
  launcher::saveSettings(desktop, s);

  std::string text = test::ReadFile(settingsFile());
  // Two separate fragments of the token are searched for, so a partial copy of the plain token
  // would also be caught.
  EXPECT_EQ(text.find("tok-"), std::string::npos) << text;
  EXPECT_EQ(text.find("1234567890"), std::string::npos) << text;
  std::optional<std::string> stored = storedToken();
  ASSERT_TRUE(stored.has_value());
  // authToken is written third, after the two other keys, with the same indentation.
  EXPECT_EQ(text,
            "{\n  \"manifestUrl\": \"https://m.example/m.json\",\n  \"installDir\": \"/g\",\n  \"authToken\": \"" +
                *stored + "\"\n}");
  auto opened = desktop.vault().unprotect(*stored);
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  EXPECT_EQ(*opened, token);
  // The launcher's own unprotect helper and the vault must agree on the stored value.
  EXPECT_EQ(launcher::unprotectAuthToken(desktop, *stored), token);

  Settings back = launcher::loadSettings(desktop);
  EXPECT_EQ(back.AuthToken, token);
  EXPECT_EQ(back.InstallDir, "/g");
  // Rewritten at load, still protected.
  stored = storedToken();
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(launcher::unprotectAuthToken(desktop, *stored), token);

  // Signing out drops the key from the file.
  back.AuthToken.clear();
  // With an empty token the key disappears, and the file matches the layout without a token.
  launcher::saveSettings(desktop, back);
  EXPECT_EQ(test::ReadFile(settingsFile()), Layout("https://m.example/m.json", "/g"));
}

TEST_F(SettingsTest, TokensThatDoNotOpenAreUsedAsPlainTokensAndProtectedOnSave) {
  platform::TokenVault otherUser([&] { return tmp.sub("other-user"); });
  auto foreign = otherUser.protect("their-token");
  ASSERT_TRUE(foreign.ok());
  // Our own key exists for the foreign case, so it truly fails on the tag.
  ASSERT_TRUE(desktop.vault().protect("warm-up").ok());

  // Each value cannot be opened, so loading uses it as a plain token and saves it protected under
  // our key.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"plain token", "plain-token-abc"},
      {"base64 but no protected value", "abcd"},
      {"another user's protected value", *foreign},
  };
  for (const auto& [name, value] : cases) {
    SCOPED_TRACE(name);
    test::WriteFile(settingsFile(), R"({"installDir": "/g", "authToken": ")" + value + R"("})");
    Settings s = launcher::loadSettings(desktop);
    EXPECT_EQ(s.AuthToken, value);
    EXPECT_EQ(s.InstallDir, "/g");

    std::optional<std::string> stored = storedToken();
    ASSERT_TRUE(stored.has_value());
    // A stored value that differs from the original shows that it was protected on the rewrite.
    EXPECT_NE(*stored, value);
    auto opened = desktop.vault().unprotect(*stored);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    EXPECT_EQ(*opened, value);

    // A second load now opens the protected value and gives the same token.
    EXPECT_EQ(launcher::loadSettings(desktop).AuthToken, value);
  }
}

TEST_F(SettingsTest, TokenIsLeftOutWhenProtectionFails) {
  // A damaged key file: protection fails and the key file is kept as it is.
  test::WriteFile(configDir() + "/token.key", "short");
  test::WriteFile(settingsFile(), R"({"installDir": "/g", "authToken": "plain-token-xyz"})");

  Settings s = launcher::loadSettings(desktop);
  // The token cannot be protected, so the launcher keeps it only in memory.
  EXPECT_EQ(s.AuthToken, "plain-token-xyz");  // still good for this run
  // The rewrite leaves authToken out instead of writing the plain token.
  EXPECT_EQ(test::ReadFile(settingsFile()), Layout(launcher::defaultManifestURL(), "/g"));

  s.AuthToken = "new-token-123";
  launcher::saveSettings(desktop, s);
  EXPECT_EQ(test::ReadFile(settingsFile()), Layout(launcher::defaultManifestURL(), "/g"));
  EXPECT_FALSE(launcher::protectAuthToken(desktop, "new-token-123").ok());
  // The damaged key file keeps its original bytes after both the load and the save.
  EXPECT_EQ(test::ReadFile(configDir() + "/token.key"), "short");
}

TEST_F(SettingsTest, ConfigurationFolderThatCannotBeMadeKeepsSettingsInMemory) {
  // A regular file stands where APPDATA's folder should be, so the configuration folder cannot be
  // created under it.
  test::WriteFile(tmp.sub("blocker"), "a file where a folder should be");
  SetEnv("APPDATA", tmp.sub("blocker"));

  Settings s = launcher::loadSettings(desktop);
  EXPECT_EQ(s.ManifestURL, launcher::defaultManifestURL());
  EXPECT_EQ(s.InstallDir, defaultInstall());

  s.InstallDir = "/chosen";
  s.AuthToken = "token-in-memory";
  // The save fails silently. No settings file is written and, because the vault uses the same
  // folder, no token.key either.
  launcher::saveSettings(desktop, s);  // returns quietly
  EXPECT_EQ(test::ReadFile(tmp.sub("blocker")), "a file where a folder should be");
  // The temporary folder still holds only the blocking file.
  EXPECT_EQ(test::ListTree(tmp.path()), std::vector<std::string>{"blocker"});
}

TEST_F(SettingsTest, SettingsFileThatCannotBeReplacedKeepsSettingsInMemory) {
  // A folder in place of settings.json: it can be neither read nor replaced.
  std::filesystem::create_directories(settingsFile());
  // Reading a folder fails, so the defaults are used.
  Settings s = launcher::loadSettings(desktop);
  EXPECT_EQ(s.ManifestURL, launcher::defaultManifestURL());
  EXPECT_EQ(s.InstallDir, defaultInstall());

  s.AuthToken = "token-in-memory";
  launcher::saveSettings(desktop, s);
  // The folder is still in place after the save attempt.
  struct stat st {};
  ASSERT_EQ(::stat(settingsFile().c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // No temporary file of the failed write is left beside it.
  for (const auto& entry : test::ListTree(launcher::configDir())) {
    EXPECT_FALSE(entry.ends_with(".tmp")) << entry;
  }
}

TEST_F(SettingsTest, ReadOnlyConfigurationFolderStillLoads) {
  // A root process can write into the folder regardless of its mode bits, which would defeat the
  // test.
  if (::geteuid() == 0) GTEST_SKIP() << "permission bits do not stop root";
  const std::string content = R"({"installDir": "/g/ro", "authToken": "plain-token"})";
  test::WriteFile(settingsFile(), content);
  // With mode 0555 the file can still be read, but no new file can be created in the folder, so
  // neither the rewrite nor a key file can be made.
  ASSERT_EQ(::chmod(configDir().c_str(), 0555), 0);
  // Writable again on every way out, so the temporary folder can be removed.
  struct Restore {
    std::string dir;
    // Runs even when an ASSERT ends the test early.
    ~Restore() { ::chmod(dir.c_str(), 0755); }
  } restore{configDir()};

  Settings s = launcher::loadSettings(desktop);
  EXPECT_EQ(s.InstallDir, "/g/ro");
  // No key file exists and none can be made, so the token is used as plain text.
  EXPECT_EQ(s.AuthToken, "plain-token");
  EXPECT_EQ(s.ManifestURL, launcher::defaultManifestURL());
  // The rewrite at load fails silently, and the file keeps its exact original bytes.
  EXPECT_EQ(test::ReadFile(settingsFile()), content);
}

TEST_F(SettingsTest, ConcurrentSavesLeaveOneCompleteRecord) {
  constexpr int kThreads = 6;
  constexpr int kRounds = 25;
  auto record = [](int i) {
    return Settings{"https://m.example/" + std::to_string(i) + ".json", "/games/thread-" + std::to_string(i),
                    "token-" + std::to_string(i)};
  };
  // A first save creates the file and the key before the reader starts, so the reader never finds
  // the file missing.
  launcher::saveSettings(desktop, record(0));

  // Checks one file content: one thread's whole record, token included.
  auto consistent = [&](const std::string& text) -> std::string {
    nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object() || doc.size() != 3) return "not a complete record: " + text;
    std::string install = doc.value("installDir", "");
    std::string prefix = "/games/thread-";
    if (install.rfind(prefix, 0) != 0) return "bad installDir: " + text;
    int i = std::stoi(install.substr(prefix.size()));
    Settings want = record(i);
    if (doc.value("manifestUrl", "") != want.ManifestURL) return "mixed records: " + text;
    // A missing authToken gives an empty text, which does not open, so it is reported.
    auto token = desktop.vault().unprotect(doc.value("authToken", ""));
    if (!token.ok() || *token != want.AuthToken) return "token does not match: " + text;
    return "";
  };

  std::atomic<bool> done{false};
  std::string readerFault;
  // The reader polls until the writers are done or it finds the first bad content. readerFault is
  // read only after join.
  std::thread reader([&] {
    while (!done && readerFault.empty()) readerFault = consistent(test::ReadFile(settingsFile()));
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    // Six threads save 25 times each, 150 saves in all, and each save protects its token afresh.
    writers.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) launcher::saveSettings(desktop, record(t));
    });
  }
  for (auto& w : writers) w.join();
  done = true;
  reader.join();

  EXPECT_EQ(readerFault, "");
  EXPECT_EQ(consistent(test::ReadFile(settingsFile())), "");
  // No temporary file from any save may be left behind.
  EXPECT_EQ(test::ListTree(configDir()), (std::vector<std::string>{"settings.json", "token.key"}));
}

TEST_F(SettingsTest, PathsFollowTheEnvironment) {
  using Opt = std::optional<std::string>;
  struct Case {
    const char* name;
    Opt appdata, xdg, home, profile;
    std::string config, install;
  };
  const Opt unset;
  // The configuration folder comes from the first of these that is usable: a non-empty APPDATA, an
  // absolute XDG_CONFIG_HOME, or HOME followed by .config. The install folder comes from
  // USERPROFILE, else HOME. Empty or relative values are skipped, and duplicate slashes, dot parts
  // and trailing slashes are removed. With nothing usable, both folders are bare relative names.
  const std::vector<Case> cases = {
      {"APPDATA first", "/data/roaming", "/xdg", "/home/p", "/users/p", "/data/roaming/MorvikLauncher",
       "/users/p/Games/MORVIK-KZ9"},
      {"empty APPDATA, XDG", "", "/xdg", "/home/p", unset, "/xdg/MorvikLauncher", "/home/p/Games/MORVIK-KZ9"},
      {"HOME only", unset, unset, "/home/p", unset, "/home/p/.config/MorvikLauncher", "/home/p/Games/MORVIK-KZ9"},
      {"empty XDG and USERPROFILE", unset, "", "/home/p/", "", "/home/p/.config/MorvikLauncher",
       "/home/p/Games/MORVIK-KZ9"},
      {"relative XDG is ignored", unset, "rel/cfg", "/home/p", unset, "/home/p/.config/MorvikLauncher",
       "/home/p/Games/MORVIK-KZ9"},
      {"values are cleaned", "/data//roaming/./", unset, unset, "/users//p/", "/data/roaming/MorvikLauncher",
       "/users/p/Games/MORVIK-KZ9"},
      {"nothing set", unset, unset, unset, unset, "MorvikLauncher", "MORVIK-KZ9"},
      {"everything empty", "", "", "", "", "MorvikLauncher", "MORVIK-KZ9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetEnv("APPDATA", c.appdata);
    SetEnv("XDG_CONFIG_HOME", c.xdg);
    SetEnv("HOME", c.home);
    SetEnv("USERPROFILE", c.profile);
    EXPECT_EQ(launcher::configDir(), c.config);
    EXPECT_EQ(launcher::settingsPath(), c.config + "/settings.json");
    EXPECT_EQ(launcher::defaultInstallDir(), c.install);
  }
}

TEST_F(SettingsTest, WithoutAnyUserFolderFilesGoUnderTheCurrentFolder) {
  // With every variable unset, both folders resolve relative to the working folder. The test moves
  // into the temporary folder so that nothing lands elsewhere.
  for (const char* name : kVars) ::unsetenv(name);
  // getcwd with a null buffer allocates the result, which is released with free below.
  char* old = ::getcwd(nullptr, 0);
  ASSERT_NE(old, nullptr);
  ASSERT_EQ(::chdir(tmp.path().c_str()), 0);

  Settings s = launcher::loadSettings(desktop);
  s.AuthToken = "t";
  launcher::saveSettings(desktop, s);
  std::string text = test::ReadFile(tmp.sub("MorvikLauncher/settings.json"));
  bool keyThere = test::Exists(tmp.sub("MorvikLauncher/token.key"));

  // The working folder goes back before any result is checked, so later tests run where they
  // started.
  ASSERT_EQ(::chdir(old), 0);
  std::free(old);
  EXPECT_EQ(s.InstallDir, "MORVIK-KZ9");
  // The install folder is the bare default name, placed between the manifest URL and the token.
  EXPECT_NE(text.find(",\n  \"installDir\": \"MORVIK-KZ9\",\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\"authToken\""), std::string::npos);
  // The key file was created beside the settings under the working folder as well.
  EXPECT_TRUE(keyThere);
}

}  // namespace
