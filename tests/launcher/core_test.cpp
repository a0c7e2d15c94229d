/*
 * Tests drive a launcher::AppState wired to a fake host and desktop. Some go through the page
 * bridge, calling bound functions with host.reply or host.call and reading the JSON text the page
 * would get. Others call AppState directly. They cover the snapshot's key order and UTF-8 repair,
 * progress percent clamping, how bound functions turn exceptions into rejections, the 240-line log
 * with one page refresh per line, the single operation slot with cancel, progress formatting and
 * throttling, and manifest refreshes against a local HTTP server. Background work is awaited with
 * finish() before the log is checked.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

#include "fixture.h"
#include "launcher/operations.h"
#include "support/http_server.h"
#include "support/temp_dir.h"

namespace {

using launcher::AppState;
using test::LauncherFixture;

// The snapshot as the page receives it: the JSON text of getState's reply.
nlohmann::ordered_json PageState(platform::FakeHost& host) {
  // Any throw or rejection from getState fails the test, and the text is then parsed as
  // ordered_json so the page's key order survives for Keys to compare.
  platform::FakeHost::PageReply reply;
  EXPECT_NO_THROW(reply = host.reply("getState"));
  EXPECT_FALSE(reply.rejected) << reply.text;
  return nlohmann::ordered_json::parse(reply.text);
}

// Keys are returned in iteration order, which for ordered_json is the order they appeared in the
// reply text.
std::vector<std::string> Keys(const nlohmann::ordered_json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

// The fixture loads the bootstrap manifest and points the client folder at a path that does not
// exist, so this is the state before any network or folder choice.
TEST_F(LauncherFixture, SnapshotOfTheOfflineManifest) {
  app->bindPageFunctions();
  auto j = PageState(host);
  EXPECT_EQ(j["channel"], "zbt");
  EXPECT_EQ(j["build"], "offline manifest / offline");
  EXPECT_EQ(j["clientVersion"], "offline");
  EXPECT_EQ(j["launcherVersion"], "0.3.13");
  EXPECT_EQ(j["authStatus"], "Вход не выполнен");
  // An empty log reaches the page as null, not as an empty array.
  EXPECT_TRUE(j["log"].is_null());
  ASSERT_EQ(j["newsSlides"].size(), 1u);
  EXPECT_EQ(j["newsSlides"][0]["date"], "offline");
  EXPECT_EQ(j["newsSlides"][0]["title"], "Manifest пока недоступен");
  // No client folder and nothing to download: the player is asked for a folder.
  EXPECT_EQ(j["mainAction"], "choose");
  EXPECT_EQ(j["mainActionLabel"], "Указать папку");
}

// Guards the exact sequence of top-level keys and of each slide's keys, since the page receives
// them as text in this order.
TEST_F(LauncherFixture, SnapshotKeysReachThePageInTheirOrder) {
  app->bindPageFunctions();
  auto m = std::make_shared<manifest::Manifest>();
  m->Client.Channel = "main";
  manifest::Channel ch;
  ch.ID = "main";
  // The second entry has only a title, yet it still becomes a slide, as the two-slide check below
  // shows.
  ch.News = {manifest::NewsEntry{"2026-12-01", "Первая", "текст"}, manifest::NewsEntry{"", "Вторая", ""}};
  m->Channels.push_back(ch);
  app->setManifest(m);
  // This gives the log one line before the snapshot is taken.
  app->appendLog("a line");

  auto j = PageState(host);
  const std::vector<std::string> want = {
      "installDir", "channel", "build", "news", "newsSlides", "log", "progress", "progressActive",
      "progressPercent", "operationActive", "operationName", "operationCanceling", "mainAction",
      "mainActionLabel", "clientStatus", "hasClientFiles", "hasClientMarker", "clientMarkerValid",
      "authenticated", "authEmail", "authStatus", "updateReady", "updateVersion", "updateText",
      "launcherVersion", "clientVersion"};
  EXPECT_EQ(Keys(j), want);
  ASSERT_EQ(j["newsSlides"].size(), 2u);
  for (const auto& slide : j["newsSlides"]) {
    EXPECT_EQ(Keys(slide), (std::vector<std::string>{"date", "title", "body"}));
  }
  EXPECT_EQ(j["newsSlides"][1]["title"], "Вторая");
}

TEST_F(LauncherFixture, ProgressPercentIsAPlainNumberOnThePage) {
  app->bindPageFunctions();
  struct Case {
    double percent;
    std::string want;
  };
  // Values above 100 clamp to 100, and any negative value, even -0.5, becomes -1. 42.5 keeps its
  // fraction, and 0 stays 0.
  const Case cases[] = {{-1, "-1"}, {0, "0"}, {42.5, "42.5"}, {100, "100"}, {130, "100"}, {-0.5, "-1"}};
  for (const auto& c : cases) {
    app->setProgressValue(c.percent, "working");
    platform::FakeHost::PageReply reply;
    ASSERT_NO_THROW(reply = host.reply("getState"));
    // The raw text is matched, so the number's spelling counts: 100 must print as "100", not
    // "100.0". The key must also sit directly before operationActive.
    const std::string want = "\"progressPercent\":" + c.want + ",\"operationActive\"";
    EXPECT_NE(reply.text.find(want), std::string::npos) << c.percent << " should appear as " << want;
  }
}

TEST_F(LauncherFixture, TextThatIsNotUtf8ReachesThePageWithReplacementCharacters) {
  app->bindPageFunctions();
  // A folder name with raw bytes, chosen in the dialog; its marker is a folder,
  // so the state's error text names the path too.
  const std::string bad = dir.sub("bad\xff\xfe");
  // Creating a file inside .morvik-client.json makes the marker a directory, which puts an error
  // naming the folder into clientStatus.
  test::WriteFile(bad + "/.morvik-client.json/x", "");
  desktop.scriptFolderAnswer(bad);
  ASSERT_FALSE(host.call("chooseClientDir").error);
  auto m = std::make_shared<manifest::Manifest>();
  m->Client.Build = "b\xff";
  m->Client.Version = "1.0";
  manifest::Channel ch;
  ch.News = {manifest::NewsEntry{"d\xc3", "t\xfe", "ok"}};
  m->Channels.push_back(ch);
  app->setManifest(m);

  auto j = PageState(host);
  // Each invalid byte becomes one U+FFFD, so the two bytes give two replacement characters.
  const std::string fixed = dir.sub("bad\uFFFD\uFFFD");
  EXPECT_EQ(j["installDir"], fixed);
  EXPECT_EQ(j["log"].back(), "Client directory changed: " + fixed);
  EXPECT_NE(j["clientStatus"].get<std::string>().find(fixed), std::string::npos) << j["clientStatus"];
  // The build text is the build, then " / ", then the version. Only its invalid byte is replaced.
  EXPECT_EQ(j["build"], "b\uFFFD / 1.0");
  EXPECT_EQ(j["newsSlides"][0]["date"], "d\uFFFD");
  EXPECT_EQ(j["newsSlides"][0]["title"], "t\uFFFD");
  // The folder itself is kept as chosen.
  EXPECT_EQ(app->installDir(), bad);
}

TEST_F(LauncherFixture, AnExceptionInABoundFunctionRejectsThePromise) {
  struct Case {
    std::function<common::Error()> body;
    std::string want;
  };
  // A thrown std::exception gets a "play failed: " prefix. Anything else thrown becomes
  // "unexpected error". A returned error passes its message through with no prefix. Invalid bytes
  // are repaired in all three.
  const Case cases[] = {
      {[]() -> common::Error { throw std::runtime_error("boom"); }, "play failed: boom"},
      {[]() -> common::Error { throw std::runtime_error("bad \xff"); }, "play failed: bad \uFFFD"},
      {[]() -> common::Error { throw 42; }, "play failed: unexpected error"},
      {[] { return common::Error::New("no \xfe game"); }, "no \uFFFD game"},
  };
  for (const auto& c : cases) {
    auto body = c.body;
    // Binding "play" again on each pass replaces the previous case's function, as each case
    // expects its own text.
    host.bind("play", launcher::guardBinding("play", [body](const nlohmann::json&) {
                return platform::CallResult{nullptr, body()};
              }));
    platform::FakeHost::PageReply reply;
    ASSERT_NO_THROW(reply = host.reply("play"));
    EXPECT_TRUE(reply.rejected);
    EXPECT_EQ(reply.text, c.want);
  }
}

TEST_F(LauncherFixture, ARejectionWithBadBytesReachesThePageAsText) {
  // The real binding: a start error that carries raw bytes of a file name.
  app->bindPageFunctions();
  const std::string client = dir.sub("client");
  // A client executable under system/ lets play reach the desktop start call, which is scripted to
  // fail.
  test::WriteFile(client + "/system/qd.exe", "#!/bin/sh\n");
  auto s = app->settings();
  s.InstallDir = client;
  app->setSettings(s);
  desktop.scriptStartError(common::Error::New("cannot start \xfe game"));
  platform::FakeHost::PageReply reply;
  ASSERT_NO_THROW(reply = host.reply("play"));
  EXPECT_TRUE(reply.rejected);
  EXPECT_EQ(reply.text, "cannot start \uFFFD game");
  // After a rejection, later calls on the bridge still resolve.
  EXPECT_FALSE(host.reply("getState").rejected);  // the bridge goes on working
}

TEST_F(LauncherFixture, BuildChannelAndVersionTexts) {
  struct Case {
    std::string channel, build, version;
    std::string wantChannel, wantBuild, wantVersion;
  };
  // The build text is build + " / " + version with only the outer blanks trimmed. For " b7 " and
  // "1.0 " that is " b7  / 1.0 ", trimmed to "b7  / 1.0". With both empty, " / " trims to "/". An
  // empty channel becomes "zbt", and an empty version becomes "unknown". A non-empty version is
  // shown untrimmed.
  const Case cases[] = {
      {"", "", "", "zbt", "/", "unknown"},
      {"beta", "", "1.2", "beta", "/ 1.2", "1.2"},
      {"zbt", " b7 ", "1.0 ", "zbt", "b7  / 1.0", "1.0 "},  // only the ends are trimmed
  };
  for (const auto& c : cases) {
    auto m = std::make_shared<manifest::Manifest>();
    m->Client.Channel = c.channel;
    m->Client.Build = c.build;
    m->Client.Version = c.version;
    app->setManifest(m);
    auto snap = app->getState();
    EXPECT_EQ(snap.Channel, c.wantChannel);
    EXPECT_EQ(snap.Build, c.wantBuild);
    EXPECT_EQ(snap.ClientVersion, c.wantVersion);
  }
}

TEST_F(LauncherFixture, LogKeepsTheNewest240LinesAndRefreshesThePage) {
  for (int i = 0; i < 241; ++i) app->appendLog("line " + std::to_string(i));
  auto lines = log();
  ASSERT_EQ(lines.size(), 240u);
  EXPECT_EQ(lines.front(), "line 1");
  EXPECT_EQ(lines.back(), "line 240");
  // Refreshes run on the UI thread, so drain lets every queued evaluation finish before they are
  // counted.
  host.drain();
  auto evals = host.evaluations();
  ASSERT_EQ(evals.size(), 241u);  // one refresh per line, never merged
  EXPECT_EQ(evals[0], "window.morvikRefresh && window.morvikRefresh()");

  // No setHost call is made, so appending must still store the line without trying to refresh a
  // page.
  launcher::AppState early(desktop);  // no host yet: refreshUI does nothing
  early.appendLog("before the window");
  EXPECT_EQ(early.getState().Log.size(), 1u);
}

TEST_F(LauncherFixture, SnapshotsWhileOtherThreadsLog) {
  std::vector<std::thread> writers;
  // Three writers append 400 lines each, 1200 in all, while the main thread keeps taking
  // snapshots.
  for (int t = 0; t < 3; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < 400; ++i) app->appendLog("w" + std::to_string(t) + " " + std::to_string(i));
    });
  }
  int snapshots = 0;
  while (snapshots < 50) {
    auto lines = app->getState().Log;
    ASSERT_LE(lines.size(), launcher::kMaxLogLines);
    // Each writer's lines appear in its own order.
    int last[3] = {-1, -1, -1};
    for (const auto& l : lines) {
      // Lines look like "w<t> <i>": character 1 is the writer's digit, and the counter starts at
      // index 3.
      int t = l[1] - '0';
      int i = std::stoi(l.substr(3));
      // Trimming may drop any prefix, but within one writer the counters must still rise.
      ASSERT_GT(i, last[t]);
      last[t] = i;
    }
    snapshots++;
  }
  for (auto& w : writers) w.join();
  // Once all 1200 lines are in, the log sits exactly at its cap.
  EXPECT_EQ(log().size(), launcher::kMaxLogLines);
}

TEST_F(LauncherFixture, OperationSlot) {
  // The operation polls every 2 ms until its context is done and then returns the context's error,
  // so it runs until cancelled.
  auto blocking = [](const common::ContextPtr& ctx) {
    while (!ctx->Done()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return ctx->Err();
  };
  ASSERT_TRUE(app->startOperation("Скачивание клиента", blocking).ok());
  auto second = app->startOperation("Проверка клиента", blocking);
  // A second start is refused with a message naming the operation that holds the slot.
  EXPECT_EQ(second.message(), "operation is already running: Скачивание клиента");
  auto snap = app->getState();
  EXPECT_TRUE(snap.OperationActive);
  EXPECT_EQ(snap.OperationName, "Скачивание клиента");
  EXPECT_TRUE(app->cancelOperation().ok());
  EXPECT_TRUE(app->cancelOperation().ok());  // a second stop does nothing
  finish();
  // The stop line and the end line come from two threads, in either order.
  auto lines = log();
  // Exactly two lines appear: one from the first cancel and one from the operation thread as it
  // ends. The second cancel adds nothing.
  EXPECT_EQ(lines.size(), 2u);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Cancelling Скачивание клиента..."), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Скачивание клиента cancelled."), 1);
  snap = app->getState();
  EXPECT_FALSE(snap.OperationActive);
  EXPECT_FALSE(snap.OperationCanceling);
  EXPECT_EQ(snap.OperationName, "");
  EXPECT_FALSE(snap.ProgressActive);
  EXPECT_TRUE(app->cancelOperation().ok());  // idle: nothing logged
  EXPECT_EQ(log().size(), lines.size());

  struct Case {
    common::Error result;
    std::string want;
  };
  // A wrapped Cancelled error counts as cancellation despite its extra text. Deadline exceeded is
  // reported as an error, not as cancelled.
  const Case cases[] = {
      {common::Error::Wrap("download: context canceled", common::Error::Cancelled()), "Ремонт клиента cancelled."},
      {common::Error::New("disk full"), "Ремонт клиента error: disk full"},
      {common::Error::DeadlineExceeded(), "Ремонт клиента error: context deadline exceeded"},
  };
  for (const auto& c : cases) {
    // Capturing c by reference holds because finish() waits for the operation before the next
    // pass.
    ASSERT_TRUE(app->startOperation("Ремонт клиента", [&](const common::ContextPtr&) { return c.result; }).ok());
    finish();
    EXPECT_EQ(log().back(), c.want);
  }
}

TEST_F(LauncherFixture, RacingStartsClaimTheSlotOnce) {
  for (int round = 0; round < 20; ++round) {
    std::atomic<int> started{0};
    std::atomic<bool> go{false};
    std::atomic<bool> release{false};
    std::vector<std::thread> racers;
    for (int i = 0; i < 4; ++i) {
      racers.emplace_back([&] {
        // Spinning on go releases all four racers together, so their startOperation calls overlap.
        while (!go.load()) {
        }
        auto work = [&](const common::ContextPtr&) {
          while (!release.load()) std::this_thread::yield();
          return common::Error();
        };
        if (app->startOperation("op", work).ok()) started++;
      });
    }
    go = true;
    for (auto& r : racers) r.join();
    EXPECT_EQ(started.load(), 1);  // the running operation holds the slot against the other three
    release = true;
    // The operation must end before the next round, or that round's first start would be refused.
    finish();
  }
}

TEST(ProgressFormats, BytesAndPercents) {
  struct Case {
    int64_t n;
    std::string want;
  };
  // Below 1024 the value prints as plain bytes, and negative values stay as they are. Larger
  // values divide by 1024 and print with one decimal, up to PiB. 2048 PiB stays in PiB, the
  // largest unit.
  const Case bytes[] = {{0, "0 B"},          {-5, "-5 B"},       {1023, "1023 B"},
                        {1024, "1.0 KiB"},   {1536, "1.5 KiB"},  {1048576, "1.0 MiB"},
                        {5LL << 40, "5.0 TiB"}, {3LL << 50, "3.0 PiB"}, {2048LL << 50, "2048.0 PiB"}};
  for (const auto& c : bytes) EXPECT_EQ(launcher::formatBytes(c.n), c.want) << c.n;
  EXPECT_EQ(launcher::formatProgress(1536, 3072), "1.5 KiB / 3.0 KiB (50.0%)");
  EXPECT_EQ(launcher::formatProgress(250, 400), "250 B / 400 B (62.5%)");
  // With a zero total, only the done amount is printed.
  EXPECT_EQ(launcher::formatProgress(500, 0), "500 B");
  // The text percent is not clamped, so 11 of 10 shows 110.0%.
  EXPECT_EQ(launcher::formatProgress(11, 10), "11 B / 10 B (110.0%)");

  EXPECT_EQ(launcher::normalizeProgressPercent(130), 100);
  EXPECT_EQ(launcher::normalizeProgressPercent(-0.5), -1);
  EXPECT_EQ(launcher::normalizeProgressPercent(42.5), 42.5);
  // The second and third fields are done and total bytes. When the total is 0, the last two fields
  // give the fraction, and 1 of 4 gives 25. With all four zero, the result is -1.
  EXPECT_EQ(launcher::progressPercent({"x", 0, 0, 0, 0}), -1);
  EXPECT_EQ(launcher::progressPercent({"x", 1, 4, 0, 0}), 25);
  EXPECT_EQ(launcher::progressPercent({"x", 9, 0, 1, 4}), 25);
}

TEST(ProgressFormats, ThrottleDropsBurstsButNeverTheFirstOrTheLast) {
  using Clock = std::chrono::steady_clock;
  Clock::time_point now{};
  std::vector<int64_t> passed;
  // The clock is injected as a lambda, so the test sets the time by hand.
  auto cb = launcher::throttledProgress(
      std::chrono::milliseconds(200), [&](patcher::Progress p) { passed.push_back(p.BytesDone); },
      [&] { return now; });
  auto at = [&](int ms, int64_t done, int64_t total) {
    now = Clock::time_point{} + std::chrono::milliseconds(ms);
    cb(patcher::Progress{"x", done, total, 0, 0});
  };
  at(1000, 1, 100);  // first: passed
  at(1050, 2, 100);  // 50 ms later: dropped
  // A report with done equal to total passes even 10 ms after the last one.
  at(1060, 100, 100);  // complete: passed
  // The 200 ms window is measured from the completion report that just passed at 1060, not from
  // 1000.
  at(1070, 3, 100);  // 10 ms after a passed one: dropped
  at(1260, 4, 100);  // 200 ms after: passed
  // A report without a total is dropped only 1 ms after a passed one.
  at(1261, 5, 0);    // no total: dropped
  EXPECT_EQ(passed, (std::vector<int64_t>{1, 100, 4}));
}

class RefreshTest : public LauncherFixture {
 protected:
  void SetUp() override {
    LauncherFixture::SetUp();
    // The 30 ms delay makes concurrent refreshes overlap in time, and loads counts each request
    // that reaches this handler.
    server.server().Get("/m.json", [this](const httplib::Request&, httplib::Response& res) {
      loads++;
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      // The client channel is "main", so only that channel's news is used; channel "x" is ignored.
      res.set_content(R"({"schema":1,"project":"morvik-kz9","client":{"channel":"main","version":"2.0",
        "build":"b9"},"channels":[{"id":"x","news":[{"title":"A"}]},{"id":"main","news":[
        {"date":" d ","title":"  ","body":" only body "},{"date":"only date"}]}]})",
                      "application/json");
    });
    server.Start();
  }
  void TearDown() override {
    // The app's tasks are awaited in the base TearDown before the server stops.
    LauncherFixture::TearDown();
    server.Stop();
  }
  void useURL(const std::string& url) {
    auto s = app->settings();
    s.ManifestURL = url;
    app->setSettings(s);
  }
  test::HttpServer server;
  std::atomic<int> loads{0};
};

TEST_F(RefreshTest, ForegroundSuccessAndFailure) {
  useURL(server.url("/m.json"));
  EXPECT_TRUE(app->refreshManifest().ok());
  finish();
  // The update check runs after the manifest is stored, in the refresh's mode.
  EXPECT_EQ(log(), (std::vector<std::string>{"Loading remote manifest...",
                                             "Manifest loaded: project=morvik-kz9 client=2.0 build=b9",
                                             "Self-update: no launcher metadata yet."}));
  auto snap = app->getState();
  EXPECT_EQ(snap.Build, "b9 / 2.0");
  // The blank title falls back to "Новость", date and body are trimmed, and the entry with only a
  // date is dropped.
  ASSERT_EQ(snap.NewsSlides.size(), 1u);  // the date-only entry is left out
  EXPECT_EQ(snap.NewsSlides[0].Title, "Новость");
  EXPECT_EQ(snap.NewsSlides[0].Body, "only body");
  EXPECT_EQ(snap.NewsSlides[0].Date, "d");

  // A URL with a blank in front is used as written; the client refuses it.
  useURL(" " + server.url("/m.json"));
  EXPECT_TRUE(app->refreshManifest().ok());
  auto lines = log();
  ASSERT_GE(lines.size(), 6u);
  EXPECT_EQ(lines[3], "Loading remote manifest...");
  EXPECT_EQ(lines[4].rfind("Manifest error: ", 0), 0u);
  EXPECT_EQ(lines[5], "Offline mode remains active. You can still choose client folder and start the game.");
  // A failed refresh keeps the previously loaded manifest.
  EXPECT_EQ(app->getState().Build, "b9 / 2.0");  // the loaded manifest stays
}

TEST_F(RefreshTest, BackgroundIsSilentAndRefreshesNeverOverlap) {
  useURL(server.url("/missing"));
  // A background failure logs nothing.
  EXPECT_TRUE(app->refreshManifestBackground().ok());
  EXPECT_TRUE(log().empty());
  useURL(server.url("/m.json"));
  EXPECT_TRUE(app->refreshManifestBackground().ok());
  finish();
  EXPECT_TRUE(log().empty());
  // A background success stores the manifest without writing any log lines.
  EXPECT_EQ(app->getState().ClientVersion, "2.0");

  // Two foreground refreshes started together run one after the other, and each logs its own three
  // lines in sequence.
  std::thread a([&] { app->refreshManifest(); });
  std::thread b([&] { app->refreshManifest(); });
  a.join();
  b.join();
  auto lines = log();
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], "Loading remote manifest...");
  EXPECT_EQ(lines[1].rfind("Manifest loaded:", 0), 0u);  // the second waits for the first
  EXPECT_EQ(lines[2], "Self-update: no launcher metadata yet.");
  EXPECT_EQ(lines[3], "Loading remote manifest...");
  EXPECT_EQ(lines[4].rfind("Manifest loaded:", 0), 0u);
  EXPECT_EQ(lines[5], "Self-update: no launcher metadata yet.");
  // One background success plus two foreground loads; /missing never reaches the /m.json handler.
  EXPECT_EQ(loads.load(), 3);
}

TEST(NewsSlides, Fallbacks) {
  // A null manifest and a manifest with no news get different fallback slides.
  auto none = launcher::manifestNewsSlides(nullptr);
  ASSERT_EQ(none.size(), 1u);
  EXPECT_EQ(none[0].Body, "Manifest пока не загрузил ленту сервера.");
  auto empty = std::make_shared<manifest::Manifest>();
  auto slides = launcher::manifestNewsSlides(empty);
  ASSERT_EQ(slides.size(), 1u);
  EXPECT_EQ(slides[0].Title, "Новостей пока нет");
  EXPECT_EQ(slides[0].Body, "В manifest пока нет записей новостей.");
}

}  // namespace
