// morvik-devserver: a release folder over HTTP and HTTPS, its misbehaviour, and
// how the launcher's downloads and `morvik-release sync` cope with it.
#include "devserver/devserver.h"

#include <signal.h>

#include <filesystem>
#include <mutex>
#include <regex>
#include <thread>

#include "launcher/client.h"
#include "release/release.h"
#include "support/nginx.h"
#include "tools_fixture.h"

namespace test {
namespace {

namespace fs = std::filesystem;

// Substring test for log lines, error messages and process output.
bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A request log that tests can read while the server writes it.
struct RequestLog {
  std::mutex mu;
  std::vector<std::string> lines;
  // Each call makes a callback that holds this log's address, so the log must outlive any server
  // given it; the mutex lets the server's threads append while the test counts.
  std::function<void(const std::string&)> sink() {
    return [this](const std::string& l) {
      std::lock_guard<std::mutex> lock(mu);
      lines.push_back(l);
    };
  }
  // Counts lines containing part, not occurrences: a line that matches twice counts once.
  int count(const std::string& part) {
    std::lock_guard<std::mutex> lock(mu);
    return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](auto& l) { return Contains(l, part); }));
  }
};

// Starts an in-process dev server over root; on failure it records a non-fatal test failure and
// returns null, so each caller checks the pointer with ASSERT_TRUE before use.
std::unique_ptr<devserver::DevServer> Serve(const std::string& root, devserver::Misbehaviour mb = {},
                                            RequestLog* log = nullptr, bool tls = false) {
  devserver::Options o;
  o.root = root;
  o.tls = tls;
  o.misbehave = mb;
  if (log != nullptr) o.log = log->sink();
  auto s = devserver::DevServer::Start(std::move(o));
  EXPECT_TRUE(s) << s.error().message();
  return s ? std::move(s).value() : nullptr;
}

// Generates the test client into `<pub>/rel` with the given mirror bases.
void GenerateInto(const std::string& client, const std::string& pub, const std::vector<std::string>& mirrors) {
  // Builds the release in-process with a fixed version, executable and generation time;
  // ASSERT_TRUE here only leaves this helper, so the calling test goes on unless it checks for
  // failures itself.
  release::GenerateOptions o;
  o.clientDir = client;
  o.outDir = pub + "/rel";
  o.version = "1.2.3";
  o.executable = "system/qd.exe";
  o.mirrors = mirrors;
  o.generatedAt = "2024-05-17T10:20:30Z";
  auto r = release::Generate(common::Context::Background(), o, nullptr);
  ASSERT_TRUE(r) << r.error().message();
}

TEST(DevServer, FirstRequestsFailWith503AndTheLauncherFallsBackToTheNextMirror) {
  // The fallback mirror is nginx, so the test is skipped without it.
  if (NginxBinary().empty()) GTEST_SKIP() << "nginx is not installed";
  TempDir t;
  MakeClient(t.sub("client"));
  fs::create_directories(t.sub("pub"));
  RequestLog log;
  // failFirst = 2 makes the dev server answer two requests with 503 before serving normally.
  auto dev = Serve(t.sub("pub"), {.failFirst = 2}, &log);
  ASSERT_TRUE(dev);
  Nginx nginx(t.sub("pub"));
  ASSERT_TRUE(nginx.Start());
  // The dev server is first in the mirror list, so each file is asked of it before nginx.
  GenerateInto(t.sub("client"), t.sub("pub"), {dev->baseURL() + "/rel", nginx.url("/rel")});

  auto ctx = common::Context::Background();
  // The empty last argument names no authority file, which plain HTTP does not need.
  auto m = release::LoadManifest(ctx, dev->baseURL() + "/rel/manifest.json", "");
  ASSERT_TRUE(m) << m.error().message();
  std::vector<std::string> lines;
  auto outcome = release::Sync(ctx, *m, t.sub("player"), release::SyncMode::kDownload,
                               {[&](const std::string& l) { lines.push_back(l); }, nullptr});
  ASSERT_FALSE(outcome.error) << outcome.error.message();
  EXPECT_TRUE(outcome.complete);
  for (const auto& [rel, content] : ClientFiles()) EXPECT_EQ(ReadFile(t.sub("player/" + rel)), content) << rel;
  // The first two files came from nginx after a 503 each; the rest from the dev server.
  EXPECT_EQ(log.count(" 503 "), 2);
  // Five file requests reach the dev server, two answered 503 and three served; with the manifest
  // that gives the four 200 lines checked next.
  EXPECT_EQ(log.count("GET /rel/files/"), 5);
  EXPECT_EQ(log.count(" 200 "), 3 + 1);  // three files and the manifest
  // Sync prints one "Updated: " line per file whichever mirror served it, so the count is five,
  // not three.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](auto& l) { return l.starts_with("Updated: "); }), 5);
}

TEST(DevServer, MisbehaviourReachesTheLauncherAsTheDownloadErrorsItKnows) {
  TempDir t;
  // 100000 bytes: at 400000 bytes per second the slow case takes about a quarter of a second and
  // still succeeds.
  const std::string content(100000, 'q');
  WriteFile(t.sub("pub/files/item.bin"), content);
  // One entry for every case; only its URL changes with each server.
  manifest::ClientFile entry{"item.bin", static_cast<int64_t>(content.size()), Sha256Hex(content), {}};
  struct Case {
    const char* what;
    devserver::Misbehaviour mb;
    std::string error;  // empty: the download succeeds
  };
  const Case cases[] = {
      {"well behaved", {}, ""},
      {"slow", {.slowBytesPerSecond = 400000}, ""},
      {"503", {.failFirst = 1}, "item.bin: HTTP 503 from "},
      {"wrong bytes", {.corrupt = true}, "item.bin: sha256 mismatch after download"},
      {"cut short", {.truncate = true}, ""},  // a transport error whose words are curl's
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    // Each case gets its own server with one misbehaviour over the same release folder.
    auto dev = Serve(t.sub("pub"), tc.mb);
    ASSERT_TRUE(dev);
    entry.URLs = {dev->baseURL() + "/files/item.bin"};
    // A separate folder per case, so a file left by one case cannot make another's checks pass.
    std::string dir = t.sub(std::string("player-") + tc.what);
    common::HttpClient client;
    common::Error err = patcher::DownloadFile(common::Context::Background(), dir, entry, &client, nullptr);
    // The truncated case has no expected message yet must fail, so truncate is tested on its own;
    // its wording is curl's and is not compared.
    bool expectOK = tc.error.empty() && !tc.mb.truncate;
    if (expectOK) {
      EXPECT_FALSE(err) << err.message();
      EXPECT_EQ(ReadFile(dir + "/item.bin"), content);
    } else {
      ASSERT_TRUE(err);
      if (!tc.error.empty()) {
        EXPECT_TRUE(Contains(err.message(), tc.error)) << err.message();
      }
      // A failed download leaves neither the file nor its .download partial.
      EXPECT_FALSE(Exists(dir + "/item.bin"));
      EXPECT_FALSE(Exists(dir + "/item.bin.download"));
    }
  }
  // After its first N requests the server recovers.
  auto dev = Serve(t.sub("pub"), {.failFirst = 1});
  // The first call meets the single 503 and returns an error, which tests true; the second call to
  // the same server succeeds, and the server counts both requests.
  entry.URLs = {dev->baseURL() + "/files/item.bin"};
  common::HttpClient client;
  EXPECT_TRUE(patcher::DownloadFile(common::Context::Background(), t.sub("again"), entry, &client, nullptr));
  EXPECT_FALSE(patcher::DownloadFile(common::Context::Background(), t.sub("again"), entry, &client, nullptr));
  EXPECT_EQ(dev->misbehaviourRequests(), 2);
}

TEST(DevServer, ServesOnlyFilesInsideTheReleaseFolder) {
  TempDir t;
  WriteFile(t.sub("pub/manifest.json"), "{}");
  WriteFile(t.sub("secret.txt"), "outside");
  // A link inside the served folder pointing at a file outside it.
  fs::create_symlink(t.sub("secret.txt"), t.sub("pub/link.txt"));
  auto dev = Serve(t.sub("pub"));
  ASSERT_TRUE(dev);
  httplib::Client c("127.0.0.1", dev->port());
  // Climbing with "..", a link leading out, the folder root and a missing file must each give 404
  // and never the outside file's text.
  for (const char* path : {"/../secret.txt", "/files/../../secret.txt", "/link.txt", "/", "/nothing"}) {
    auto res = c.Get(path);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 404) << path;
    EXPECT_FALSE(Contains(res->body, "outside")) << path;
  }
  auto res = c.Get("/manifest.json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
}

TEST(DevServerCLI, PrintsItsHttpsBaseURLAndServesWithItsOwnAuthority) {
  TempDir t;
  MakeClient(t.sub("client"));
  GenerateInto(t.sub("client"), t.sub("pub"), {"https://127.0.0.1:1"});
  // --ca-out makes the server write the authority it signs with; its first stdout line is its base
  // URL.
  ChildProcess dev({MORVIK_DEVSERVER_BIN, "--root", t.sub("pub"), "--tls", "--ca-out", t.sub("ca.pem")});
  std::string base = dev.readLine();
  // The port is whatever the server picked, so any digits match; an empty line from a readLine
  // timeout fails here, printing the server's stderr.
  ASSERT_TRUE(std::regex_match(base, std::regex(R"(https://127\.0\.0\.1:[0-9]+)"))) << base << dev.err();

  auto ctx = common::Context::Background();
  auto m = release::LoadManifest(ctx, base + "/rel/manifest.json", t.sub("ca.pem"));
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ((*m)->Client.Version, "1.2.3");
  // Without the authority the certificate is not trusted.
  auto untrusted = release::LoadManifest(ctx, base + "/rel/manifest.json", "");
  // Without ca.pem the server's certificate does not verify, so loading fails.
  EXPECT_FALSE(untrusted);
  // verify, as a process, over HTTPS.
  auto v = RunProcess({MORVIK_RELEASE_BIN, "verify", "--manifest", base + "/rel/manifest.json", "--ca-file",
                       t.sub("ca.pem"), "--dir", t.sub("client")});
  EXPECT_EQ(v.exitCode, 0) << v.out << v.err;

  // SIGTERM must end the server with status 0, not the 143 (128 + 15) of a process killed by it.
  dev.signal(SIGTERM);
  EXPECT_EQ(dev.wait(), 0);
  // The server's stderr carries its request log.
  EXPECT_TRUE(Contains(dev.err(), "GET /rel/manifest.json 200")) << dev.err();

  auto bad = RunProcess({MORVIK_DEVSERVER_BIN, "--bogus"});
  // Usage errors exit with 2 and name the problem on stderr.
  EXPECT_EQ(bad.exitCode, 2);
  EXPECT_TRUE(Contains(bad.err, "unknown argument \"--bogus\"")) << bad.err;
  auto noRoot = RunProcess({MORVIK_DEVSERVER_BIN, "--root", t.sub("nothing")});
  EXPECT_EQ(noRoot.exitCode, 2);
  EXPECT_TRUE(Contains(noRoot.err, "is not a folder")) << noRoot.err;
}

TEST(ReleaseSyncCLI, CtrlCCancelsTheDownloadAndLeavesNoPartialFile) {
  TempDir t;
  MakeClient(t.sub("client"));
  fs::create_directories(t.sub("pub"));
  // About three seconds for the big file.
  auto dev = Serve(t.sub("pub"), {.slowBytesPerSecond = 100000});
  ASSERT_TRUE(dev);
  GenerateInto(t.sub("client"), t.sub("pub"), {dev->baseURL() + "/rel"});

  std::string player = t.sub("player");
  ChildProcess sync({MORVIK_RELEASE_BIN, "sync", "--manifest", dev->baseURL() + "/rel/manifest.json", "--dir", player});
  // Wait until the big file is on its way.
  bool downloading = false;
  // Polls up to 400 × 25 ms, ten seconds, for world.pak's .download partial, which shows that
  // file's download has begun.
  for (int i = 0; i < 400 && !downloading; ++i) {
    downloading = Exists(player + "/data/world.pak.download");
    if (!downloading) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ASSERT_TRUE(downloading) << sync.err();
  // SIGINT is signal 2, so the 130 expected below is 128 + 2.
  sync.signal(SIGINT);
  EXPECT_EQ(sync.wait(), 130);
  // readRest reads until the pipe's end, so after wait it returns the rest of what sync printed.
  std::string out = sync.readRest();
  EXPECT_TRUE(Contains(out, "Cancelling Скачивание клиента...\n")) << out;
  EXPECT_TRUE(Contains(out, "Скачивание клиента cancelled.\n")) << out;
  EXPECT_FALSE(Contains(out, "Updated: data/world.pak")) << out;
  // Cancelling removes the partial and writes neither the file nor the client marker.
  EXPECT_FALSE(Exists(player + "/data/world.pak.download"));
  EXPECT_FALSE(Exists(player + "/data/world.pak"));
  EXPECT_FALSE(Exists(player + "/.morvik-client.json"));
  // The files before it stay, as the launcher leaves them.
  EXPECT_EQ(ReadFile(player + "/data/empty.bin"), "");
}

}  // namespace
}  // namespace test
