// Times a shell command on the monotonic clock, the way the benchmark programs
// time our own calls: <warm> untimed runs, then <runs> timed runs, best taken.
// An optional preparation command runs before every run, untimed.
//
//   bench_run [--warm N] [--runs N] [--before 'shell'] -- 'shell command'
//   prints: best_s=... runs_s=...,...
// Exits non-zero when any run (or preparation) fails or is killed.
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "bench_common.h"

namespace {

// Runs `command` with /bin/sh; returns the elapsed seconds from fork to reap.
double Shell(const std::string& command) {
  double start = bench::Now();
  pid_t pid = ::fork();
  if (pid < 0) bench::Fail(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) bench::Fail(std::string("waitpid: ") + std::strerror(errno));
  }
  double elapsed = bench::Now() - start;
  if (WIFSIGNALED(status)) bench::Fail("killed by signal " + std::to_string(WTERMSIG(status)) + ": " + command);
  if (WEXITSTATUS(status) != 0) {
    bench::Fail("exit status " + std::to_string(WEXITSTATUS(status)) + ": " + command);
  }
  return elapsed;
}

}  // namespace

int main(int argc, char** argv) {
  long long warm = 1;
  long long runs = 3;
  std::string before;
  std::string command;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--warm" && i + 1 < argc) {
      warm = bench::ParseCount(argv[++i], "warm-up count");
    } else if (a == "--runs" && i + 1 < argc) {
      runs = bench::ParseCount(argv[++i], "run count");
    } else if (a == "--before" && i + 1 < argc) {
      before = argv[++i];
    } else if (a == "--" && i + 2 == argc) {
      command = argv[++i];
    } else {
      bench::Fail("usage: bench_run [--warm N] [--runs N] [--before 'shell'] -- 'shell command'");
    }
  }
  if (command.empty() || runs < 1) bench::Fail("bench_run: nothing to run");

  auto once = [&] {
    if (!before.empty()) Shell(before);
    return Shell(command);
  };
  for (long long i = 0; i < warm; ++i) once();
  bench::Runs timed;
  for (long long i = 0; i < runs; ++i) timed.add(once());
  std::printf("best_s=%.6f runs_s=%s\n", timed.best(), timed.list().c_str());
  return 0;
}
