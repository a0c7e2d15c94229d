/*
 * Tests the launcher's window shell in AppState. Covered are starting the game client from the
 * page's play call, hiding into the tray or minimizing, the window commands, and opening links,
 * which are limited to http and https addresses. The tests drive the launcher fixture's app, host
 * and desktop: the host invokes the functions bound for the page, the fake desktop records each
 * call as text, and the tests compare those calls and log() with what they expect. A few tests
 * build their own AppState, either without a host or around the host's message loop. The last test
 * starts a real detached process through ProcessDesktop and checks the folder and standard streams
 * it receives.
 */
#include "launcher/window_shell.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <sstream>
#include <thread>

#include "fixture.h"
#include "launcher/build_config.h"
#include "platform/linux/process.h"

namespace {

using test::LauncherFixture;
using Calls = std::vector<std::string>;

// The log line written each time the launcher hides into the tray.
constexpr const char* kTrayLine = "Launcher minimized to tray. Click the tray icon to restore.";

// Builds a manifest that names only the client executable. Its link and auth fields stay empty,
// and OpenLinkByKey relies on that.
std::shared_ptr<manifest::Manifest> WithExecutable(std::string exe) {
  auto m = std::make_shared<manifest::Manifest>();
  m->Schema = 1;
  m->Project = "morvik-kz9";
  m->Client.Version = "1.0";
  m->Client.Channel = "zbt";
  m->Client.Executable = std::move(exe);
  return m;
}

class WindowShell : public LauncherFixture {
 protected:
  void SetUp() override {
    LauncherFixture::SetUp();
    // Registers the page functions so that host.call reaches the app.
    app->bindPageFunctions();
  }
  void setInstallDir(const std::string& d) {
    // The settings are copied, changed and set back whole.
    auto s = app->settings();
    s.InstallDir = d;
    app->setSettings(s);
  }
  common::Error playFromPage() {
    auto r = host.call("play");
    // play returns no value to the page. The outcome is only the error.
    EXPECT_TRUE(r.value.is_null());
    return r.error;
  }
  std::string lastCall() {
    auto c = desktop.calls();
    // Empty when the desktop has recorded nothing yet.
    return c.empty() ? std::string() : c.back();
  }
};

// ---- Game start ------------------------------------------------------------------

TEST_F(WindowShell, PlayErrorsLeaveTheWindowAlone) {
  struct Case {
    const char* name;
    std::string installDir;
    manifest::ManifestPtr manifest;
    std::string writeFile;  // relative to the client folder; empty: none
    common::Error startError;
    bool elevation;
    std::string want;
  };
  const std::string client = clientDir();
  // Each case ends in an error. Backslashes become slashes before the path check. A blank
  // executable falls back to the built-in system/qd.exe. A named executable is looked up as named,
  // even when the default file exists.
  const Case cases[] = {
      {"no client folder", "", launcher::bootstrapManifest(), "", {}, false, "root path is empty"},
      {"blank client folder", "  ", launcher::bootstrapManifest(), "", {}, false, "root path is empty"},
      {"executable leaves the folder",
       client,
       WithExecutable("../outside/game"),
       "",
       {},
       false,
       "unsafe path: ../outside/game"},
      {"executable leaves the folder with backslashes",
       client,
       WithExecutable("system\\..\\..\\x.exe"),
       "",
       {},
       false,
       "unsafe path: system/../../x.exe"},
      {"absolute executable", client, WithExecutable("/bin/sh"), "", {}, false, "unsafe path: /bin/sh"},
      {"drive letter", client, WithExecutable("C:\\game.exe"), "", {}, false, "unsafe path: C:/game.exe"},
      {"offline manifest, executable missing",
       client,
       launcher::bootstrapManifest(),
       "",
       {},
       false,
       "client executable is not found: " + client + "/system/qd.exe"},
      {"manifest without executable falls back to the default",
       client,
       WithExecutable("  "),
       "other/game",
       {},
       false,
       "client executable is not found: " + client + "/system/qd.exe"},
      {"named executable missing",
       client,
       WithExecutable("bin/game"),
       "system/qd.exe",
       {},
       false,
       "client executable is not found: " + client + "/bin/game"},
      {"start fails", client, launcher::bootstrapManifest(), "system/qd.exe",
       common::Error::FromErrno(ENOEXEC, "start " + client + "/system/qd.exe"), false,
       "start " + client + "/system/qd.exe: Exec format error"},
      {"start asks for elevation, none on this desktop", client, launcher::bootstrapManifest(), "system/qd.exe",
       common::Error::New("the requested operation requires elevation"), true,
       "ShellExecute " + client + "/system/qd.exe failed: elevation is not available on this desktop"},
  };
  // In order: files written by one case stay for the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A file written by one case is still there for the next, which is why the default executable
    // exists from the "start fails" case onward.
    if (!c.writeFile.empty()) test::WriteFile(client + "/" + c.writeFile, "#!/bin/sh\n");
    setInstallDir(c.installDir);
    app->setManifest(c.manifest);
    desktop.scriptStartError(c.startError);
    // Scripts whether the desktop reports that the start error asks for elevation.
    desktop.scriptElevationRequired(c.elevation);
    const size_t callsBefore = desktop.calls().size();

    EXPECT_EQ(playFromPage().message(), c.want);
    // Errors go back to the page only. Nothing is logged.
    EXPECT_TRUE(log().empty()) << log().front();
    Calls after = desktop.calls();
    for (size_t i = callsBefore; i < after.size(); ++i) {
      // The only desktop calls a failing play may make are process starts. A tray icon, hiding or
      // minimizing would mean the window was touched.
      EXPECT_EQ(after[i].rfind("startProcess ", 0), 0u) << after[i];  // no tray, no hiding
    }
  }
}

TEST_F(WindowShell, PlayStartsTheExecutableInItsFolderAndHidesInTheTray) {
  const std::string exe = clientDir() + "/system/qd.exe";
  test::WriteFile(exe, "#!/bin/sh\n");
  ASSERT_TRUE(playFromPage().ok());
  // The executable starts in its own folder, then the tray icon is added and the window hides.
  EXPECT_EQ(desktop.calls(), (Calls{"startProcess " + exe + " in " + clientDir() + "/system",
                                    "addTrayIcon MORVIK Launcher", "hideWindow"}));
  EXPECT_EQ(log(), (Calls{"Client started: " + exe, kTrayLine}));

  // A second start starts a second game and hides again; the icon stays the one.
  ASSERT_TRUE(playFromPage().ok());
  Calls calls = desktop.calls();
  // The second play adds only a start and a hide, which makes five calls in all, because the icon
  // from the first play is still there.
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[3], "startProcess " + exe + " in " + clientDir() + "/system");
  EXPECT_EQ(calls[4], "hideWindow");
  EXPECT_EQ(log().size(), 4u);

  // At exit the icon goes.
  app->removeTrayIcon();
  EXPECT_EQ(lastCall(), "removeTrayIcon");
}

TEST_F(WindowShell, ExecutableWithEitherSlashStartsTheSameFile) {
  const std::string exe = clientDir() + "/bin/x64/game";
  test::WriteFile(exe, "#!/bin/sh\n");
  // All three spellings name the same file once backslashes become slashes and dot parts and
  // doubled slashes are dropped.
  for (const char* written : {"bin/x64/game", "bin\\x64\\game", "./bin//x64/game"}) {
    SCOPED_TRACE(written);
    app->setManifest(WithExecutable(written));
    ASSERT_TRUE(app->play().ok());
    auto calls = desktop.calls();
    // The most recent call whose text begins with "start".
    auto it = std::find_if(calls.rbegin(), calls.rend(), [](const std::string& c) { return c.starts_with("start"); });
    ASSERT_NE(it, calls.rend());
    EXPECT_EQ(*it, "startProcess " + exe + " in " + clientDir() + "/bin/x64");
    // The tray line follows the start line, so the start line is second from the end.
    EXPECT_EQ(log()[log().size() - 2], "Client started: " + exe);
  }
}

TEST_F(WindowShell, AFolderAtTheExecutablePathPassesTheExistenceTest) {
  // A folder stands where the default executable should be.
  ASSERT_EQ(::mkdir(clientDir().c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((clientDir() + "/system").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((clientDir() + "/system/qd.exe").c_str(), 0755), 0);
  // The existence check accepts the folder, so the start is attempted, and its scripted error
  // comes back unchanged.
  desktop.scriptStartError(common::Error::FromErrno(EACCES, "start " + clientDir() + "/system/qd.exe"));
  EXPECT_EQ(app->play().message(), "start " + clientDir() + "/system/qd.exe: Permission denied");
  EXPECT_EQ(lastCall(), "startProcess " + clientDir() + "/system/qd.exe in " + clientDir() + "/system");
}

TEST_F(WindowShell, TrayClickRestoresOnTheUIThread) {
  test::WriteFile(clientDir() + "/system/qd.exe", "#!/bin/sh\n");
  ASSERT_TRUE(app->play().ok());
  ASSERT_EQ(lastCall(), "hideWindow");

  // Hold the UI thread: the click must queue its restore behind it.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> holding;
  // The UI thread signals that it is blocked and then waits for the release.
  host.dispatch([&holding, released] {
    holding.set_value();
    released.wait();
  });
  holding.get_future().wait();
  // The click comes from the test thread while the UI thread is blocked, so the restore must not
  // run until the queued work is drained.
  desktop.clickTray();
  EXPECT_EQ(lastCall(), "hideWindow");
  release.set_value();
  host.drain();
  EXPECT_EQ(lastCall(), "showWindow");

  // The icon stays after a restore: the next start hides without a second icon.
  ASSERT_TRUE(app->play().ok());
  // Across both plays only one tray icon was ever added.
  int icons = 0;
  for (const auto& c : desktop.calls()) icons += c.starts_with("addTrayIcon") ? 1 : 0;
  EXPECT_EQ(icons, 1);
  EXPECT_EQ(lastCall(), "hideWindow");
  EXPECT_EQ(log().back(), kTrayLine);
  desktop.clickTray();
  host.drain();
  EXPECT_EQ(lastCall(), "showWindow");
}

TEST_F(WindowShell, RefusedTrayIconMinimizesInsteadOfHiding) {
  test::WriteFile(clientDir() + "/system/qd.exe", "#!/bin/sh\n");
  desktop.scriptTrayError(common::Error::New("no notification area"));
  ASSERT_TRUE(app->play().ok());
  // The calls are the start, the refused icon and a minimize in its place.
  Calls calls = desktop.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[1], "addTrayIcon MORVIK Launcher");
  EXPECT_EQ(calls[2], "minimize");
  EXPECT_EQ(log().back(), "Tray icon could not be added: no notification area. Launcher minimized instead.");
  app->removeTrayIcon();
  // No icon was added, so removing it makes no desktop call.
  EXPECT_EQ(lastCall(), "minimize");  // nothing to remove

  // The next start offers the icon again.
  ASSERT_TRUE(app->play().ok());
  calls = desktop.calls();
  // The second play tries the icon again. This time it is added, and the window hides.
  ASSERT_EQ(calls.size(), 6u);
  EXPECT_EQ(calls[4], "addTrayIcon MORVIK Launcher");
  EXPECT_EQ(calls[5], "hideWindow");
  EXPECT_EQ(log().back(), kTrayLine);
}

// ---- Window commands -----------------------------------------------------------

TEST_F(WindowShell, WindowCommandsFromThePage) {
  // The window's names close the page's list.
  Calls names = host.boundNames();
  ASSERT_GE(names.size(), 4u);
  // The page's list ends with the four window functions in this order.
  EXPECT_EQ(Calls(names.end() - 4, names.end()), (Calls{"openLink", "minimizeWindow", "closeWindow", "dragWindow"}));
  // Preparing the window for the tray makes no desktop call, while making it borderless makes one.
  app->subclassForTray();
  app->makeBorderlessWindow();
  EXPECT_EQ(desktop.calls(), (Calls{"makeBorderless"}));
  for (const auto& [name, call] :
       std::vector<std::pair<std::string, std::string>>{{"minimizeWindow", "minimize"}, {"dragWindow", "beginDrag"}}) {
    auto r = host.call(name);
    EXPECT_TRUE(r.error.ok()) << name;
    EXPECT_TRUE(r.value.is_null()) << name;
    EXPECT_EQ(lastCall(), call);
  }
  // Minimizing is not the tray.
  app->removeTrayIcon();
  EXPECT_EQ(desktop.calls(), (Calls{"makeBorderless", "minimize", "beginDrag"}));
  EXPECT_TRUE(log().empty());
}

TEST(WindowShellWithoutView, CommandsDoNothing) {
  test::TempDir dir;
  platform::FakeDesktop desktop;
  // This app has no host, so there is no window.
  launcher::AppState app(desktop);
  launcher::Settings s;
  s.InstallDir = dir.sub("client");
  app.setSettings(s);
  app.setManifest(launcher::bootstrapManifest());
  test::WriteFile(dir.sub("client/system/qd.exe"), "#!/bin/sh\n");

  app.subclassForTray();
  app.makeBorderlessWindow();
  EXPECT_TRUE(app.minimizeWindow().ok());
  EXPECT_TRUE(app.closeWindow().ok());
  EXPECT_TRUE(app.dragWindow().ok());
  app.minimizeToTray();
  app.removeTrayIcon();
  // Without a window, every command succeeds or returns quietly and reaches no desktop call, not
  // even the minimize to tray.
  EXPECT_TRUE(desktop.calls().empty());
}

TEST(WindowShellLoop, CloseWindowEndsTheMessageLoop) {
  platform::FakeHost host;
  platform::FakeDesktop desktop;
  launcher::AppState app(desktop);
  app.setHost(&host);
  app.bindPageFunctions();
  // The host's message loop runs on its own thread, and closeWindow is sent to run inside it.
  auto loop = std::async(std::launch::async, [&host] { host.run(); });
  std::promise<platform::CallResult> result;
  host.dispatch([&] { result.set_value(platform::CallResult{nullptr, app.closeWindow()}); });
  EXPECT_TRUE(result.get_future().get().error.ok());
  // A loop that keeps running is stopped after 30 seconds, so a hang becomes a failure instead of
  // stopping the suite.
  if (loop.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    ADD_FAILURE() << "the message loop still runs after closeWindow";
    host.terminate();
  }
  loop.get();
  // Closing ends the loop without any desktop call.
  EXPECT_TRUE(desktop.calls().empty());
}

// ---- Links ---------------------------------------------------------------------

TEST_F(WindowShell, OpenLinkByKey) {
  auto m = WithExecutable("");
  m->Links.Site = "https://site.example/";
  m->Links.Forum = "";
  m->Links.Account = "https://links-account.example/";
  // The map link is not a web address. It is looked up silently in the cases and then refused with
  // a log line below.
  m->Links.Map = "file:///etc/passwd";
  m->Auth.AccountURL = "https://auth-account.example/";
  // The same manifest without auth.accountUrl, so the account key falls back to the links field.
  auto noAuth = std::make_shared<manifest::Manifest>(*m);
  noAuth->Auth.AccountURL = "";

  const std::string site = launcher::kSiteURL;
  struct Case {
    const char* name;
    manifest::ManifestPtr manifest;
    std::string key;
    std::string opened;  // empty: nothing opens
  };
  // Link keys are matched exactly, in lower case. With no manifest, each key gets a built-in
  // address with a trailing slash. An empty link or an unknown key opens nothing and logs nothing.
  // For the map, the offline bootstrap manifest gives the same address as having no manifest.
  const Case cases[] = {
      {"site", m, "site", "https://site.example/"},
      {"account prefers auth.accountUrl", m, "account", "https://auth-account.example/"},
      {"account without auth.accountUrl", noAuth, "account", "https://links-account.example/"},
      {"empty forum link", m, "forum", ""},
      {"capital letter", m, "Site", ""},
      {"unknown key", m, "news", ""},
      {"empty key", m, "", ""},
      {"no manifest: site", nullptr, "site", site + "/"},
      {"no manifest: forum", nullptr, "forum", std::string(launcher::kForumURL) + "/"},
      {"no manifest: account", nullptr, "account", std::string(launcher::kAccountURL) + "/"},
      {"no manifest: map", nullptr, "map", site + "/map/"},
      {"no manifest: unknown key", nullptr, "MAP", ""},
      {"offline manifest: map", launcher::bootstrapManifest(), "map", site + "/map/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app->setManifest(c.manifest);
    const size_t before = desktop.calls().size();
    auto r = host.call("openLink", nlohmann::json::array({c.key}));
    EXPECT_TRUE(r.error.ok());
    EXPECT_TRUE(r.value.is_null());
    Calls calls = desktop.calls();
    if (c.opened.empty()) {
      EXPECT_EQ(calls.size(), before);
    } else {
      ASSERT_EQ(calls.size(), before + 1);
      EXPECT_EQ(calls.back(), "openURL " + c.opened);
    }
  }
  // None of the lookups above logged anything.
  EXPECT_TRUE(log().empty());

  // A manifest link that is not a web address is refused with one line.
  app->setManifest(m);
  const size_t before = desktop.calls().size();
  app->openLink("map");
  EXPECT_EQ(desktop.calls().size(), before);
  // The refused link is logged once, with the address it would have opened.
  EXPECT_EQ(log(), (Calls{"Link not opened (only http and https addresses are opened): file:///etc/passwd"}));

  // The page must pass the key as one text.
  for (const auto& args : {nlohmann::json::array(), nlohmann::json::array({1}), nlohmann::json::array({"a", "b"})}) {
    EXPECT_EQ(host.call("openLink", args).error.message(), "openLink expects one text argument: the link key")
        << args.dump();
  }
  EXPECT_EQ(desktop.calls().size(), before);
}

TEST_F(WindowShell, OnlyWebAddressesAreOpened) {
  struct Case {
    std::string url;
    bool opens;
  };
  // Only an http or https scheme followed by "://" is accepted. Letter case is ignored,
  // surrounding spaces are not trimmed, and a character that only folds to an ASCII letter does
  // not count.
  const Case cases[] = {
      {"https://morvik.example/", true},
      {"http://127.0.0.1:8080/cb?x=1", true},
      {"HTTP://MORVIK.EXAMPLE/", true},
      {"HtTpS://morvik.example", true},
      {"javascript:alert(1)", false},
      {"JavaScript:alert(document.cookie)", false},
      {"file:///etc/passwd", false},
      {"data:text/html,<script>alert(1)</script>", false},
      {"", false},
      {"   ", false},
      {" https://morvik.example/", false},  // not a scheme: values are not trimmed
      {"httpſ://morvik.example/", false},   // folds to "https" but is no scheme
      {"https//morvik.example", false},
      {"ftp://morvik.example/", false},
      {"://morvik.example", false},
      {"http", false},
      {"smb://host/share", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(launcher::isWebURL(c.url), c.opens);
    const size_t callsBefore = desktop.calls().size();
    const size_t linesBefore = log().size();
    common::Error err = app->openExternalURL(c.url);
    if (c.opens) {
      EXPECT_TRUE(err.ok()) << err.message();
      EXPECT_EQ(lastCall(), "openURL " + c.url);
      EXPECT_EQ(log().size(), linesBefore);
    } else {
      // A refusal both returns an error and writes one log line, and no desktop call is made.
      EXPECT_EQ(err.message(), "not an http or https address: " + c.url);
      EXPECT_EQ(desktop.calls().size(), callsBefore);
      ASSERT_EQ(log().size(), linesBefore + 1);
      EXPECT_EQ(log().back(), "Link not opened (only http and https addresses are opened): " + c.url);
    }
  }
}

// Fields of a present manifest are returned as they stand, even when empty or blank. Built-in
// addresses are used only when there is no manifest at all.
TEST(LinkAddress, ManifestFieldsAreUsedWhole) {
  auto m = std::make_shared<manifest::Manifest>();
  // Empty fields are not replaced by the built-in addresses.
  for (const char* key : {"site", "forum", "account", "map"}) EXPECT_EQ(launcher::linkAddress(m, key), "") << key;
  m->Auth.AccountURL = " ";  // not empty: used as it stands
  m->Links.Account = "https://links-account.example/";
  EXPECT_EQ(launcher::linkAddress(m, "account"), " ");
}

// ---- A real game process -------------------------------------------------------

// The test desktop with real process starts.
class ProcessDesktop : public platform::FakeDesktop {
 public:
  common::Error startProcess(const std::string& program, const std::vector<std::string>& args,
                             const std::string& workDir) override {
    // The call is still recorded, so the call list checks work as with the plain fake.
    FakeDesktop::startProcess(program, args, workDir);
    auto pid = platform::proc::StartDetached(program, args, workDir);
    // Success is an empty error. A failed start returns the process module's own error.
    return pid ? common::Error() : pid.error();
  }
};

// Waits for a file that the started program writes last; gives up after a long
// time so that a program that never runs fails the test instead of hanging it.
bool WaitForFile(const std::string& path) {
  // 600 waits of 50 ms give up after 30 seconds.
  for (int i = 0; i < 600; ++i) {
    if (test::Exists(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// Splits on newlines, dropping the newline characters.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(GameProcess, StartsInItsOwnFolderWithNullStreams) {
  test::TempDir dir;
  ::setenv("APPDATA", dir.sub("appdata").c_str(), 1);
  platform::FakeHost host;
  // The host runs its own UI thread here, so work dispatched by play runs without a manual drain.
  host.startUIThread();
  ProcessDesktop desktop;
  {
    launcher::AppState app(desktop);
    app.setHost(&host);
    // A client folder given relative to the launcher's current folder.
    const std::string client = dir.sub("client folder");
    // The install folder is given relative to the current folder, to check that the launcher turns
    // it into an absolute path.
    const std::string relative = std::filesystem::relative(client, std::filesystem::current_path()).string();
    ASSERT_NE(relative.front(), '/');
    launcher::Settings s;
    s.InstallDir = relative;
    app.setSettings(s);
    // The backslash in the executable name must be read as a folder separator.
    app.setManifest(WithExecutable("game\\run.sh"));

    // The game writes what it sees into its working folder, then renames the file
    // into place so the test never reads half of it.
    const std::string script =
        "#!/bin/sh\n"
        "in=$(readlink /proc/$$/fd/0)\n"
        "out=$(readlink /proc/$$/fd/1)\n"
        "err=$(readlink /proc/$$/fd/2)\n"
        "printf '%s\\n' \"$(pwd -P)\" \"$#\" \"$in\" \"$out\" \"$err\" >seen.tmp\n"
        "mv seen.tmp seen.txt\n";
    test::WriteFile(client + "/game/run.sh", script);
    ASSERT_EQ(::chmod((client + "/game/run.sh").c_str(), 0755), 0);

    ASSERT_TRUE(app.play().ok());
    ASSERT_TRUE(WaitForFile(client + "/game/seen.txt"));
    // pwd -P resolves symbolic links, so the expected folder is resolved the same way.
    const std::string gameDir = std::filesystem::canonical(client + "/game").string();
    EXPECT_EQ(Lines(test::ReadFile(client + "/game/seen.txt")),
              (Calls{gameDir, "0", "/dev/null", "/dev/null", "/dev/null"}));
    const std::string absolute = std::filesystem::absolute(client).lexically_normal().string() + "/game/run.sh";
    // The log names the absolute, normalized path of the executable.
    EXPECT_EQ(app.getState().Log, (Calls{"Client started: " + absolute, kTrayLine}));
    EXPECT_EQ(desktop.calls().back(), "hideWindow");

    // A folder at the executable's place cannot be started: the system's error.
    app.setManifest(WithExecutable("game"));
    common::Error err = app.play();
    EXPECT_EQ(err.kind(), common::ErrorKind::kSystem);
    EXPECT_EQ(err.sysCode(), EACCES) << err.message();
    EXPECT_EQ(app.getState().Log.size(), 2u);
    // Queued UI work finishes before the app leaves its scope, which closes before the UI thread
    // stops.
    host.drain();
  }
  host.stopUIThread();
}

}  // namespace
