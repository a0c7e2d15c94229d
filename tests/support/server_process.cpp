/*
 * Starts a server program with fork and execv, then polls its port until the program accepts
 * connections or the child exits. An exit before listening leads to another try on a new port. The
 * destructor sends SIGTERM and reaps the child.
 */
#include "support/server_process.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "support/http_server.h"

namespace test {

ServerProcess::~ServerProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

bool ServerProcess::Start(const std::function<std::vector<std::string>(int port)>& command) {
  // A second Start while a child is running returns false.
  if (pid_ > 0) return false;
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = FreePort();
    const std::vector<std::string> args = command(port_);
    if (args.empty()) return false;
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    pid_ = pid;
    // 500 polls of 10 ms give the child about five seconds to listen.
    for (int i = 0; i < 500; ++i) {
      if (CanConnect(port_)) return true;
      int status = 0;
      // A reaped child exited before it listened, so pid_ is reset, which keeps the destructor
      // from signalling an old pid.
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (pid_ > 0) return false;  // alive but not listening: a fault of its own
  }
  return false;
}

}  // namespace test
