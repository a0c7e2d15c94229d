/*
 * Starts tool binaries as child processes for tests, either run to completion with stdout and
 * stderr in temporary files or kept running with stdout on a pipe. Both paths fork, redirect the
 * child's standard streams, call Exec and turn the wait status into one number with Status.
 * ChildProcess keeps the pipe's read end, a buffer shared by readLine and readRest, and the exit
 * code once wait has reaped the child; the destructor kills and reaps a child not yet waited for.
 */
#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

namespace test {

namespace {

// Runs in the forked child and never returns: the child is set to die with its parent, execs
// argv[0] as a path, or exits with 127 when execv fails.
[[noreturn]] void Exec(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // Undo the test's blocked signals, so SIGINT reaches the child as a user's would.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // putenv keeps a pointer to each string, which lives until exec; an entry replaces a variable of
  // the same name.
  for (const auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  ::execv(args[0], args.data());
  ::_exit(127);
}

// Exit code, or 128 + signal, e.g. 137 for SIGKILL (9); -1 for any other status.
int Status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

// Output goes to files rather than pipes, so a child writing much to both streams cannot block;
// they are read after waitpid.
ProcessResult RunProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  TempDir dir;
  std::string outPath = dir.sub("out"), errPath = dir.sub("err");
  pid_t pid = ::fork();
  if (pid == 0) {
    int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int in = ::open("/dev/null", O_RDONLY);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    Exec(argv, env);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return ProcessResult{Status(status), ReadFile(outPath), ReadFile(errPath)};
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv) {
  int fds[2];
  // O_CLOEXEC keeps the read end out of the exec'd program, and dup2 onto 1 clears the flag on the
  // copy; if the pipe fails no child starts and pid_ stays -1.
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  std::string errPath = dir_.sub("err");
  pid_ = ::fork();
  if (pid_ == 0) {
    int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int in = ::open("/dev/null", O_RDONLY);
    ::dup2(in, 0);
    ::dup2(fds[1], 1);
    ::dup2(err, 2);
    Exec(argv, {});
  }
  ::close(fds[1]);
  // With the parent's write end closed, a read sees end of output once the child's stdout is
  // closed.
  outFd_ = fds[0];
}

ChildProcess::~ChildProcess() {
  // A child never waited for is killed and reaped so it neither outlives the test nor stays a
  // zombie.
  if (pid_ > 0 && exitCode_ < 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  if (outFd_ >= 0) ::close(outFd_);
}

std::string ChildProcess::readLine(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Bytes after the returned line stay in buffered_ for the next readLine or readRest.
    if (size_t nl = buffered_.find('\n'); nl != std::string::npos) {
      std::string line = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      return line;
    }
    // The timeout bounds the whole call, not each poll.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || outFd_ < 0) return {};
    pollfd p{outFd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return {};
    char buf[4096];
    ssize_t n = ::read(outFd_, buf, sizeof buf);
    // End of output, a read error and a timeout all return an empty string, as an empty line does.
    if (n <= 0) return {};
    buffered_.append(buf, static_cast<size_t>(n));
  }
}

std::string ChildProcess::readRest() {
  // clear puts the moved-from string in a known empty state.
  std::string out = std::move(buffered_);
  buffered_.clear();
  char buf[4096];
  ssize_t n;
  while (outFd_ >= 0 && (n = ::read(outFd_, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

void ChildProcess::signal(int sig) {
  // After wait the pid is reaped and may belong to another process, so no signal is sent.
  if (pid_ > 0 && exitCode_ < 0) ::kill(pid_, sig);
}

int ChildProcess::wait() {
  // waitpid reaps a child once, so the code is cached for later calls.
  if (exitCode_ >= 0 || pid_ <= 0) return exitCode_;
  int status = 0;
  ::waitpid(pid_, &status, 0);
  exitCode_ = Status(status);
  return exitCode_;
}

std::string ChildProcess::err() const { return ReadFile(dir_.path() + "/err"); }

}  // namespace test
