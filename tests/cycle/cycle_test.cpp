// The self-update from one real launcher build to the next. The launcher of this
// build runs from an install folder in a real window under Xvfb; a loopback
// manifest announces a second build of the same sources under a newer version.
// The old launcher stages it, the page's restart button starts the staged file
// in updater mode, the updater swaps the executables and starts the new
// launcher, which drops the staged entry.
//
// The test process is a child subreaper: the updater and the new launcher lose
// their parents on the way and become its children, so their exit codes are
// seen here and none of them can outlive the test.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "desktop_session.h"
#include "support/http_server.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;
namespace fs = std::filesystem;

const std::string kWork = CYCLE_WORK_DIR;
const std::string kOldVersion = CYCLE_OLD_VERSION;
const std::string kNewVersion = CYCLE_NEW_VERSION;

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// ---- processes seen from /proc ----

struct ProcInfo {
  pid_t pid = 0;
  pid_t ppid = 0;
  char state = '?';
  std::string comm;
};

std::optional<ProcInfo> ReadProc(pid_t pid) {
  const std::string stat = Slurp("/proc/" + std::to_string(pid) + "/stat");
  const auto open = stat.find('(');
  const auto close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close + 4 > stat.size()) return std::nullopt;
  ProcInfo p;
  p.pid = pid;
  p.comm = stat.substr(open + 1, close - open - 1);
  std::istringstream rest(stat.substr(close + 2));
  rest >> p.state >> p.ppid;
  return p;
}

std::vector<ProcInfo> AllProcs() {
  std::vector<ProcInfo> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (auto p = ReadProc(static_cast<pid_t>(std::stoi(name)))) out.push_back(*p);
  }
  return out;
}

std::vector<ProcInfo> Children() {
  std::vector<ProcInfo> out;
  for (const auto& p : AllProcs()) {
    if (p.ppid == getpid()) out.push_back(p);
  }
  return out;
}

// Where process `pid` was started from ("" when it is gone or a zombie).
std::string ExeOf(pid_t pid) {
  std::error_code ec;
  auto target = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  return ec ? "" : target.string();
}

std::vector<std::string> ArgsOf(pid_t pid) {
  std::vector<std::string> args;
  const std::string raw = Slurp("/proc/" + std::to_string(pid) + "/cmdline");
  std::string cur;
  for (char c : raw) {
    if (c == '\0') {
      args.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  return args;
}

// Processes anywhere whose program lies under `dir`.
std::vector<pid_t> RunningFrom(const std::string& dir) {
  std::vector<pid_t> out;
  for (const auto& p : AllProcs()) {
    if (ExeOf(p.pid).starts_with(dir + "/")) out.push_back(p.pid);
  }
  return out;
}

// The exit code of child `pid` once it has ended (it is reaped), or nullopt.
std::optional<int> ReapIfEnded(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, WNOHANG) != pid) return std::nullopt;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + WTERMSIG(status);
}

json ReadJSON(const std::string& path) { return json::parse(Slurp(path), nullptr, false); }

// The page's snapshot through the real bridge (null when there is none).
json Snapshot(e2e::LauncherSession& s) {
  json v = s.state();
  return v.is_string() ? json::parse(v.get<std::string>(), nullptr, false) : json();
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

double Seconds(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

class UpdateCycle : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    // The session starts the launcher from this fixed folder: start clean.
    ASSERT_EQ(test::Shell("rm -rf '" + kWork + "' && mkdir -p '" + kWork + "/install'"), 0);
    install = kWork + "/install/morvik-launcher";
    appdata = kWork + "/appdata";
    config = appdata + "/MorvikLauncher";
    staged = config + "/updates/MorvikLauncher-" + kNewVersion;
    ASSERT_EQ(test::Shell("cp '" CYCLE_OLD_LAUNCHER "' '" + install + "'"), 0);
    oldBytes = test::ReadFile(CYCLE_OLD_LAUNCHER);
    newBytes = test::ReadFile(CYCLE_NEW_LAUNCHER);
    ASSERT_FALSE(oldBytes.empty());
    ASSERT_FALSE(newBytes.empty());
    ASSERT_NE(test::Sha256Hex(oldBytes), test::Sha256Hex(newBytes));
    newSha = test::Sha256Hex(newBytes);

    server.server().Get("/manifest.json", [this](const httplib::Request&, httplib::Response& res) {
      ++manifestRequests;
      res.set_content(manifestJSON(), "application/json");
    });
    server.server().Get("/launcher/morvik-launcher", [this](const httplib::Request&, httplib::Response& res) {
      ++launcherDownloads;
      res.set_content(newBytes, "application/octet-stream");
    });
    server.Start();
    updateURL = server.url("/launcher/morvik-launcher");
    json settings = {{"manifestUrl", server.url("/manifest.json")}, {"installDir", ""}, {"authToken", ""}};
    test::WriteFile(config + "/settings.json", settings.dump(2));
    t0 = Clock::now();
  }

  void TearDown() override {
    // Whatever the test left behind: launchers or updaters started from the
    // work folder, and children of this process (the subreaper) of any kind.
    bool clean = true;
    for (pid_t pid : RunningFrom(kWork)) {
      ADD_FAILURE() << "still running from the work folder: pid " << pid << " " << ExeOf(pid);
      clean = false;
      kill(pid, SIGKILL);
    }
    e2e::WaitUntil(
        [] {
          for (const auto& c : Children()) {
            if (c.state != 'Z') return false;
          }
          return true;
        },
        10s);
    for (const auto& c : Children()) {
      if (c.state != 'Z') {
        ADD_FAILURE() << "child still running: pid " << c.pid << " (" << c.comm << ")";
        clean = false;
        kill(c.pid, SIGKILL);
      }
      waitpid(c.pid, nullptr, 0);
    }
    if (clean) std::cout << "[cycle] no process of the test is left" << std::endl;
    server.Stop();
  }

  std::string manifestJSON() const {
    json m = {{"schema", 1},
              {"project", "morvik-kz9"},
              {"generatedAt", "2026-12-01T10:00:00Z"},
              {"client",
               {{"channel", "zbt"},
                {"version", "1.4.2"},
                {"build", "kz9-cycle"},
                {"executable", "system/qd.exe"},
                {"files", json::array()}}},
              {"channels",
               {{{"id", "zbt"},
                 {"status", "active"},
                 {"news", {{{"date", "2026-12-01"}, {"title", "Новый лаунчер"}, {"body", "Обновление."}}}}}}},
              {"launcher", {{"version", kNewVersion}, {"updateUrl", updateURL}, {"sha256", newSha}}}};
    return m.dump();
  }

  std::unique_ptr<e2e::LauncherSession> start(const e2e::XSession& x) {
    auto s = std::make_unique<e2e::LauncherSession>(
        x, install, kWork, std::map<std::string, std::string>{{"APPDATA", appdata}, {"HOME", kWork + "/home"}});
    EXPECT_TRUE(s->ok()) << s->error() << "\n" << Slurp(kWork + "/webdriver.log");
    return s;
  }

  // Waits until the old launcher has staged the new build and its page shows
  // the restart prompt; checks the staged file, runtime.json and the page.
  void waitForStagedUpdate(e2e::LauncherSession& s, const e2e::XSession& x) {
    ASSERT_TRUE(e2e::WaitUntil(
        [&] {
          json r = ReadJSON(config + "/runtime.json");
          return r.is_object() && r.value("stagedVersion", "") == kNewVersion && test::Exists(staged);
        },
        120s))
        << Slurp(config + "/runtime.json") << "\n"
        << s.text("#log");
    stagedAt = Clock::now();
    EXPECT_EQ(test::ReadFile(staged), newBytes);
    EXPECT_EQ(launcherDownloads.load(), 1);

    json r = ReadJSON(config + "/runtime.json");
    EXPECT_EQ(r.value("runtimeVersion", ""), kOldVersion);
    EXPECT_EQ(r.value("runtimeExecutable", ""), install);
    EXPECT_EQ(r.value("stagedPath", ""), staged);
    EXPECT_EQ(r.value("stagedSha256", ""), newSha);
    EXPECT_EQ(r.value("stagedUrl", ""), updateURL);
    EXPECT_TRUE(std::regex_match(r.value("stagedAt", ""), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")))
        << r.dump();

    const std::string ready = "Self-update: version " + kNewVersion + " downloaded and ready for restart.";
    ASSERT_TRUE(s.waitForText("#log", ready, 30s)) << s.text("#log");
    json snap = Snapshot(s);
    ASSERT_TRUE(snap.is_object()) << s.state().dump();
    EXPECT_EQ(snap["launcherVersion"], kOldVersion);
    EXPECT_EQ(snap["updateReady"], true);
    EXPECT_EQ(snap["updateVersion"], kNewVersion);
    const std::string prompt = "Новый лаунчер " + kNewVersion + " скачан. Сейчас запущен " + kOldVersion + " из " +
                               install + ". Нажмите рестарт, чтобы перейти на новую версию.";
    EXPECT_EQ(snap["updateText"], prompt);
    // What the player sees: the prompt dialog with that text.
    EXPECT_EQ(s.run("done(document.getElementById('update-modal').hidden)"), false);
    EXPECT_EQ(s.text("#update-text"), prompt);
    EXPECT_EQ(s.text("#restart-launcher"), "Рестарт лаунчера");
    x.screenshot("cycle-01-restart-prompt");
  }

  std::string install, appdata, config, staged;
  std::string oldBytes, newBytes, newSha, updateURL;
  test::HttpServer server;
  std::atomic<int> manifestRequests{0};
  std::atomic<int> launcherDownloads{0};
  Clock::time_point t0, stagedAt;
};

TEST_F(UpdateCycle, RestartSwapsTheExecutablesAndStartsTheNewLauncher) {
  e2e::XSession x;
  ASSERT_TRUE(x.ok());
  auto s = start(x);
  ASSERT_TRUE(s->ok());
  const pid_t oldPid = s->launcherPid();
  ASSERT_GT(oldPid, 0);
  EXPECT_EQ(ExeOf(oldPid), install);
  std::cout << "[cycle] old launcher pid " << oldPid << " from " << ExeOf(oldPid) << std::endl;

  waitForStagedUpdate(*s, x);
  if (HasFatalFailure()) return;
  std::cout << "[cycle] staged after " << Seconds(t0, stagedAt) << " s" << std::endl;

  // The player presses the restart button. The old launcher ends with 0; the
  // click itself may or may not get its answer before the page goes away.
  // Every manifest request from here on comes from the new launcher (the old
  // one asks again only after a minute).
  const int manifestsBefore = manifestRequests.load();
  const auto clicked = Clock::now();
  s->click("#restart-launcher");
  ASSERT_TRUE(e2e::WaitUntil([&] { return s->exitCode() >= 0; }, 30s)) << s->text("#log");
  const auto oldEnded = Clock::now();
  EXPECT_EQ(s->exitCode(), 0);
  std::cout << "[cycle] old launcher exited with " << s->exitCode() << " " << Seconds(clicked, oldEnded)
            << " s after the click" << std::endl;

  // The updater is now a child of this process; so is the new launcher once
  // the updater has ended.
  pid_t updaterPid = -1;
  std::vector<std::string> updaterArgs;
  std::optional<int> updaterCode;
  pid_t newPid = -1;
  const std::string logPath = config + "/updater.log";
  ASSERT_TRUE(e2e::WaitUntil(
      [&] {
        for (const auto& c : Children()) {
          if (c.comm == "MorvikLauncher-" && updaterPid < 0) updaterPid = c.pid;
          if (c.comm == "morvik-launcher" && c.state != 'Z' && newPid < 0) newPid = c.pid;
        }
        if (updaterPid > 0 && updaterArgs.empty()) updaterArgs = ArgsOf(updaterPid);
        if (updaterPid > 0 && !updaterCode) updaterCode = ReapIfEnded(updaterPid);
        return updaterCode.has_value() && newPid > 0 && Slurp(logPath).find("Updater finished: ") != std::string::npos;
      },
      120s))
      << "updater " << updaterPid << ", new launcher " << newPid << "\n"
      << Slurp(logPath);
  const auto updaterDone = Clock::now();
  EXPECT_EQ(*updaterCode, 0);
  std::cout << "[cycle] updater pid " << updaterPid << " exited with " << *updaterCode << " "
            << Seconds(oldEnded, updaterDone) << " s after the old launcher (at the latest)" << std::endl;
  std::cout << "[cycle] updater command line " << (updaterArgs.empty() ? "not seen (it had ended)" : "seen")
            << std::endl;
  if (!updaterArgs.empty()) {
    // Seen while it still ran: the staged file with the updater's command line.
    const std::vector<std::string> expected = {staged,         "--morvik-apply-update",
                                               "--parent-pid", std::to_string(oldPid),
                                               "--source",     staged,
                                               "--target",     install,
                                               "--sha256",     newSha};
    EXPECT_EQ(updaterArgs, expected);
  }

  // updater.log: the started line first, the finished line last, each with a
  // UTC timestamp; a warning that the parent was already gone may come between.
  const std::vector<std::string> log = Lines(Slurp(logPath));
  for (const auto& line : log) std::cout << "[cycle] updater.log: " << line << std::endl;
  ASSERT_GE(log.size(), 2u);
  ASSERT_LE(log.size(), 3u);
  const std::regex stamp(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ (.*))");
  std::vector<std::string> messages;
  for (const auto& line : log) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, stamp)) << line;
    messages.push_back(m[1]);
  }
  EXPECT_EQ(messages.front(),
            "Updater started: source=" + staged + " target=" + install + " parent=" + std::to_string(oldPid));
  EXPECT_EQ(messages.back(), "Updater finished: launched " + install);
  if (messages.size() == 3) {
    EXPECT_TRUE(messages[1].starts_with("Parent wait warning: ")) << messages[1];
  }

  // The swap: the new build in place, executable, the old one kept, nothing half-done.
  EXPECT_EQ(test::ReadFile(install), newBytes);
  EXPECT_EQ(test::ReadFile(install + ".old"), oldBytes);
  EXPECT_FALSE(test::Exists(install + ".new"));
  struct stat st {};
  ASSERT_EQ(stat(install.c_str(), &st), 0);
  EXPECT_NE(st.st_mode & S_IXUSR, 0u);
  // The staged copy stays where it was.
  EXPECT_EQ(test::ReadFile(staged), newBytes);

  // The new launcher: started from the install folder, it records itself and
  // drops the staged entry, opens its window and loads the manifest without
  // downloading anything again.
  EXPECT_NE(newPid, oldPid);
  EXPECT_EQ(ExeOf(newPid), install);
  EXPECT_EQ(ArgsOf(newPid), std::vector<std::string>{install});  // started without arguments
  json runtime;
  ASSERT_TRUE(e2e::WaitUntil(
      [&] {
        runtime = ReadJSON(config + "/runtime.json");
        return runtime.is_object() && runtime.value("runtimeVersion", "") == kNewVersion;
      },
      60s))
      << Slurp(config + "/runtime.json");
  const auto recorded = Clock::now();
  std::cout << "[cycle] new launcher pid " << newPid << " recorded " << kNewVersion << " in runtime.json "
            << Seconds(updaterDone, recorded) << " s after the updater ended (at the latest)" << std::endl;
  EXPECT_EQ(runtime.value("runtimeExecutable", ""), install);
  for (const char* key : {"stagedVersion", "stagedPath", "stagedSha256", "stagedUrl", "stagedAt"}) {
    EXPECT_FALSE(runtime.contains(key)) << key << " in " << runtime.dump();
  }
  std::cout << "[cycle] runtime.json: " << Slurp(config + "/runtime.json") << std::endl;

  std::vector<std::string> windows;
  ASSERT_TRUE(e2e::WaitUntil(
      [&] {
        windows = x.windowsNamed("MORVIK Launcher");
        return windows.size() == 1 && x.viewable(windows[0]);
      },
      60s));
  // Its page files are unpacked under its own version.
  ASSERT_TRUE(e2e::WaitUntil([&] { return test::Exists(config + "/ui/" + kNewVersion + "/index.html"); }, 30s));
  // It asks for the manifest at start (and finds itself current).
  ASSERT_TRUE(e2e::WaitUntil([&] { return manifestRequests.load() > manifestsBefore; }, 60s));
  // The page draws the snapshot after its first request; give it a moment for the picture.
  std::this_thread::sleep_for(3s);
  x.screenshot("cycle-02-new-launcher");
  EXPECT_EQ(launcherDownloads.load(), 1);
  EXPECT_TRUE(e2e::Alive(newPid));

  // Closed like any window (the window manager's close), it ends with 0.
  x.run("xdotool windowactivate --sync " + windows[0] + " key alt+F4");
  std::optional<int> newCode;
  ASSERT_TRUE(e2e::WaitUntil([&] { return (newCode = ReapIfEnded(newPid)).has_value(); }, 30s));
  EXPECT_EQ(*newCode, 0);
  std::cout << "[cycle] new launcher exited with " << *newCode << std::endl;
  EXPECT_TRUE(RunningFrom(kWork).empty());
}

TEST_F(UpdateCycle, StagedFileChangedBeforeTheRestartStartsNothing) {
  e2e::XSession x;
  ASSERT_TRUE(x.ok());
  auto s = start(x);
  ASSERT_TRUE(s->ok());
  const pid_t oldPid = s->launcherPid();
  ASSERT_GT(oldPid, 0);
  waitForStagedUpdate(*s, x);
  if (HasFatalFailure()) return;

  // Someone changes the staged file after it was checked.
  std::string changed = newBytes;
  changed[changed.size() / 2] = static_cast<char>(changed[changed.size() / 2] ^ 0x5a);
  test::WriteFile(staged, changed);

  s->click("#restart-launcher");
  const std::string mismatch = "sha256 mismatch for " + staged;
  ASSERT_TRUE(s->waitForText("#log", mismatch, 30s)) << s->text("#log");
  // The page has redrawn once the button is free again; the picture follows the paint.
  EXPECT_TRUE(e2e::WaitUntil(
      [&] { return s->run("done(document.getElementById('restart-launcher').disabled)") == false; }, 30s));
  std::this_thread::sleep_for(1s);
  x.screenshot("cycle-03-staged-file-changed");

  // The old launcher runs on with its prompt; nothing was started or touched.
  EXPECT_TRUE(e2e::Alive(oldPid));
  EXPECT_EQ(s->exitCode(), -1);
  json snap = Snapshot(*s);
  ASSERT_TRUE(snap.is_object()) << s->state().dump();
  EXPECT_EQ(snap["updateReady"], true);
  EXPECT_EQ(snap["updateVersion"], kNewVersion);
  EXPECT_EQ(RunningFrom(kWork), std::vector<pid_t>{oldPid});
  EXPECT_FALSE(test::Exists(config + "/updater.log"));
  EXPECT_EQ(test::ReadFile(install), oldBytes);
  EXPECT_FALSE(test::Exists(install + ".old"));
  EXPECT_FALSE(test::Exists(install + ".new"));
  EXPECT_EQ(test::ReadFile(staged), changed);  // left for the next check to refuse and replace
}

}  // namespace
