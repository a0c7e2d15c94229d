// morvik-release: generate, verify and sync client releases from the command line.
// Only the command line lives here; the work is in release.h.
#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "launcher/operations.h"
#include "release/release.h"

namespace {

// Exit status for a finished command: generate wrote its release folder, verify found nothing to
// repair, sync left a complete folder, or help was printed.
constexpr int kExitOK = 0;
// Exit status when verify finds files to repair, or when sync ends without a valid client marker
// in the folder.
constexpr int kExitIncomplete = 1;
// Exit status for bad arguments, a failed load or a failed operation. It is also returned when no
// command is given at all.
constexpr int kExitError = 2;
// 130 follows the shell convention of 128 plus the SIGINT number. Each command returns it when its
// context was cancelled, and SignalCanceller exits with it on a second signal.
constexpr int kExitCancelled = 130;

// Printed to stdout for an explicit help request and to stderr, with status 2, for a missing or
// unknown command.
const char* kUsage =
    "usage: morvik-release <command> [options]\n"
    "\n"
    "Commands:\n"
    "  generate   scan a client folder and write a release folder (manifest, files, archive)\n"
    "  verify     check a client folder against a manifest\n"
    "  sync       bring a client folder to a manifest, as the launcher does, without a window\n"
    "\n"
    "Run \"morvik-release <command> --help\" for the options of a command.\n";

// Printed after any argument error of generate, so the message is followed by the valid options.
const char* kGenerateHelp =
    "usage: morvik-release generate --client DIR --out DIR --version VERSION --mirror URL [options]\n"
    "\n"
    "Scans the client folder and writes a release folder:\n"
    "  manifest.json                    the manifest the launcher reads\n"
    "  files/<path>                     a copy of every client file (unless --no-files)\n"
    "  full/<name>.zip                  the full-client archive (with --archive)\n"
    "  launcher/<version>/<file>        the launcher build (with --launcher)\n"
    "Publish the whole folder on every mirror: a mirror base is the address under\n"
    "which the folder is served, so a file's URL is <base>/files/<path>.\n"
    "\n"
    "Options:\n"
    "  --client DIR              the client folder to publish (required)\n"
    "  --out DIR                 the release folder to write (required; must be empty or new)\n"
    "  --force                   replace a non-empty release folder\n"
    "  --version VERSION         client version (required)\n"
    "  --build LABEL             client build label\n"
    "  --channel ID              client release channel (default zbt)\n"
    "  --project ID              project id (default morvik-kz9)\n"
    "  --executable PATH         the game executable, relative to the client folder\n"
    "  --mirror URL              a mirror base (http or https); repeat for more mirrors, in order\n"
    "  --news FILE               JSON file with \"channels\" (and their \"news\"), \"auth\" and \"links\"\n"
    "  --archive                 also write a full-client zip (deflate, ZIP64 when needed)\n"
    "  --archive-name NAME       its file name (default <project>-<version>.zip)\n"
    "  --launcher FILE           also publish this launcher build\n"
    "  --launcher-version V      its version (required with --launcher)\n"
    "  --no-files                write the manifest only; publish the client files yourself under <base>/files/\n"
    "  --generated-at TIME       the manifest's time, like 2024-05-17T10:20:30Z (default: $SOURCE_DATE_EPOCH,\n"
    "                            else now); fix it to get byte-identical output from the same input\n"
    "  --jobs N                  hashing threads (default: one per core)\n"
    "\n"
    "Names the launcher would refuse (a colon, a backslash, a link leading out of the folder,\n"
    "two names differing only in letter case, ...) stop the generation; each is named.\n"
    "Exit status: 0 written, 2 error.\n";

// Verify takes no flags, so any "--name" other than the three value options is refused by Parse.
const char* kVerifyHelp =
    "usage: morvik-release verify --manifest FILE|URL --dir DIR [--ca-file PEM]\n"
    "\n"
    "Checks every file of the manifest's index in DIR with the launcher's own check\n"
    "(size, then SHA-256) and prints one line per file that needs repair, then a summary.\n"
    "\n"
    "Options:\n"
    "  --manifest FILE|URL       the manifest: a file or an http(s) address (required)\n"
    "  --dir DIR                 the client folder (required)\n"
    "  --ca-file PEM             trusted authorities for an https manifest (default: the system's)\n"
    "\n"
    "Exit status: 0 complete, 1 some files need repair, 2 error.\n";

// Sync's only flag is --repair; the other three options take values.
const char* kSyncHelp =
    "usage: morvik-release sync --manifest FILE|URL --dir DIR [--repair]\n"
    "\n"
    "Brings DIR to the manifest with the launcher's own download operation and prints\n"
    "its log lines: the full-client archive when the manifest offers one, else the\n"
    "missing and changed files; a client marker is written at the end. Ctrl-C cancels;\n"
    "partial downloads are removed. Downloads trust the system's authorities, as the\n"
    "launcher does.\n"
    "\n"
    "Options:\n"
    "  --manifest FILE|URL       the manifest: a file or an http(s) address (required)\n"
    "  --dir DIR                 the client folder (required)\n"
    "  --repair                  the repair operation instead: only missing and changed files,\n"
    "                            even when the manifest offers an archive\n"
    "  --ca-file PEM             trusted authorities for an https manifest address\n"
    "\n"
    "Exit status: 0 complete, 1 finished without a complete folder, 2 error, 130 cancelled.\n";

// ---- command line --------------------------------------------------------------

struct Args {
  // Every value given for a name, in command-line order. A repeated option such as --mirror keeps
  // all its values, and One returns only the last.
  std::map<std::string, std::vector<std::string>> values;
  // Only ever set to true, so Flag tests presence rather than the stored value.
  std::map<std::string, bool> flags;
  // Set by "--help" or "-h" anywhere in the arguments; parsing still continues, so a later bad
  // option still fails.
  bool help = false;
};

// Parses "--name value", "--name=value" and "--flag" against the known names.
std::optional<Args> Parse(int argc, char** argv, const std::vector<std::string>& valueNames,
                          const std::vector<std::string>& flagNames, std::string& error) {
  Args a;
  auto known = [](const std::vector<std::string>& list, const std::string& n) {
    return std::find(list.begin(), list.end(), n) != list.end();
  };
  // Here argv starts after the command name, because main passes argv + 2.
  for (int i = 0; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      a.help = true;
      continue;
    }
    // Single-dash options other than "-h" and bare words are refused outright.
    if (!arg.starts_with("--")) {
      error = fmt::format("unexpected argument \"{}\"", arg);
      return std::nullopt;
    }
    std::string name = arg.substr(2);
    std::optional<std::string> value;
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    // Flags are looked up before value options, and a flag given with "=value" is an error rather
    // than being ignored.
    if (known(flagNames, name)) {
      if (value) {
        error = fmt::format("--{} takes no value", name);
        return std::nullopt;
      }
      a.flags[name] = true;
      continue;
    }
    if (!known(valueNames, name)) {
      error = fmt::format("unknown option --{}", name);
      return std::nullopt;
    }
    // The next argument is taken verbatim even if it starts with "--". So "--out --force" sets out
    // to "--force" and consumes it.
    if (!value) {
      if (i + 1 >= argc) {
        error = fmt::format("--{} needs a value", name);
        return std::nullopt;
      }
      value = argv[++i];
    }
    a.values[name].push_back(*value);
  }
  return a;
}

// An absent option yields `fallback`, which is empty by default. Callers treat empty as "not
// given", as with the jobs and manifest checks.
std::string One(const Args& a, const std::string& name, std::string fallback = {}) {
  auto it = a.values.find(name);
  return it == a.values.end() ? fallback : it->second.back();
}

bool Flag(const Args& a, const std::string& name) { return a.flags.count(name) > 0; }

// ---- output --------------------------------------------------------------------

// One status line on stderr, redrawn in place; only when stderr is a terminal.
class ProgressLine {
 public:
  // Decided once per object. When stderr is redirected, show and clear do nothing and only print
  // produces output.
  ProgressLine() : tty_(::isatty(STDERR_FILENO) == 1) {}
  ~ProgressLine() { clear(); }

  void show(const std::string& text) {
    if (!tty_) return;
    std::lock_guard<std::mutex> lock(mu_);
    // Caps the status line at 110 columns: 107 characters of text plus "...".
    std::string line = text.size() > 110 ? text.substr(0, 107) + "..." : text;
    // "\r" returns to column 0 and the ANSI sequence "\033[K" erases the rest of the line, so a
    // shorter text leaves no tail from the previous one.
    std::fprintf(stderr, "\r\033[K%s", line.c_str());
    std::fflush(stderr);
    shown_ = true;
  }
  void clear() {
    if (!tty_) return;
    std::lock_guard<std::mutex> lock(mu_);
    // The erase is only written when something is on screen, so a clear after print or a second
    // clear writes nothing visible.
    if (shown_) std::fprintf(stderr, "\r\033[K");
    std::fflush(stderr);
    shown_ = false;
  }
  // Prints a finished line on stdout without tearing the status line.
  void print(const std::string& line) {
    // clear takes and releases mu_ itself. The lock is taken only afterwards, because std::mutex
    // is not recursive and locking first would deadlock.
    clear();
    std::lock_guard<std::mutex> lock(mu_);
    std::fprintf(stdout, "%s\n", line.c_str());
    std::fflush(stdout);
  }

  void step(const release::StepProgress& p) {
    // The guard avoids dividing by zero when the total is unknown. For example, 50 of 200 bytes
    // gives 25%, so filled = int(0.25 * 30) = 7 '#' and 23 '.'.
    double pct = p.bytesTotal > 0 ? 100.0 * static_cast<double>(p.bytesDone) / static_cast<double>(p.bytesTotal) : 0;
    constexpr int kWidth = 30;
    // The clamp keeps the bar at 30 cells even if bytesDone overshoots bytesTotal; at 120% the raw
    // 36 becomes 30.
    int filled = std::clamp(static_cast<int>(pct / 100.0 * kWidth), 0, kWidth);
    std::string bar =
        std::string(static_cast<size_t>(filled), '#') + std::string(static_cast<size_t>(kWidth - filled), '.');
    // The file count is appended only when the step reports a total file count.
    std::string files = p.filesTotal > 0 ? fmt::format("  {}/{} files", p.filesDone, p.filesTotal) : "";
    show(fmt::format("{} [{}] {}{}", p.step, bar, launcher::formatProgress(p.bytesDone, p.bytesTotal), files));
  }

 private:
  bool tty_;
  std::mutex mu_;
  bool shown_ = false;
};

// ---- Ctrl-C ----------------------------------------------------------------------

// Turns SIGINT and SIGTERM into a cancellation of `ctx`, on a thread of its own
// (the signals are blocked everywhere else). A second signal ends the process.
class SignalCanceller {
 public:
  // The context is shared with the command's work, so Cancel here is seen by the running
  // operation.
  explicit SignalCanceller(common::ContextPtr ctx) : ctx_(std::move(ctx)) {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    // The block must come before the thread starts: the new thread inherits the mask, and
    // sigtimedwait only collects blocked signals. Threads the command creates later inherit it
    // too, so the signals reach only this waiter.
    pthread_sigmask(SIG_BLOCK, &set_, nullptr);
    thread_ = std::thread([this] { run(); });
  }
  ~SignalCanceller() {
    // The wait loop rechecks stop_ after at most 100 ms, so join returns shortly after the command
    // finishes.
    stop_ = true;
    thread_.join();
  }
  SignalCanceller(const SignalCanceller&) = delete;
  SignalCanceller& operator=(const SignalCanceller&) = delete;

 private:
  void run() {
    int count = 0;
    while (!stop_) {
      // The wait is 100 ms, written in nanoseconds.
      timespec wait{0, 100 * 1000 * 1000};
      int sig = sigtimedwait(&set_, nullptr, &wait);
      // A timeout or interrupted wait returns -1; the loop then just rechecks stop_.
      if (sig <= 0) continue;
      // std::_Exit skips destructors and atexit handlers, so a second signal exits at once even if
      // the cancelled work has not yet wound down.
      if (++count > 1) std::_Exit(kExitCancelled);
      std::fprintf(stderr, "\nCancelling (press Ctrl-C again to stop at once)...\n");
      ctx_->Cancel();
    }
  }

  common::ContextPtr ctx_;
  sigset_t set_{};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// It returns `code` so that callers can write `return Fail(...)`. Every message is prefixed with
// the program name on stderr.
int Fail(const std::string& message, int code = kExitError) {
  std::fprintf(stderr, "morvik-release: %s\n", message.c_str());
  return code;
}

// ---- commands --------------------------------------------------------------------

int Generate(int argc, char** argv) {
  std::string error;
  auto args = Parse(argc, argv,
                    {"client", "out", "version", "build", "channel", "project", "executable", "mirror", "news",
                     "archive-name", "launcher", "launcher-version", "generated-at", "jobs"},
                    {"force", "archive", "no-files"}, error);
  // The parse error is followed by the full help text.
  if (!args) return Fail(error + "\n" + kGenerateHelp);
  if (args->help) {
    std::fputs(kGenerateHelp, stdout);
    return kExitOK;
  }
  release::GenerateOptions o;
  o.clientDir = One(*args, "client");
  o.outDir = One(*args, "out");
  o.version = One(*args, "version");
  o.build = One(*args, "build");
  // The defaults of GenerateOptions are passed as fallbacks, so an absent --channel or --project
  // keeps "zbt" and "morvik-kz9".
  o.channel = One(*args, "channel", o.channel);
  o.project = One(*args, "project", o.project);
  o.executable = One(*args, "executable");
  // All mirror values are kept in the order given, unlike the single-valued options.
  o.mirrors = args->values["mirror"];
  o.newsFile = One(*args, "news");
  // Giving --archive-name alone also turns the archive on.
  o.archive = Flag(*args, "archive") || args->values.count("archive-name") > 0;
  o.archiveName = One(*args, "archive-name");
  o.launcherFile = One(*args, "launcher");
  o.launcherVersion = One(*args, "launcher-version");
  o.generatedAt = One(*args, "generated-at");
  o.force = Flag(*args, "force");
  o.copyFiles = !Flag(*args, "no-files");
  // An empty --jobs value counts as not given and leaves jobs at 0, one thread per core.
  if (std::string jobs = One(*args, "jobs"); !jobs.empty()) {
    char* end = nullptr;
    long n = std::strtol(jobs.c_str(), &end, 10);
    // *end catches trailing text such as "4x". Overflowing input makes strtol return LONG_MAX,
    // which fails the upper bound. "0" is refused, so the per-core default is reached only by
    // leaving the option out.
    if (*end != '\0' || n < 1 || n > 256) return Fail("--jobs needs a number from 1 to 256");
    o.jobs = static_cast<int>(n);
  }

  auto ctx = common::Context::WithCancel(nullptr);
  // The canceller is declared before the progress line, so on return the line is cleared first and
  // the signal thread is joined last.
  SignalCanceller signals(ctx);
  ProgressLine line;
  auto result = release::Generate(ctx, o, [&](const release::StepProgress& p) { line.step(p); });
  // Clears the status line before notes and the summary are printed, so they start on a clean
  // line.
  line.clear();
  if (!result) {
    // A cancelled generation exits with 130, not 2.
    if (common::IsCancelled(result.error())) return Fail("cancelled; nothing was written", kExitCancelled);
    return Fail(result.error().message());
  }
  for (const auto& note : result->notes) std::fprintf(stderr, "note: %s\n", note.c_str());
  std::printf("Wrote %s: %d files, %s\n", result->manifestPath.c_str(), result->files,
              launcher::formatBytes(result->bytes).c_str());
  return kExitOK;
}

// Parses the arguments that verify and sync share (--manifest, --dir, --ca-file)
// and their own `flagNames`. Returns nothing, with `exitCode` set, when there is
// no more to do: the help was printed or a mistake was reported with it.
std::optional<Args> ParseFolderCommand(int argc, char** argv, const std::vector<std::string>& flagNames,
                                       const char* help, int& exitCode) {
  std::string error;
  // verify and sync accept the same three value options; only their flags differ.
  auto args = Parse(argc, argv, {"manifest", "dir", "ca-file"}, flagNames, error);
  if (!args) {
    exitCode = Fail(error + "\n" + help);
  } else if (args->help) {
    std::fputs(help, stdout);
    // "--help" ends the command with status 0 even when other arguments were valid.
    exitCode = kExitOK;
  } else if (One(*args, "manifest").empty()) {
    exitCode = Fail("no manifest given (--manifest FILE|URL)");
  } else if (One(*args, "dir").empty()) {
    exitCode = Fail("no client folder given (--dir DIR)");
  } else {
    return args;
  }
  return std::nullopt;
}

int Verify(int argc, char** argv) {
  int exitCode = kExitOK;
  auto args = ParseFolderCommand(argc, argv, {}, kVerifyHelp, exitCode);
  if (!args) return exitCode;
  std::string source = One(*args, "manifest");
  std::string dir = One(*args, "dir");

  auto ctx = common::Context::WithCancel(nullptr);
  SignalCanceller signals(ctx);
  auto m = release::LoadManifest(ctx, source, One(*args, "ca-file"));
  if (!m) return Fail(m.error().message());
  // An empty index exits 0 here, before any check or progress line is drawn.
  if ((*m)->Client.Files.empty()) {
    std::printf("Client file index is empty: nothing to verify.\n");
    return kExitOK;
  }
  ProgressLine line;
  auto report = release::Verify(ctx, *m, dir, [&](const release::StepProgress& p) { line.step(p); });
  line.clear();
  if (!report) {
    if (common::IsCancelled(report.error())) return Fail("cancelled", kExitCancelled);
    return Fail(report.error().message());
  }
  // needRepair keeps index order, so the printed lines follow the manifest.
  for (const auto& s : report->needRepair) {
    std::printf("%s: %s (%s)\n", s.Entry.Path.c_str(), s.State.c_str(), s.Reason.c_str());
  }
  std::printf("Checked %zu files: %zu need repair.\n", report->statuses.size(), report->needRepair.size());
  // Status 1 when at least one file needs repair; the summary line is printed either way.
  return report->needRepair.empty() ? kExitOK : kExitIncomplete;
}

int Sync(int argc, char** argv) {
  int exitCode = kExitOK;
  auto args = ParseFolderCommand(argc, argv, {"repair"}, kSyncHelp, exitCode);
  if (!args) return exitCode;
  std::string source = One(*args, "manifest");
  std::string dir = One(*args, "dir");

  auto ctx = common::Context::WithCancel(nullptr);
  SignalCanceller signals(ctx);
  auto m = release::LoadManifest(ctx, source, One(*args, "ca-file"));
  if (!m) return Fail(m.error().message());
  ProgressLine line;
  release::SyncCallbacks callbacks;
  // Log lines go to stdout through print, so they never interleave with the redrawn status line on
  // stderr.
  callbacks.log = [&](const std::string& l) { line.print(l); };
  // The percent is ignored; the engine's own text is shown as it is.
  callbacks.progress = [&](bool active, double, const std::string& text) {
    if (active) {
      line.show(text);
    } else {
      line.clear();
    }
  };
  auto outcome = release::Sync(
      ctx, *m, dir, Flag(*args, "repair") ? release::SyncMode::kRepair : release::SyncMode::kDownload, callbacks);
  line.clear();
  // Cancellation is checked first, so a cancelled run exits with 130 rather than 2.
  if (outcome.cancelled) return kExitCancelled;
  if (outcome.error) return kExitError;  // the launcher's own error line has been printed
  // A run that ends with neither error nor cancellation still fails when the folder holds no
  // client marker valid for the manifest.
  if (!outcome.complete) {
    std::fprintf(stderr, "morvik-release: the folder is not complete for this manifest (no valid client marker)\n");
    return kExitIncomplete;
  }
  return kExitOK;
}

}  // namespace

int main(int argc, char** argv) {
  // With no command at all, the usage goes to stderr and the exit status is 2.
  if (argc < 2) {
    std::fputs(kUsage, stderr);
    return kExitError;
  }
  std::string cmd = argv[1];
  // Both the option forms and the bare word "help" print the usage to stdout with status 0.
  if (cmd == "--help" || cmd == "-h" || cmd == "help") {
    std::fputs(kUsage, stdout);
    return kExitOK;
  }
  // Each command gets only its own options: argv + 2 skips the program name and the command word.
  if (cmd == "generate") return Generate(argc - 2, argv + 2);
  if (cmd == "verify") return Verify(argc - 2, argv + 2);
  if (cmd == "sync") return Sync(argc - 2, argv + 2);
  std::fprintf(stderr, "morvik-release: unknown command \"%s\"\n%s", cmd.c_str(), kUsage);
  return kExitError;
}
