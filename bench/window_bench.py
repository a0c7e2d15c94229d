#!/usr/bin/env python3
"""Window benchmarks: the launcher beside a bare WebKitGTK view of the same page.

  bench/window_bench.py <build dir>

On an Xvfb display of its own (started and ended here):
  * start-up: from process start to the first getState the launcher serves,
    against the bare view's page load (both by the monotonic clock);
  * resident memory once idle: PSS (smaps_rollup) of the program and every
    process below it (WebKit's web and network processes), after 8 s idle;
  * getState round trip from the page to native and back (median, p99), timed
    in the page over WebDriver (the launcher allows it only under the test
    environment variable).
Best of BENCH_RUNS (default 3) for start-up and memory. Goal: within 1.2x of the
bare engine for start-up and memory.
"""
import json, os, shutil, signal, socket, statistics, subprocess, sys, tempfile, time, urllib.request

BUILD = os.path.abspath(sys.argv[1])
LAUNCHER = os.path.join(BUILD, "src/launcher/morvik-launcher")
BARE = os.path.join(BUILD, "bench/bench_bare_view")
RUNS = int(os.environ.get("BENCH_RUNS", "3"))


def start_x():
    r, w = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "1600x1000x24", "-nolisten", "tcp"],
                            pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(w)
    num = b""
    while not num.endswith(b"\n"):
        c = os.read(r, 1)
        if not c:
            break
        num += c
    os.close(r)
    display = ":" + num.decode().strip()
    wm = subprocess.Popen(["openbox", "--sm-disable"], env={**os.environ, "DISPLAY": display},
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(1)
    return display, [wm, xvfb]


def tree(pid):
    kids = {}
    for d in os.listdir("/proc"):
        if d.isdigit():
            try:
                with open(f"/proc/{d}/stat") as f:
                    ppid = int(f.read().rsplit(")", 1)[1].split()[1])
                kids.setdefault(ppid, []).append(int(d))
            except OSError:
                pass
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(kids.get(p, []))
    return out


def pss_kib(pid):
    total = 0
    for p in tree(pid):
        try:
            with open(f"/proc/{p}/smaps_rollup") as f:
                for line in f:
                    if line.startswith("Pss:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def one_run(argv, env, marker):
    t0 = time.monotonic() * 1000.0
    p = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    ready = None
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        line = p.stderr.readline()
        if not line:
            break
        if line.startswith(marker):
            ready = float(line.split()[-1]) - t0
            break
    time.sleep(8)
    mem = pss_kib(p.pid)
    for q in reversed(tree(p.pid)):
        try:
            os.kill(q, signal.SIGKILL)
        except OSError:
            pass
    p.wait()
    return ready, mem


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def wd(port, method, path, body=None, timeout=120):
    req = urllib.request.Request(f"http://127.0.0.1:{port}{path}", method=method,
                                 data=None if body is None else json.dumps(body).encode(),
                                 headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=timeout) as r:
        return json.load(r)


def round_trip(display, profile, calls=1000):
    port = free_port()
    env = {**os.environ, "DISPLAY": display, "APPDATA": profile, "MORVIK_TEST_AUTOMATION": "1", "NO_AT_BRIDGE": "1"}
    driver = subprocess.Popen(["WebKitWebDriver", f"--port={port}"], env=env, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    try:
        for _ in range(100):
            try:
                wd(port, "GET", "/status", timeout=2)
                break
            except OSError:
                time.sleep(0.1)
        sid = wd(port, "POST", "/session", {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": LAUNCHER, "args": []}}}})["value"]["sessionId"]
        time.sleep(3)
        script = """const done = arguments[arguments.length - 1];
(async () => { const t = [];
  for (let i = 0; i < %d; i++) { const a = performance.now(); await window.getState(); t.push(performance.now() - a); }
  done(t); })();""" % calls
        times = wd(port, "POST", f"/session/{sid}/execute/async", {"script": script, "args": []})["value"]
        try:
            wd(port, "DELETE", f"/session/{sid}", timeout=10)
        except OSError:
            pass  # the session may already be gone with its window
        return times
    finally:
        driver.terminate()
        driver.wait()


def main():
    for prog in (LAUNCHER, BARE):
        if not os.access(prog, os.X_OK):
            print(f"missing {prog}", file=sys.stderr)
            return 2
    display, procs = start_x()
    tmp = tempfile.mkdtemp(prefix="window-bench-")
    try:
        profile = os.path.join(tmp, "appdata")
        os.makedirs(os.path.join(profile, "MorvikLauncher"))
        with open(os.path.join(profile, "MorvikLauncher", "settings.json"), "w") as f:
            json.dump({"manifestUrl": f"http://127.0.0.1:{free_port()}/manifest.json",
                       "installDir": os.path.join(tmp, "client")}, f)
        base_env = {**os.environ, "DISPLAY": display, "NO_AT_BRIDGE": "1", "APPDATA": profile}
        launcher = [one_run([LAUNCHER], {**base_env, "MORVIK_BENCH_TIMING": "1"}, "morvik-timing first-call")
                    for _ in range(RUNS)]
        page = "file://" + os.path.join(profile, "MorvikLauncher", "ui", "0.3.13", "index.html")
        bare = [one_run([BARE, page], base_env, "bare-timing loaded") for _ in range(RUNS)]
        try:
            times = round_trip(display, profile)
        except OSError as err:
            print(f"  round trip failed: {err} {getattr(err, 'url', '')} {err.read().decode()[:300] if hasattr(err, 'read') else ''}")
            times = []
    finally:
        for p in procs:
            p.terminate()
            p.wait()
        shutil.rmtree(tmp, ignore_errors=True)

    def best(rs, i):
        vals = [r[i] for r in rs if r[i] is not None]
        return min(vals) if vals else None

    ls, bs = best(launcher, 0), best(bare, 0)
    lm, bm = best(launcher, 1), best(bare, 1)
    print("\n== window")
    if ls is None or bs is None:
        print("  FAILED: no start-up figure")
        return 1
    print(f"  start-up to first getState: {ls:.0f} ms   bare view page load: {bs:.0f} ms   ratio {ls / bs:.2f} (goal <= 1.2)")
    print(f"  PSS once idle: {lm / 1024:.1f} MiB   bare view: {bm / 1024:.1f} MiB   ratio {lm / bm:.2f} (goal <= 1.2)")
    if not times:
        print("  FAILED: no round-trip figure")
        return 1
    times.sort()
    p99 = times[min(len(times) - 1, int(len(times) * 0.99))]
    print(f"  getState round trip over {len(times)} calls: median {statistics.median(times):.2f} ms, p99 {p99:.2f} ms")
    return 0


if __name__ == "__main__":
    sys.exit(main())
