// Version numbers, staged paths, updater options, path identity and the
// scheduler's clock.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <thread>

#include "launcher/app_state.h"
#include "launcher/manifest_refresh.h"
#include "launcher/self_update.h"
#include "platform/fake/fake_platform.h"
#include "support/http_server.h"
#include "support/temp_dir.h"

namespace {

using launcher::compareVersions;
using launcher::parseVersion;

// Spaces around the text and one lower-case "v" are dropped, and the rest is split on dots. A part
// that is not a whole decimal integer, allowing a sign and spaces, becomes 0; hex, suffixed or
// out-of-range parts also become 0. Blank text gives {0}.
TEST(Versions, Parse) {
  struct Case {
    std::string text;
    std::vector<int64_t> parts;
  };
  const Case cases[] = {
      {"0.3.14", {0, 3, 14}},
      {"v0.3.14", {0, 3, 14}},
      {"  v0.3.14 ", {0, 3, 14}},
      {"V1.0", {0, 0}},  // only a lower-case v is a prefix
      {"vv1", {0}},
      {"1.2-beta", {1, 0}},
      {"1..2", {1, 0, 2}},
      {"", {0}},
      {"   ", {0}},
      {"1. 2 .3", {1, 2, 3}},
      {"+4.-5", {4, -5}},
      {"1.99999999999999999999", {1, 0}},  // beyond 64 bits
      {"9223372036854775807.-9223372036854775808", {INT64_MAX, INT64_MIN}},
      {"0x10", {0}},
      {"1.", {1, 0}},
      {".", {0, 0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseVersion(c.text), c.parts) << '"' << c.text << '"';
  }
}

// Each pair is checked both ways for antisymmetry. Missing parts count as 0, so "1.0" equals
// "1.0.0". Parts compare as numbers, so 1.10 > 1.9. "1.2-rc1" parses to {1, 0} and so equals
// "1.0".
TEST(Versions, Compare) {
  struct Case {
    std::string a, b;
    int want;
  };
  const Case cases[] = {
      {"0.3.14", "0.3.13", 1}, {"0.3.13", "0.3.14", -1}, {"0.3.13", "0.3.9", 1},   {"1.10", "1.9", 1},
      {"1.9", "1.10", -1},     {"1.0", "1.0.0", 0},      {"v0.3.13", "0.3.13", 0}, {"0.3.13.0", "0.3.13", 0},
      {"1.2-rc1", "1.0", 0},   {"V1.0", "0.0.1", -1},    {"V1.0", "0", 0},         {"", "0", 0},
      {"", "0.0.1", -1},       {"1.0.1", "1", 1},        {"-1", "0", -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compareVersions(c.a, c.b), c.want) << c.a << " vs " << c.b;
    EXPECT_EQ(compareVersions(c.b, c.a), -c.want) << c.b << " vs " << c.a;
  }
}

TEST(StagedPath, StaysInsideTheUpdatesFolder) {
  test::TempDir dir;
  ::setenv("APPDATA", dir.sub("appdata").c_str(), 1);
  // The updates folder is derived from APPDATA, which this test sets to its temp folder.
  const std::string updates = dir.sub("appdata/MorvikLauncher/updates");
  EXPECT_EQ(launcher::launcherUpdatesDir(), updates);

  auto ok = launcher::stagedLauncherUpdatePath("0.3.14");
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ(*ok, updates + "/MorvikLauncher-0.3.14");
  // A ".." that only cancels a part of the name stays inside.
  auto inside = launcher::stagedLauncherUpdatePath("9.0/../x");
  ASSERT_TRUE(inside.ok()) << inside.error().message();
  EXPECT_EQ(*inside, updates + "/x");

  for (std::string hostile : {"9.0/../../evil", "9.0\\..\\..\\evil", "9.0/../../../../etc/passwd", "1:0"}) {
    auto refused = launcher::stagedLauncherUpdatePath(hostile);
    ASSERT_FALSE(refused.ok()) << hostile << " gave " << *refused;
    EXPECT_EQ(refused.error().message().rfind("unsafe path: ", 0), 0u) << refused.error().message();
  }
}

// Only an argument starting with "--" that has a following argument becomes a name: the text after
// two dashes, with no "=" splitting. The next argument is taken as its value whatever it looks
// like, and a repeated name keeps the last value. A bare "--", single-dash words and stray words
// are skipped.
TEST(UpdaterArgs, Parse) {
  using Map = std::map<std::string, std::string>;
  struct Case {
    std::vector<std::string> args;
    Map want;
  };
  const Case cases[] = {
      {{}, {}},
      {{"--source", "/a", "--target", "/b"}, {{"source", "/a"}, {"target", "/b"}}},
      // A value is whatever follows, even when it looks like a name.
      {{"--source", "--target", "/b"}, {{"source", "--target"}}},
      {{"stray", "--source", "/a", "-x", "--", "--target"}, {{"source", "/a"}}},
      {{"--source=/a"}, {}},  // a name without a value
      {{"--source=/a", "v"}, {{"source=/a", "v"}}},
      {{"--source", "/a", "--source", "/c"}, {{"source", "/c"}}},
      {{"--", "/a", "--sha256", ""}, {{"sha256", ""}}},
      {{"---x", "1"}, {{"-x", "1"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(launcher::parseUpdaterArgs(c.args), c.want) << ::testing::PrintToString(c.args);
  }
}

// Each path is a single argv entry, so spaces survive; dropping the leading mode flag leaves pairs
// that parseUpdaterArgs maps back to the same source and target.
TEST(UpdaterArgs, RestartCommandLineHasNineArgumentsInOrder) {
  auto args = launcher::updaterArguments(42, "/u/Morvik Launcher-1", "/opt/a b/launcher", "AbC");
  EXPECT_EQ(args,
            (std::vector<std::string>{"--morvik-apply-update", "--parent-pid", "42", "--source", "/u/Morvik Launcher-1",
                                      "--target", "/opt/a b/launcher", "--sha256", "AbC"}));
  auto parsed = launcher::parseUpdaterArgs(std::vector<std::string>(args.begin() + 1, args.end()));
  EXPECT_EQ(parsed.at("source"), "/u/Morvik Launcher-1");
  EXPECT_EQ(parsed.at("target"), "/opt/a b/launcher");
}

// Matching ignores case, ".", "..", doubled slashes and a trailing "/.", and a relative path
// equals the same path under the current directory; a different name or folder does not match.
TEST(SamePath, Table) {
  test::TempDir dir;
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  struct Case {
    std::string a, b;
    bool same;
  };
  const Case cases[] = {
      {"/opt/m/launcher", "/opt/m/launcher", true},       {"/opt/m/Launcher", "/OPT/M/LAUNCHER", true},
      {"/opt/m/launcher", "/opt/m/./launcher", true},     {"/opt/m/launcher/.", "/opt/m/launcher", true},
      {"/opt//m/x/../launcher", "/opt/m/launcher", true}, {"rel/launcher", std::string(cwd) + "/rel/launcher", true},
      {"/opt/m/launcher", "/opt/m/launcher.old", false},  {"/opt/m/launcher", "/opt/n/launcher", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(launcher::samePath(c.a, c.b), c.same) << c.a << " vs " << c.b;
  }
}

// In every case, nextSchedulerTick(start, period, now) returns the first start + k·period after
// now, with k at least 1. For now = 270 s and a 60 s period, 240 s is not later, so the result is
// 300 s, which is k = 5.
TEST(SchedulerClock, FirstTickAfterOnePeriodAndOneLateTickHeld) {
  using namespace std::chrono;
  const steady_clock::time_point t0{};
  const auto p = seconds(60);
  // First tick one period after the start.
  EXPECT_EQ(launcher::nextSchedulerTick(t0, p, t0), t0 + p);
  // A short refresh: the next tick on the grid.
  EXPECT_EQ(launcher::nextSchedulerTick(t0, p, t0 + p), t0 + 2 * p);
  EXPECT_EQ(launcher::nextSchedulerTick(t0, p, t0 + p + milliseconds(5)), t0 + 2 * p);
  // Tick 1 taken at 60 s, its refresh (a download) ends at 270 s: tick 2 was held
  // and is due at once; after it is taken at 270 s, ticks 3 and 4 are gone and
  // the next is tick 5 at 300 s.
  auto held = launcher::nextSchedulerTick(t0, p, t0 + p + milliseconds(2));
  EXPECT_EQ(held, t0 + 2 * p);
  EXPECT_LT(held, t0 + seconds(270));
  EXPECT_EQ(launcher::nextSchedulerTick(t0, p, t0 + seconds(270)), t0 + 5 * p);
}

// With a 20 ms period, the scheduler refreshes the manifest from the local server until it is
// cancelled; the loop waits up to 6000 × 5 ms for three loads. The 100 ms sleep after join checks
// that no request arrives once selfUpdateScheduler has returned.
TEST(Scheduler, RefreshesInTheBackgroundUntilCancelled) {
  test::TempDir dir;
  ::setenv("APPDATA", dir.sub("appdata").c_str(), 1);
  test::HttpServer server;
  std::atomic<int> loads{0};
  server.server().Get("/m.json", [&](const httplib::Request&, httplib::Response& res) {
    loads++;
    res.set_content(R"({"schema":1,"project":"morvik-kz9","client":{"version":"7.1"}})", "application/json");
  });
  server.Start();
  platform::FakeDesktop desktop;
  launcher::AppState app(desktop);
  app.setSettings(launcher::Settings{server.url("/m.json"), dir.sub("client"), ""});
  app.setManifest(launcher::bootstrapManifest());

  auto ctx = common::Context::WithCancel(nullptr);
  std::atomic<bool> returned{false};
  std::thread scheduler([&] {
    app.selfUpdateScheduler(ctx, std::chrono::milliseconds(20));
    returned = true;
  });
  // Wait (without a time assertion) for a few background refreshes.
  for (int i = 0; i < 6000 && loads.load() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ctx->Cancel();
  scheduler.join();
  EXPECT_GE(loads.load(), 3);
  EXPECT_TRUE(returned.load());
  // The served manifest's client version reaches the app state, which shows that a background
  // refresh applies what it loads.
  EXPECT_EQ(app.getState().ClientVersion, "7.1");
  EXPECT_TRUE(app.getState().Log.empty());  // the background mode is silent
  int after = loads.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(loads.load(), after);  // nothing runs once it has returned
  server.Stop();
}

}  // namespace
