/*
 * Tests how a client folder is classified, how the client marker is judged, written and read, and
 * how the check, repair, full-download, cancel and folder-choice flows behave end to end.
 * Table-driven cases call clientFolderState, clientMarker::ValidFor, encode and decodeClientMarker
 * directly. ClientFlows builds on LauncherFixture and serves a temp directory at /files over a
 * loopback HTTP server. Publish writes a file there and returns its index entry, and Install puts
 * a manifest holding those entries on the app. run starts an operation, waits through finish and
 * returns the log, so each flow test compares the whole log, or its last line, and then the folder
 * and the state.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

#include "common/fs.h"
#include "fixture.h"
#include "launcher/client.h"
#include "support/http_server.h"

namespace {

using launcher::clientFolderState;
using launcher::clientMarker;
using test::LauncherFixture;

// Builds a manifest with schema 1, the project id the markers below use, and the given version and
// channel; an empty exe leaves Executable empty, and the cases that do so write system/qd.exe to
// get "play".
std::shared_ptr<manifest::Manifest> Remote(std::string version, std::string channel, std::string exe = "") {
  auto m = std::make_shared<manifest::Manifest>();
  m->Schema = 1;
  m->Project = "morvik-kz9";
  m->Client.Version = std::move(version);
  m->Client.Channel = std::move(channel);
  m->Client.Executable = std::move(exe);
  return m;
}

// The brace order is project, channel, version, build, manifest generation time, update time; the
// generation time stays empty, and the build defaults to b1 unless a case passes another.
std::string Marker(const std::string& project, const std::string& channel, const std::string& version,
                   const std::string& build = "b1") {
  clientMarker mk{project, channel, version, build, "", "2026-01-01T00:00:00Z"};
  return mk.encode();
}

TEST(ClientFolderState, Rows) {
  test::TempDir dir;
  auto withArchive = Remote("1.0", "zbt");
  // The archive's first mirror is blank. Offering any archive is what turns a missing folder into
  // "Скачать клиент" (case f), where the offline manifest gives "choose" (case g).
  withArchive->Client.FullClient.push_back(manifest::Archive{"c.zip", "", 0, "", {" ", "http://m/c.zip"}});
  auto offline = launcher::bootstrapManifest();
  auto exeHere = [&](const std::string& d) { test::WriteFile(d + "/system/qd.exe", "exe"); };

  // statusPrefix is matched only at the start of Status, so long statuses that carry paths or
  // error text need only their fixed opening.
  struct Case {
    std::string name;
    std::function<void(const std::string&)> prepare;
    manifest::ManifestPtr m;
    std::string key, label, statusPrefix;
    bool files, marker, valid;
  };
  const Case cases[] = {
      {"a: valid marker without version", [&](const std::string& d) {
         // Project padded with spaces and upper-cased, version empty: the marker still counts as
         // valid under the offline manifest.
         test::WriteFile(d + "/.morvik-client.json", Marker(" MORVIK-KZ9 ", "zbt", ""));
         exeHere(d);
       }, offline, "play", "Играть", "Клиент подтвержден. Можно запускать игру.", true, true, true},
      {"b: valid marker with version", [&](const std::string& d) {
         // Channel in capitals against "zbt", and an empty build: the status shows the empty build
         // before " / 1.0", hence the double space.
         test::WriteFile(d + "/.morvik-client.json", Marker("morvik-kz9", "ZBT", "1.0", ""));
         exeHere(d);
       }, withArchive, "play", "Играть", "Клиент подтвержден:  / 1.0", true, true, true},
      {"c: executable missing", [&](const std::string& d) {
         // The marker is valid but the manifest's executable is absent, and the status quotes that
         // path exactly as the manifest writes it, backslash included.
         test::WriteFile(d + "/.morvik-client.json", Marker("morvik-kz9", "zbt", "1.0"));
       }, Remote("1.0", "zbt", "bin\\game.exe"), "download", "Проверить и докачать",
       "Маркер клиента найден, но bin\\game.exe не найден. Нужно проверить клиент.", true, true, true},
      {"c: executable outside the folder", [&](const std::string& d) {
         test::WriteFile(d + "/.morvik-client.json", Marker("morvik-kz9", "zbt", "1.0"));
         // The file exists one level above the folder, yet "../qd.exe" is still reported as not
         // found, so an executable path leading out of the folder counts as missing.
         test::WriteFile(d + "/../qd.exe", "exe");
       }, Remote("1.0", "zbt", "../qd.exe"), "download", "Проверить и докачать", "Маркер клиента найден, но ../qd.exe",
       true, true, true},
      {"d: marker of another version", [&](const std::string& d) {
         // Version 0.9 against a manifest at 1.0: the marker is found but not valid, and the
         // executable alone does not make it playable.
         test::WriteFile(d + "/.morvik-client.json", Marker("morvik-kz9", "zbt", "0.9"));
         exeHere(d);
       }, withArchive, "download", "Проверить и докачать", "Маркер клиента устарел", true, true, false},
      {"e: only a hidden file", [&](const std::string& d) { test::WriteFile(d + "/.hidden", "x"); }, offline,
       "download", "Проверить и докачать", "В папке есть файлы.", true, false, false},
      {"f: missing folder, archive offered", [](const std::string&) {}, withArchive, "download", "Скачать клиент",
       "Папка пуста или еще не создана.", false, false, false},
      {"g: missing folder, offline manifest", [](const std::string&) {}, offline, "choose", "Указать папку",
       "Папка пуста. Клиент пока не опубликован", false, false, false},
      {"unreadable marker", [&](const std::string& d) { test::WriteFile(d + "/.morvik-client.json", "not json"); },
       offline, "download", "Проверить и докачать", "Папка выбрана, но маркер клиента не читается: ", true, false,
       false},
      {"marker with a number", [&](const std::string& d) {
         // A number where the project string belongs makes decoding fail, so this reads like the
         // non-JSON marker: files present, no marker.
         test::WriteFile(d + "/.morvik-client.json", R"({"project": 5})");
       }, offline, "download", "Проверить и докачать", "Папка выбрана, но маркер клиента не читается: ", true, false,
       false},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case gets its own caseN/client, so files written into one case, including the one
    // written beside the folder, never reach another.
    std::string d = dir.sub("case" + std::to_string(n++) + "/client");
    c.prepare(d);
    auto s = clientFolderState(d, c.m);
    EXPECT_EQ(s.MainAction, c.key) << c.name;
    EXPECT_EQ(s.MainLabel, c.label) << c.name;
    EXPECT_EQ(s.Status.rfind(c.statusPrefix, 0), 0u) << c.name << ": " << s.Status;
    EXPECT_EQ(s.HasFiles, c.files) << c.name;
    EXPECT_EQ(s.HasMarker, c.marker) << c.name;
    EXPECT_EQ(s.MarkerValid, c.valid) << c.name;
  }
  // A path made only of blanks counts as no folder chosen; with an archive offered the action is
  // download and the status is checked in full.
  auto blank = clientFolderState(" \t", withArchive);
  EXPECT_EQ(blank.MainAction, "download");
  EXPECT_EQ(blank.MainLabel, "Скачать клиент");
  EXPECT_EQ(blank.Status, "Папка клиента не выбрана. Укажите папку или скачайте клиент.");
}

TEST(ClientMarker, ValidityRule) {
  struct Case {
    std::string project, channel, version;
    manifest::ManifestPtr m;
    bool valid;
  };
  // Rules the rows pin down: the project is compared after trimming (a no-break space included)
  // and ignoring case; an empty marker channel passes; a null manifest still checks the project;
  // the version ignores case but not a trailing space; case folding covers Cyrillic; a remote with
  // empty version and channel accepts any marker.
  auto offline = launcher::bootstrapManifest();
  const Case cases[] = {
      {"morvik-kz9", "ZBT", "anything", offline, true},
      {"morvik-kz9", "", "anything", offline, true},
      {"morvik-kz9", "beta", "anything", offline, false},
      {"other", "zbt", "1.0", offline, false},
      {"other", "zbt", "1.0", nullptr, false},
      {" Morvik-KZ9\u00a0", "zbt", "1.0", nullptr, true},
      {"morvik-kz9", "zbt", "V1", Remote("v1", "zbt"), true},
      {"morvik-kz9", "zbt", "v1 ", Remote("v1", "zbt"), false},
      {"morvik-kz9", "Бета", "1", Remote("1", "бета"), true},
      {"morvik-kz9", "zbt", "x", Remote("", ""), true},
  };
  for (const auto& c : cases) {
    // Build and both times stay empty: the rows expect ValidFor to depend only on project, channel
    // and version.
    clientMarker mk{c.project, c.channel, c.version, "", "", ""};
    EXPECT_EQ(mk.ValidFor(c.m), c.valid) << c.project << "/" << c.channel << "/" << c.version;
  }
}

TEST(ClientMarker, FileLayout) {
  clientMarker mk{"morvik-kz9", "zbt", "1.0", "", "", "2026-12-15T04:00:00Z"};
  // Two-space indent and a fixed key order; with ManifestGeneratedAt empty that key is left out,
  // while clientBuild is written even when empty.
  EXPECT_EQ(mk.encode(),
            "{\n  \"project\": \"morvik-kz9\",\n  \"channel\": \"zbt\",\n  \"clientVersion\": \"1.0\",\n"
            "  \"clientBuild\": \"\",\n  \"updatedAt\": \"2026-12-15T04:00:00Z\"\n}");
  mk.ClientBuild = "a<b>&c";
  mk.ManifestGeneratedAt = "g";
  std::string text = mk.encode();
  EXPECT_NE(text.find("\"clientBuild\": \"a\\u003cb\\u003e\\u0026c\",\n  \"manifestGeneratedAt\": \"g\""),
            std::string::npos);
  auto back = launcher::decodeClientMarker(text);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->ClientBuild, "a<b>&c");
  // Keys are matched without regard to case, a null value is accepted, unknown keys are ignored,
  // and a bare null document decodes; only a JSON array is refused here.
  auto upper = launcher::decodeClientMarker(R"({"PROJECT": "p", "ClientVersion": null, "extra": 1})");
  ASSERT_TRUE(upper.ok());
  EXPECT_EQ(upper->Project, "p");
  EXPECT_TRUE(launcher::decodeClientMarker("null").ok());
  EXPECT_FALSE(launcher::decodeClientMarker("[]").ok());
}

// ---- Flows end to end on the fake host with loopback mirrors ----------------------

class ClientFlows : public LauncherFixture {
 protected:
  // The base fixture is set up first; the mount then serves www at /files, and a failed mount
  // stops the setup before the server starts.
  void SetUp() override {
    LauncherFixture::SetUp();
    ASSERT_TRUE(server.server().set_mount_point("/files", www.path()));
    server.Start();
  }
  void TearDown() override {
    LauncherFixture::TearDown();
    server.Stop();
  }
  // Publishes `content` at /files/<rel> and returns an index entry for it.
  manifest::ClientFile Publish(const std::string& rel, const std::string& content, bool withURL = true) {
    // Size and SHA256 are taken from the content, so a test that overwrites either afterwards
    // makes the index disagree with the served file. With withURL false the entry has no mirror,
    // which repair reports by path.
    test::WriteFile(www.sub(rel), content);
    manifest::ClientFile f;
    f.Path = rel;
    f.Size = static_cast<int64_t>(content.size());
    f.SHA256 = test::Sha256Hex(content);
    if (withURL) f.URLs = {server.url("/files/" + rel)};
    return f;
  }
  // Version 1.0, channel zbt and build b1 are fixed; b1 is what later appears in "Клиент
  // подтвержден: b1 / 1.0".
  manifest::ManifestPtr Install(std::vector<manifest::ClientFile> files, std::vector<manifest::Archive> archives = {}) {
    auto m = Remote("1.0", "zbt");
    m->GeneratedAt = "2026-12-01T00:00:00Z";
    m->Client.Build = "b1";
    m->Client.Files = std::move(files);
    m->Client.FullClient = std::move(archives);
    app->setManifest(m);
    return m;
  }
  // Takes a pointer to an AppState member; the call only has to start the operation without error,
  // finish waits for it, and the log gathered until then is returned.
  std::vector<std::string> run(common::Error (launcher::AppState::*start)()) {
    EXPECT_TRUE((app.get()->*start)().ok());
    finish();
    return log();
  }

  test::TempDir www;
  test::HttpServer server;
};

TEST_F(ClientFlows, CheckOfACompleteFolderWritesTheMarkerAndOffersPlay) {
  auto exe = Publish("system/qd.exe", "game binary");
  auto pak = Publish("data/a.pak", "pak");
  Install({exe, pak});
  test::WriteFile(clientDir() + "/system/qd.exe", "game binary");
  test::WriteFile(clientDir() + "/data/a.pak", "pak");
  // Both files match the index, so the check reports 0 to repair and, as its last step, writes the
  // marker that turns the main action into "play".
  auto lines = run(&launcher::AppState::checkClient);
  EXPECT_EQ(lines, (std::vector<std::string>{"Checking 2 files in " + clientDir(), "Checked 2 files: 0 need repair.",
                                             "Client marker written: .morvik-client.json"}));
  auto snap = app->getState();
  EXPECT_EQ(snap.MainAction, "play");
  EXPECT_EQ(snap.MainActionLabel, "Играть");
  EXPECT_EQ(snap.ClientStatus, "Клиент подтвержден: b1 / 1.0");
  EXPECT_FALSE(snap.ProgressActive);
}

TEST_F(ClientFlows, CheckWithMissingFilesLeavesTheMarkerAlone) {
  Install({Publish("a.bin", "a"), Publish("b.bin", "b")});
  // A marker that is not even JSON is left byte for byte as it was when the check finds files to
  // repair.
  test::WriteFile(clientDir() + "/.morvik-client.json", "old marker");
  auto lines = run(&launcher::AppState::checkClient);
  EXPECT_EQ(lines, (std::vector<std::string>{"Checking 2 files in " + clientDir(), "Checked 2 files: 2 need repair.",
                                             "a.bin: missing (missing)", "b.bin: missing (missing)"}));
  EXPECT_EQ(test::ReadFile(clientDir() + "/.morvik-client.json"), "old marker");
}

TEST_F(ClientFlows, OfflineManifestHasNothingToWorkFrom) {
  // The offline manifest has neither an index nor mirrors; neither operation goes further, and the
  // client folder is never created.
  EXPECT_EQ(run(&launcher::AppState::checkClient),
            std::vector<std::string>{"Client file index is empty. Generate release manifest before repair can work."});
  EXPECT_EQ(run(&launcher::AppState::downloadFullClient).back(),
            "Client mirrors are not configured yet. Choose an existing client folder for now.");
  EXPECT_FALSE(test::Exists(clientDir()));
}

TEST_F(ClientFlows, RepairDownloadsWhatIsMissingOrChanged) {
  auto a = Publish("a.bin", std::string(100, 'a'));
  auto b = Publish("sub/b.bin", std::string(300, 'b'));
  Install({a, b});
  // Same size as the index entry but other bytes: the repair still replaces it, so content is
  // compared, not only size.
  test::WriteFile(clientDir() + "/a.bin", std::string(100, 'x'));  // changed
  auto lines = run(&launcher::AppState::repairClient);
  EXPECT_EQ(lines, (std::vector<std::string>{"Checking client before repair...",
                                             "Repairing 2 files in " + clientDir(), "Updated: a.bin",
                                             "Updated: sub/b.bin", "Repair finished.",
                                             "Client marker written: .morvik-client.json"}));
  EXPECT_EQ(test::ReadFile(clientDir() + "/a.bin"), std::string(100, 'a'));
  EXPECT_TRUE(app->getState().ClientMarkerValid);
}

TEST_F(ClientFlows, RepairWithoutMirrorsDownloadsNothing) {
  // Only b.bin lacks a mirror, yet the whole repair is refused: the count covers all three missing
  // files, only b.bin is named, and not even a.bin is fetched.
  Install({Publish("a.bin", "a"), Publish("b.bin", "b", false), Publish("c.bin", "c")});
  auto lines = run(&launcher::AppState::repairClient);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "Checking client before repair...",
                       "Repair cannot download 3 changed/missing files because file mirrors are not configured in "
                       "manifest yet.",
                       "No mirror URLs: b.bin"}));
  EXPECT_FALSE(test::Exists(clientDir() + "/a.bin"));
}

TEST_F(ClientFlows, FileSetDownloadFailureKeepsEarlierFiles) {
  auto a = Publish("a.bin", "a");
  auto b = Publish("b.bin", "b");
  // b.bin's index hash no longer fits the served bytes: a.bin lands, b.bin fails its check after
  // download, c.bin is never fetched and no marker is written.
  b.SHA256 = test::Sha256Hex("something else");
  Install({a, b, Publish("c.bin", "c")});
  auto lines = run(&launcher::AppState::downloadFullClient);
  EXPECT_EQ(lines, (std::vector<std::string>{"Checking client folder before download...",
                                             "Downloading 3 changed/missing files to " + clientDir(),
                                             "Updated: a.bin",
                                             "Скачивание клиента error: b.bin: sha256 mismatch after download"}));
  EXPECT_TRUE(test::Exists(clientDir() + "/a.bin"));
  EXPECT_FALSE(test::Exists(clientDir() + "/c.bin"));
  EXPECT_FALSE(test::Exists(clientDir() + "/.morvik-client.json"));
}

TEST_F(ClientFlows, ArchiveRoadUnpacksARealZip) {
  test::WriteFile(www.sub("src/system/qd.exe"), "game binary");
  test::WriteFile(www.sub("src/data/x.pak"), std::string(100000, 'x'));
  // Zipped with the system zip tool under an upper-case .ZIP name, which the archive road still
  // recognises as a zip.
  ASSERT_EQ(test::Shell("cd '" + www.path() + "/src' && zip -qr ../client.ZIP system data"), 0);
  std::string zipBytes = test::ReadFile(www.sub("client.ZIP"));
  // An archive whose only mirror is blank; the download goes on to the second entry.
  manifest::Archive blank{"first.zip", "", 0, "", {"  "}};
  manifest::Archive real{"client.ZIP", "1.0", static_cast<int64_t>(zipBytes.size()), test::Sha256Hex(zipBytes),
                         {server.url("/files/client.ZIP")}};
  // A complete index is there too: the archive road still wins.
  Install({Publish("system/qd.exe", "game binary")}, {blank, real});
  // A file of the user's own that extraction must leave in place, so unpacking adds to the folder
  // instead of clearing it.
  test::WriteFile(clientDir() + "/keep.txt", "mine");
  // Without a marker the main action starts the download, which here takes the archive road.
  auto lines = run(&launcher::AppState::runMainAction);  // "Скачать клиент" / "Проверить и докачать"
  EXPECT_EQ(lines, (std::vector<std::string>{"Downloading full client to " + clientDir(),
                                             "Downloaded: " + clientDir() + "/_downloads/client.ZIP",
                                             "Extracting zip archive...", "Full client extracted.",
                                             "Client marker written: .morvik-client.json"}));
  EXPECT_EQ(test::ReadFile(clientDir() + "/system/qd.exe"), "game binary");
  EXPECT_EQ(test::ReadFile(clientDir() + "/keep.txt"), "mine");
  // The downloaded archive stays under _downloads after it is extracted.
  EXPECT_TRUE(test::Exists(clientDir() + "/_downloads/client.ZIP"));
  EXPECT_EQ(app->getState().MainAction, "play");
}

TEST_F(ClientFlows, ArchiveThatIsNotAZipStaysDownloaded) {
  manifest::Archive exe{"client.7z", "", 0, "", {server.url("/files/client.7z")}};
  test::WriteFile(www.sub("client.7z"), "seven");
  Install({}, {exe});
  // The .7z is downloaded but not extracted: no further log line and no marker follow.
  auto lines = run(&launcher::AppState::downloadFullClient);
  EXPECT_EQ(lines, (std::vector<std::string>{"Downloading full client to " + clientDir(),
                                             "Downloaded: " + clientDir() + "/_downloads/client.7z"}));
  EXPECT_FALSE(test::Exists(clientDir() + "/.morvik-client.json"));
}

TEST_F(ClientFlows, CancelDuringHashingEndsTheCheck) {
  // 64 MiB of local data under an index entry without a hash, large enough that the check is still
  // hashing when the cancel arrives.
  const std::string big(64 * 1024 * 1024, 'z');
  auto f = Publish("big.bin", "small");
  f.Size = static_cast<int64_t>(big.size());
  f.SHA256.clear();
  test::WriteFile(clientDir() + "/big.bin", big);
  Install({f});
  ASSERT_TRUE(app->checkClient().ok());
  // Stop as soon as the first check progress line is up.
  for (int i = 0; i < 2000 && app->getState().Progress.rfind("Checking", 0) != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  app->cancelOperation();
  finish();
  auto lines = log();
  // The last line is the cancel line, and no line anywhere reports a finished check.
  EXPECT_EQ(lines.back(), "Проверка клиента cancelled.");
  for (const auto& l : lines) EXPECT_EQ(l.find("Checked"), std::string::npos) << l;
}

TEST_F(ClientFlows, CancelDuringArchiveDownloadRemovesThePartialFile) {
  server.server().Get("/endless.zip", [](const httplib::Request&, httplib::Response& res) {
    // Declares a 1 TiB body and sends 64 KiB every 2 ms, so the download lasts until it is
    // cancelled.
    res.set_content_provider(1LL << 40, "application/zip", [](size_t, size_t, httplib::DataSink& sink) {
      static const std::string block(64 * 1024, 'e');
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      return sink.write(block.data(), block.size());
    });
  });
  // The second mirror names a file that is not served; the three-line log below shows the cancel
  // does not fall through to it.
  Install({}, {manifest::Archive{"client.zip", "", 0, "", {server.url("/endless.zip"), server.url("/files/x.zip")}}});
  ASSERT_TRUE(app->downloadFullClient().ok());
  // Waits up to about five seconds for the download progress to show before cancelling.
  for (int i = 0; i < 5000 && app->getState().Progress.rfind("Downloading full client", 0) != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(app->getState().Progress.rfind("Downloading full client ", 0), 0u);
  app->cancelOperation();
  finish();
  // The stop line and the end line come from two threads, in either order.
  auto lines = log();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "Downloading full client to " + clientDir());
  // Sorting fixes the order of the two racing lines: char_traits compares bytes as unsigned, so
  // ASCII "Cancelling" sorts before the Cyrillic line.
  std::sort(lines.begin() + 1, lines.end());
  EXPECT_EQ(lines[1], "Cancelling Скачивание клиента...");
  EXPECT_EQ(lines[2], "Скачивание клиента cancelled.");
  // The partial archive is removed, leaving only the _downloads folder itself.
  EXPECT_EQ(test::ListTree(clientDir()), std::vector<std::string>{"_downloads"});
  EXPECT_FALSE(app->getState().ProgressActive);
}

TEST_F(ClientFlows, AFileWhereTheFolderShouldBe) {
  // The folder cannot be listed or written: the state says so, the check fails
  // with the file system's error, and the chosen path is kept.
  test::WriteFile(clientDir(), "not a folder");
  auto snap = app->getState();
  EXPECT_FALSE(snap.HasClientFiles);
  // Even a path that cannot be listed yields a state rather than an error, with no files reported.
  EXPECT_EQ(snap.MainAction, "choose");  // offline manifest: nothing to download
  Install({Publish("a.bin", "a")});
  snap = app->getState();
  // Once an index is present the same path offers the download instead.
  EXPECT_EQ(snap.MainAction, "download");
  EXPECT_EQ(snap.MainActionLabel, "Скачать клиент");
  auto lines = run(&launcher::AppState::repairClient);
  EXPECT_EQ(lines.back().rfind("Ремонт клиента error: ", 0), 0u) << lines.back();
  EXPECT_EQ(app->installDir(), clientDir());
  // The failed repair keeps the chosen path and leaves the file at that path untouched.
  EXPECT_EQ(test::ReadFile(clientDir()), "not a folder");
}

TEST_F(ClientFlows, ChoosingTheFolder) {
  // An empty answer means the dialog was cancelled: the call succeeds and logs nothing.
  desktop.scriptFolderAnswer(std::string());  // cancelled
  EXPECT_TRUE(app->chooseClientDir().ok());
  EXPECT_TRUE(log().empty());
  // A name with an ampersand and angle brackets, to check they are stored escaped in the settings
  // file.
  const std::string chosen = dir.sub("Игры & <клиент>");
  desktop.scriptFolderAnswer(chosen);
  EXPECT_TRUE(app->chooseClientDir().ok());
  EXPECT_EQ(log().back(), "Client directory changed: " + chosen);
  EXPECT_EQ(app->installDir(), chosen);
  EXPECT_NE(test::ReadFile(launcher::settingsPath()).find("\\u0026 \\u003cклиент\\u003e"), std::string::npos);
  // A failing dialog passes its error back to the caller unchanged.
  desktop.scriptFolderAnswer(common::Error::New("dialog failed"));
  EXPECT_EQ(app->chooseClientDir().message(), "dialog failed");
  EXPECT_EQ(desktop.dialogTitles().front(), "Выберите папку клиента Quarrow");
}

TEST_F(ClientFlows, MainActionFollowsTheFolderAtThePress) {
  auto plays = [&] {
    int n = 0;
    // Counts the fake desktop's process starts, that is, the game launches.
    for (const auto& c : desktop.calls()) n += c.rfind("startProcess ", 0) == 0 ? 1 : 0;
    return n;
  };
  Install({Publish("system/qd.exe", "exe")});
  test::WriteFile(clientDir() + "/system/qd.exe", "exe");
  // Writing the marker while the executable is present makes the next press a launch.
  ASSERT_TRUE(app->writeClientMarker(app->currentManifest()).ok());
  EXPECT_TRUE(app->runMainAction().ok());
  EXPECT_EQ(plays(), 1);
  // The executable went away: the press starts the download instead.
  ::unlink((clientDir() + "/system/qd.exe").c_str());
  EXPECT_TRUE(app->runMainAction().ok());
  finish();
  EXPECT_EQ(plays(), 1);
  EXPECT_EQ(log().back(), "Client marker written: .morvik-client.json");
  EXPECT_TRUE(test::Exists(clientDir() + "/system/qd.exe"));

  // Under the offline manifest an empty folder asks for a folder.
  app->setManifest(launcher::bootstrapManifest());
  auto s = app->settings();
  s.InstallDir = dir.sub("empty");
  app->setSettings(s);
  desktop.scriptFolderAnswer(clientDir());
  EXPECT_TRUE(app->runMainAction().ok());
  EXPECT_EQ(app->installDir(), clientDir());
}

// ---- A folder that is being written is never reported as ready ------------------

// Waits until `done` holds or about ten seconds have passed; says whether it holds.
bool WaitFor(const std::function<bool()>& done) {
  // 5000 rounds of 2 ms come to about ten seconds; the last check after the loop covers a
  // condition met during the final sleep.
  for (int i = 0; i < 5000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return done();
}

// From the "check and top up" state (a valid marker, the executable missing),
// every road that writes into the folder drops the marker first: when it stops
// half-way (failure or cancel) after the executable has been written, the page
// must not offer "Играть".
TEST_F(ClientFlows, AnInterruptedWriteNeverLeavesTheFolderReady) {
  // An endless, slow body: the download of this entry runs until it is stopped.
  server.server().Get("/slow.bin", [](const httplib::Request&, httplib::Response& res) {
    // A 1 GiB body sent 4 KiB every 2 ms, so an entry served from here never completes during the
    // test.
    res.set_content_provider(1LL << 30, "application/octet-stream", [](size_t, size_t, httplib::DataSink& sink) {
      static const std::string block(4096, 's');
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      return sink.write(block.data(), block.size());
    });
  });
  const std::string exeContent = "game binary";

  // Three roads, each failing once and cancelled once, give six cases.
  enum class Road { kRepair, kFileSet, kArchive };
  struct Case {
    const char* name;
    Road road;
    bool cancel;
  };
  const Case cases[] = {
      {"repair fails", Road::kRepair, false},          {"repair cancelled", Road::kRepair, true},
      {"file set fails", Road::kFileSet, false},       {"file set cancelled", Road::kFileSet, true},
      {"archive unpack fails", Road::kArchive, false}, {"archive unpack cancelled", Road::kArchive, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case works in its own folder, set through the settings, so markers and files from
    // earlier cases cannot interfere.
    const std::string folder = dir.sub("half" + std::to_string(n++));
    auto s = app->settings();
    s.InstallDir = folder;
    app->setSettings(s);

    // The index: the executable first, then an entry that fails or never ends.
    auto exe = Publish("system/qd.exe", exeContent);
    manifest::ClientFile second;
    // When cancelling, the second entry is the endless download; when failing, it is a file whose
    // index hash cannot match.
    if (c.cancel) {
      second.Path = "data/slow.bin";
      second.Size = 1LL << 30;
      second.URLs = {server.url("/slow.bin")};
    } else {
      second = Publish("data/b.bin", "b");
      second.SHA256 = test::Sha256Hex("something else");
    }
    std::vector<manifest::Archive> archives;
    if (c.road == Road::kArchive) {
      // A real zip, entries stored: the executable, then an entry that breaks
      // the unpacking (a damaged CRC) or one that cannot be written until the
      // test lets it (a FIFO in the client folder takes its place).
      const std::string src = www.sub("zip" + std::to_string(n));
      // Entries are stored uncompressed (zip -0), so the payload appears verbatim in the archive
      // and can be found and damaged in place.
      const std::string payload(1000, 'B');
      test::WriteFile(src + "/system/qd.exe", exeContent);
      test::WriteFile(src + "/data/b.bin", payload);
      const std::string zipName = "client" + std::to_string(n) + ".zip";
      ASSERT_EQ(test::Shell("cd '" + src + "' && zip -q0r '" + www.sub(zipName) + "' system data"), 0);
      if (c.cancel) {
        ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
        ASSERT_EQ(::mkdir((folder + "/data").c_str(), 0755), 0);
        // Opening a FIFO for writing waits until a reader appears, so unpacking halts on this
        // entry after the executable has been written.
        ASSERT_EQ(::mkfifo((folder + "/data/b.bin").c_str(), 0644), 0);
      } else {
        std::string bytes = test::ReadFile(www.sub(zipName));
        size_t at = bytes.find(payload);
        ASSERT_NE(at, std::string::npos);
        // Flips one byte inside the stored payload, so the entry's CRC no longer matches when it
        // is unpacked.
        bytes[at + 500] = 'C';
        test::WriteFile(www.sub(zipName), bytes);
      }
      archives.push_back(manifest::Archive{zipName, "", 0, "", {server.url("/files/" + zipName)}});
    }
    auto m = Install({exe, second}, archives);
    // A marker written while the executable is still missing gives the valid-marker, top-up state
    // the assertions below require.
    ASSERT_TRUE(app->writeClientMarker(m).ok());
    auto before = app->getState();
    ASSERT_TRUE(before.ClientMarkerValid);
    ASSERT_EQ(before.MainActionLabel, "Проверить и докачать");

    const std::string opName = c.road == Road::kRepair ? "Ремонт клиента" : "Скачивание клиента";
    // Both non-repair roads go through downloadFullClient; whether the archive or the file set is
    // used depends only on whether archives are listed.
    ASSERT_TRUE((c.road == Road::kRepair ? app->repairClient() : app->downloadFullClient()).ok());
    const std::string exePath = folder + "/system/qd.exe";
    if (c.cancel) {
      // Stop once the executable is in place and the next entry is under way.
      EXPECT_TRUE(WaitFor([&] { return test::Exists(exePath) && test::ReadFile(exePath) == exeContent; }));
      app->cancelOperation();
      int reader = -1;
      if (c.road == Road::kArchive) {
        // Open the FIFO's other end so the unpacking can see the cancel.
        reader = ::open((folder + "/data/b.bin").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        EXPECT_GE(reader, 0);
      }
      finish();
      if (reader >= 0) ::close(reader);
    } else {
      finish();
    }

    auto lines = log();
    // A cancelled operation ends with "<name> cancelled."; a failed one begins "<name> error: ".
    const std::string end = c.cancel ? opName + " cancelled." : opName + " error: ";
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(end, 0) == 0; }))
        << lines.back();
    // The executable written before the stop remains, yet the marker is gone and the state offers
    // the top-up action, not "Играть".
    EXPECT_EQ(test::ReadFile(exePath), exeContent);
    EXPECT_FALSE(test::Exists(folder + "/.morvik-client.json"));
    auto after = app->getState();
    EXPECT_FALSE(after.HasClientMarker);
    EXPECT_EQ(after.MainAction, "download");
    EXPECT_EQ(after.MainActionLabel, "Проверить и докачать");
  }
}

TEST_F(ClientFlows, ABlankClientFolderIsRefusedBeforeAnyDownload) {
  std::atomic<int> requests{0};
  // Counts requests to the archive, which must stay at zero.
  server.server().Get("/client.zip", [&](const httplib::Request&, httplib::Response& res) {
    requests++;
    res.set_content("not reached", "application/zip");
  });
  Install({Publish("a.bin", "a")}, {manifest::Archive{"client.zip", "", 0, "", {server.url("/client.zip")}}});
  auto s = app->settings();
  // Blank install dir: a path of spaces must be refused, not treated as a relative folder.
  s.InstallDir = "   ";
  app->setSettings(s);

  const std::string work = dir.sub("work");
  // The working directory moves to an empty folder, so any file written relative to a blank path
  // would show up in it.
  ASSERT_EQ(::mkdir(work.c_str(), 0755), 0);
  char* old = ::getcwd(nullptr, 0);
  ASSERT_NE(old, nullptr);
  ASSERT_EQ(::chdir(work.c_str()), 0);
  struct Back {
    char* to;
    // Restores the old working directory at scope end; getcwd(nullptr, 0) allocated the buffer,
    // hence free.
    ~Back() {
      EXPECT_EQ(::chdir(to), 0);
      std::free(to);
    }
  } back{old};

  struct Case {
    const char* name;
    bool archive;
  };
  for (const Case& c : {Case{"archive road", true}, Case{"file-set road", false}}) {
    SCOPED_TRACE(c.name);
    // The second pass installs no archives, so the same call takes the file-set road.
    if (!c.archive) Install({Publish("a.bin", "a")});
    EXPECT_EQ(run(&launcher::AppState::downloadFullClient).back(),
              "Скачивание клиента error: client folder is not chosen");
    EXPECT_EQ(requests.load(), 0);
    // Neither road contacted the server or wrote anything into the working directory.
    EXPECT_EQ(test::ListTree(work), std::vector<std::string>{});
  }
}

TEST_F(ClientFlows, AMarkerThatIsAFifoDoesNotHoldTheState) {
  ASSERT_EQ(::mkdir(clientDir().c_str(), 0755), 0);
  const std::string marker = clientDir() + "/.morvik-client.json";
  ASSERT_EQ(::mkfifo(marker.c_str(), 0644), 0);
  // Runs getState on another thread so a read blocking on the FIFO turns into a test failure
  // instead of a hang.
  auto state = std::async(std::launch::async, [&] { return app->getState(); });
  if (state.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "getState blocked on a FIFO named like the marker";
    // A writer opened without blocking releases a reader stuck on the FIFO, so the future can
    // still be collected.
    int writer = ::open(marker.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);  // lets the reader go
    if (writer >= 0) ::close(writer);
  }
  auto snap = state.get();
  EXPECT_FALSE(snap.HasClientMarker);
  EXPECT_TRUE(snap.HasClientFiles);
  // The FIFO is refused as not a regular file, so the folder counts as having files but an
  // unreadable marker.
  EXPECT_EQ(snap.ClientStatus, "Папка выбрана, но маркер клиента не читается: read " + marker + ": not a regular file");
  EXPECT_EQ(snap.MainActionLabel, "Проверить и докачать");
}

}  // namespace
