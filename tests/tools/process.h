// Running the tools as real processes from a test: a command to its end with
// its output captured, or a long-running one (a server) read line by line.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace test {

struct ProcessResult {
  int exitCode = -1;  // the exit status; 128 + signal when killed
  std::string out;
  std::string err;
};

// Runs `argv` with `env` ("NAME=value") added to this process's environment,
// waits for it and returns its exit status and output.
ProcessResult RunProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env = {});

// A child process whose stdout is read line by line and whose stderr goes to a
// file. Killed (SIGKILL) at destruction if it is still running.
class ChildProcess {
 public:
  explicit ChildProcess(const std::vector<std::string>& argv);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // The next line of stdout, without its line break; empty when none came
  // within `timeout` or the output ended.
  std::string readLine(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Everything still to come on stdout, up to the end of the output.
  std::string readRest();
  void signal(int sig);
  // Waits for the end; the exit status, 128 + signal when killed.
  int wait();
  std::string err() const;
  pid_t pid() const { return pid_; }

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  int outFd_ = -1;
  std::string buffered_;
  int exitCode_ = -1;
};

}  // namespace test
