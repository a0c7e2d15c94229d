// Browser sign-in with the loopback callback, the test playing the browser with
// an HTTP client that follows redirects (the real browser is in browser_test).
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "auth_fixture.h"
#include "launcher/auth.h"
#include "login_support.h"

namespace {

using fake_account::Answer;
using fake_account::StartMode;
using test::AuthFixture;
using namespace std::chrono_literals;

constexpr const char* kNewToken = "tok-new-9d2b7c-secret";
constexpr const char* kOldToken = "tok-old-41aa0e-secret";
constexpr const char* kDonePage =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>MORVIK Launcher</title></head>"
    "<body style=\"font-family:'Segoe UI',sans-serif;background:#101816;color:#eef4ea;padding:32px\">"
    "<h1>Вход выполнен</h1><p>Можно вернуться в лаунчер.</p></body></html>";

class LoginTest : public AuthFixture {
 protected:
  void SetUp() override {
    AuthFixture::SetUp();
    desktop.setURLOpener([this](const std::string& url) {
      opened.add(url);
      return common::Error();
    });
    service->setSignIn("player@morvik.example", kNewToken);
  }

  // Starts a sign-in and returns the address it opened in the browser.
  test::StartAddress start(size_t nth = 1) {
    app->loginSSO();
    std::string url = opened.wait(nth);
    EXPECT_FALSE(url.empty()) << "nothing was opened";
    auto a = test::ParseStart(url);
    EXPECT_GT(a.port, 0) << url;
    return a;
  }
  std::string startURL(size_t nth = 1) { return opened.wait(nth); }

  // Waits for every sign-in to end; fails the test when that takes far longer
  // than any of the flow's limits.
  void finishFlows() {
    auto done = std::async(std::launch::async, [this] { app->waitForTasks(); });
    ASSERT_EQ(done.wait_for(60s), std::future_status::ready) << "a sign-in did not end";
  }

  std::string lastLog() {
    auto l = log();
    return l.empty() ? "" : l.back();
  }

  test::OpenedURLs opened;
};

TEST(StartAddress, RandomState) {
  auto a = launcher::randomState();
  auto b = launcher::randomState();
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(b.ok());
  EXPECT_TRUE(std::regex_match(a.value(), std::regex("^[A-Za-z0-9_-]{43}$"))) << a.value();
  EXPECT_NE(a.value(), b.value());
}

TEST(StartAddress, QueryKeysSortedAndReplaced) {
  const std::string cb = "http://127.0.0.1:5555/launcher/sso/callback";
  const std::string encCb = "http%3A%2F%2F127.0.0.1%3A5555%2Flauncher%2Fsso%2Fcallback";
  struct Case {
    std::string accountUrl;
    std::string want;
  };
  const Case cases[] = {
      {"https://acc.example/", "https://acc.example/auth/launcher/start?callback=" + encCb + "&state=S-_1"},
      // The base's own query stays, sorted in, re-encoded; "state" and "callback" are replaced.
      {"https://acc.example/x?zeta=1&state=old&a+b=c%2Fd&callback=evil",
       "https://acc.example/x?a+b=c%2Fd&callback=" + encCb + "&state=S-_1&zeta=1"},
  };
  for (const auto& c : cases) {
    auto m = std::make_shared<manifest::Manifest>();
    m->Auth.AccountURL = c.accountUrl;
    auto got = launcher::launcherStartURL(m, "S-_1", cb);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got.value(), c.want);
  }
  // A base with a query: the path lands in the query by plain concatenation,
  // here inside the "state" that is replaced.
  auto m = std::make_shared<manifest::Manifest>();
  m->Links.Account = "https://acc.example/?lang=ru&state=x";
  m->Auth.AccountURL = "";
  auto got = launcher::launcherStartURL(m, "S", cb);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got.value(), "https://acc.example/?callback=" + encCb + "&lang=ru&state=S");

  m->Links.Account = "https://acc ount.example/";
  EXPECT_FALSE(launcher::launcherStartURL(m, "S", cb).ok());
}

// The whole sign-in: start page, redirect to the callback, code exchange,
// token stored protected, and the page shows the e-mail.
TEST_F(LoginTest, SignInThroughTheStartPage) {
  app->setAuthToken(kOldToken);
  auto a = start();
  const std::string url = startURL();
  EXPECT_TRUE(log().size() >= 1 && log()[0] == "Opening account SSO in browser...");

  auto page = test::Browse(url, certs_->caFile);
  ASSERT_TRUE(page.ok()) << page.error().message();
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->body, kDonePage);
  finishFlows();

  EXPECT_EQ(log(),
            (std::vector<std::string>{"Opening account SSO in browser...", "SSO session: player@morvik.example"}));
  auto snap = snapshot();
  EXPECT_EQ(snap["authenticated"], true);
  EXPECT_EQ(snap["authEmail"], "player@morvik.example");
  EXPECT_EQ(snap["authStatus"], "player@morvik.example");
  EXPECT_EQ(app->authToken(), kNewToken);
  EXPECT_EQ(storedToken(), kNewToken);  // saved, and only in protected form
  expectSecretKept(kNewToken);
  expectSecretKept(kOldToken);

  auto exchanges = service->requests("/api/launcher/exchange");
  ASSERT_EQ(exchanges.size(), 1u);
  EXPECT_EQ(exchanges[0].method, "POST");
  EXPECT_EQ(exchanges[0].accept, "application/json");
  EXPECT_EQ(exchanges[0].contentType, "application/json");
  EXPECT_TRUE(std::regex_match(exchanges[0].body,
                               std::regex("^\\{\"code\":\"code-[A-Za-z0-9]+\",\"state\":\"" + a.state + "\"\\}$")))
      << exchanges[0].body;
  auto starts = service->requests("/auth/launcher/start");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_TRUE(starts[0].authorization.empty());  // the browser carries no token

  // The session the sign-in made is the one the service confirms.
  EXPECT_TRUE(app->refreshSession().ok());
  EXPECT_EQ(snapshot()["authEmail"], "player@morvik.example");

  EXPECT_EQ(test::Connect(a.port), -1) << "the callback port is still open";
}

TEST_F(LoginTest, CodeWithBlanksIsTrimmed) {
  service->setNextCode("  c0de-42 ");
  auto a = start();
  auto page = test::Browse(startURL(), certs_->caFile);
  ASSERT_TRUE(page.ok());
  EXPECT_EQ(page->body, kDonePage);
  finishFlows();
  auto exchanges = service->requests("/api/launcher/exchange");
  ASSERT_EQ(exchanges.size(), 1u);
  EXPECT_EQ(exchanges[0].body, "{\"code\":\"c0de-42\",\"state\":\"" + a.state + "\"}");
  EXPECT_EQ(snapshot()["authEmail"], "player@morvik.example");
}

// The first callback decides; every reply is the listener's own.
TEST_F(LoginTest, CallbackReplies) {
  struct Case {
    const char* name;
    std::string method;
    // Query of the callback; "{state}" stands for the flow's state value.
    std::string query;
    std::string path;
    int wantStatus;
    std::string wantBody;
    std::string wantError;  // the flow's error, "" when it keeps waiting
  };
  const std::vector<Case> cases = {
      {"wrong case of the state", "GET", "state={STATE}&code=abc", "/launcher/sso/callback", 403,
       "Invalid launcher state.", "invalid launcher state"},
      {"no state", "GET", "code=abc", "/launcher/sso/callback", 403, "Invalid launcher state.",
       "invalid launcher state"},
      {"second state parameter does not count", "GET", "state=x&state={state}&code=abc", "/launcher/sso/callback", 403,
       "Invalid launcher state.", "invalid launcher state"},
      {"no code", "GET", "state={state}", "/launcher/sso/callback", 400, "Launcher code is missing.",
       "launcher code is missing"},
      {"blank code", "POST", "state={state}&code=+%20%09", "/launcher/sso/callback", 400, "Launcher code is missing.",
       "launcher code is missing"},
      {"unknown code (any method reaches the handler)", "POST", "state={state}&code=nope", "/launcher/sso/callback",
       200, kDonePage, "SSO exchange HTTP 400"},
  };
  size_t nth = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app->setAuthToken(kOldToken);
    auto a = start(++nth);
    std::string q = std::regex_replace(c.query, std::regex("\\{state\\}"), a.state);
    std::string upper = a.state;
    for (char& ch : upper)
      ch = static_cast<char>(std::islower(static_cast<unsigned char>(ch)) ? std::toupper(ch) : std::tolower(ch));
    q = std::regex_replace(q, std::regex("\\{STATE\\}"), upper);
    auto r = test::Browse(test::CallbackURL(a, q), "", c.method);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->status, c.wantStatus);
    EXPECT_EQ(r->body, c.wantBody);
    finishFlows();
    EXPECT_EQ(lastLog(), "SSO login error: " + c.wantError);
    EXPECT_EQ(snapshot()["authStatus"], "Вход не выполнен");
    EXPECT_EQ(app->authToken(), kOldToken);  // a failed sign-in leaves the token alone
    EXPECT_EQ(test::Connect(a.port), -1);
  }
}

TEST_F(LoginTest, HeadersOfTheReplies) {
  auto a = start();
  httplib::Client cli("127.0.0.1", a.port);
  auto other = cli.Get("/launcher/sso/other?state=" + a.state + "&code=x");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 404);  // the flow goes on waiting
  auto ok = cli.Get("/launcher/sso/callback?state=" + a.state + "&code=zz");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->get_header_value("Content-Type"), "text/html; charset=utf-8");
  finishFlows();
  EXPECT_EQ(lastLog(), "SSO login error: SSO exchange HTTP 400");  // the fake never issued "zz"
}

TEST_F(LoginTest, AnotherPathKeepsTheFlowWaiting) {
  service->setStartMode(StartMode::kOtherPath);
  auto a = start();
  auto r = test::Browse(startURL(), certs_->caFile);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, 404);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(log(), std::vector<std::string>{"Opening account SSO in browser..."});
  EXPECT_NE(test::Connect(a.port), -1);  // still listening

  service->setStartMode(StartMode::kRedirect);  // the player tries the page again
  r = test::Browse(startURL(), certs_->caFile);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, 200);
  finishFlows();
  EXPECT_EQ(lastLog(), "SSO session: player@morvik.example");
}

TEST_F(LoginTest, ExchangeAnswers) {
  struct Case {
    const char* name;
    Answer answer;
    std::string wantLog;  // the last log line; a trailing "*" matches a prefix
    bool wantSignedIn;
  };
  const std::string tok = kNewToken;
  const std::vector<Case> cases = {
      {"ok false is not consulted",
       Answer{200, R"({"ok":false,"token":")" + tok + R"(","user":{"email":"x@y.example"}})"},
       "SSO session: x@y.example", true},
      {"500", Answer{500, "{}"}, "SSO login error: SSO exchange HTTP 500", false},
      {"user null", Answer{200, R"({"ok":true,"token":")" + tok + R"(","user":null})"},
       "SSO login error: SSO exchange returned empty session", false},
      {"no user", Answer{200, R"({"ok":true,"token":")" + tok + R"("})"},
       "SSO login error: SSO exchange returned empty session", false},
      {"blank token", Answer{200, R"({"ok":true,"token":" \t","user":{"email":"x@y.example"}})"},
       "SSO login error: SSO exchange returned empty session", false},
      {"blank e-mail", Answer{200, R"({"ok":true,"token":")" + tok + R"(","user":{"email":"  "}})"},
       "SSO login error: SSO exchange returned empty session", false},
      {"not JSON, quoting the token", Answer{200, R"({"ok":true,"token":")" + tok + "\x02"}, "SSO login error: *",
       false},
      {"token is a number", Answer{200, R"({"token":7})"}, "SSO login error: cannot decode exchange answer: *", false},
  };
  size_t nth = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app->setAuthToken(kOldToken);
    app->setAuth(false, "", "");
    service->setExchangeAnswer(c.answer);
    start(++nth);
    auto r = test::Browse(startURL(nth), certs_->caFile);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->status, 200);
    finishFlows();
    std::string want = c.wantLog;
    if (want.back() == '*') {
      want.pop_back();
      EXPECT_EQ(lastLog().rfind(want, 0), 0u) << lastLog();
    } else {
      EXPECT_EQ(lastLog(), want);
    }
    EXPECT_EQ(snapshot()["authenticated"], c.wantSignedIn);
    EXPECT_EQ(app->authToken(), c.wantSignedIn ? kNewToken : kOldToken);
    EXPECT_EQ(storedToken(), c.wantSignedIn ? kNewToken : kOldToken);
    if (!c.wantSignedIn) {
      EXPECT_EQ(snapshot()["authStatus"], "Вход не выполнен");
    }
    expectSecretKept(kNewToken);
  }
}

TEST_F(LoginTest, ExchangeAnswerTooLate) {
  app->authLimits.exchange = 500ms;
  service->setExchangeAnswer(Answer{200, "{}", "application/json", 60s});
  start();
  auto r = test::Browse(startURL(), certs_->caFile);
  ASSERT_TRUE(r.ok());
  finishFlows();
  EXPECT_EQ(lastLog().rfind("SSO login error: ", 0), 0u);
  EXPECT_NE(lastLog(), "SSO login error: ");
  EXPECT_EQ(snapshot()["authStatus"], "Вход не выполнен");
}

TEST_F(LoginTest, NoCallbackInTime) {
  app->authLimits.login = 300ms;
  service->setStartMode(StartMode::kStay);
  auto a = start();
  auto r = test::Browse(startURL(), certs_->caFile);
  ASSERT_TRUE(r.ok());
  finishFlows();
  EXPECT_EQ(log(),
            (std::vector<std::string>{"Opening account SSO in browser...", "SSO login error: SSO login timeout"}));
  EXPECT_EQ(snapshot()["authStatus"], "Вход не выполнен");
  EXPECT_EQ(test::Connect(a.port), -1);
}

TEST_F(LoginTest, AccountAddressThatDoesNotParseOrIsNotWeb) {
  useAccountURL("https://acc ount.example/");
  app->loginSSO();
  finishFlows();
  ASSERT_EQ(log().size(), 1u);
  EXPECT_EQ(log()[0].rfind("SSO login error: parse \"https://acc ount.example/auth/launcher/start\": ", 0), 0u)
      << log()[0];
  EXPECT_EQ(opened.count(), 0u);

  // Not http or https: not handed to the system; the flow waits for its timer.
  app->authLimits.login = 300ms;
  useAccountURL("file:///etc/");
  app->loginSSO();
  finishFlows();
  auto lines = log();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[1], "Opening account SSO in browser...");
  EXPECT_EQ(lines[2].rfind("Link not opened (only http and https addresses are opened): file:///etc/auth/launcher/start?", 0), 0u)
      << lines[2];
  EXPECT_EQ(lines[3], "SSO login error: SSO login timeout");
  EXPECT_EQ(opened.count(), 0u);
}

// A callback that comes while the first is being exchanged gets its reply at
// once and changes nothing.
TEST_F(LoginTest, LaterCallbacksWhileExchanging) {
  service->setExchangeAnswer(std::nullopt);
  auto a = start();
  // Slow exchange: the first callback's code is being exchanged for a while.
  service->setExchangeAnswer(
      Answer{200, R"({"ok":true,"token":")" + std::string(kNewToken) + R"(","user":{"email":"first@example"}})",
             "application/json", 1500ms});
  auto first = test::Browse(test::CallbackURL(a, "state=" + a.state + "&code=one"), "");
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->status, 200);
  while (service->requests("/api/launcher/exchange").empty()) std::this_thread::sleep_for(5ms);
  for (const std::string& q :
       std::vector<std::string>{"state=" + a.state + "&code=two", "state=" + a.state + "&code=three", "state=bad"}) {
    auto again = test::Browse(test::CallbackURL(a, q), "");
    ASSERT_TRUE(again.ok()) << again.error().message();
    EXPECT_EQ(again->status, q == "state=bad" ? 403 : 200);
  }
  finishFlows();
  EXPECT_EQ(lastLog(), "SSO session: first@example");
  auto exchanges = service->requests("/api/launcher/exchange");
  ASSERT_EQ(exchanges.size(), 1u);
  EXPECT_EQ(exchanges[0].body, "{\"code\":\"one\",\"state\":\"" + a.state + "\"}");
  EXPECT_EQ(test::Connect(a.port), -1);
}

// Two sign-ins at once: each has its own state and port; the last to finish wins.
TEST_F(LoginTest, TwoFlowsAtOnce) {
  auto a = start(1);
  auto b = start(2);
  EXPECT_NE(a.port, b.port);
  EXPECT_NE(a.state, b.state);
  service->setSignIn("b@example", "tok-b-secret");
  ASSERT_TRUE(test::Browse(startURL(2), certs_->caFile).ok());
  while (log().back() != "SSO session: b@example") std::this_thread::sleep_for(5ms);
  service->setSignIn("a@example", "tok-a-secret");
  ASSERT_TRUE(test::Browse(startURL(1), certs_->caFile).ok());
  finishFlows();
  EXPECT_EQ(snapshot()["authEmail"], "a@example");
  EXPECT_EQ(app->authToken(), "tok-a-secret");
  expectSecretKept("tok-a-secret");
  expectSecretKept("tok-b-secret");
}

// Hostile clients on the callback port: they neither hang the flow nor stop
// a real callback from getting through.
TEST_F(LoginTest, HostileCallbacks) {
  app->authLimits.callbackHeaders = 1s;
  auto a = start();

  // Huge query strings: refused, the connection closed; the flow waits on.
  for (size_t size : {size_t{20} * 1024, size_t{4} * 1024 * 1024}) {
    int fd = test::Connect(a.port);
    ASSERT_NE(fd, -1);
    std::thread writer([fd, size, &a] {
      test::SendAll(fd, "GET /launcher/sso/callback?state=" + a.state + "&code=" + std::string(size, 'q') +
                            " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    });
    bool closed = false;
    std::string reply = test::ReadUntilClosed(fd, 20s, &closed);
    EXPECT_TRUE(closed);
    EXPECT_TRUE(reply.empty() || reply.rfind("HTTP/1.1 414", 0) == 0) << reply.substr(0, 40);
    ::shutdown(fd, SHUT_RDWR);
    writer.join();
    ::close(fd);
  }

  // A client that sends its headers a byte at a time is cut off at the header
  // limit, although every read brings something.
  {
    int fd = test::Connect(a.port);
    ASSERT_NE(fd, -1);
    std::atomic<bool> stop{false};
    std::thread trickle([fd, &stop] {
      const std::string line = "GET /launcher/sso/callback?state=abc HTTP/1.1\r\nX-Slow: ";
      for (size_t i = 0; !stop.load() && i < 600; ++i) {
        if (!test::SendAll(fd, std::string(1, i < line.size() ? line[i] : 'z'))) break;
        std::this_thread::sleep_for(50ms);
      }
    });
    bool closed = false;
    test::ReadUntilClosed(fd, 25s, &closed);
    EXPECT_TRUE(closed) << "the slow client still holds its connection";
    stop = true;
    trickle.join();
    ::close(fd);
  }

  // Many parallel idle connections: all are closed at the header limit, or at
  // once beyond the listener's capacity.
  std::vector<int> idle;
  for (int i = 0; i < 200; ++i) {
    int fd = test::Connect(a.port);
    if (fd != -1) idle.push_back(fd);
  }
  EXPECT_GT(idle.size(), 100u);
  for (int fd : idle) {
    bool closed = false;
    test::ReadUntilClosed(fd, 25s, &closed);
    EXPECT_TRUE(closed);
    ::close(fd);
  }

  EXPECT_EQ(log(), std::vector<std::string>{"Opening account SSO in browser..."});  // still waiting

  // The real callback still gets through.
  auto r = test::Browse(startURL(), certs_->caFile);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->status, 200);
  finishFlows();
  EXPECT_EQ(lastLog(), "SSO session: player@morvik.example");
}

// The end of a flow does not wait for clients that hold a connection open.
TEST_F(LoginTest, ShutdownDoesNotWaitForSlowClients) {
  auto a = start();  // the real 10-second header limit
  std::vector<int> slow;
  for (int i = 0; i < 4; ++i) {
    int fd = test::Connect(a.port);
    ASSERT_NE(fd, -1);
    test::SendAll(fd, "GET /launcher/sso/callback?sta");
    slow.push_back(fd);
  }
  int bodyClient = test::Connect(a.port);  // headers done, the body never comes
  ASSERT_NE(bodyClient, -1);
  test::SendAll(bodyClient, "POST /launcher/sso/callback?state=x HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\nab");

  auto began = std::chrono::steady_clock::now();
  ASSERT_TRUE(test::Browse(startURL(), certs_->caFile).ok());
  finishFlows();
  EXPECT_LT(std::chrono::steady_clock::now() - began, 9s);  // well inside the slow clients' header limit
  EXPECT_EQ(lastLog(), "SSO session: player@morvik.example");
  slow.push_back(bodyClient);
  for (int fd : slow) {
    bool closed = false;
    test::ReadUntilClosed(fd, 5s, &closed);
    EXPECT_TRUE(closed);
    ::close(fd);
  }
  EXPECT_EQ(test::Connect(a.port), -1);
}

// A state that goes away ends its waiting sign-ins: no thread outlives it.
TEST_F(LoginTest, DestroyingTheStateEndsAWaitingFlow) {
  service->setStartMode(StartMode::kStay);
  auto a = start();  // the real 5-minute wait
  auto gone = std::async(std::launch::async, [this] { app.reset(); });
  ASSERT_EQ(gone.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(test::Connect(a.port), -1);
}

}  // namespace
