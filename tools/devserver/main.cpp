// morvik-devserver: serves a release folder on 127.0.0.1 for demos and tests.
// Prints its base URL as the first line on stdout, then runs until SIGINT or
// SIGTERM.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "devserver/devserver.h"
#include "fake_account/fake_account.h"

namespace {

const char* kHelp =
    "usage: morvik-devserver --root DIR [options]\n"
    "\n"
    "Serves a release folder written by \"morvik-release generate\" (manifest.json,\n"
    "files/, full/, launcher/) on 127.0.0.1 and prints its base URL on stdout, e.g.\n"
    "http://127.0.0.1:41234; the manifest is then at <base>/manifest.json. Generate\n"
    "the release with that base as its --mirror (fix the port with --port).\n"
    "Runs until interrupted (Ctrl-C, SIGTERM).\n"
    "\n"
    "The same server is a stand-in account service for the launcher's sign-in\n"
    "(/auth/launcher/start, /api/launcher/exchange, /session, /logout): point the\n"
    "manifest's auth.accountUrl at the base URL. Any browser sign-in succeeds as\n"
    "player@morvik.example.\n"
    "\n"
    "Options:\n"
    "  --root DIR              the release folder (required)\n"
    "  --port N                the port (default 0: a free one)\n"
    "  --tls                   HTTPS, with a certificate for 127.0.0.1 made at start\n"
    "  --ca-out FILE           write the PEM of the authority behind that certificate to FILE\n"
    "  --quiet                 no request log on stderr\n"
    "\n"
    "Misbehaviour, for every file request except .../manifest.json (unless --include-manifest):\n"
    "  --slow BYTES            send bodies at about BYTES per second\n"
    "  --fail-first N          answer 503 to the first N requests\n"
    "  --truncate              cut every body after half of its announced length\n"
    "  --corrupt               change one byte in the middle of every body\n"
    "  --include-manifest      misbehave on the manifest too\n";

// Accepts only a whole base-10 string within [min, max]; an empty string or any trailing character
// fails.
bool Number(const std::string& text, long long min, long long max, long long& out) {
  char* end = nullptr;
  out = std::strtoll(text.c_str(), &end, 10);
  return !text.empty() && *end == '\0' && out >= min && out <= max;
}

// Prints the message to stderr and returns exit status 2, which `main` returns for every usage or
// start error.
int Fail(const std::string& message) {
  std::fprintf(stderr, "morvik-devserver: %s\n", message.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  devserver::Options options;
  std::string caOut;
  bool quiet = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Takes the next argument as this option's value and advances `i` past it; fails when the
    // option is the last argument.
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    std::string v;
    long long n = 0;
    if (arg == "--help" || arg == "-h") {
      std::fputs(kHelp, stdout);
      return 0;
    } else if (arg == "--root") {
      if (!value(options.root)) return Fail("--root needs a folder");
    } else if (arg == "--port") {
      // Port 0 is allowed and means the system picks a free port.
      if (!value(v) || !Number(v, 0, 65535, n)) return Fail("--port needs a number from 0 to 65535");
      options.port = static_cast<int>(n);
    } else if (arg == "--tls") {
      options.tls = true;
    } else if (arg == "--ca-out") {
      if (!value(caOut)) return Fail("--ca-out needs a file");
    } else if (arg == "--quiet") {
      quiet = true;
    } else if (arg == "--slow") {
      // The rate must be at least 1, because the server divides by it when pacing bodies.
      if (!value(v) || !Number(v, 1, 1LL << 40, n)) return Fail("--slow needs a positive number of bytes per second");
      options.misbehave.slowBytesPerSecond = n;
    } else if (arg == "--fail-first") {
      if (!value(v) || !Number(v, 0, 1 << 30, n)) return Fail("--fail-first needs a number of requests");
      options.misbehave.failFirst = static_cast<int>(n);
    } else if (arg == "--truncate") {
      options.misbehave.truncate = true;
    } else if (arg == "--corrupt") {
      options.misbehave.corrupt = true;
    } else if (arg == "--include-manifest") {
      options.misbehave.includeManifest = true;
    } else {
      return Fail("unknown argument \"" + arg + "\"\n" + kHelp);
    }
  }
  // These checks run after the whole loop, so the options may appear in any order.
  if (options.root.empty()) return Fail(std::string("no release folder given (--root DIR)\n") + kHelp);
  if (!caOut.empty() && !options.tls) return Fail("--ca-out needs --tls");
  if (!quiet) {
    options.log = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
  }
  // The fake account service answers on the same server, before the file
  // routes, so that its paths win; the manifest's auth.accountUrl is then the
  // base URL itself.
  fake_account::Service account;
  // The service is captured by reference and outlives the server because it is declared first and
  // destroyed after it.
  options.mount = [&account](httplib::Server& s) { account.mount(s); };

  // Signals are taken by sigwait below, on this thread only.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Blocking the signals before `Start` makes the server's threads inherit the mask, so SIGINT and
  // SIGTERM reach only the `sigwait` below.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  auto server = devserver::DevServer::Start(std::move(options));
  if (!server) return Fail(server.error().message());
  // The authority is written only after a successful start, and a failed write still exits with
  // status 2.
  if (!caOut.empty()) {
    std::ofstream f(caOut, std::ios::trunc);
    f << (*server)->caPEM();
    f.close();
    if (!f) return Fail("cannot write " + caOut);
  }
  std::printf("%s\n", (*server)->baseURL().c_str());
  // Flushing pushes the base URL out at once even when stdout is a pipe, where output would
  // otherwise stay buffered.
  std::fflush(stdout);

  int sig = 0;
  // Blocks until SIGINT or SIGTERM arrives, then stops the server before exiting 0.
  sigwait(&set, &sig);
  (*server)->Stop();
  return 0;
}
