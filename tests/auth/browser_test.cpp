// The whole browser sign-in with a real browser: headless Chromium plays the
// system browser that the launcher opens. It loads the fake account site over
// HTTPS, follows its redirect to the launcher's loopback callback and shows the
// launcher's reply, which the test reads from the page's DOM.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "auth_fixture.h"
#include "login_support.h"

namespace {

using fake_account::StartMode;
using test::AuthFixture;
using namespace std::chrono_literals;

const char* Chromium() {
  const char* env = ::getenv("CHROMIUM");
  return env != nullptr && *env != '\0' ? env : "/usr/bin/chromium";
}

// One headless Chromium per `open`, each in a process group of its own with a
// fresh profile; every one still running is killed when the browser goes away.
class Browser {
 public:
  Browser(std::string folder, std::string spki) : folder_(std::move(folder)), spki_(std::move(spki)) {}
  ~Browser() { killAll(); }

  // Starts Chromium on `url`; it prints the final page's DOM and exits.
  common::Error open(const std::string& url) {
    int n = 0;
    {
      std::lock_guard<std::mutex> lock(mu_);
      n = count_++;
    }
    const std::string profile = folder_ + "/profile-" + std::to_string(n);
    const std::string dom = folder_ + "/dom-" + std::to_string(n) + ".html";
    const std::string err = folder_ + "/chromium-" + std::to_string(n) + ".log";
    std::vector<std::string> args = {Chromium(),
                                     "--headless",
                                     "--no-sandbox",
                                     "--disable-gpu",
                                     "--disable-quic",
                                     "--no-first-run",
                                     "--disable-background-networking",
                                     "--disable-component-update",
                                     "--disable-sync",
                                     "--user-data-dir=" + profile,
                                     "--ignore-certificate-errors-spki-list=" + spki_,
                                     "--dump-dom",
                                     url};
    // Everything the child needs is made before fork: it only opens, dups and execs.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env = {"HOME=" + folder_};
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::string_view(*e).rfind("HOME=", 0) != 0) env.emplace_back(*e);
    }
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid < 0) return common::Error::FromErrno(errno, "fork");
    if (pid == 0) {
      ::setpgid(0, 0);
      int out = ::open(dom.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int log = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(out, 1);
      ::dup2(log, 2);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::setpgid(pid, pid);
    std::lock_guard<std::mutex> lock(mu_);
    running_.push_back({pid, dom, err});
    return {};
  }

  // Waits for the n-th browser (from 0) to exit and returns the DOM it printed;
  // with `wantPage`, a missing page fails the test and shows Chromium's log.
  std::string dom(size_t n, bool wantPage = true) {
    Run r;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (n >= running_.size()) {
        ADD_FAILURE() << "no browser number " << n;
        return "";
      }
      r = running_[n];
    }
    for (int i = 0; i < 600; ++i) {
      int status = 0;
      pid_t done = ::waitpid(r.pid, &status, WNOHANG);
      if (done == r.pid || done < 0) break;
      std::this_thread::sleep_for(100ms);
    }
    ::kill(-r.pid, SIGKILL);  // its helpers too
    std::string page = test::Exists(r.dom) ? test::ReadFile(r.dom) : "";
    if (wantPage && page.find("<body") == std::string::npos && test::Exists(r.log)) {
      ADD_FAILURE() << "Chromium printed no page (\"" << page << "\"); its log:\n" << test::ReadFile(r.log);
    }
    return page;
  }

  // What the n-th browser wrote to its error output.
  std::string log(size_t n) {
    std::lock_guard<std::mutex> lock(mu_);
    return n < running_.size() && test::Exists(running_[n].log) ? test::ReadFile(running_[n].log) : "";
  }

  size_t started() {
    std::lock_guard<std::mutex> lock(mu_);
    return running_.size();
  }

 private:
  struct Run {
    pid_t pid = 0;
    std::string dom;
    std::string log;
  };
  void killAll() {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& r : running_) {
      ::kill(-r.pid, SIGKILL);
      ::waitpid(r.pid, nullptr, 0);
    }
  }

  std::string folder_;
  std::string spki_;
  std::mutex mu_;
  std::vector<Run> running_;
  int count_ = 0;
};

class BrowserTest : public AuthFixture {
 protected:
  void SetUp() override {
    if (::access(Chromium(), X_OK) != 0) GTEST_SKIP() << "no Chromium at " << Chromium();
    AuthFixture::SetUp();
    // The browser trusts exactly the fake site's key, nothing else.
    const std::string spkiFile = dir.sub("spki.txt");
    ASSERT_EQ(test::Shell("openssl x509 -in '" + certs_->certFile +
                          "' -pubkey -noout | openssl pkey -pubin -outform der | openssl dgst -sha256 -binary | "
                          "openssl base64 -A > '" +
                          spkiFile + "'"),
              0);
    browser = std::make_unique<Browser>(dir.sub("browser"), test::ReadFile(spkiFile));
    test::Shell("mkdir -p '" + dir.sub("browser") + "'");
    desktop.setURLOpener([this](const std::string& url) {
      common::Error err = browser->open(url);
      opened.add(url);  // only now may the test ask for the page
      return err;
    });
    service->setSignIn("player@morvik.example", "tok-browser-5be1-secret");
  }
  void TearDown() override {
    browser.reset();  // kills every browser still running, on every path
    if (app) AuthFixture::TearDown();
  }

  void finishFlows() {
    auto done = std::async(std::launch::async, [this] { app->waitForTasks(); });
    ASSERT_EQ(done.wait_for(120s), std::future_status::ready) << "the sign-in did not end";
  }
  std::string lastLog() {
    auto l = log();
    return l.empty() ? "" : l.back();
  }

  std::unique_ptr<Browser> browser;
  test::OpenedURLs opened;
};

TEST_F(BrowserTest, SignInWithTheSystemBrowser) {
  app->loginSSO();
  auto a = test::ParseStart(opened.wait());
  ASSERT_GT(a.port, 0);
  const std::string page = browser->dom(0);
  EXPECT_NE(page.find("<title>MORVIK Launcher</title>"), std::string::npos) << page;
  EXPECT_NE(page.find("<h1>Вход выполнен</h1>"), std::string::npos) << page;
  EXPECT_NE(page.find("Можно вернуться в лаунчер."), std::string::npos);
  finishFlows();

  EXPECT_EQ(log(),
            (std::vector<std::string>{"Opening account SSO in browser...", "SSO session: player@morvik.example"}));
  auto snap = snapshot();
  EXPECT_EQ(snap["authenticated"], true);
  EXPECT_EQ(snap["authStatus"], "player@morvik.example");
  EXPECT_EQ(storedToken(), "tok-browser-5be1-secret");
  expectSecretKept("tok-browser-5be1-secret");
  auto starts = service->requests("/auth/launcher/start");
  ASSERT_EQ(starts.size(), 1u);  // the browser went through the account site
  EXPECT_EQ(test::Connect(a.port), -1) << "the callback port is still open";
}

TEST_F(BrowserTest, RefusedCallbacks) {
  struct Case {
    StartMode mode;
    std::string wantPage;
    std::string wantError;
  };
  const Case cases[] = {
      {StartMode::kWrongState, "Invalid launcher state.", "invalid launcher state"},
      {StartMode::kNoCode, "Launcher code is missing.", "launcher code is missing"},
  };
  size_t nth = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wantError);
    service->setStartMode(c.mode);
    app->loginSSO();
    auto a = test::ParseStart(opened.wait(++nth));
    ASSERT_GT(a.port, 0);
    const std::string page = browser->dom(nth - 1);
    EXPECT_NE(page.find(c.wantPage), std::string::npos) << page;
    finishFlows();
    EXPECT_EQ(lastLog(), "SSO login error: " + c.wantError);
    EXPECT_EQ(snapshot()["authStatus"], "Вход не выполнен");
    EXPECT_EQ(app->authToken(), "");
    EXPECT_EQ(test::Connect(a.port), -1);
  }
  EXPECT_TRUE(service->requests("/api/launcher/exchange").empty());
}

// The account site sends the browser to another path of the listener: 404,
// and the sign-in goes on waiting until the browser comes back right.
TEST_F(BrowserTest, AnotherPathThenTheCallback) {
  service->setStartMode(StartMode::kOtherPath);
  app->loginSSO();
  const std::string url = opened.wait();
  auto a = test::ParseStart(url);
  ASSERT_GT(a.port, 0);
  const std::string page = browser->dom(0, /*wantPage=*/false);
  EXPECT_EQ(page.find("Вход выполнен"), std::string::npos) << page;
  EXPECT_NE(browser->log(0).find("ERR_HTTP_RESPONSE_CODE_FAILURE"), std::string::npos);  // the browser got the 404
  EXPECT_EQ(log(), std::vector<std::string>{"Opening account SSO in browser..."});
  auto r = test::Browse("http://127.0.0.1:" + std::to_string(a.port) + "/elsewhere", "");  // the 404, read directly
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, 404);

  service->setStartMode(StartMode::kRedirect);
  ASSERT_TRUE(browser->open(url).ok());  // the player opens the page again
  EXPECT_NE(browser->dom(1).find("Вход выполнен"), std::string::npos);
  finishFlows();
  EXPECT_EQ(lastLog(), "SSO session: player@morvik.example");
  EXPECT_EQ(test::Connect(a.port), -1);
}

// The player opens the account page again while the first callback's code is
// being exchanged: that browser gets its page at once, and the sign-in ends
// with the first code.
TEST_F(BrowserTest, SecondCallbackWhileTheFirstIsHandled) {
  app->authLimits.exchange = 120s;  // the exchange below ends when the test says so
  service->setExchangeAnswer(
      fake_account::Answer{200, R"({"ok":true,"token":"tok-browser-5be1-secret","user":{"email":"first@example"}})",
                           "application/json", 90s});
  app->loginSSO();
  const std::string url = opened.wait();
  auto a = test::ParseStart(url);
  ASSERT_GT(a.port, 0);
  EXPECT_NE(browser->dom(0).find("Вход выполнен"), std::string::npos);
  while (service->requests("/api/launcher/exchange").empty()) std::this_thread::sleep_for(10ms);

  ASSERT_TRUE(browser->open(url).ok());
  EXPECT_NE(browser->dom(1).find("Вход выполнен"), std::string::npos);
  EXPECT_EQ(log(), std::vector<std::string>{"Opening account SSO in browser..."});  // still exchanging
  service->endDelays();
  finishFlows();
  EXPECT_EQ(lastLog(), "SSO session: first@example");
  EXPECT_EQ(service->requests("/api/launcher/exchange").size(), 1u);
  EXPECT_EQ(service->requests("/auth/launcher/start").size(), 2u);
  EXPECT_EQ(test::Connect(a.port), -1);
}

}  // namespace
