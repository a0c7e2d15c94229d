#!/usr/bin/env python3
"""The launcher's built-in demo: a small client, its release, a loopback server
and the launcher with a throwaway profile, all on this machine.

    tools/demo/run_demo.py [--build-dir DIR] [--out DIR] [--headless]

What it does, in order:
  1. writes a small demo client (a few data files in subfolders and a tiny demo
     game) to <out>/client-src;
  2. starts morvik-devserver on a free loopback port over <out>/release and writes
     the release there with morvik-release generate (file index, full-client zip,
     news), its mirror being the server's address;
  3. writes a throwaway profile (<out>/profile/MorvikLauncher/settings.json) whose
     manifest address is the demo manifest and whose client folder is the empty
     folder <out>/client;
  4. with a reachable display, starts the launcher and leaves it to the player
     until its window is closed (or Ctrl-C); without one (or with DEMO_HEADLESS=1
     or --headless) starts Xvfb and openbox, drives the page through WebDriver as
     a player would (download the client, wait for "Играть", play), checks that the
     demo game ran in the client folder and saves screenshots of the main states
     to <out>/screenshots.

Every process it starts runs in a process group of its own and is ended, by
that group's id, when the demo ends, fails or is interrupted.
Exit status: 0 when every step passed, 1 when one failed (the message says
which), 130 when interrupted.
"""

import argparse
import json
import os
import random
import shutil
import signal
import subprocess
import sys
import time
import urllib.error
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

# The account site the demo manifest names (auth.accountUrl). "{base}" is the
# dev server's address; DEMO_ACCOUNT_URL overrides it.
ACCOUNT_URL = os.environ.get("DEMO_ACCOUNT_URL", "{base}")

# The demo game's path inside the client folder (the manifest's executable) and
# the file it appends a line to, in the client folder's root, each time it runs.
GAME_EXECUTABLE = "bin/morvik-demo-game"
GAME_RECORD = "demo-game-started.txt"

# The download speed the dev server allows, so that the download can be seen.
DOWNLOAD_RATE = int(os.environ.get("DEMO_RATE", "131072"))

MAIN_LABEL_DOWNLOAD = "Скачать клиент"
MAIN_LABEL_PLAY = "Играть"


class DemoError(Exception):
    """A step that failed; the message says which and why."""


def log(message):
    print(f"demo: {message}", flush=True)


# ---- processes ------------------------------------------------------------------


class Processes:
    """Processes started by the demo, each the leader of a process group of its
    own, so that ending the group also ends what it started (the launcher's web
    processes, the game)."""

    def __init__(self, record_path=None):
        self.started = []
        self.record_path = record_path

    def start(self, name, argv, env=None, stdout=None, log_path=None):
        out = open(log_path, "ab") if log_path else subprocess.DEVNULL
        try:
            p = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=stdout or out,
                                 stderr=out, start_new_session=True)
        except OSError as e:
            raise DemoError(f"cannot start {name} ({argv[0]}): {e}") from e
        finally:
            if log_path:
                out.close()
        self.started.append((name, p))
        self.record(name, p.pid)
        return p

    def record(self, name, pid):
        """Appends "<process group id> <name>" to the record file, if one is set."""
        if self.record_path:
            with open(self.record_path, "a") as f:
                f.write(f"{pid} {name}\n")

    def stop_all(self):
        for name, p in reversed(self.started):
            stop_group(p)
        self.started.clear()


def stop_group(p):
    """SIGTERM to the process group led by `p`, SIGKILL after a grace time."""
    for sig, grace in ((signal.SIGTERM, 5.0), (signal.SIGKILL, 5.0)):
        try:
            os.killpg(p.pid, sig)
        except ProcessLookupError:
            pass
        deadline = time.monotonic() + grace
        while time.monotonic() < deadline:
            if p.poll() is not None and not group_alive(p.pid):
                return
            time.sleep(0.05)
    p.poll()


def group_alive(pgid):
    try:
        os.killpg(pgid, 0)
        return True
    except ProcessLookupError:
        return False
    except PermissionError:
        return True


def wait_until(what, pred, timeout, interval=0.1):
    deadline = time.monotonic() + timeout
    while True:
        value = pred()
        if value:
            return value
        if time.monotonic() > deadline:
            raise DemoError(f"timed out after {timeout:.0f} s waiting for {what}")
        time.sleep(interval)


def free_port():
    import socket

    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# ---- the demo client and its release ----------------------------------------------

GAME_SCRIPT = """#!/bin/sh
# MORVIK demo game: records that it was started, and in which folder, then shows
# it in a window when there is a display.
here=$(cd "$(dirname "$0")" && pwd)
echo "MORVIK demo game started in $(pwd)" >> "$here/../{record}"
if [ -n "$DISPLAY" ] && command -v xmessage >/dev/null 2>&1; then
  message=$(printf 'MORVIK demo game is running.\\n\\nStarted by the launcher in:\\n%s' "$(pwd)")
  exec xmessage -center -title "MORVIK demo game" -buttons "Close:0" -timeout 300 "$message"
fi
""".format(record=GAME_RECORD)


def noise(seed, size):
    """Bytes that do not compress, so the archive is about as large as the files."""
    return random.Random(seed).randbytes(size)


def write_client(folder):
    shutil.rmtree(folder, ignore_errors=True)
    files = {
        GAME_EXECUTABLE: GAME_SCRIPT.encode(),
        "data/world.pak": noise(1, 192 * 1024),
        "data/maps/valley.map": noise(2, 96 * 1024),
        "data/sounds/intro.ogg": noise(3, 48 * 1024),
        "config/game.cfg": b"[video]\nwidth=1280\nheight=720\n\n[audio]\nvolume=80\n",
        "readme.txt": "Демо-клиент MORVIK: несколько файлов и маленькая игра.\n".encode(),
    }
    for path, data in files.items():
        full = os.path.join(folder, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "wb") as f:
            f.write(data)
    os.chmod(os.path.join(folder, GAME_EXECUTABLE), 0o755)
    return sum(len(d) for d in files.values()), len(files)


def write_news(path, base):
    news = {
        "channels": [{
            "id": "zbt",
            "name": "ZBT",
            "status": "active",
            "news": [
                {"date": "2026-12-01", "title": "Демо-релиз", "body": "Клиент собран и опубликован на этой машине."},
                {"date": "2026-11-20", "title": "Добро пожаловать", "body": "Нажмите «Скачать клиент», затем «Играть»."},
            ],
        }],
        "auth": {"accountUrl": ACCOUNT_URL.format(base=base)},
    }
    with open(path, "w", encoding="utf-8") as f:
        json.dump(news, f, ensure_ascii=False, indent=2)


def run_tool(argv, what):
    r = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if r.returncode != 0:
        raise DemoError(f"{what} failed (exit {r.returncode}):\n{r.stdout.strip()}")
    return r.stdout


def start_devserver(procs, devserver, release_dir, log_path):
    os.makedirs(release_dir, exist_ok=True)
    p = procs.start("morvik-devserver", [devserver, "--root", release_dir, "--slow", str(DOWNLOAD_RATE)],
                    stdout=subprocess.PIPE, log_path=log_path)
    line = p.stdout.readline().decode().strip()
    p.stdout.close()
    if not line.startswith("http://127.0.0.1:"):
        raise DemoError(f"morvik-devserver printed no address (see {log_path}): {line!r}")
    return line


def write_profile(profile_dir, manifest_url, client_dir):
    shutil.rmtree(profile_dir, ignore_errors=True)
    os.makedirs(os.path.join(profile_dir, "MorvikLauncher"))
    os.makedirs(os.path.join(profile_dir, "home"))
    settings = {"manifestUrl": manifest_url, "installDir": client_dir}
    with open(os.path.join(profile_dir, "MorvikLauncher", "settings.json"), "w", encoding="utf-8") as f:
        json.dump(settings, f, indent=2)


def fetch(url):
    try:
        with urllib.request.urlopen(url, timeout=10) as r:
            return r.read()
    except (urllib.error.URLError, OSError) as e:
        raise DemoError(f"GET {url} failed: {e}") from e


# ---- the desktop under Xvfb --------------------------------------------------------


def display_reachable(display):
    if not display or shutil.which("xdpyinfo") is None:
        return False
    env = dict(os.environ, DISPLAY=display)
    try:
        return subprocess.run(["xdpyinfo"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                              timeout=10).returncode == 0
    except subprocess.TimeoutExpired:
        return False


def start_xvfb(procs, log_dir):
    r, w = os.pipe()
    p = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "1600x1000x24", "-nolisten", "tcp",
                          "-noreset"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                         stderr=open(os.path.join(log_dir, "xvfb.log"), "ab"), pass_fds=(w,),
                         start_new_session=True)
    procs.started.append(("Xvfb", p))
    procs.record("Xvfb", p.pid)
    os.close(w)
    number = b""
    with os.fdopen(r, "rb") as f:
        while not number.endswith(b"\n"):
            c = f.read(1)
            if not c:
                break
            number += c
    if not number.strip():
        raise DemoError("Xvfb did not start (see xvfb.log)")
    display = ":" + number.decode().strip()
    env = dict(os.environ, DISPLAY=display)
    procs.start("openbox", ["openbox", "--sm-disable"], env=env, log_path=os.path.join(log_dir, "openbox.log"))

    def wm_ready():
        r = subprocess.run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], env=env, stdout=subprocess.PIPE,
                           stderr=subprocess.DEVNULL, text=True)
        return "window id" in r.stdout

    wait_until("the window manager", wm_ready, 20)
    return display


def screenshot(display, folder, name):
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, name + ".png")
    r = subprocess.run(["import", "-window", "root", path], env=dict(os.environ, DISPLAY=display),
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    if r.returncode != 0 or not os.path.isfile(path) or os.path.getsize(path) == 0:
        raise DemoError(f"screenshot {path} failed: {r.stderr.strip()}")
    log(f"screenshot {path}")
    return path


def x_windows(display):
    r = subprocess.run(["xwininfo", "-root", "-tree"], env=dict(os.environ, DISPLAY=display), stdout=subprocess.PIPE,
                       stderr=subprocess.DEVNULL, text=True)
    return r.stdout


# ---- WebDriver ---------------------------------------------------------------------


class WebDriver:
    """A WebDriver session on the launcher through WebKitWebDriver."""

    def __init__(self, port):
        self.base = f"http://127.0.0.1:{port}"
        self.session = None

    def request(self, method, path, body=None, timeout=30):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as r:
                answer = json.loads(r.read())
        except urllib.error.HTTPError as e:
            answer = json.loads(e.read() or b"{}")
        except (urllib.error.URLError, OSError) as e:
            raise DemoError(f"WebDriver {method} {path}: {e}") from e
        value = answer.get("value")
        if isinstance(value, dict) and "error" in value:
            raise DemoError(f"WebDriver {method} {path}: {value.get('error')}: {value.get('message')}")
        return value

    def ready(self):
        try:
            with urllib.request.urlopen(self.base + "/status", timeout=2):
                return True
        except (urllib.error.URLError, OSError):
            return False

    def start(self, binary):
        caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {"binary": binary, "args": []}}}}
        value = self.request("POST", "/session", caps, timeout=90)
        self.session = value["sessionId"]

    def close(self):
        if self.session:
            try:
                self.request("DELETE", f"/session/{self.session}", timeout=10)
            except DemoError:
                pass
            self.session = None

    def script(self, body, timeout=20):
        """Runs `body` in the page as an async script; `done(value)` ends it."""
        script = ("const done = arguments[arguments.length - 1];\n(async () => {\n" + body +
                  "\n})().catch((err) => done({scriptError: String(err && err.message || err)}));")
        value = self.request("POST", f"/session/{self.session}/execute/async", {"script": script, "args": []},
                             timeout=timeout + 5)
        if isinstance(value, dict) and "scriptError" in value:
            raise DemoError(f"page script failed: {value['scriptError']}")
        return value

    def text(self, css):
        return self.script(f"const e = document.querySelector({json.dumps(css)}); done(e ? e.textContent : '');")

    def state(self):
        return json.loads(self.script("done(JSON.stringify(await window.getState()));"))

    def click(self, css):
        found = self.request("POST", f"/session/{self.session}/element", {"using": "css selector", "value": css})
        element = next(iter(found.values()))
        self.request("POST", f"/session/{self.session}/element/{element}/click", {})

    def centre(self, css):
        """The centre of `css` in the page's coordinates, or None without it."""
        return self.script(f"const e = document.querySelector({json.dumps(css)});"
                           " if (!e) { done(null); return; }"
                           " const r = e.getBoundingClientRect(); done([Math.round(r.left + r.width / 2),"
                           " Math.round(r.top + r.height / 2)]);")


def pointer_click(display, wd, title, css):
    """Clicks `css` with the X pointer, as a player's mouse would. For a button
    whose press hides the window (Play sends the launcher to the tray): the
    driver's own click waits for its pointer events to be handled by a window
    that may no longer be shown, and that wait may never end."""
    point = wd.centre(css)
    if not point:
        raise DemoError(f"nothing to click at {css}")
    env = dict(os.environ, DISPLAY=display)
    found = subprocess.run(["xdotool", "search", "--name", f"^{title}$"], env=env, stdout=subprocess.PIPE,
                           stderr=subprocess.DEVNULL, text=True).stdout.split()
    if not found:
        raise DemoError(f"no window named {title!r}")
    r = subprocess.run(["xdotool", "mousemove", "--window", found[0], str(point[0]), str(point[1]), "click", "1"],
                       env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    if r.returncode != 0:
        raise DemoError(f"xdotool click at {css} failed: {r.stderr.strip()}")


# ---- the two ways to run -------------------------------------------------------------


def launcher_env(profile_dir, headless, display):
    env = dict(os.environ, APPDATA=profile_dir, NO_AT_BRIDGE="1", DISPLAY=display)
    if headless:
        env["HOME"] = os.path.join(profile_dir, "home")
        env["MORVIK_TEST_AUTOMATION"] = "1"
        env.pop("XAUTHORITY", None)
    return env


def run_interactive(procs, launcher, env, out):
    log("the launcher is open: press «Скачать клиент», then «Играть». Close its window or press Ctrl-C to end.")
    p = procs.start("morvik-launcher", [launcher], env=env, log_path=os.path.join(out, "launcher.log"))
    p.wait()
    log(f"the launcher ended (exit {p.returncode})")


def last_log_lines(state, n=8):
    lines = state.get("log") or []
    return "\n".join("  " + str(line) for line in lines[-n:])


def run_headless(procs, launcher, profile_dir, client_dir, out):
    logs = os.path.join(out, "logs")
    shots = os.path.join(out, "screenshots")
    shutil.rmtree(shots, ignore_errors=True)
    display = start_xvfb(procs, logs)
    log(f"Xvfb on display {display}")
    env = launcher_env(profile_dir, True, display)

    # The wrapper records the launcher's pid for the log; the launcher ends with
    # the driver's process group.
    wrapper = os.path.join(out, "launcher-wrapper.sh")
    with open(wrapper, "w") as f:
        f.write("#!/bin/sh\necho $$ > '%s'\nexec '%s' \"$@\"\n" % (os.path.join(out, "launcher.pid"), launcher))
    os.chmod(wrapper, 0o755)

    port = free_port()
    procs.start("WebKitWebDriver", ["WebKitWebDriver", f"--port={port}"], env=env,
                log_path=os.path.join(logs, "webdriver.log"))
    wd = WebDriver(port)
    wait_until("WebKitWebDriver", wd.ready, 20)
    try:
        wd.start(wrapper)
        log("the launcher is open under WebDriver")
        wait_until("the page", lambda: wd.text("#main-action"), 30)
        screenshot(display, shots, "01-start")

        def manifest_loaded():
            return any(str(line).startswith("Manifest loaded") for line in wd.state().get("log", []))

        wait_until("the demo manifest to load", manifest_loaded, 60, 0.3)
        label = wait_until(f"the main button «{MAIN_LABEL_DOWNLOAD}»",
                           lambda: wd.text("#main-action") == MAIN_LABEL_DOWNLOAD and MAIN_LABEL_DOWNLOAD, 20, 0.3)
        screenshot(display, shots, "02-manifest-loaded")

        log(f"pressing «{label}»")
        wd.click("#main-action")
        wait_until("the download to show progress",
                   lambda: (lambda s: s.get("operationActive") and (s.get("progressPercent") or 0) >= 20)(wd.state()),
                   60, 0.2)
        screenshot(display, shots, "03-downloading")

        def ready_to_play():
            s = wd.state()
            if not s.get("operationActive") and s.get("mainAction") != "play":
                raise DemoError("the download ended without the «Играть» state; the launcher's log ends with:\n" +
                                last_log_lines(s))
            return s.get("mainAction") == "play" and wd.text("#main-action") == MAIN_LABEL_PLAY and s

        state = wait_until(f"«{MAIN_LABEL_PLAY}» after the download", ready_to_play, 180, 0.3)
        log(f"the client is downloaded: {state.get('clientStatus')}")
        screenshot(display, shots, "04-ready-to-play")

        record = os.path.join(client_dir, GAME_RECORD)
        before = len(state.get("log") or [])
        log(f"pressing «{MAIN_LABEL_PLAY}»")
        pointer_click(display, wd, "MORVIK Launcher", "#main-action")

        def game_started():
            if os.path.exists(record):
                return True
            s = wd.state()
            added = [str(line) for line in (s.get("log") or [])[before:]]
            if added and not any(line.startswith("Client started") for line in added):
                time.sleep(1)  # the game may still be writing its line
                if os.path.exists(record):
                    return True
                raise DemoError("the launcher did not start the demo game; its log ends with:\n" + last_log_lines(s))
            return False

        wait_until("the demo game to start", game_started, 30, 0.3)
        expected = os.path.realpath(os.path.join(client_dir, os.path.dirname(GAME_EXECUTABLE)))
        with open(record, encoding="utf-8") as f:
            line = f.read().splitlines()[-1]
        if line != f"MORVIK demo game started in {expected}":
            raise DemoError(f"the demo game ran, but not in the client folder {expected}: {line!r}")
        log(line)
        try:
            wait_until("the demo game's window", lambda: '"MORVIK demo game"' in x_windows(display), 10)
        except DemoError as e:
            log(f"note: {e}")
        time.sleep(0.5)
        screenshot(display, shots, "05-after-play")
    except DemoError:
        # What the window showed when the step failed, for the report.
        try:
            screenshot(display, shots, "failed")
        except DemoError:
            pass
        raise
    finally:
        wd.close()


def main():
    parser = argparse.ArgumentParser(description="The launcher's built-in demo.")
    parser.add_argument("--build-dir", default=os.path.join(ROOT, "build"))
    parser.add_argument("--out", help="the demo's folder (default <build-dir>/demo)")
    parser.add_argument("--headless", action="store_true", help="run under Xvfb and drive the page (also DEMO_HEADLESS=1)")
    args = parser.parse_args()

    build = os.path.abspath(args.build_dir)
    out = os.path.abspath(args.out or os.path.join(build, "demo"))
    launcher = os.path.join(build, "src", "launcher", "morvik-launcher")
    release_tool = os.path.join(build, "tools", "release", "morvik-release")
    devserver = os.path.join(build, "tools", "devserver", "morvik-devserver")
    for exe in (launcher, release_tool, devserver):
        if not os.access(exe, os.X_OK):
            raise DemoError(f"{exe} is not built: run ./run demo (or ./run build) first")

    headless = args.headless or os.environ.get("DEMO_HEADLESS") == "1"
    display = os.environ.get("DISPLAY", "")
    if not headless and not display_reachable(display):
        log("no reachable display: running headless under Xvfb")
        headless = True

    client_src = os.path.join(out, "client-src")
    release_dir = os.path.join(out, "release")
    client_dir = os.path.join(out, "client")
    profile_dir = os.path.join(out, "profile")
    logs = os.path.join(out, "logs")
    for d in (release_dir, client_dir, logs):
        shutil.rmtree(d, ignore_errors=True)
    os.makedirs(client_dir)
    os.makedirs(logs)

    # The process groups it starts, so that a check can see that none is left.
    procs = Processes(os.path.join(logs, "process-groups.txt"))

    def interrupted(signum, frame):
        raise KeyboardInterrupt

    # Ctrl-C ends the demo even when it was started with SIGINT ignored.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    signal.signal(signal.SIGTERM, interrupted)
    signal.signal(signal.SIGHUP, interrupted)
    try:
        size, count = write_client(client_src)
        log(f"demo client: {count} files, {size // 1024} KiB in {client_src}")

        base = start_devserver(procs, devserver, release_dir, os.path.join(logs, "devserver.log"))
        log(f"morvik-devserver at {base}")
        news = os.path.join(out, "news.json")
        write_news(news, base)
        run_tool([release_tool, "generate", "--client", client_src, "--out", release_dir, "--force",
                  "--version", "1.0.0", "--build", "demo", "--channel", "zbt", "--executable", GAME_EXECUTABLE,
                  "--mirror", base, "--news", news, "--archive"], "morvik-release generate")
        manifest_url = base + "/manifest.json"
        manifest = json.loads(fetch(manifest_url))
        log(f"release: {manifest_url} ({len(manifest['client']['files'])} files, "
            f"full client {manifest['client']['fullClient'][0]['size'] // 1024} KiB)")

        write_profile(profile_dir, manifest_url, client_dir)
        log(f"throwaway profile: {profile_dir}/MorvikLauncher/settings.json, client folder {client_dir}")

        if headless:
            run_headless(procs, launcher, profile_dir, client_dir, out)
            log(f"done: the client was downloaded, «{MAIN_LABEL_PLAY}» started the demo game; "
                f"screenshots in {os.path.join(out, 'screenshots')}")
        else:
            run_interactive(procs, launcher, launcher_env(profile_dir, False, display), out)
        return 0
    except KeyboardInterrupt:
        log("interrupted")
        return 130
    except DemoError as e:
        print(f"demo: FAILED: {e}", file=sys.stderr, flush=True)
        print(f"demo: logs in {logs}", file=sys.stderr, flush=True)
        return 1
    finally:
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        procs.stop_all()


if __name__ == "__main__":
    try:
        sys.exit(main())
    except DemoError as e:
        print(f"demo: FAILED: {e}", file=sys.stderr)
        sys.exit(1)
