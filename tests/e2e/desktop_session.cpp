/*
 * Helpers for desktop end-to-end tests: starting child processes, polling conditions and reading
 * shell output, plus two session types. XSession starts Xvfb, which picks a free display, then
 * openbox and optionally trayer, and answers window questions through xwininfo and xprop.
 * LauncherSession writes a shell wrapper that records the launcher's pid and exit code in files
 * under the work folder. It starts WebKitWebDriver with the wrapper as the browser binary and
 * drives the page with async scripts. A LauncherSession needs a ready XSession for its display,
 * and its destructor must run first, since it still talks to the driver while the X server is up.
 */
#include "desktop_session.h"

#include <fcntl.h>
#include <httplib.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "support/http_server.h"
#include "support/temp_dir.h"

extern char** environ;

namespace e2e {

namespace {

// Builds execve's environment from this process's variables overridden by `env`. For example, with
// HOME=/root in environ and {"HOME","/w"} given, only HOME=/w is kept; the output is sorted by
// name.
std::vector<std::string> MergedEnv(const std::map<std::string, std::string>& env) {
  std::map<std::string, std::string> all;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    // Splits at the first '=' so values keep their own '=' ("A=b=c" gives key A, value "b=c");
    // entries without '=' are dropped.
    if (eq != std::string::npos) all[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : env) all[k] = v;
  std::vector<std::string> out;
  for (const auto& [k, v] : all) out.push_back(k + "=" + v);
  return out;
}

// The pointers point into `items`' buffers, so `items` must outlive the result and must not change
// size; the trailing nullptr is the terminator execve needs.
std::vector<char*> CStrings(std::vector<std::string>& items) {
  std::vector<char*> out;
  for (auto& s : items) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

std::string ReadWhole(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

// Returns the child's pid, or -1 if fork fails; a child whose execve fails exits with 127. argv[0]
// must be a path, since execve does not search PATH.
pid_t Spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
            const std::string& logFile) {
  // Everything the child needs is built before fork, so the child only redirects and execs.
  std::vector<std::string> args = argv;
  std::vector<std::string> envs = MergedEnv(env);
  auto cargs = CStrings(args);
  auto cenv = CStrings(envs);
  pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGTERM);  // a test that dies takes its helpers along
    // Output is appended, so several helpers can share one log without overwriting it.
    int out = open(logFile.empty() ? "/dev/null" : logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    int in = open("/dev/null", O_RDONLY);
    if (out >= 0) {
      dup2(out, 1);
      dup2(out, 2);
    }
    if (in >= 0) dup2(in, 0);
    execve(cargs[0], cargs.data(), cenv.data());
    _exit(127);
  }
  return pid;
}

// For a child of this process that has ended, this reaps it and consumes its exit status, so a
// later waitpid for that pid cannot get its exit code.
bool Alive(pid_t pid) {
  if (pid <= 0) return false;
  int status = 0;
  pid_t r = waitpid(pid, &status, WNOHANG);
  if (r == pid) return false;
  if (r == 0) return true;
  return kill(pid, 0) == 0;  // not our child
}

// Sends SIGTERM and polls every 20 ms, 100 times (about 2 s), before SIGKILL and a blocking wait.
// It returns early once the child is reaped, or when the pid is not a child and no longer exists.
void Stop(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && kill(pid, 0) != 0)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// The predicate runs at least once, even with a zero timeout, then every 50 ms; it also runs once
// more after the sleep that crosses the deadline.
bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// Collects stdout until EOF; the command's exit status is ignored, and a failed popen gives an
// empty string.
std::string Capture(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// ---- XSession -----------------------------------------------------------------

XSession::XSession(bool withTray) {
  // Xvfb's -displayfd writes the display number it picked, followed by a newline, into this pipe.
  int fds[2];
  if (pipe(fds) != 0) return;
  xvfb_ = fork();
  if (xvfb_ == 0) {
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    close(fds[0]);
    int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, 0);
    dup2(devnull, 1);
    dup2(devnull, 2);
    std::string fd = std::to_string(fds[1]);
    std::string screen = std::to_string(kWidth) + "x" + std::to_string(kHeight) + "x24";
    execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", screen.c_str(), "-nolisten", "tcp", "-noreset",
           static_cast<char*>(nullptr));
    _exit(127);
  }
  // The parent's copy of the write end must be closed, or the read below would never see EOF if
  // Xvfb died before writing.
  close(fds[1]);
  std::string number;
  char c;
  while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  close(fds[0]);
  // No number means Xvfb did not start; ok_ stays false.
  if (number.empty()) return;
  display_ = ":" + number;
  std::map<std::string, std::string> env{{"DISPLAY", display_}};
  wm_ = Spawn({"/usr/bin/openbox", "--sm-disable"}, env);
  // openbox sets _NET_SUPPORTING_WM_CHECK on the root window once it manages the screen.
  if (!WaitUntil([&] { return run("xprop -root _NET_SUPPORTING_WM_CHECK").find("window id") != std::string::npos; },
                 std::chrono::seconds(20))) {
    return;
  }
  if (withTray) {
    tray_ = Spawn({"/usr/bin/trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel", "--width", "200",
                   "--height", "32", "--transparent", "false"},
                  env);
    // trayer's panel is found by its WM_CLASS pair in the window tree.
    if (!WaitUntil([&] { return run("xwininfo -root -tree").find("(\"panel\" \"trayer\")") != std::string::npos; },
                   std::chrono::seconds(20))) {
      return;
    }
  }
  // Only reached when every step succeeded; early returns leave ok_ false, and the destructor
  // still stops what was spawned.
  ok_ = true;
}

// Stops in the reverse order of start; Stop returns at once for a pid of zero or less.
XSession::~XSession() {
  Stop(tray_);
  Stop(wm_);
  Stop(xvfb_);
}

std::string XSession::run(const std::string& command) const {
  // stderr is discarded, so callers only parse stdout.
  return Capture("export DISPLAY=" + display_ + "; " + command + " 2>/dev/null");
}

void XSession::screenshot(const std::string& name) const {
  const std::string dir = E2E_SCREENSHOT_DIR;
  mkdir(dir.c_str(), 0755);
  run("import -window root " + test::ShellQuote(dir + "/" + name + ".png"));
}

// Tree lines read like `0x1a00003 "title": (...)`; the id is the first word. The needle includes
// the quotes and colon, so only exact titles match.
std::vector<std::string> XSession::windowsNamed(const std::string& title) const {
  std::vector<std::string> ids;
  std::istringstream lines(run("xwininfo -root -tree"));
  std::string line;
  const std::string needle = "\"" + title + "\":";
  while (std::getline(lines, line)) {
    if (line.find(needle) == std::string::npos) continue;
    std::istringstream words(line);
    std::string id;
    words >> id;
    ids.push_back(id);
  }
  return ids;
}

bool XSession::viewable(const std::string& id) const {
  return run("xwininfo -id " + id).find("Map State: IsViewable") != std::string::npos;
}

// Fields that xwininfo does not print keep Geometry's defaults.
XSession::Geometry XSession::geometry(const std::string& id) const {
  Geometry g;
  const std::string info = run("xwininfo -id " + id);
  std::smatch m;
  auto grab = [&](const char* re, int& out) {
    if (std::regex_search(info, m, std::regex(re))) out = std::stoi(m[1]);
  };
  grab("Absolute upper-left X:\\s+(-?\\d+)", g.x);
  grab("Absolute upper-left Y:\\s+(-?\\d+)", g.y);
  grab("Width:\\s+(\\d+)", g.width);
  grab("Height:\\s+(\\d+)", g.height);
  return g;
}

std::string XSession::property(const std::string& id, const std::string& name) const {
  return run("xprop -id " + id + " " + name);
}

std::vector<std::string> XSession::trayIcons() const {
  // trayer embeds each icon in a socket of its own panel window; the icon
  // itself is the client's window, named after the icon's title.
  std::vector<std::string> ids;
  for (const auto& id : windowsNamed("MORVIK Launcher")) {
    const std::string cls = property(id, "_XEMBED_INFO");
    // Keeps only windows for which xprop prints a value of the property, so top-level launcher
    // windows without it are skipped.
    if (cls.find("_XEMBED_INFO(_XEMBED_INFO) =") != std::string::npos) ids.push_back(id);
  }
  return ids;
}

// ---- LauncherSession --------------------------------------------------------------

LauncherSession::LauncherSession(const XSession& x, const std::string& program, const std::string& workDir,
                                 std::map<std::string, std::string> env)
    : dir_(workDir) {
  // The wrapper keeps the launcher's pid and exit code for the test.
  const std::string wrapper = dir_ + "/launcher-wrapper.sh";
  {
    // The wrapper backgrounds the program with WebDriver's arguments and writes launcher.pid
    // before waiting. It forwards TERM and INT to the child, then writes the exit status to
    // launcher.rc. launcherPid and exitCode read these files and return -1 until they exist.
    std::ofstream out(wrapper);
    out << "#!/bin/sh\n"
        << test::ShellQuote(program) << " \"$@\" &\n"
        << "child=$!\n"
        << "echo $child > " << test::ShellQuote(dir_ + "/launcher.pid") << "\n"
        << "trap 'kill $child 2>/dev/null' TERM INT\n"
        << "wait $child\n"
        << "echo $? > " << test::ShellQuote(dir_ + "/launcher.rc") << "\n";
  }
  // WebDriver execs the wrapper directly, so it must be executable.
  chmod(wrapper.c_str(), 0755);

  env["DISPLAY"] = x.display();
  env["MORVIK_TEST_AUTOMATION"] = "1";
  env["NO_AT_BRIDGE"] = "1";
  // The driver is ready once /status answers on this port.
  port_ = test::FreePort();
  driver_ = Spawn({"/usr/bin/WebKitWebDriver", "--port=" + std::to_string(port_)}, env, dir_ + "/webdriver.log");
  httplib::Client probe("127.0.0.1", port_);
  if (!WaitUntil([&] { return static_cast<bool>(probe.Get("/status")); }, std::chrono::seconds(20))) {
    error_ = "WebKitWebDriver did not start";
    return;
  }
  nlohmann::json caps = {
      {"capabilities",
       {{"alwaysMatch", {{"webkitgtk:browserOptions", {{"binary", wrapper}, {"args", nlohmann::json::array()}}}}}}}};
  // The long timeout covers the driver starting the launcher through the wrapper.
  nlohmann::json r = request("POST", "/session", caps, 60);
  if (r.contains("value") && r["value"].is_object() && r["value"].contains("sessionId")) {
    sessionId_ = r["value"]["sessionId"].get<std::string>();
  } else {
    error_ = "no WebDriver session: " + r.dump();
  }
}

// The session is deleted only while launcher.rc is absent. A launcher still alive afterwards is
// killed before the driver is stopped.
LauncherSession::~LauncherSession() {
  pid_t launcher = launcherPid();
  if (!sessionId_.empty() && exitCode() < 0) request("DELETE", "/session/" + sessionId_, nullptr, 10);
  if (launcher > 0 && kill(launcher, 0) == 0 && exitCode() < 0) kill(launcher, SIGKILL);
  Stop(driver_);
}

pid_t LauncherSession::launcherPid() const {
  std::string text = ReadWhole(dir_ + "/launcher.pid");
  return text.empty() ? -1 : static_cast<pid_t>(std::atoi(text.c_str()));
}

int LauncherSession::exitCode() const {
  std::string text = ReadWhole(dir_ + "/launcher.rc");
  return text.empty() ? -1 : std::atoi(text.c_str());
}

// A fresh client per call; failures come back as an object with a webdriverError key instead of an
// exception, and non-JSON bodies are returned raw under that key.
nlohmann::json LauncherSession::request(const std::string& method, const std::string& path, const nlohmann::json& body,
                                        int timeoutSeconds) {
  httplib::Client client("127.0.0.1", port_);
  client.set_read_timeout(timeoutSeconds, 0);
  auto send = [&]() {
    if (method == "POST") return client.Post(path, body.dump(), "application/json");
    if (method == "DELETE") return client.Delete(path);
    return client.Get(path);
  };
  httplib::Result res = send();
  if (!res) return {{"webdriverError", "no answer from WebKitWebDriver"}};
  auto j = nlohmann::json::parse(res->body, nullptr, false);
  if (j.is_discarded()) return {{"webdriverError", res->body}};
  return j;
}

// `body` runs in an async function and must call done(value) to answer. A thrown error answers
// {scriptError: message}, not webdriverError. The HTTP read timeout is the script timeout plus 5
// s.
nlohmann::json LauncherSession::run(const std::string& body, std::chrono::seconds timeout) {
  const std::string script =
      "const done = arguments[arguments.length - 1];\n"
      "(async () => {\n" +
      body + "\n})().catch((err) => done({ scriptError: String(err && err.message || err) }));";
  nlohmann::json r =
      request("POST", "/session/" + sessionId_ + "/execute/async",
              {{"script", script}, {"args", nlohmann::json::array()}}, static_cast<int>(timeout.count()) + 5);
  if (!r.contains("value")) return {{"webdriverError", r.dump()}};
  const auto& v = r["value"];
  // WebDriver reports its own errors as an object with an `error` member inside value.
  if (v.is_object() && v.contains("error")) return {{"webdriverError", v.dump()}};
  return v;
}

bool LauncherSession::click(const std::string& css) {
  nlohmann::json found =
      request("POST", "/session/" + sessionId_ + "/element", {{"using", "css selector"}, {"value", css}});
  if (!found.contains("value") || !found["value"].is_object() || found["value"].empty()) return false;
  // The element reference is the only member of the value object; its key is the WebDriver element
  // identifier.
  std::string id = found["value"].begin().value().get<std::string>();
  nlohmann::json r = request("POST", "/session/" + sessionId_ + "/element/" + id + "/click", nlohmann::json::object());
  return r.contains("value") && r["value"].is_null();
}

bool LauncherSession::press(const std::string& css) {
  // The click runs in a later task, so done() answers before the click's handlers run.
  nlohmann::json v = run("const e = document.querySelector(" + nlohmann::json(css).dump() +
                         "); if (e) setTimeout(() => e.click(), 0); done(!!e);");
  return v.is_boolean() && v.get<bool>();
}

bool LauncherSession::pointerClick(const XSession& x, const std::string& window, const std::string& css) {
  // Returns the rounded centre of the element's box in viewport pixels; for example, left 100 and
  // width 51 give 125.5, rounded to 126. xdotool uses it as a position relative to `window`.
  nlohmann::json p = run("const e = document.querySelector(" + nlohmann::json(css).dump() +
                         "); if (!e) { done(null); return; }"
                         " const r = e.getBoundingClientRect();"
                         " done([Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)]);");
  if (!p.is_array() || p.size() != 2) return false;
  x.run("xdotool mousemove --window " + window + " " + std::to_string(p[0].get<int>()) + " " +
        std::to_string(p[1].get<int>()) + " click 1");
  return true;
}

std::string LauncherSession::text(const std::string& css) {
  nlohmann::json v =
      run("const e = document.querySelector(" + nlohmann::json(css).dump() + "); done(e ? e.textContent : '');");
  // A missing element and a failed script both give "".
  return v.is_string() ? v.get<std::string>() : "";
}

bool LauncherSession::waitForText(const std::string& css, const std::string& part, std::chrono::milliseconds timeout) {
  return WaitUntil([&] { return text(css).find(part) != std::string::npos; }, timeout);
}

// The state is stringified in the page, so the caller gets a JSON string to parse.
nlohmann::json LauncherSession::state() { return run("const s = await window.getState(); done(JSON.stringify(s));"); }

}  // namespace e2e
