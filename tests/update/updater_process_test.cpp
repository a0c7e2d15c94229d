// The updater mode as the launcher runs it: real processes started with the
// updater's command line, a real parent to wait for, executables swapped on
// disk, the new launcher started, and updater.log read from disk.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <thread>

#include "launcher/self_update.h"
#include "support/temp_dir.h"

// Runs the updater mode end to end by spawning the probe binary as real child processes and
// checking what ends up on disk. For each test, SetUp points APPDATA and the probe's proof file
// into a fresh temp folder, stages a new build (the probe plus a trailer) at the staged path and
// an old build at the target, and takes the new build's SHA-256. A test then spawns the probe with
// updater arguments, or spawns the old launcher with "restart". It reaps the child with Wait,
// polls for the note the relaunched launcher writes, and parses updater.log with Messages.
// Switches set through the environment are cleared in both SetUp and TearDown, so one test's
// settings never reach the next.
extern char** environ;

namespace {

// The launcher stand-in built next to this test.
const char* const kProbe = UPDATE_PROBE;

// Builds a null-terminated argv whose first entry is the program path itself; posix_spawn takes
// char* const[], hence the const_casts. Passing environ is how APPDATA and the probe's switches,
// set with setenv by the fixture, reach the child. A failed spawn is recorded as a test failure,
// but the test still goes on.
pid_t Spawn(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
  EXPECT_EQ(rc, 0) << program;
  return pid;
}

// Waits for `pid` and gives its exit code (-1 when it did not exit normally).
int Wait(pid_t pid) {
  int status = 0;
  // Retries when a signal interrupts waitpid; any other error, such as a pid that is not our
  // child, gives -1.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  // A child killed by a signal also gives -1, so callers cannot tell it apart from a failed wait.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Returns only the text after each line's timestamp, so tests compare messages without times; a
// log file that does not exist gives an empty list rather than a failure.
std::vector<std::string> Messages(const std::string& path) {
  std::vector<std::string> out;
  if (!test::Exists(path)) return out;
  std::string text = test::ReadFile(path);
  // For a line such as "<UTC stamp>Z Updater started: ...", m[1] is everything after the single
  // space; a line without that exact stamp adds a failure below.
  const std::regex line(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ (.*))");
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      ADD_FAILURE() << "unfinished line in " << path;
      break;
    }
    std::string l = text.substr(start, end - start);
    std::smatch m;
    if (std::regex_match(l, m, line)) {
      out.push_back(m[1]);
    } else {
      ADD_FAILURE() << "not a log line: " << l;
    }
    start = end + 1;
  }
  return out;
}

class UpdaterProcessTest : public ::testing::Test {
 protected:
  // Opens the temp folder to other users so that a probe which has dropped to another uid through
  // MORVIK_PROBE_UID can still reach the paths under it.
  void SetUp() override {
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    ::setenv("APPDATA", dir.sub("appdata").c_str(), 1);
    ::setenv("MORVIK_PROBE_PROOF", proof().c_str(), 1);
    ::unsetenv("MORVIK_PROBE_PARENT_WAIT_MS");
    ::unsetenv("MORVIK_PROBE_UID");
    // Both builds are copies of the running probe with different trailers, so either one runs as
    // the probe, and comparing file contents shows which build sits where.
    probeBytes = test::ReadFile(kProbe);
    // Both builds are the probe; a trailer tells them apart on disk.
    newBytes = probeBytes + "\n# build 0.3.14\n";
    // The digest covers only the new bytes, so --sha256 matches the staged source and not the old
    // target.
    digest = test::Sha256Hex(newBytes);
    source = dir.sub("appdata/MorvikLauncher/updates/MorvikLauncher-0.3.14");
    // The target folder name contains a space, so a path with spaces goes through the command line
    // and becomes the started launcher's working directory.
    target = dir.sub("Morvik Launcher/morvik-launcher");
    install(source, newBytes);
    install(target, probeBytes + "\n# build 0.3.13\n");
  }
  void TearDown() override {
    ::unsetenv("MORVIK_PROBE_PROOF");
    ::unsetenv("MORVIK_PROBE_PARENT_WAIT_MS");
    ::unsetenv("MORVIK_PROBE_UID");
  }

  // ASSERT inside this static helper only returns from install; if chmod fails, the test is marked
  // failed but SetUp carries on.
  static void install(const std::string& path, const std::string& bytes) {
    test::WriteFile(path, bytes);
    ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
  }
  std::string proof() const { return dir.sub("proof.txt"); }
  std::string logPath() const { return dir.sub("appdata/MorvikLauncher/updater.log"); }
  // Builds the command line the launcher passes to the updater; --parent-pid is added only for a
  // non-empty parent, so args("") covers the case with no parent to wait for.
  std::vector<std::string> args(const std::string& parent) const {
    std::vector<std::string> a = {"--morvik-apply-update", "--source", source, "--target", target, "--sha256", digest};
    if (!parent.empty()) a.insert(a.end(), {"--parent-pid", parent});
    return a;
  }
  std::string started(const std::string& parent) const {
    // With no parent, the expected first log line reports parent=0.
    return "Updater started: source=" + source + " target=" + target + " parent=" + (parent.empty() ? "0" : parent);
  }
  // Waits until the started launcher has left its note and the updater its last
  // line (the updater does not wait for the launcher it starts).
  std::string waitForProof() const {
    // Polls every 10 ms for up to 3000 rounds, about 30 s. It needs both the proof file and a
    // final "Updater finished" line because either one can appear first. On timeout it returns
    // whatever proof exists, or "", and the caller's comparison then fails.
    for (int i = 0; i < 3000; ++i) {
      if (test::Exists(proof())) {
        auto lines = Messages(logPath());
        if (!lines.empty() && lines.back().rfind("Updater finished", 0) == 0) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return test::Exists(proof()) ? test::ReadFile(proof()) : std::string();
  }
  // The exact note the probe writes when started with no arguments: the executable is the swapped
  // target, the working directory is the target's folder, and no argument lines follow args=0.
  std::string launchedNote() const { return "exe=" + target + "\ncwd=" + dir.sub("Morvik Launcher") + "\nargs=0\n"; }

  test::TempDir dir;
  std::string probeBytes, newBytes, digest, source, target;
};

TEST_F(UpdaterProcessTest, RestartSwapsTheExecutablesAndStartsTheNewBuild) {
  // A staged entry written by the running build, as the update check leaves it.
  launcher::LauncherRuntimeState state;
  state.StagedVersion = "0.3.14";
  state.StagedPath = source;
  state.StagedSha256 = digest;
  state.StagedURL = "https://updates.morvik.example/MorvikLauncher-0.3.14";
  state.StagedAt = "2026-01-01T00:00:00Z";
  // StagedSha256 must equal digest; the "restart" probe, run from target under the same APPDATA,
  // picks up this entry through AppState.
  launcher::saveRuntimeState(state);

  // The old launcher restarts: it starts the staged file in updater mode and
  // exits 0. It is kept unreaped (WNOWAIT) until the end, so its pid stays its own.
  pid_t old = Spawn(target, {"restart"});
  siginfo_t info{};
  // WNOWAIT leaves the old launcher a zombie, so its pid cannot be reused by another process while
  // the updater waits on it as the parent; Wait reaps it only after the proof is in.
  ASSERT_EQ(waitid(P_PID, static_cast<id_t>(old), &info, WEXITED | WNOWAIT), 0);
  EXPECT_EQ(info.si_code, CLD_EXITED);
  EXPECT_EQ(info.si_status, 0);

  std::string note = waitForProof();
  Wait(old);
  EXPECT_EQ(note, launchedNote());
  // The first line must name the old launcher's pid as parent, which shows that restart passed its
  // own pid as --parent-pid; no warning line is expected.
  EXPECT_EQ(Messages(logPath()),
            (std::vector<std::string>{started(std::to_string(old)), "Updater finished: launched " + target}));
  EXPECT_EQ(test::ReadFile(target), newBytes);
  // The previous build is kept as target.old, and no target.new is left behind.
  EXPECT_EQ(test::ReadFile(target + ".old"), probeBytes + "\n# build 0.3.13\n");
  EXPECT_FALSE(test::Exists(target + ".new"));
  EXPECT_EQ(test::ReadFile(source), newBytes);  // the staged copy stays
  EXPECT_EQ(::access(target.c_str(), X_OK), 0);
}

TEST_F(UpdaterProcessTest, ParentThatNeverEndsIsAWarning) {
  pid_t parent = Spawn("/bin/sleep", {"600"});
  ::setenv("MORVIK_PROBE_PARENT_WAIT_MS", "300", 1);
  int code = Wait(Spawn(kProbe, args(std::to_string(parent))));
  std::string note = waitForProof();
  ::kill(parent, SIGKILL);
  Wait(parent);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(note, launchedNote());
  EXPECT_EQ(Messages(logPath()),
            (std::vector<std::string>{started(std::to_string(parent)),
                                      "Parent wait warning: timeout waiting for process " + std::to_string(parent),
                                      "Updater finished: launched " + target}));
  EXPECT_EQ(test::ReadFile(target), newBytes);
}

TEST_F(UpdaterProcessTest, ParentAlreadyEndedIsAWarning) {
  // /bin/true is reaped before the updater starts, so its pid names no process; the lookup error
  // is logged as a warning and the update goes on.
  pid_t parent = Spawn("/bin/true", {});
  Wait(parent);
  int code = Wait(Spawn(kProbe, args(std::to_string(parent))));
  std::string note = waitForProof();
  EXPECT_EQ(code, 0);
  EXPECT_EQ(note, launchedNote());
  auto lines = Messages(logPath());
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1],
            "Parent wait warning: process " + std::to_string(parent) + " has already ended: No such file or directory");
  EXPECT_EQ(lines[2], "Updater finished: launched " + target);
}

// Each case gives a faulty command line and expects exit code 2 when source or target is missing
// and 3 for any source check. The log must hold just the started line and the failure, with the
// target untouched and neither .old nor .new created.
TEST_F(UpdaterProcessTest, RefusalsLeaveTheOldLauncherInPlace) {
  const std::string oldBytes = test::ReadFile(target);
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int code;
    std::string lastLine;
  };
  const Case cases[] = {
      {"no --source",
       {"--morvik-apply-update", "--target", target, "--sha256", digest},
       2,
       "Updater failed: source or target is empty"},
      {"no --sha256",
       {"--morvik-apply-update", "--source", source, "--target", target},
       3,
       "Updater failed: source validation: no SHA-256 digest is given for " + source},
      {"empty digest",
       {"--morvik-apply-update", "--source", source, "--target", target, "--sha256", ""},
       3,
       "Updater failed: source validation: no SHA-256 digest is given for " + source},
      {"other digest",
       {"--morvik-apply-update", "--source", source, "--target", target, "--sha256", test::Sha256Hex("x")},
       3,
       "Updater failed: source validation: sha256 mismatch for " + source},
      {"source missing",
       {"--morvik-apply-update", "--source", source + "-gone", "--target", target, "--sha256", digest},
       3,
       "Updater failed: source validation: stat " + source + "-gone: No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(logPath().c_str());
    EXPECT_EQ(Wait(Spawn(kProbe, c.args)), c.code);
    auto lines = Messages(logPath());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind("Updater started: ", 0), 0u);
    EXPECT_EQ(lines[1], c.lastLine);
    EXPECT_EQ(test::ReadFile(target), oldBytes);
    EXPECT_FALSE(test::Exists(target + ".old"));
    EXPECT_FALSE(test::Exists(target + ".new"));
  }
  // No case launches anything, so the proof file must still be absent after all of them.
  EXPECT_FALSE(test::Exists(proof()));  // nothing was started
}

TEST_F(UpdaterProcessTest, ReadOnlyTargetFolderKeepsAStartableLauncher) {
  const std::string folder = dir.sub("Morvik Launcher");
  const std::string oldBytes = test::ReadFile(target);
  // As root, the probe drops to the given uid before running the updater, and the updater.log
  // folder is opened so the unprivileged process can still write its log.
  if (::geteuid() == 0) {
    // Root writes into read-only folders; the updater drops to an ordinary user.
    ::setenv("MORVIK_PROBE_UID", "65534", 1);
    ASSERT_EQ(::chmod(dir.sub("appdata/MorvikLauncher").c_str(), 0777), 0);
  }
  // A read-only target folder makes creating target.new fail, so the updater must stop with code 4
  // before touching the target.
  ASSERT_EQ(::chmod(folder.c_str(), 0555), 0);
  int code = Wait(Spawn(kProbe, args("")));
  ::unsetenv("MORVIK_PROBE_UID");
  auto lines = Messages(logPath());
  // The folder mode is restored before the checks below, so a failing assertion does not leave the
  // folder read-only.
  ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  EXPECT_EQ(code, 4);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], started(""));
  EXPECT_EQ(lines[1], "Updater failed: replace: create " + target + ".new: Permission denied");
  EXPECT_EQ(test::ReadFile(target), oldBytes);
  EXPECT_EQ(test::ListTree(folder), std::vector<std::string>{"morvik-launcher"});
  EXPECT_FALSE(test::Exists(proof()));

  // The old launcher still starts.
  EXPECT_EQ(Wait(Spawn(target, {})), 0);
  std::string note = test::Exists(proof()) ? test::ReadFile(proof()) : "";
  EXPECT_EQ(note.rfind("exe=" + target + "\n", 0), 0u) << note;
  EXPECT_NE(note.find("\nargs=0\n"), std::string::npos) << note;
}

}  // namespace
