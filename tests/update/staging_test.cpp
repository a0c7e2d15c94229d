// The update check against a real loopback server: staging with the digest
// verified, the restart prompt, what lands on disk, and the runtime record.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <thread>

#include "common/fs.h"
#include "launcher/app_state.h"
#include "launcher/build_config.h"
#include "launcher/manifest_refresh.h"
#include "launcher/self_update.h"
#include "platform/fake/fake_platform.h"
#include "support/http_server.h"
#include "support/temp_dir.h"
#include "tests/update/desktops.h"

namespace {

// The running executable's path. It equals RecordingDesktop's default, which executablePath
// reports for the prompt and the runtime record.
const char* const kExe = "/opt/morvik/morvik-launcher";

// The restart prompt as the page shows it, built around the staged version, the running 0.3.13 and
// kExe.
std::string Prompt(const std::string& version) {
  return "Новый лаунчер " + version + " скачан. Сейчас запущен 0.3.13 из " + kExe +
         ". Нажмите рестарт, чтобы перейти на новую версию.";
}

// Replaces the value of each time stamp member that has the form of a UTC
// RFC 3339 time with whole seconds by "<T>"; other values stay as they are.
std::string MaskTimes(const std::string& text) {
  // Only runtimeStartedAt and stagedAt are masked, and only when their value has the full pattern.
  // A value such as "t" stays as it is, which RuntimeRecordAtStartUp relies on.
  std::string out = text;
  for (const char* key : {"runtimeStartedAt", "stagedAt"}) {
    std::regex member(std::string("\"") + key + R"(": "\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ")");
    out = std::regex_replace(out, member, std::string("\"") + key + "\": \"<T>\"");
  }
  return out;
}

class StagingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("APPDATA", dir.sub("appdata").c_str(), 1);
    // The header adds 35 bytes to 307200, giving 307235 bytes. 307235 / 1024 = 300.03, which the
    // progress line shows as 300.0 KiB.
    payload = "#!/bin/sh\n# morvik launcher 0.3.14\n" + std::string(300 * 1024, 'x');
    digest = test::Sha256Hex(payload);
    auto& s = server.server();
    s.Get("/m.json", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mu);
      res.set_content(manifestJSON, "application/json");
    });
    // Counts every request that reaches a payload route. The tests compare downloads to prove
    // nothing was fetched twice.
    s.Get("/launcher.bin", [this](const httplib::Request&, httplib::Response& res) {
      downloads++;
      res.set_content(payload, "application/octet-stream");
    });
    // Sends the first 100 KiB, then waits until the test lets it go on.
    s.Get("/stalled.bin", [this](const httplib::Request&, httplib::Response& res) {
      downloads++;
      res.set_content_provider(payload.size(), "application/octet-stream",
                               [this](size_t offset, size_t, httplib::DataSink& sink) {
                                 // The first call sends 102400 bytes. The next one blocks on cv
                                 // until release sets released, then sends the rest from the given
                                 // offset, so the test can watch progress halfway.
                                 if (offset == 0) return sink.write(payload.data(), 100 * 1024);
                                 std::unique_lock<std::mutex> lock(mu);
                                 cv.wait(lock, [this] { return released; });
                                 return sink.write(payload.data() + offset, payload.size() - offset);
                               });
    });
    // Announces the whole length, sends half and drops the connection.
    s.Get("/broken.bin", [this](const httplib::Request&, httplib::Response& res) {
      downloads++;
      res.set_content_provider(payload.size(), "application/octet-stream",
                               [this](size_t offset, size_t, httplib::DataSink& sink) {
                                 // Any later call returns false, which ends the response after
                                 // payload.size() / 2 bytes while the full length was announced.
                                 if (offset > 0) return false;
                                 return sink.write(payload.data(), payload.size() / 2);
                               });
    });
    server.Start();
    host.startUIThread();
    // The AppState is built only after the server starts, since its settings take the server's
    // URL.
    app = newApp();
  }
  void TearDown() override {
    // Releases the stalled route first, so a download still waiting there cannot hold up
    // waitForTasks or the server stop.
    release();
    app->waitForTasks();
    host.drain();
    app.reset();
    host.stopUIThread();
    server.Stop();
  }

  std::unique_ptr<launcher::AppState> newApp() {
    auto a = std::make_unique<launcher::AppState>(desktop);
    // The settings are the manifest URL on the test server, a client folder under the temp dir,
    // and an empty third field.
    a->setSettings(launcher::Settings{server.url("/m.json"), dir.sub("client"), ""});
    a->setManifest(launcher::bootstrapManifest());
    a->setHost(&host);
    return a;
  }
  // The flag is set under mu before the notify, so a waiter that checks its predicate later still
  // sees it.
  void release() {
    {
      std::lock_guard<std::mutex> lock(mu);
      released = true;
    }
    cv.notify_all();
  }
  // Replaces the served manifest under mu. The /m.json handler reads it under the same lock on a
  // server thread.
  void announce(const std::string& version, const std::string& url, const std::string& sha) {
    nlohmann::json j = {{"schema", 1},
                        {"project", "morvik-kz9"},
                        {"launcher", {{"version", version}, {"updateUrl", url}, {"sha256", sha}}},
                        {"client", {{"version", "2.0"}, {"build", "b9"}}}};
    std::lock_guard<std::mutex> lock(mu);
    manifestJSON = j.dump();
  }
  // Builds the manifest handed straight to checkSelfUpdate, with no HTTP load.
  static manifest::Manifest Announced(const std::string& version, const std::string& url, const std::string& sha) {
    manifest::Manifest m;
    m.Schema = 1;
    m.Project = "morvik-kz9";
    m.Launcher.Version = version;
    m.Launcher.UpdateURL = url;
    m.Launcher.SHA256 = sha;
    return m;
  }
  std::string configDir() const { return dir.sub("appdata/MorvikLauncher"); }
  std::string updatesDir() const { return dir.sub("appdata/MorvikLauncher/updates"); }
  // The staged name is "MorvikLauncher-" plus the version, for example
  // updates/MorvikLauncher-0.3.14.
  std::string staged(const std::string& v) const { return updatesDir() + "/MorvikLauncher-" + v; }
  std::string runtimeFile() const { return configDir() + "/runtime.json"; }
  std::vector<std::string> log() { return app->getState().Log; }

  test::TempDir dir;
  test::HttpServer server;
  platform::FakeHost host;
  test::RecordingDesktop desktop;
  std::unique_ptr<launcher::AppState> app;
  std::string payload;
  std::string digest;
  // Atomic because the route handlers run on server threads.
  std::atomic<int> downloads{0};
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;     // guarded by mu
  std::string manifestJSON;  // guarded by mu
};

TEST_F(StagingTest, CheckLinesInEachMode) {
  struct Case {
    std::string version, url, sha;
    std::string foregroundLine;
  };
  const std::string url = server.url("/launcher.bin");
  // A background check (false) logs nothing for any of these. A foreground check logs exactly one
  // line. Blank versions mean no metadata, versions judged not newer report the running 0.3.13,
  // and a missing URL or a blank digest stops before any download.
  const Case cases[] = {
      {"", url, digest, "Self-update: no launcher metadata yet."},
      {" \t", url, digest, "Self-update: no launcher metadata yet."},
      {"0.3.13", url, digest, "Self-update: launcher is current (0.3.13)."},
      {" v0.3.13 ", url, digest, "Self-update: launcher is current (0.3.13)."},
      {"0.3.13.0", url, digest, "Self-update: launcher is current (0.3.13)."},
      {"0.3.9", url, digest, "Self-update: launcher is current (0.3.13)."},
      {"V1.0", url, digest, "Self-update: launcher is current (0.3.13)."},
      {"0.3.14", "", digest, "Self-update: version 0.3.14 is announced, download URL is not configured yet."},
      {"0.3.14", url, "", "Self-update: version 0.3.14 is announced without a SHA-256 digest; it is not downloaded."},
      {"0.3.14", url, " \n",
       "Self-update: version 0.3.14 is announced without a SHA-256 digest; it is not downloaded."},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh AppState, so the log holds only that case's lines.
    app = newApp();
    app->checkSelfUpdate(Announced(c.version, c.url, c.sha), false);
    EXPECT_TRUE(log().empty()) << c.version;
    app->checkSelfUpdate(Announced(c.version, c.url, c.sha), true);
    EXPECT_EQ(log(), std::vector<std::string>{c.foregroundLine}) << c.version;
    EXPECT_FALSE(app->getState().UpdateReady);
  }
  EXPECT_EQ(downloads.load(), 0);
  // No config folder exists, so no staged file was looked up and no record was written.
  EXPECT_FALSE(test::Exists(configDir()));  // nothing looked up, nothing written
}

TEST_F(StagingTest, DownloadsVerifiesStagesAndPrompts) {
  const std::string url = server.url("/stalled.bin?n=1&from=mirror");
  announce("0.3.14", url, digest);
  // The refresh runs on its own thread, because the stalled route blocks it until release.
  std::thread refresh([&] { EXPECT_TRUE(app->refreshManifest().ok()); });
  // The progress line while the download waits half-way.
  launcher::StateSnapshot during;
  // Polls for up to 2000 × 5 ms = 10 s until the progress line appears.
  for (int i = 0; i < 2000; ++i) {
    during = app->getState();
    if (during.ProgressActive) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Checked while the transfer is blocked halfway: the partial bytes are not at the final name.
  EXPECT_FALSE(test::Exists(staged("0.3.14")));  // a partial download never sits at the staged path
  release();
  refresh.join();
  EXPECT_TRUE(during.ProgressActive);
  // How much the first report holds depends on the network's pieces; the total
  // is the announced length.
  EXPECT_TRUE(
      std::regex_match(during.Progress, std::regex(R"(Launcher update \d+(\.\d)? (B|KiB) / 300\.0 KiB \(\d+\.\d%\))")))
      << during.Progress;
  EXPECT_GT(during.ProgressPercent, 0);
  // At most 100 KiB of the 300 KiB has been sent, so the percentage is at most 33.3.
  EXPECT_LE(during.ProgressPercent, 100.0 * 100 / 300);

  EXPECT_EQ(log(), (std::vector<std::string>{"Loading remote manifest...",
                                             "Manifest loaded: project=morvik-kz9 client=2.0 build=b9",
                                             "Self-update: version 0.3.14 is available. Downloading launcher update...",
                                             "Self-update: version 0.3.14 downloaded and ready for restart."}));
  auto after = app->getState();
  EXPECT_FALSE(after.ProgressActive);
  // The progress line is cleared once the download ends.
  EXPECT_EQ(after.Progress, "");

  // On disk: exactly the verified file, executable, and the runtime record.
  EXPECT_EQ(test::ReadFile(staged("0.3.14")), payload);
  struct stat st {};
  ASSERT_EQ(::stat(staged("0.3.14").c_str(), &st), 0);
  EXPECT_NE(st.st_mode & S_IXUSR, 0u);
  // Only the staged file remains in updates; no temporary file is left.
  EXPECT_EQ(test::ListTree(updatesDir()), std::vector<std::string>{"MorvikLauncher-0.3.14"});
  EXPECT_EQ(MaskTimes(test::ReadFile(runtimeFile())),
            "{\n"
            "  \"runtimeVersion\": \"0.3.13\",\n"
            "  \"runtimeExecutable\": \"/opt/morvik/morvik-launcher\",\n"
            "  \"runtimeStartedAt\": \"<T>\",\n"
            "  \"stagedVersion\": \"0.3.14\",\n"
            "  \"stagedPath\": \"" +
                staged("0.3.14") +
                "\",\n"
                "  \"stagedSha256\": \"" +
                digest +
                "\",\n"
                "  \"stagedUrl\": \"" +
                server.url("/stalled.bin?n=1\\u0026from=mirror") +
                "\",\n"
                "  \"stagedAt\": \"<T>\"\n"
                "}");
  struct stat rst {};
  ASSERT_EQ(::stat(runtimeFile().c_str(), &rst), 0);
  // The record's file mode is 0644, while the staged file above is executable.
  EXPECT_EQ(rst.st_mode & 0777, 0644u);
  EXPECT_EQ(test::ListTree(configDir()),
            (std::vector<std::string>{"runtime.json", "updates", "updates/MorvikLauncher-0.3.14"}));

  // The restart prompt as the page receives it.
  app->bindPageFunctions();
  platform::CallResult state = host.call("getState");
  ASSERT_TRUE(state.error.ok());
  EXPECT_EQ(state.value["updateReady"], true);
  EXPECT_EQ(state.value["updateVersion"], "0.3.14");
  EXPECT_EQ(state.value["updateText"], Prompt("0.3.14"));

  // Background refreshes after that: no download and no line; a foreground one
  // says that it is staged.
  size_t lines = log().size();
  EXPECT_TRUE(app->refreshManifestBackground().ok());
  EXPECT_EQ(log().size(), lines);
  EXPECT_TRUE(app->refreshManifest().ok());
  EXPECT_EQ(log().back(),
            "Self-update: version 0.3.14 is already staged. Current runtime is 0.3.13; restart is required.");
  EXPECT_EQ(downloads.load(), 1);

  // A launcher started again without applying it shows the prompt at once.
  app = newApp();
  // Start-up order: record this runtime first, then restore the staged entry from the record after
  // validating the file.
  app->recordRuntimeState();
  app->restoreStagedUpdate();
  EXPECT_EQ(log(), std::vector<std::string>{
                       "Self-update: staged version 0.3.14 found in AppData. Current runtime is 0.3.13; restart is "
                       "required."});
  EXPECT_TRUE(app->getState().UpdateReady);
  EXPECT_EQ(app->getState().UpdateText, Prompt("0.3.14"));

  // Without the record, the check adopts the file in place (in the background
  // mode too) and downloads nothing.
  ASSERT_EQ(::unlink(runtimeFile().c_str()), 0);
  app = newApp();
  app->checkSelfUpdate(Announced("0.3.14", url, digest), false);
  EXPECT_EQ(log(), std::vector<std::string>{"Self-update: version 0.3.14 is already staged in AppData. Current "
                                            "runtime is 0.3.13; restart is required."});
  EXPECT_TRUE(app->getState().UpdateReady);
  EXPECT_EQ(downloads.load(), 1);
  EXPECT_NE(test::ReadFile(runtimeFile()).find("\"stagedVersion\": \"0.3.14\""), std::string::npos);
}

TEST_F(StagingTest, StagedFileChangedOnDiskIsReplaced) {
  const std::string url = server.url("/launcher.bin");
  // A background check still downloads and stages when a newer version with a digest is announced.
  app->checkSelfUpdate(Announced("0.3.14", url, digest), false);
  ASSERT_EQ(test::ReadFile(staged("0.3.14")), payload);
  // Appending bytes changes the digest, so the next start-up's validation fails.
  test::WriteFile(staged("0.3.14"), payload + "tampered");

  // Start-up refuses it and clears the entry, but leaves the file.
  app = newApp();
  app->recordRuntimeState();
  app->restoreStagedUpdate();
  EXPECT_EQ(log(), std::vector<std::string>{"Self-update: staged version 0.3.14 is ignored: sha256 mismatch for " +
                                            staged("0.3.14")});
  EXPECT_FALSE(app->getState().UpdateReady);
  // No member with "staged" in its name remains in the record.
  EXPECT_EQ(test::ReadFile(runtimeFile()).find("staged"), std::string::npos);
  EXPECT_TRUE(test::Exists(staged("0.3.14")));

  // The check deletes it and downloads a fresh copy.
  app = newApp();
  app->checkSelfUpdate(Announced("0.3.14", url, digest), false);
  // The check repeats the refusal, deletes the changed file and downloads again, so downloads goes
  // from 1 to 2.
  EXPECT_EQ(log(), (std::vector<std::string>{
                       "Self-update: staged version 0.3.14 is ignored: sha256 mismatch for " + staged("0.3.14"),
                       "Self-update: version 0.3.14 is available. Downloading launcher update...",
                       "Self-update: version 0.3.14 downloaded and ready for restart."}));
  EXPECT_EQ(test::ReadFile(staged("0.3.14")), payload);
  EXPECT_EQ(downloads.load(), 2);
}

TEST_F(StagingTest, FolderAtTheStagedPathIsNeitherUsedNorDeleted) {
  // A folder with content sits exactly where the staged file belongs.
  ASSERT_EQ(test::Shell("mkdir -p '" + staged("0.3.14") + "/keep' && touch '" + staged("0.3.14") + "/keep/f'"), 0);
  app->checkSelfUpdate(Announced("0.3.14", server.url("/launcher.bin"), digest), false);
  auto lines = log();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "Self-update: staged version 0.3.14 is ignored: path is a directory: " + staged("0.3.14"));
  // The middle line announces the download. The text after the failure prefix is not fixed.
  EXPECT_EQ(lines[2].rfind("Self-update download failed: ", 0), 0u) << lines[2];
  EXPECT_TRUE(test::Exists(staged("0.3.14") + "/keep/f"));
  // The failed attempt leaves no .download file next to the folder.
  EXPECT_FALSE(test::Exists(staged("0.3.14") + ".download"));
  EXPECT_FALSE(app->getState().UpdateReady);
}

TEST_F(StagingTest, BadDownloadsNeverStage) {
  struct Case {
    std::string name, path, sha, error;
  };
  const Case cases[] = {
      {"digest with blanks", "/launcher.bin", " " + digest + " ",
       "MorvikLauncher-0.3.14: sha256 mismatch after download"},
      {"wrong digest", "/launcher.bin", test::Sha256Hex("other"),
       "MorvikLauncher-0.3.14: sha256 mismatch after download"},
      {"not found", "/missing.bin", digest, "MorvikLauncher-0.3.14: HTTP 404 from " + server.url("/missing.bin")},
      {"connection dropped", "/broken.bin", digest, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app = newApp();
    auto m = Announced("0.3.14", server.url(c.path), c.sha);
    // Each refresh tries again and logs again, also in the background.
    for (bool verbose : {false, true}) {
      app->checkSelfUpdate(m, verbose);
    }
    auto lines = log();
    ASSERT_EQ(lines.size(), 4u);
    for (size_t i : {0u, 2u}) {
      EXPECT_EQ(lines[i], "Self-update: version 0.3.14 is available. Downloading launcher update...");
      if (c.error.empty()) {
        EXPECT_EQ(lines[i + 1].rfind("Self-update download failed: ", 0), 0u) << lines[i + 1];
      } else {
        EXPECT_EQ(lines[i + 1], "Self-update download failed: " + c.error);
      }
    }
    EXPECT_FALSE(app->getState().UpdateReady);
    EXPECT_FALSE(app->getState().ProgressActive);
    // Failed attempts leave nothing in updates and write no runtime record.
    EXPECT_TRUE(test::ListTree(updatesDir()).empty()) << ::testing::PrintToString(test::ListTree(updatesDir()));
    EXPECT_FALSE(test::Exists(runtimeFile()));
  }
}

TEST_F(StagingTest, HostileVersionReadsAndDeletesNothingOutside) {
  // A file that the hostile name points at, with the announced digest.
  const std::string outside = configDir() + "/evil";
  test::WriteFile(outside, "not a launcher");
  const std::string outsideSHA = test::Sha256Hex("not a launcher");
  // Both the slash and the backslash forms are refused before any request. The message shows
  // backslashes turned into slashes.
  for (std::string version : {"9.0/../../evil", "9.0\\..\\..\\evil"}) {
    app = newApp();
    app->checkSelfUpdate(Announced(version, server.url("/launcher.bin"), outsideSHA), true);
    std::string name = "MorvikLauncher-9.0/../../evil";
    EXPECT_EQ(log(), (std::vector<std::string>{
                         "Self-update: version " + version + " is available. Downloading launcher update...",
                         "Self-update download failed: unsafe path: " + name}));
    EXPECT_FALSE(app->getState().UpdateReady);
  }
  // The file the name points at was neither read as a launcher nor deleted.
  EXPECT_EQ(test::ReadFile(outside), "not a launcher");
  EXPECT_EQ(downloads.load(), 0);
  // Only evil exists, so neither an updates folder nor a record was created.
  EXPECT_EQ(test::ListTree(configDir()), std::vector<std::string>{"evil"});
}

// ---- the runtime record ----

TEST_F(StagingTest, RuntimeRecordAtStartUp) {
  // The start of every expected record, built from this runtime. Cases whose entry is kept append
  // the staged members.
  const std::string header =
      "{\n"
      "  \"runtimeVersion\": \"0.3.13\",\n"
      "  \"runtimeExecutable\": \"/opt/morvik/morvik-launcher\",\n"
      "  \"runtimeStartedAt\": \"<T>\"";
  struct Case {
    std::string name;
    std::string before;  // runtime.json before start-up; empty: no file
    std::string after;   // masked
    std::vector<std::string> log;
  };
  const std::string missing = dir.sub("nowhere/MorvikLauncher-0.3.14");
  // Stages 0.3.13, the version that is running, so the entry is dropped.
  const std::string stagedOld =
      R"({"runtimeVersion":"0.3.12","stagedVersion":"0.3.13","stagedPath":"/x","stagedSha256":"ab","stagedUrl":"u","stagedAt":"t"})";
  // An entry that is unreadable, not newer, or points at a missing file is dropped from the
  // record. A blank path is kept in the record but raises no prompt. The last case shows that
  // names match regardless of case, and that a numeric digest counts as no digest.
  const Case cases[] = {
      {"no file", "", header + "\n}", {}},
      {"not JSON", "{ broken", header + "\n}", {}},
      {"JSON but not an object", "[1,2]", header + "\n}", {}},
      {"staged version of this build", stagedOld, header + "\n}", {}},
      {"staged older version",
       R"({"stagedVersion":"0.2","stagedPath":"/x","stagedSha256":"ab","stagedUrl":"u","stagedAt":"t"})",
       header + "\n}",
       {}},
      {"staged newer, blank path",
       R"({"stagedVersion":"0.3.14","stagedPath":"  ","stagedSha256":"ab","stagedUrl":"u","stagedAt":"t"})",
       header + ",\n  \"stagedVersion\": \"0.3.14\",\n  \"stagedPath\": \"  \",\n  \"stagedSha256\": \"ab\",\n"
                "  \"stagedUrl\": \"u\",\n  \"stagedAt\": \"t\"\n}",
       {}},
      {"staged newer, file gone",
       R"({"stagedVersion":"0.3.14","stagedPath":")" + missing +
           R"(","stagedSha256":"ab","stagedUrl":"u","stagedAt":"t"})",
       header + "\n}",
       {"Self-update: staged version 0.3.14 is ignored: stat " + missing + ": No such file or directory"}},
      {"staged newer without a digest",
       R"({"STAGEDVERSION":"0.3.14","stagedpath":")" + dir.sub("file") + R"(","stagedSha256":5,"unknown":"x"})",
       header + "\n}",
       {"Self-update: staged version 0.3.14 is ignored: no SHA-256 digest is given for " + dir.sub("file")}},
  };
  // This file exists, so the last case gets past the stat and reaches the digest check.
  test::WriteFile(dir.sub("file"), "launcher bytes");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(runtimeFile().c_str());
    if (!c.before.empty()) test::WriteFile(runtimeFile(), c.before);
    app = newApp();
    app->recordRuntimeState();
    app->restoreStagedUpdate();
    std::string masked = MaskTimes(test::ReadFile(runtimeFile()));
    EXPECT_EQ(masked, c.after);
    EXPECT_EQ(log(), c.log);
    EXPECT_FALSE(app->getState().UpdateReady);
    EXPECT_TRUE(test::Exists(dir.sub("file")));  // the restore deletes no file
  }
  // The record is the only file left; the restore created no updates folder.
  EXPECT_EQ(test::ListTree(configDir()), std::vector<std::string>{"runtime.json"});
}

TEST_F(StagingTest, RuntimeRecordLoadsTextMembersOnly) {
  // Mixed-case names still load (RuntimeVersion, stagedSHA256, stagedURL). Members that are not
  // strings load as empty, and unknown members are ignored.
  test::WriteFile(runtimeFile(),
                  R"({"RuntimeVersion":"1","runtimeExecutable":null,"stagedVersion":["x"],"stagedPath":"/p",)"
                  R"("stagedSHA256":"AB","stagedURL":"u","stagedAt":"t","other":"o"})");
  launcher::LauncherRuntimeState s = launcher::loadRuntimeState();
  EXPECT_EQ(s.RuntimeVersion, "1");
  EXPECT_EQ(s.RuntimeExecutable, "");
  EXPECT_EQ(s.StagedVersion, "");
  EXPECT_EQ(s.StagedPath, "/p");
  EXPECT_EQ(s.StagedSha256, "AB");
  EXPECT_EQ(s.StagedURL, "u");
  EXPECT_EQ(s.StagedAt, "t");
}

TEST_F(StagingTest, ConcurrentWritersLeaveOneWholeRecord) {
  // Two launcher processes may write at once; a reader sees one writer's whole
  // record or the other's, never an empty or partial file.
  launcher::LauncherRuntimeState a, b;
  a.RuntimeVersion = "A";
  // Paths of 1 MiB and 768 KiB make each write large, which widens the window in which a torn read
  // could happen.
  a.StagedPath = std::string(1 << 20, 'a');
  b.RuntimeVersion = "B";
  b.StagedPath = std::string(768 << 10, 'b');
  const std::string textA = launcher::encodeRuntimeState(a);
  const std::string textB = launcher::encodeRuntimeState(b);
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!done.load()) {
      auto text = common::ReadFile(runtimeFile());
      // A failed read, such as a missing file, is not counted. Only content that matches neither
      // whole text is.
      if (text.ok() && *text != textA && *text != textB) torn++;
    }
  });
  auto writer = [](const launcher::LauncherRuntimeState& s) {
    // Each writer saves its own copy of the state 10 times, racing the other writer.
    for (int i = 0; i < 10; ++i) launcher::saveRuntimeState(s);
  };
  std::thread ta(writer, a);
  std::thread tb(writer, b);
  ta.join();
  tb.join();
  done = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(test::ListTree(configDir()), std::vector<std::string>{"runtime.json"});  // no temporary file left
}

}  // namespace
