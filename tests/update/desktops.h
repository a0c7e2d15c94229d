// Desktops for the self-update tests.
//
// ProcDesktop starts and waits for real processes (platform::proc) and reports
// the real executable; RecordingDesktop records each started process with its
// argument list and can be told to refuse starts.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/fake/fake_platform.h"
#include "platform/linux/process.h"

namespace test {

// Used where the updater really launches and waits for processes. Every override forwards to
// platform::proc.
class ProcDesktop : public platform::FakeDesktop {
 public:
  common::Error startProcess(const std::string& program, const std::vector<std::string>& args,
                             const std::string& workDir) override {
    common::Result<int> pid = platform::proc::StartDetached(program, args, workDir);
    // Only success or the error comes back; the pid from StartDetached is not passed on.
    return pid ? common::Error() : pid.error();
  }
  common::Error waitProcess(int pid, std::chrono::milliseconds timeout) override {
    return platform::proc::WaitForExit(pid, timeout);
  }
  int currentProcessId() override { return platform::proc::CurrentProcessId(); }
  common::Result<std::string> executablePath() override { return platform::proc::ExecutablePath(); }
};

// One recorded startProcess call, holding the arguments as they were given.
struct StartedProcess {
  std::string program;
  std::vector<std::string> args;
  std::string workDir;
};

// All recorded state sits behind mu_, so a test can read started() while the code under test
// starts processes on another thread.
class RecordingDesktop : public platform::FakeDesktop {
 public:
  common::Error startProcess(const std::string& program, const std::vector<std::string>& args,
                             const std::string& workDir) override {
    std::lock_guard<std::mutex> lock(mu_);
    started_.push_back(StartedProcess{program, args, workDir});
    // The call is recorded even when it is refused. startError_ keeps its default Error, the value
    // ProcDesktop returns for success, until refuseStarts sets another.
    return startError_;
  }
  common::Result<std::string> executablePath() override {
    std::lock_guard<std::mutex> lock(mu_);
    return executable_;
  }
  common::Error waitProcess(int pid, std::chrono::milliseconds timeout) override {
    // Waiting is not faked: the pid goes to platform::proc.
    return platform::proc::WaitForExit(pid, timeout);
  }

  void setExecutable(std::string path) {
    std::lock_guard<std::mutex> lock(mu_);
    executable_ = std::move(path);
  }
  void refuseStarts(common::Error err) {
    std::lock_guard<std::mutex> lock(mu_);
    startError_ = std::move(err);
  }
  std::vector<StartedProcess> started() const {
    std::lock_guard<std::mutex> lock(mu_);
    // Returns a copy taken under the lock, so the caller holds no reference into the guarded
    // vector.
    return started_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<StartedProcess> started_;
  common::Error startError_;
  // This path is reported until setExecutable changes it. The staging tests expect it in the
  // prompt and in the runtime record.
  std::string executable_ = "/opt/morvik/morvik-launcher";
};

}  // namespace test
