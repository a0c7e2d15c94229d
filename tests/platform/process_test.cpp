// Starting and waiting for real processes.
#include "platform/linux/process.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <csignal>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Waits until `p` exists and is not empty, at most 10 s.
bool AwaitFile(const fs::path& p) {
  for (int i = 0; i < 1000; ++i) {
    std::error_code ec;
    if (fs::exists(p, ec) && fs::file_size(p, ec) > 0) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// The process state letter from /proc/<pid>/stat; empty once the pid is gone.
std::string ProcState(int pid) {
  std::string stat = ReadAll("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return "";
  return stat.substr(close + 2, 1);
}

TEST(ProcessTest, StartsInItsFolderWithArgumentsAndQuietStreams) {
  test::TempDir dir;
  fs::path work = fs::path(dir.path()) / "game folder";
  fs::create_directories(work);
  fs::path out = fs::path(dir.path()) / "out.txt";
  // The child writes its folder, its arguments and what it reads from stdin.
  auto pid = platform::proc::StartDetached(
      "/bin/sh", {"-c", "printf '%s|%s|%s' \"$(pwd)\" \"$1\" \"$(cat)\" > \"$0\"; echo noise", out.string(), "a b"},
      work.string());
  ASSERT_TRUE(pid.ok()) << pid.error().message();
  ASSERT_TRUE(AwaitFile(out));
  EXPECT_EQ(ReadAll(out), work.string() + "|a b|");
  // Ended by now, or soon: either way the wait does not fail otherwise.
  common::Error waited = platform::proc::WaitForExit(*pid, 10s);
  EXPECT_TRUE(waited.ok() || common::IsNotFound(waited)) << waited.message();
}

TEST(ProcessTest, EndedChildrenAreReaped) {
  auto pid = platform::proc::StartDetached("/bin/true", {}, "");
  ASSERT_TRUE(pid.ok()) << pid.error().message();
  std::string state = "?";
  for (int i = 0; i < 500 && !state.empty(); ++i) {
    state = ProcState(*pid);
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(state, "") << "the child stayed behind in state " << state;
}

TEST(ProcessTest, StartFailuresCarryTheSystemCode) {
  test::TempDir dir;
  fs::path notExec = fs::path(dir.path()) / "game.bin";
  std::ofstream(notExec) << "#!/bin/sh\n";
  struct Case {
    std::string program;
    std::string workDir;
  } cases[] = {
      {dir.sub("missing"), ""},
      {notExec.string(), ""},
      {"/bin/true", dir.sub("no such folder")},
  };
  for (const auto& c : cases) {
    auto pid = platform::proc::StartDetached(c.program, {}, c.workDir);
    EXPECT_FALSE(pid.ok()) << c.program << " in " << c.workDir;
  }
}

TEST(ProcessTest, WaitOutcomes) {
  auto quick = platform::proc::StartDetached("/bin/sleep", {"1"}, "");
  ASSERT_TRUE(quick.ok());
  EXPECT_FALSE(platform::proc::WaitForExit(*quick, 10s));

  auto slow = platform::proc::StartDetached("/bin/sleep", {"30"}, "");
  ASSERT_TRUE(slow.ok());
  common::Error late = platform::proc::WaitForExit(*slow, 200ms);
  EXPECT_TRUE(common::IsDeadlineExceeded(late)) << late.message();
  // Ended while the wait is under way. Killed before the call, the child could
  // already be reaped and its pid gone, which is the not-found case below.
  std::thread killer([pid = *slow] {
    std::this_thread::sleep_for(300ms);
    kill(pid, SIGKILL);
  });
  EXPECT_FALSE(platform::proc::WaitForExit(*slow, 10s));
  killer.join();

  // Gone before the call: reaped by its own thread, so the pid no longer exists.
  for (int i = 0; i < 500 && !ProcState(*quick).empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(common::IsNotFound(platform::proc::WaitForExit(*quick, 1s)));
}

TEST(ProcessTest, MakeRunnableAddsExecuteWhereReadIsAllowed) {
  test::TempDir dir;
  struct Case {
    mode_t before;
    mode_t after;
  } cases[] = {
      {0644, 0755},  // as a download or an unpacked archive leaves it
      {0600, 0700},
      {0640, 0750},
      {0755, 0755},
      {0744, 0744},  // already runnable by its owner: left alone
  };
  for (const auto& c : cases) {
    std::string path = dir.sub("game");
    test::WriteFile(path, "#!/bin/sh\n");
    ASSERT_EQ(::chmod(path.c_str(), c.before), 0);
    EXPECT_FALSE(platform::proc::MakeRunnable(path));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.after) << std::oct << c.before;
  }
  ::mkdir(dir.sub("folder").c_str(), 0755);
  EXPECT_TRUE(platform::proc::MakeRunnable(dir.sub("folder")));
  EXPECT_TRUE(platform::proc::MakeRunnable(dir.sub("missing")));
}

TEST(ProcessTest, OwnIdentity) {
  EXPECT_EQ(platform::proc::CurrentProcessId(), static_cast<int>(getpid()));
  auto exe = platform::proc::ExecutablePath();
  ASSERT_TRUE(exe.ok());
  EXPECT_TRUE(fs::equivalent(*exe, "/proc/self/exe"));
  EXPECT_EQ(fs::path(*exe).filename(), "process_test");
}

}  // namespace
