// The GTK web view host and the Linux desktop in this process, on an Xvfb
// display with openbox and trayer: the bridge's promise rules as a real page
// sees them, the order of dispatched tasks, the navigation rule, the window
// commands, the tray icon and the URL opener.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "desktop_session.h"
#include "platform/linux/desktop_linux.h"
#include "platform/linux/webview_host.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using nlohmann::ordered_json;
using platform::CallResult;

// Both are shared by every test in the suite: SetUpTestSuite creates them before any fixture
// exists, and the `desktop` member's folder lambda reads `gHome` only when it is called, so it
// always finds it set.
e2e::XSession* gX = nullptr;
test::TempDir* gHome = nullptr;

// A desktop entry that records the address it is asked to open, installed as
// the handler of http and https for this process.
void InstallRecordingBrowser(const std::string& home) {
  // The Exec line appends its `%u` argument as one line to opened.txt in `home`, so each address
  // the system handler receives becomes one line there, which OpenedURLs reads back.
  const std::string apps = home + "/data/applications";
  test::WriteFile(apps + "/recorder.desktop",
                  "[Desktop Entry]\nType=Application\nName=Recorder\nExec=/bin/sh -c 'echo \"$1\" >> " + home +
                      "/opened.txt' sh %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n");
  test::WriteFile(home + "/config/mimeapps.list",
                  "[Default Applications]\nx-scheme-handler/http=recorder.desktop\n"
                  "x-scheme-handler/https=recorder.desktop\n");
  // Overwriting both variables points the desktop entry lookup and the default-handler lookup at
  // the temporary folders above, for this process and any child it starts.
  setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
}

// When nothing has been opened yet, opened.txt does not exist, the stream fails and the result is
// an empty vector.
std::vector<std::string> OpenedURLs() {
  std::vector<std::string> out;
  std::ifstream in(gHome->sub("opened.txt"));
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

class GtkPlatform : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // DISPLAY is set before any GtkWebViewHost is created in SetUp, so every host and every tool
    // the session runs draws on this Xvfb display with the tray running.
    gX = new e2e::XSession(/*withTray=*/true);
    gHome = new test::TempDir();
    setenv("DISPLAY", gX->display().c_str(), 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    InstallRecordingBrowser(gHome->path());
  }
  static void TearDownTestSuite() {
    // Deleted in the reverse order of creation.
    delete gHome;
    delete gX;
  }

  void SetUp() override {
    // When Xvfb, openbox or trayer failed to start, each test stops here instead of creating a
    // host without a display.
    ASSERT_TRUE(gX->ok());
    platform::WebViewOptions o;
    o.userDataFolder = dir.sub("WebView2");
    o.title = "Host Test";
    o.width = 1180;
    o.height = 820;
    // The callback receives the addresses the view refuses to load: it records them in `external`,
    // in order, and passes them on to the desktop opener, whose result is ignored here.
    host = platform::GtkWebViewHost::Create(o, [this](const std::string& url) {
      external.push_back(url);
      (void)desktop.openURL(url);
    });
    ASSERT_NE(host, nullptr);
    // Every page report lands in `reports`, the first argument or null when the page passed none;
    // the empty CallResult settles the page's promise with null.
    ASSERT_TRUE(host->bind("report", [this](const json& args) {
                      reports.push_back(args.empty() ? json() : args[0]);
                      return CallResult{};
                    })
                    .ok());
  }
  void TearDown() override {
    // Runs even when SetUp failed, so the host is checked for null; any tray icon a test left is
    // removed before the host goes away.
    desktop.removeTrayIcon();
    if (host) host->destroy();
  }

  // Loads a page running `script` and runs the loop until `reportsWanted`
  // reports came in (or a time limit).
  void runPage(const std::string& script, size_t reportsWanted, std::chrono::seconds limit = 30s) {
    // The page also carries a link with target=_blank to an outside address, and `wanted` is a
    // member because the predicate below captures `this`.
    const std::string page = dir.sub("page/index.html");
    test::WriteFile(page, "<!doctype html><meta charset=utf-8><body><a id=out href='https://example.invalid/link' "
                          "target=_blank>out</a><script>" + script + "</script></body>");
    wanted = reportsWanted;
    host->navigate("file://" + page);
    loopUntil([this] { return reports.size() >= wanted; }, limit);
  }

  // Runs the host's loop until `done` holds, checking every 20 ms.
  void loopUntil(std::function<bool()> done, std::chrono::milliseconds limit) {
    // Watch lives on this stack frame while the loop runs; the timeout source is removed before
    // the function returns, so the callback never sees a dead Watch.
    struct Watch {
      std::function<bool()> done;
      platform::GtkWebViewHost* host;
      std::chrono::steady_clock::time_point end;
      bool timedOut = false;
    } watch{std::move(done), host.get(), std::chrono::steady_clock::now() + limit};
    guint id = g_timeout_add(
        20,
        [](gpointer p) -> gboolean {
          auto* w = static_cast<Watch*>(p);
          if (w->done()) {
            w->host->terminate();
            return G_SOURCE_CONTINUE;
          }
          if (std::chrono::steady_clock::now() > w->end) {
            w->timedOut = true;
            w->host->terminate();
          }
          return G_SOURCE_CONTINUE;
        },
        &watch);
    // When `done` already holds, the loop is not entered at all. Otherwise it runs until the
    // callback terminates it, checking every 20 ms: a 10 s limit allows about 500 checks before
    // `timedOut` is set.
    if (!watch.done()) host->run();
    g_source_remove(id);
    EXPECT_FALSE(watch.timedOut) << "timed out";
  }

  GtkWindow* window() { return GTK_WINDOW(host->window()); }

  test::TempDir dir;
  platform::LinuxDesktop desktop{[] { return gHome->sub("cfg"); }};
  std::unique_ptr<platform::GtkWebViewHost> host;
  std::vector<json> reports;
  std::vector<std::string> external;
  size_t wanted = 0;
};

// What each page call settles with, as the page reports it.
const char* kSettle = R"JS(
async function settle(p) {
  try { const v = await p; return { ok: v }; }
  catch (e) { return { err: e instanceof Error ? e.message : 'not an Error: ' + String(e) }; }
}
)JS";

// ordered_json keeps the insertion order zeta, alpha, mid, and the page's Object.keys shows
// whether that order survives the bridge.
TEST_F(GtkPlatform, BoundCallsSettleThePagePromisesByTheRules) {
  ASSERT_TRUE(host->bind("ordered",
                         [](const json&) {
                           ordered_json v;
                           v["zeta"] = 1;
                           v["alpha"] = "\xff bad byte";
                           v["mid"] = {true, nullptr, 42.5};
                           return CallResult{v, {}};
                         })
                  .ok());
  ASSERT_TRUE(host->bind("echo", [](const json& args) { return CallResult{ordered_json(args), {}}; }).ok());
  ASSERT_TRUE(host->bind("nothing", [](const json&) { return CallResult{}; }).ok());
  ASSERT_TRUE(host->bind("fails", [](const json&) {
                    // The value given with an error is not delivered: the page sees only the
                    // rejection message.
                    return CallResult{ordered_json("ignored"), common::Error::New("it failed: \xfe")};
                  }).ok());
  ASSERT_TRUE(host->bind("throws", [](const json&) -> CallResult { throw std::runtime_error("kaboom"); }).ok());
  // A second bind of a name is refused and keeps the first.
  EXPECT_FALSE(host->bind("echo", [](const json&) { return CallResult{}; }).ok());
  // An empty name is refused too.
  EXPECT_FALSE(host->bind("", [](const json&) { return CallResult{}; }).ok());

  // The two direct postMessage calls bypass the generated wrappers, so they reach the bridge with
  // an unbound name and with text that is not JSON.
  runPage(std::string(kSettle) + R"JS(
(async () => {
  const ordered = await settle(window.ordered());
  const out = {
    keys: Object.keys(ordered.ok || {}),
    ordered,
    echo: await settle(window.echo(1, 'два', { k: null, list: [true] })),
    nothing: await settle(window.nothing()),
    fails: await settle(window.fails()),
    throws: await settle(window.throws()),
    missing: await settle(window.webkit.messageHandlers.morvikBridge.postMessage(JSON.stringify(['nosuch', []]))),
    malformed: await settle(window.webkit.messageHandlers.morvikBridge.postMessage('{not json')),
    unbound: typeof window.neverBound,
  };
  window.report(out);
})();
)JS",
          1);
  ASSERT_EQ(reports.size(), 1u);
  const json& r = reports[0];
  EXPECT_EQ(r["keys"], json({"zeta", "alpha", "mid"}));
  EXPECT_EQ(r["ordered"]["ok"]["alpha"], "\xef\xbf\xbd bad byte");  // U+FFFD
  EXPECT_EQ(r["ordered"]["ok"]["mid"], json({true, nullptr, 42.5}));
  EXPECT_EQ(r["echo"]["ok"], json({1, "два", {{"k", nullptr}, {"list", {true}}}}));
  EXPECT_EQ(r["nothing"], json({{"ok", nullptr}}));
  EXPECT_EQ(r["fails"], json({{"err", "it failed: \xef\xbf\xbd"}}));
  // An exception from a handler rejects the promise with its message after this fixed prefix.
  EXPECT_EQ(r["throws"], json({{"err", "bridge call failed: kaboom"}}));
  EXPECT_EQ(r["missing"]["err"], "Bridge method is missing: nosuch");
  EXPECT_EQ(r["malformed"]["err"], "malformed bridge call");
  EXPECT_EQ(r["unbound"], "undefined");
}

// Four threads each queue 250 tasks, 1000 in all; each value encodes thread and index as t * 1000
// + i, and since i stays below 1000, /1000 and %1000 recover both: 2007 gives thread 2, task 7.
TEST_F(GtkPlatform, DispatchedTasksRunInTheOrderQueuedFromEveryThread) {
  // Only tasks touch `order`, and they run on the UI thread, so it needs no lock.
  std::vector<int> order;  // UI thread only
  std::atomic<int> queued{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 250; ++i) {
        host->dispatch([&order, t, i] { order.push_back(t * 1000 + i); });
        queued++;
      }
    });
  }
  // Joining first guarantees all 1000 tasks are queued before the UI thread queues its own.
  for (auto& th : threads) th.join();
  // Queued from the UI thread itself after all of the above: it runs last,
  // and a task it queues runs after it.
  host->dispatch([&] {
    order.push_back(-1);
    host->dispatch([&] { order.push_back(-2); });
  });
  // 1002 is the 1000 thread tasks plus the UI task and the task it queues.
  loopUntil([&] { return order.size() == 1002; }, 30s);
  ASSERT_EQ(order.size(), 1002u);
  EXPECT_EQ(order[1000], -1);
  EXPECT_EQ(order[1001], -2);
  // Starting each entry at -1 makes the first expected index 0; tasks from different threads may
  // interleave, but within one thread each index must follow the previous by exactly one.
  std::vector<int> last(4, -1);
  for (size_t k = 0; k < 1000; ++k) {
    const int t = order[k] / 1000;
    const int i = order[k] % 1000;
    ASSERT_GE(t, 0);
    EXPECT_EQ(i, last[t] + 1) << "thread " << t;
    last[t] = i;
  }
  // A task that throws does not end the loop or the tasks after it.
  bool after = false;
  // When a throw ended the loop or dropped later tasks, `after` would stay false and loopUntil
  // would report a timeout.
  host->dispatch([] { throw std::runtime_error("task failure"); });
  host->dispatch([&] { after = true; });
  loopUntil([&] { return after; }, 10s);
  EXPECT_TRUE(after);
}

// The page tries three ways out; the blocked popup never reaches the callback, and the two
// location changes are handed to it instead of loading.
TEST_F(GtkPlatform, OtherAddressesGoToTheSystemBrowserAndNeverLoadInTheView) {
  runPage(R"JS(
window.open('https://example.invalid/popup');  // no user gesture: blocked
location.href = 'file:///etc/passwd';
setTimeout(() => { location.href = 'http://example.invalid/away'; }, 500);
setTimeout(() => window.report(location.href), 1500);
)JS",
          1);
  ASSERT_EQ(reports.size(), 1u);
  // rfind with position 0 is a prefix test: after 1.5 s the page is still the file written under
  // the fixture's folder.
  EXPECT_EQ(reports[0].get<std::string>().rfind("file://" + dir.path(), 0), 0u) << reports[0];
  EXPECT_EQ(external, (std::vector<std::string>{"file:///etc/passwd", "http://example.invalid/away"}));
  // Only the web address reached the system's handler.
  EXPECT_TRUE(e2e::WaitUntil([] { return !OpenedURLs().empty(); }, 10s));
  EXPECT_EQ(OpenedURLs(), (std::vector<std::string>{"http://example.invalid/away"}));
}

TEST_F(GtkPlatform, TheDesktopOpensOnlyWebAddresses) {
  // Each of these fails the web-address check, including the empty string, a bare path and a
  // scheme that only starts with "http".
  for (const char* bad : {"file:///etc/passwd", "javascript:alert(1)", "ftp://example.invalid/", "/etc/passwd",
                          "", "httpx://example.invalid"}) {
    EXPECT_FALSE(desktop.openURL(bad).ok()) << bad;
  }
  // The scheme is matched without regard to case.
  EXPECT_TRUE(desktop.openURL("HTTPS://example.invalid/upper").ok());
  // The handler runs as a separate process, so its line appears later and is polled for.
  EXPECT_TRUE(e2e::WaitUntil(
      [] {
        auto o = OpenedURLs();
        return std::find(o.begin(), o.end(), "HTTPS://example.invalid/upper") != o.end();
      },
      10s));
}

TEST_F(GtkPlatform, WindowCommandsTrayAndRestore) {
  runPage("window.report('loaded');", 1);
  // loopUntil keeps the GTK loop running while the X tools poll, so the window is mapped and the
  // window manager answers; frame extents of 0 mean it drew no frame.
  ASSERT_TRUE(desktop.makeBorderless(host->window()).ok());
  loopUntil([&] { return gX->windowsNamed("Host Test").size() == 1; }, 10s);
  const std::string id = gX->windowsNamed("Host Test").at(0);
  loopUntil([&] { return gX->property(id, "_NET_FRAME_EXTENTS").find("= 0, 0, 0, 0") != std::string::npos; }, 10s);
  auto g = gX->geometry(id);
  EXPECT_EQ(g.width, 1180);
  EXPECT_EQ(g.height, 820);

  // Minimize: to the taskbar (iconic), no tray icon.
  ASSERT_TRUE(desktop.minimize(host->window()).ok());
  // Minimizing iconifies the window (hidden state) without creating a tray icon.
  loopUntil([&] { return gX->property(id, "_NET_WM_STATE").find("_NET_WM_STATE_HIDDEN") != std::string::npos; }, 10s);
  EXPECT_TRUE(gX->trayIcons().empty());
  desktop.showWindow(host->window());
  loopUntil([&] { return gX->viewable(id); }, 10s);

  // The tray icon: added once, its click brings the hidden window back.
  int clicks = 0;
  ASSERT_TRUE(desktop.addTrayIcon(host->window(), "MORVIK Launcher", [&] {
    ++clicks;
    desktop.showWindow(host->window());
  }).ok());
  // A second add with the same window is accepted but does not add another icon, as the count of 1
  // below shows.
  ASSERT_TRUE(desktop.addTrayIcon(host->window(), "MORVIK Launcher", [&] {
    ++clicks;
    desktop.showWindow(host->window());
  }).ok());
  loopUntil([&] { return gX->trayIcons().size() == 1; }, 10s);
  ASSERT_EQ(gX->trayIcons().size(), 1u) << gX->run("xwininfo -root -tree");
  // True here only because trayer provides the notification area.
  EXPECT_TRUE(platform::LinuxDesktop::TrayAvailable(window()));
  desktop.hideWindow(host->window());
  loopUntil([&] { return !gX->viewable(id); }, 10s);
  EXPECT_FALSE(gX->viewable(id));
  gX->screenshot("10-hidden-with-tray-icon");

  // The icon id and geometry are read again on each pass; the pointer goes to the icon's centre,
  // so an icon at x 10 with width 24 is clicked at x 22. One callback per button gives the count
  // of 2 below.
  for (const char* button : {"1", "3"}) {  // left and right click alike
    const std::string icon = gX->trayIcons().at(0);
    auto ig = gX->geometry(icon);
    gX->run("xdotool mousemove " + std::to_string(ig.x + ig.width / 2) + " " + std::to_string(ig.y + ig.height / 2) +
            " click " + button);
    loopUntil([&] { return gX->viewable(id); }, 10s);
    EXPECT_TRUE(gX->viewable(id)) << "button " << button;
    desktop.hideWindow(host->window());
    loopUntil([&] { return !gX->viewable(id); }, 10s);
  }
  EXPECT_EQ(clicks, 2);
  EXPECT_EQ(gX->trayIcons().size(), 1u);
  desktop.showWindow(host->window());
  loopUntil([&] { return gX->viewable(id); }, 10s);
  // Removing the icon empties the notification area again.
  desktop.removeTrayIcon();
  loopUntil([&] { return gX->trayIcons().empty(); }, 10s);
  EXPECT_TRUE(gX->trayIcons().empty());
}

}  // namespace
