// A small launcher stand-in for the updater tests, run as a real process.
//
//   update_probe --morvik-apply-update ...   the updater mode, exit code as the launcher's
//   update_probe restart                      start-up record and restore, then the restart
//                                             (exits 0 when the updater was started)
//   update_probe [anything else]              "the launcher": writes a note of how it was
//                                             started to $MORVIK_PROBE_PROOF
//
// Test-only switches from the environment: MORVIK_PROBE_PARENT_WAIT_MS shortens
// the wait on the parent; MORVIK_PROBE_UID makes a root process drop to that
// user first (so that a read-only folder stays read-only).
#include <grp.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/fs.h"
#include "launcher/app_state.h"
#include "launcher/self_update.h"
#include "tests/update/desktops.h"

namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

int DropPrivileges(const std::string& uidText) {
  if (uidText.empty() || ::geteuid() != 0) return 0;
  auto id = static_cast<uid_t>(std::stoul(uidText));
  if (::setgroups(0, nullptr) != 0 || ::setgid(id) != 0 || ::setuid(id) != 0) {
    std::perror("drop privileges");
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (DropPrivileges(Env("MORVIK_PROBE_UID")) != 0) return 100;
  test::ProcDesktop desktop;

  std::string limit = Env("MORVIK_PROBE_PARENT_WAIT_MS");
  launcher::UpdaterOutcome outcome = limit.empty() ? launcher::runUpdaterMode(desktop, args)
                                                   : launcher::runUpdaterModeWithParentLimit(
                                                         desktop, args, std::chrono::milliseconds(std::stol(limit)));
  if (outcome.handled) return outcome.exitCode;

  if (args.size() == 1 && args[0] == "restart") {
    launcher::AppState app(desktop);
    app.recordRuntimeState();
    app.restoreStagedUpdate();
    common::Error err = app.restartLauncher();
    std::fprintf(stderr, "restart failed: %s\n", err.message().c_str());
    return 1;
  }

  std::string proof = Env("MORVIK_PROBE_PROOF");
  if (proof.empty()) return 0;
  std::string note;
  common::Result<std::string> exe = platform::proc::ExecutablePath();
  note += "exe=" + (exe ? *exe : exe.error().message()) + "\n";
  char cwd[4096] = {};
  note += "cwd=" + std::string(::getcwd(cwd, sizeof cwd) != nullptr ? cwd : "?") + "\n";
  note += "args=" + std::to_string(args.size()) + "\n";
  for (const auto& a : args) note += a + "\n";
  return common::WriteFileAtomic(proof, note) ? 1 : 0;
}
