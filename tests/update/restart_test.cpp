// The restart asked for by the page, and the updater mode's decisions, in
// process (the updater as a real process is in updater_process_test.cpp).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <regex>

#include "launcher/app_state.h"
#include "launcher/manifest_refresh.h"
#include "launcher/self_update.h"
#include "support/temp_dir.h"
#include "tests/update/desktops.h"

namespace {

// updater.log as messages, after checking that each line starts with a UTC time.
std::vector<std::string> UpdaterLog(const std::string& path) {
  // A log that was never written yields no messages, and callers then see zero lines.
  std::vector<std::string> out;
  if (!test::Exists(path)) return out;
  std::string text = test::ReadFile(path);
  // Every line, the last one included, must end with a newline.
  EXPECT_TRUE(text.empty() || text.back() == '\n');
  // Group 1 is the UTC stamp and group 2 the message after a single space. Only group 2 is
  // returned.
  const std::regex line(R"((\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ) (.*))");
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    std::string l = text.substr(start, end - start);
    std::smatch m;
    // A line that does not match fails the test without stopping it, so every bad line gets
    // reported.
    if (std::regex_match(l, m, line)) {
      out.push_back(m[2]);
    } else {
      ADD_FAILURE() << "not a log line: " << l;
    }
    start = end + 1;
  }
  return out;
}

class RestartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("APPDATA", dir.sub("appdata").c_str(), 1);
    host.startUIThread();
    app = std::make_unique<launcher::AppState>(desktop);
    app->setManifest(launcher::bootstrapManifest());
    app->setHost(&host);
    // Replaces the process exit with a recorder. A restart that asks to exit then leaves the test
    // running, and exits shows the exit code.
    app->exitProcess = [this](int code) { exits.push_back(code); };
    bytes = "#!/bin/sh\necho new launcher\n";
    digest = test::Sha256Hex(bytes);
    // The staged file is a small shell script in a folder whose name has a space. Its SHA-256 is
    // the digest the tests pass as valid.
    stagedFile = dir.sub("app data/updates/MorvikLauncher-0.3.14");
    test::WriteFile(stagedFile, bytes);
  }
  void TearDown() override {
    // Background tasks finish and the UI queue drains before AppState is destroyed. Only then is
    // the UI thread stopped.
    app->waitForTasks();
    host.drain();
    app.reset();
    host.stopUIThread();
  }
  std::string updaterLog() const { return dir.sub("appdata/MorvikLauncher/updater.log"); }

  test::TempDir dir;
  platform::FakeHost host;
  test::RecordingDesktop desktop;
  std::unique_ptr<launcher::AppState> app;
  std::vector<int> exits;
  std::string bytes, digest, stagedFile;
};

TEST_F(RestartTest, RefusedWithoutAValidStagedFile) {
  app->bindPageFunctions();
  // Nothing staged: the page's call is rejected with the reason.
  platform::CallResult r = host.call("restartLauncher");
  // host.call runs the page function that bindPageFunctions registered under this name.
  EXPECT_EQ(r.error.message(), "launcher update is not ready");

  struct Case {
    std::string name;
    std::string path;
    std::string sha;
    std::function<void()> prepare;
    std::string error;
  };
  const std::string folder = dir.sub("a folder");
  // The cases run in order on the same staged file. "changed on disk" leaves tampered bytes
  // behind, and "file gone" then removes the file. Each prepare runs after setUpdateReady and
  // before the call, so the check happens at restart time.
  const Case cases[] = {
      {"blank path", " ", digest, [] {}, "launcher update is not ready"},
      {"folder in its place", folder, digest, [&] { ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0); },
       "launcher update path is a directory: " + folder},
      {"changed on disk", stagedFile, digest, [&] { test::WriteFile(stagedFile, bytes + "evil"); },
       "sha256 mismatch for " + stagedFile},
      {"no digest", stagedFile, "", [] {}, "no SHA-256 digest is given for " + stagedFile},
      {"file gone", stagedFile, digest, [&] { ASSERT_EQ(::unlink(stagedFile.c_str()), 0); },
       "stat " + stagedFile + ": No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Arms the update again for each case, so the UpdateReady check that follows shows that a
    // refusal does not clear it.
    app->setUpdateReady("0.3.14", c.path, c.sha, "http://127.0.0.1:1/u");
    c.prepare();
    r = host.call("restartLauncher");
    EXPECT_EQ(r.error.message(), c.error);
    // The prompt stays as it was.
    EXPECT_TRUE(app->getState().UpdateReady);
  }
  EXPECT_TRUE(desktop.started().empty());
  EXPECT_TRUE(exits.empty());
  // No refused attempt logged a restart line.
  for (const auto& line : app->getState().Log) EXPECT_EQ(line.find("Restarting"), std::string::npos);
}

TEST_F(RestartTest, StartsTheStagedFileInUpdaterModeAndExits) {
  // The target has spaces, and it must still reach the updater as one argument.
  desktop.setExecutable("/opt/My Games/morvik launcher");
  app->setUpdateReady("0.3.14", stagedFile, digest, "http://127.0.0.1:1/u");
  EXPECT_TRUE(app->restartLauncher().ok());
  auto started = desktop.started();
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].program, stagedFile);
  EXPECT_EQ(started[0].workDir, dir.sub("app data/updates"));
  // The switch comes first. Then follow this process's pid for the updater to wait on, the staged
  // source, the running executable as the target, and the digest.
  EXPECT_EQ(started[0].args,
            (std::vector<std::string>{"--morvik-apply-update", "--parent-pid", std::to_string(::getpid()), "--source",
                                      stagedFile, "--target", "/opt/My Games/morvik launcher", "--sha256", digest}));
  EXPECT_EQ(app->getState().Log.back(), "Restarting launcher to apply version 0.3.14...");
  // exitProcess ran exactly once, with code 0, after the start was recorded.
  EXPECT_EQ(exits, std::vector<int>{0});
  // The staged file is made executable for the start.
  EXPECT_EQ(::access(stagedFile.c_str(), X_OK), 0);
}

TEST_F(RestartTest, StartFailureIsReturnedAndNothingEnds) {
  app->setUpdateReady("0.3.14", stagedFile, digest, "u");
  desktop.refuseStarts(common::Error::New("start refused"));
  // The desktop's error is returned unchanged, the launcher does not exit, and the prompt stays.
  EXPECT_EQ(app->restartLauncher().message(), "start refused");
  EXPECT_TRUE(exits.empty());
  EXPECT_TRUE(app->getState().UpdateReady);
}

TEST_F(RestartTest, UpdaterModeOnlyForTheSwitchFirst) {
  // None of these lists has the exact lowercase switch as its first argument. They are empty,
  // upper case, have the switch later, or have it with a leading blank. None is handled, and none
  // writes a log.
  const std::vector<std::vector<std::string>> normal = {
      {},
      {"--MORVIK-APPLY-UPDATE", "--source", stagedFile, "--target", dir.sub("t")},
      {"--source", stagedFile, "--morvik-apply-update"},
      {" --morvik-apply-update"},
  };
  for (const auto& args : normal) {
    launcher::UpdaterOutcome out = launcher::runUpdaterMode(desktop, args);
    EXPECT_FALSE(out.handled) << ::testing::PrintToString(args);
  }
  EXPECT_FALSE(test::Exists(updaterLog()));
  EXPECT_TRUE(desktop.started().empty());
}

TEST_F(RestartTest, UpdaterDecisions) {
  const std::string target = dir.sub("install/morvik-launcher");
  struct Case {
    std::string name;
    std::vector<std::string> args;
    bool refuseStart;
    int code;
    std::string lastLine;
    bool started;
  };
  const std::string upper = dir.sub("install/MORVIK-LAUNCHER");
  // The exit codes by stage, as these cases give them: 2 for a blank source or target (the
  // "--source=" form is not taken as a source), 3 for source validation, 5 for target validation,
  // 6 when the start fails, and 0 on success. A target that differs from the source only by "./"
  // and "//" counts as the source itself. A non-numeric parent pid does not stop the run.
  const Case cases[] = {
      {"source joined with =",
       {"--morvik-apply-update", "--source=" + stagedFile, "--target", target},
       false,
       2,
       "Updater failed: source or target is empty",
       false},
      {"blank target",
       {"--morvik-apply-update", "--source", stagedFile, "--target", "  "},
       false,
       2,
       "Updater failed: source or target is empty",
       false},
      {"digest blank",
       {"--morvik-apply-update", "--source", stagedFile, "--target", target, "--sha256", " "},
       false,
       3,
       "Updater failed: source validation: no SHA-256 digest is given for " + stagedFile,
       false},
      // Differs from the source only in letter case: taken as the same file, so
      // nothing is copied and the (missing) target fails its check.
      {"same path in other case",
       {"--morvik-apply-update", "--source", upper, "--target", dir.sub("install/morvik-launcher"), "--sha256", digest},
       false,
       5,
       "Updater failed: target validation: stat " + target + ": No such file or directory",
       false},
      {"start refused",
       {"--morvik-apply-update", "--source", stagedFile, "--target", target, "--sha256", digest},
       true,
       6,
       "Updater failed: start target: exec format error",
       true},
      {"source is the target",
       {"--morvik-apply-update", "--source", stagedFile, "--target",
        dir.sub("app data/./updates//MorvikLauncher-0.3.14"), "--sha256", digest, "--parent-pid", "x"},
       false,
       0,
       "Updater finished: launched " + dir.sub("app data/./updates//MorvikLauncher-0.3.14"),
       true},
  };
  // The upper-case copy holds the staged bytes, so its case gets past source validation and fails
  // at the target.
  test::WriteFile(upper, bytes);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(updaterLog().c_str());
    // Each case gets a fresh desktop, so started() counts only that case's start.
    test::RecordingDesktop d;
    if (c.refuseStart) d.refuseStarts(common::Error::New("exec format error"));
    launcher::UpdaterOutcome out = launcher::runUpdaterMode(d, c.args);
    EXPECT_TRUE(out.handled);
    EXPECT_EQ(out.exitCode, c.code);
    auto lines = UpdaterLog(updaterLog());
    ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
    // The first line records the parsed arguments; the second is the outcome.
    EXPECT_EQ(lines[0].rfind("Updater started: source=", 0), 0u);
    EXPECT_EQ(lines[1], c.lastLine);
    EXPECT_EQ(d.started().size(), c.started ? 1u : 0u);
  }
  // The refused start happened after the swap: the new build is in place with the
  // previous one (none here) kept; the source never moved.
  EXPECT_EQ(test::ReadFile(target), bytes);
  // After every case the source is still the original script, including the case whose target
  // resolves to the source itself.
  EXPECT_EQ(test::ReadFile(stagedFile), bytes);
  EXPECT_FALSE(test::Exists(target + ".new"));
  EXPECT_FALSE(test::Exists(stagedFile + ".new"));
  EXPECT_FALSE(test::Exists(stagedFile + ".old"));
}

TEST_F(RestartTest, StartedLineShowsTheParsedValues) {
  // The logged values are trimmed, an absent target shows as empty, and the negative pid appears
  // as it was given.
  launcher::runUpdaterMode(desktop, {"--morvik-apply-update", "--source", "  /s  ", "--parent-pid", "-7"});
  auto lines = UpdaterLog(updaterLog());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "Updater started: source=/s target= parent=-7");
}

TEST(ReplaceExecutable, FailuresLeaveTheTargetAsItWas) {
  test::TempDir dir;
  const std::string source = dir.sub("src/MorvikLauncher-2");
  const std::string target = dir.sub("bin/launcher");
  test::WriteFile(source, "new build");
  const std::string digest = test::Sha256Hex("new build");
  struct Case {
    std::string name;
    std::function<void()> prepare;
    std::string sha;
    std::string errorStart;
  };
  const Case cases[] = {
      {"wrong digest", [] {}, test::Sha256Hex("x"), "sha256 mismatch for " + target + ".new"},
      {"cannot write the new file", [&] { test::WriteFile(target + ".new/blocker", ""); }, digest,
       "create " + target + ".new: Is a directory"},
      {"missing source", [&] { ::rename(source.c_str(), (source + "x").c_str()); }, digest, "open " + source},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::WriteFile(target, "old build");
    c.prepare();
    common::Error err = launcher::replaceExecutableFromUpdate(source, target, c.sha);
    // Only the start of the message is compared, because the open failure goes on with the
    // system's error text.
    EXPECT_EQ(err.message().rfind(c.errorStart, 0), 0u) << err.message();
    EXPECT_EQ(test::ReadFile(target), "old build");
    EXPECT_FALSE(test::Exists(target + ".old"));
    // Cleans up for the next case: the blocker directory goes, and the source is renamed back.
    // That rename simply fails when the source was never moved.
    test::Shell("rm -rf '" + target + ".new'");
    ::rename((source + "x").c_str(), source.c_str());
  }
  // A leftover new file and backup are replaced; the backup holds the old build.
  test::WriteFile(target + ".new", "stale");
  // Leftovers from an earlier attempt must not stop a new swap. Both are replaced.
  test::WriteFile(target + ".old", "older build");
  ASSERT_TRUE(launcher::replaceExecutableFromUpdate(source, target, digest).ok());
  EXPECT_EQ(test::ReadFile(target), "new build");
  EXPECT_EQ(test::ReadFile(target + ".old"), "old build");
  EXPECT_FALSE(test::Exists(target + ".new"));
  // The installed file is executable.
  EXPECT_EQ(::access(target.c_str(), X_OK), 0);
  // A target that does not exist yet (its folder neither) is simply created.
  const std::string fresh = dir.sub("fresh/dir/launcher");
  // Missing parent folders are created. With no earlier target there is nothing to back up, so no
  // .old file appears.
  ASSERT_TRUE(launcher::replaceExecutableFromUpdate(source, fresh, digest).ok());
  EXPECT_EQ(test::ReadFile(fresh), "new build");
  EXPECT_FALSE(test::Exists(fresh + ".old"));
}

}  // namespace
