// Processes on Linux: posix_spawn for starts, a pidfd for waits.
#include "platform/linux/process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <thread>

extern char** environ;

namespace platform::proc {

namespace {

struct SpawnActions {
  posix_spawn_file_actions_t actions{};
  SpawnActions() { posix_spawn_file_actions_init(&actions); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
};

}  // namespace

common::Result<int> StartDetached(const std::string& program, const std::vector<std::string>& args,
                                  const std::string& workDir) {
  if (program.empty()) return common::Error::New("no program to start");
  SpawnActions fa;
  for (int fd = 0; fd <= 2; ++fd) {
    posix_spawn_file_actions_addopen(&fa.actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  if (!workDir.empty()) posix_spawn_file_actions_addchdir_np(&fa.actions, workDir.c_str());

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  // posix_spawn (not posix_spawnp): the program is what the caller named. A
  // relative name is taken relative to the working folder set above.
  pid_t pid = 0;
  int rc = posix_spawn(&pid, program.c_str(), &fa.actions, nullptr, argv.data(), environ);
  if (rc != 0) return common::Error::FromErrno(rc, "start " + program);
  std::thread([pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return static_cast<int>(pid);
}

common::Error WaitForExit(int pid, std::chrono::milliseconds timeout) {
  if (pid <= 0) return common::Error::New("no such process: " + std::to_string(pid));
  int fd = static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  if (fd < 0) {
    int e = errno;
    if (e == ESRCH) return common::Error::FromErrno(ENOENT, "process " + std::to_string(pid) + " has already ended");
    return common::Error::FromErrno(e, "watch process " + std::to_string(pid));
  }
  auto deadline = std::chrono::steady_clock::now() + timeout;
  common::Error result;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() < 0) left = std::chrono::milliseconds(0);
    pollfd p{fd, POLLIN, 0};
    int n = poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), INT_MAX)));
    if (n > 0) break;  // readable: the process has ended
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      result = common::Error::FromErrno(errno, "wait for process " + std::to_string(pid));
      break;
    }
    result = common::Error::Wrap("process " + std::to_string(pid) + " is still running",
                                 common::Error::DeadlineExceeded());
    break;
  }
  close(fd);
  return result;
}

common::Error MakeRunnable(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return common::Error::FromErrno(errno, "stat " + path);
  if (!S_ISREG(st.st_mode)) return common::Error::New(path + ": not a regular file");
  mode_t mode = st.st_mode & 07777;
  if ((mode & S_IXUSR) != 0) return {};
  mode_t runnable = mode | ((mode & (S_IRUSR | S_IRGRP | S_IROTH)) >> 2);
  if (::chmod(path.c_str(), runnable) != 0) return common::Error::FromErrno(errno, "chmod " + path);
  return {};
}

int CurrentProcessId() { return static_cast<int>(getpid()); }

common::Result<std::string> ExecutablePath() {
  std::string buf(PATH_MAX, '\0');
  ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return common::Error::FromErrno(errno, "read /proc/self/exe");
  if (static_cast<size_t>(n) >= buf.size()) return common::Error::New("executable path too long");
  buf.resize(static_cast<size_t>(n));
  return buf;
}

}  // namespace platform::proc
