// The launcher program in a real window: Xvfb with openbox (and trayer for the
// tray), a throwaway profile, a loopback manifest and mirror server, and the
// page driven through WebDriver, so every click goes through the real page and
// the real bridge. Screenshots of each state land in build/e2e-screenshots.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "desktop_session.h"
#include "support/http_server.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::ordered_json;

// clang-format off
const std::vector<std::string> kSnapshotKeys = {
    "installDir",      "channel",         "build",           "news",            "newsSlides",     "log",
    "progress",        "progressActive",  "progressPercent", "operationActive", "operationName",  "operationCanceling",
    "mainAction",      "mainActionLabel", "clientStatus",    "hasClientFiles",  "hasClientMarker", "clientMarkerValid",
    "authenticated",   "authEmail",       "authStatus",      "updateReady",     "updateVersion",  "updateText",
    "launcherVersion", "clientVersion"};
// clang-format on

// The game: records the folder it was started in.
// Bytes that do not compress, so the archive is as large as its files.
std::string Noise(size_t n) {
  std::string out(n, '\0');
  uint32_t x = 2463534242u;
  for (auto& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x & 0xff);
  }
  return out;
}

const char* kGameScript = "#!/bin/sh\npwd > \"$(dirname \"$0\")/../started-in.txt\"\n";

class LauncherWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    appdata = dir.sub("appdata");
    clientDir = dir.sub("client");
    mkdir(appdata.c_str(), 0755);
  }

  // settings.json before the start.
  void writeSettings(const std::string& manifestURL, const std::string& installDir) {
    ordered_json s = {{"manifestUrl", manifestURL}, {"installDir", installDir}, {"authToken", ""}};
    test::WriteFile(appdata + "/MorvikLauncher/settings.json", s.dump(2));
  }

  // A client published on the loopback server: a zip made by `zip` and a file index.
  void publishClient(std::chrono::milliseconds archiveDelayPerChunk = 0ms) {
    const std::string src = dir.sub("published");
    test::WriteFile(src + "/system/qd.exe", kGameScript);
    test::WriteFile(src + "/data/world.pak", Noise(400000));
    ASSERT_EQ(test::Shell("chmod 755 " + src + "/system/qd.exe && cd " + src + " && zip -qr ../client.zip system data"),
              0);
    archive = test::ReadFile(dir.sub("client.zip"));
    files = {{"system/qd.exe", test::ReadFile(src + "/system/qd.exe")},
             {"data/world.pak", test::ReadFile(src + "/data/world.pak")}};
    server.server().Get("/manifest.json", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(manifestJSON(), "application/json");
    });
    server.server().Get("/files/(.*)", [this](const httplib::Request& req, httplib::Response& res) {
      for (const auto& [path, data] : files) {
        if (req.matches[1] == path) return res.set_content(data, "application/octet-stream");
      }
      res.status = 404;
    });
    server.server().Get("/client.zip", [this, archiveDelayPerChunk](const httplib::Request&, httplib::Response& res) {
      if (archiveDelayPerChunk == 0ms) return res.set_content(archive, "application/zip");
      // A slow mirror: the download is still running when the test acts.
      res.set_content_provider(archive.size(), "application/zip",
                               [this, archiveDelayPerChunk](size_t offset, size_t, httplib::DataSink& sink) {
                                 if (stopping) return false;
                                 std::this_thread::sleep_for(archiveDelayPerChunk);
                                 size_t n = std::min<size_t>(4096, archive.size() - offset);
                                 sink.write(archive.data() + offset, n);
                                 return true;
                               });
    });
    server.Start();
  }

  std::string manifestJSON() {
    ordered_json fileIndex = ordered_json::array();
    for (const auto& [path, data] : files) {
      fileIndex.push_back({{"path", path},
                           {"size", data.size()},
                           {"sha256", test::Sha256Hex(data)},
                           {"urls", {server.url("/files/" + path)}}});
    }
    ordered_json m = {
        {"schema", 1},
        {"project", "morvik-kz9"},
        {"generatedAt", "2026-12-01T10:00:00Z"},
        {"client",
         {{"channel", "zbt"},
          {"version", "1.4.2"},
          {"build", "kz9-e2e"},
          {"executable", "system/qd.exe"},
          {"fullClient",
           {{{"name", "client.zip"},
             {"version", "1.4.2"},
             {"size", archive.size()},
             {"sha256", test::Sha256Hex(archive)},
             {"urls", {server.url("/client.zip")}}}}},
          {"files", fileIndex}}},
        {"channels",
         {{{"id", "zbt"},
           {"status", "active"},
           {"news", {{{"date", "2026-12-01"}, {"title", "Сезон открыт"}, {"body", "Тестовая новость."}}}}}}}};
    return m.dump();
  }

  std::unique_ptr<e2e::LauncherSession> start(const e2e::XSession& x) {
    auto s = std::make_unique<e2e::LauncherSession>(
        x, MORVIK_LAUNCHER, dir.path(),
        std::map<std::string, std::string>{{"APPDATA", appdata}, {"HOME", dir.sub("home")}});
    EXPECT_TRUE(s->ok()) << s->error() << "\n" << test::ReadFile(dir.sub("webdriver.log"));
    return s;
  }

  // Publishes the client, points the settings at it and starts the launcher.
  // Null, with the failure recorded, when the page never shows the manifest loaded.
  std::unique_ptr<e2e::LauncherSession> startOnPublishedClient(const e2e::XSession& x) {
    publishClient();
    writeSettings(server.url("/manifest.json"), clientDir);
    auto s = start(x);
    if (!s->ok()) return nullptr;  // start() has recorded why
    if (!waitForLog(*s, "Manifest loaded")) {
      ADD_FAILURE() << "no \"Manifest loaded\" line:\n" << s->text("#log");
      return nullptr;
    }
    return s;
  }

  // Waits for the page to have drawn a snapshot whose log holds `line`.
  static bool waitForLog(e2e::LauncherSession& s, const std::string& line, std::chrono::milliseconds t = 30s) {
    return s.waitForText("#log", line, t);
  }

  static ordered_json snapshot(e2e::LauncherSession& s) {
    auto v = s.state();
    if (!v.is_string()) return ordered_json();
    return ordered_json::parse(v.get<std::string>(), nullptr, false);
  }

  test::TempDir dir;
  std::string appdata;
  std::string clientDir;
  test::HttpServer server;
  std::string archive;
  std::vector<std::pair<std::string, std::string>> files;
  std::atomic<bool> stopping{false};
};

TEST_F(LauncherWindow, OpensFramelessCentredWithTheStartLinesAndTheRemoteManifest) {
  e2e::XSession x;
  ASSERT_TRUE(x.ok());
  auto s = startOnPublishedClient(x);
  ASSERT_TRUE(s);

  auto windows = x.windowsNamed("MORVIK Launcher");
  ASSERT_EQ(windows.size(), 1u);
  auto g = x.geometry(windows[0]);
  EXPECT_EQ(g.width, 1180);
  EXPECT_EQ(g.height, 820);
  EXPECT_EQ(g.x, (e2e::XSession::kWidth - 1180) / 2);
  EXPECT_EQ(g.y, (e2e::XSession::kHeight - 820) / 2);
  // The window manager draws no frame around it.
  EXPECT_NE(x.property(windows[0], "_NET_FRAME_EXTENTS").find("= 0, 0, 0, 0"), std::string::npos)
      << x.property(windows[0], "_NET_FRAME_EXTENTS");

  ordered_json snap = snapshot(*s);
  ASSERT_TRUE(snap.is_object()) << s->state().dump();
  std::vector<std::string> keys;
  for (const auto& item : snap.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, kSnapshotKeys);  // the order the page receives
  ASSERT_GE(snap["log"].size(), 3u);
  EXPECT_EQ(snap["log"][0], "Launcher v0.3.13");
  EXPECT_EQ(snap["log"][1], "Config: " + appdata + "/MorvikLauncher/settings.json");
  EXPECT_EQ(snap["log"][2], "Client directory: " + clientDir);
  EXPECT_EQ(snap["build"], "kz9-e2e / 1.4.2");
  EXPECT_EQ(s->text("#news-title"), "Сезон открыт");
  EXPECT_EQ(s->text("#main-action"), "Скачать клиент");
  // The page folder and the web view's own data folder are in the profile.
  EXPECT_TRUE(test::Exists(appdata + "/MorvikLauncher/ui/0.3.13/index.html"));
  EXPECT_TRUE(test::Exists(appdata + "/MorvikLauncher/WebView2"));
  x.screenshot("01-start-remote-manifest");
}

TEST_F(LauncherWindow, WithoutNetworkShowsTheOfflineManifest) {
  e2e::XSession x;
  ASSERT_TRUE(x.ok());
  writeSettings("http://127.0.0.1:" + std::to_string(test::FreePort()) + "/manifest.json", "");
  auto s = start(x);
  ASSERT_TRUE(s->ok());
  ASSERT_TRUE(waitForLog(*s, "Offline mode remains active.")) << s->text("#log");
  ordered_json snap = snapshot(*s);
  EXPECT_EQ(snap["channel"], "zbt");
  EXPECT_EQ(snap["build"], "offline manifest / offline");
  EXPECT_EQ(snap["clientVersion"], "offline");
  ASSERT_EQ(snap["newsSlides"].size(), 1u);
  EXPECT_EQ(snap["newsSlides"][0]["title"], "Manifest пока недоступен");
  EXPECT_EQ(snap["authStatus"], "Вход не выполнен");
  EXPECT_EQ(s->text("#news-title"), "Manifest пока недоступен");
  EXPECT_EQ(s->text("#auth-status"), "Launcher 0.3.13 / Client offline");
  x.screenshot("02-offline");
}

TEST_F(LauncherWindow, PageFilesThatCannotBeWrittenLeaveABlankPageAndTheLogLine) {
  e2e::XSession x;
  ASSERT_TRUE(x.ok());
  writeSettings("http://127.0.0.1:" + std::to_string(test::FreePort()) + "/manifest.json", clientDir);
  // A file where the page folder should be (the tests may run as root, for whom
  // permission bits do not stop a write).
  test::WriteFile(appdata + "/MorvikLauncher/ui", "not a folder");
  auto s = start(x);
  ASSERT_TRUE(s->ok());
  auto where = s->run("done(location.href);");
  EXPECT_EQ(where, "about:blank");
  x.screenshot("03-unpack-failed");
  // The bridge is there all the same: the log holds the failure.
  auto log = s->run("const st = await window.getState(); done(st.log);");
  ASSERT_TRUE(log.is_array()) << log.dump();
  bool found = false;
  for (const auto& line : log) {
    if (line.get<std::string>().rfind("UI unpack failed: ", 0) == 0) found = true;
  }
  EXPECT_TRUE(found) << log.dump();
  // Closed through the window manager: exit code 0.
  auto windows = x.windowsNamed("MORVIK Launcher");
  ASSERT_EQ(windows.size(), 1u);
  x.run("xdotool windowactivate --sync " + windows[0] + " key --clearmodifiers alt+F4");
  EXPECT_TRUE(e2e::WaitUntil([&] { return s->exitCode() >= 0; }, 30s));
  EXPECT_EQ(s->exitCode(), 0);
}

TEST_F(LauncherWindow, DownloadAndRepairRunFromThePageButtons) {
  e2e::XSession x;
  ASSERT_TRUE(x.ok());
  auto s = startOnPublishedClient(x);
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->waitForText("#main-action", "Скачать клиент", 10s));
  ASSERT_TRUE(s->click("#main-action"));
  ASSERT_TRUE(waitForLog(*s, "Client marker written: .morvik-client.json")) << s->text("#log");
  ASSERT_TRUE(s->waitForText("#main-action", "Играть", 10s)) << s->text("#main-action");
  EXPECT_EQ(test::ReadFile(clientDir + "/data/world.pak"), Noise(400000));
  x.screenshot("04-downloaded");

  // A damaged file: the repair button checks and fetches it again.
  test::WriteFile(clientDir + "/data/world.pak", "damaged");
  ASSERT_TRUE(s->click("#repair"));
  ASSERT_TRUE(waitForLog(*s, "Updated: data/world.pak")) << s->text("#log");
  EXPECT_TRUE(e2e::WaitUntil([&] { return test::ReadFile(clientDir + "/data/world.pak") == Noise(400000); }, 10s));
  x.screenshot("05-repaired");
}

TEST_F(LauncherWindow, ClosingWhileADownloadRunsExitsWithZero) {
  e2e::XSession x;
  ASSERT_TRUE(x.ok());
  publishClient(100ms);
  writeSettings(server.url("/manifest.json"), clientDir);
  auto s = start(x);
  ASSERT_TRUE(s->ok());
  ASSERT_TRUE(waitForLog(*s, "Manifest loaded")) << s->text("#log");
  ASSERT_TRUE(s->click("#main-action"));
  ASSERT_TRUE(waitForLog(*s, "Downloading full client")) << s->text("#log");
  ASSERT_TRUE(e2e::WaitUntil([&] { return snapshot(*s).value("operationActive", false); }, 20s));
  x.screenshot("06-downloading");
  auto windows = x.windowsNamed("MORVIK Launcher");
  ASSERT_EQ(windows.size(), 1u);
  x.run("xdotool windowactivate --sync " + windows[0] + " key --clearmodifiers alt+F4");
  EXPECT_TRUE(e2e::WaitUntil([&] { return s->exitCode() >= 0; }, 30s)) << "the launcher did not end";
  EXPECT_EQ(s->exitCode(), 0);
  EXPECT_FALSE(test::Exists(clientDir + "/.morvik-client.json"));
  stopping = true;
}

}  // namespace

namespace {

// The page's drawing of hostile and incomplete snapshots, in the engine players
// see. The page is handed the snapshots through its own bridge name.
TEST_F(LauncherWindow, ThePageDrawsHostileSnapshotsAsText) {
  e2e::XSession x;
  ASSERT_TRUE(x.ok());
  writeSettings("http://127.0.0.1:" + std::to_string(test::FreePort()) + "/manifest.json", "");
  auto s = start(x);
  ASSERT_TRUE(s->ok());
  ASSERT_TRUE(waitForLog(*s, "Launcher v0.3.13"));
  auto r = s->run(R"JS(
const real = await window.getState();
const markup = '<img src=x onerror="window.__pwned=1"><b>bold</b>';
const lines = Array.from({ length: 240 }, (_, i) => `line ${i} ${markup}`);
const hostile = { ...real, log: lines, clientStatus: markup, newsSlides: [{ date: markup, title: markup, body: markup }],
                  authEmail: markup, authenticated: true, mainActionLabel: markup, operationName: markup };
window.getState = async () => hostile;
await window.morvikRefresh();
await new Promise((ok) => setTimeout(ok, 300));
const drawn = {
  elements: document.querySelectorAll('#log *, #client-status *, #news-title *, #news *, #auth-login *, #main-action *').length,
  pwned: window.__pwned === 1,
  logLines: document.getElementById('log').textContent.split('\n').length,
  lastLine: document.getElementById('log').textContent.split('\n').pop(),
  title: document.getElementById('news-title').textContent,
  login: document.getElementById('auth-login').textContent,
};
window.getState = async () => ({});
await window.morvikRefresh();
drawn.emptyMain = document.getElementById('main-action').textContent;
drawn.emptyStatus = document.getElementById('auth-status').textContent;
done(drawn);
)JS");
  ASSERT_TRUE(r.is_object()) << r.dump();
  EXPECT_EQ(r["elements"], 0) << r.dump();
  EXPECT_EQ(r["pwned"], false);
  EXPECT_EQ(r["logLines"], 240);
  EXPECT_EQ(r["lastLine"], "line 239 <img src=x onerror=\"window.__pwned=1\"><b>bold</b>");
  EXPECT_EQ(r["title"], "<img src=x onerror=\"window.__pwned=1\"><b>bold</b>");
  EXPECT_EQ(r["login"], "<img src=x onerror=\"window.__pwned=1\"><b>bold</b>");
  EXPECT_EQ(r["emptyMain"], "Скачать клиент");
  EXPECT_EQ(r["emptyStatus"], "Launcher offline / Client offline");
  x.screenshot("07-hostile-snapshot");
}

// ---- With the window shell in place (minimize, close, game start, tray) ----

TEST_F(LauncherWindow, PlayStartsTheGameInItsFolderHidesTheWindowAndTheTrayBringsItBack) {
  e2e::XSession x(/*withTray=*/true);
  ASSERT_TRUE(x.ok());
  auto s = startOnPublishedClient(x);
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->click("#main-action"));
  ASSERT_TRUE(s->waitForText("#main-action", "Играть", 60s)) << s->text("#log");
  auto window = x.windowsNamed("MORVIK Launcher");
  ASSERT_EQ(window.size(), 1u);
  ASSERT_TRUE(s->pointerClick(x, window[0], "#main-action"));
  ASSERT_TRUE(e2e::WaitUntil([&] { return test::Exists(clientDir + "/started-in.txt"); }, 20s)) << s->text("#log");
  EXPECT_EQ(test::ReadFile(clientDir + "/started-in.txt"), clientDir + "/system\n");
  EXPECT_TRUE(e2e::WaitUntil([&] { return !x.viewable(window[0]); }, 10s));
  EXPECT_TRUE(e2e::WaitUntil([&] { return x.trayIcons().size() == 1; }, 10s));
  x.screenshot("08-game-started-tray");
  auto log = snapshot(*s)["log"];
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[log.size() - 2], "Client started: " + clientDir + "/system/qd.exe");
  EXPECT_EQ(log.back(), "Launcher minimized to tray. Click the tray icon to restore.");

  auto icon = x.geometry(x.trayIcons().at(0));
  x.run("xdotool mousemove " + std::to_string(icon.x + icon.width / 2) + " " +
        std::to_string(icon.y + icon.height / 2) + " click 1");
  EXPECT_TRUE(e2e::WaitUntil([&] { return x.viewable(window[0]); }, 10s));
  EXPECT_EQ(x.trayIcons().size(), 1u);
  x.screenshot("09-restored-from-tray");

  // The close button removes the icon and ends the process with 0.
  // The process may end before the answer to the script reaches WebDriver:
  // the exit code below is what shows the button worked.
  s->press("#close-window");
  EXPECT_TRUE(e2e::WaitUntil([&] { return s->exitCode() >= 0; }, 30s));
  EXPECT_EQ(s->exitCode(), 0);
  EXPECT_TRUE(e2e::WaitUntil([&] { return x.trayIcons().empty(); }, 10s));
}

TEST_F(LauncherWindow, MinimizeGoesToTheTaskbarAndTheCloseButtonEndsTheProcess) {
  e2e::XSession x;
  ASSERT_TRUE(x.ok());
  writeSettings("http://127.0.0.1:" + std::to_string(test::FreePort()) + "/manifest.json", "");
  auto s = start(x);
  ASSERT_TRUE(s->ok());
  ASSERT_TRUE(waitForLog(*s, "Launcher v0.3.13"));
  auto window = x.windowsNamed("MORVIK Launcher");
  ASSERT_EQ(window.size(), 1u);
  ASSERT_TRUE(s->press("#minimize-window"));
  EXPECT_TRUE(e2e::WaitUntil(
      [&] { return x.property(window[0], "_NET_WM_STATE").find("_NET_WM_STATE_HIDDEN") != std::string::npos; }, 10s));
  EXPECT_TRUE(x.trayIcons().empty());
  x.run("xdotool windowactivate --sync " + window[0]);
  // The process may end before the answer to the script reaches WebDriver:
  // the exit code below is what shows the button worked.
  s->press("#close-window");
  EXPECT_TRUE(e2e::WaitUntil([&] { return s->exitCode() >= 0; }, 30s));
  EXPECT_EQ(s->exitCode(), 0);
}

}  // namespace
