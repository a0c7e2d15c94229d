// Session check, token storage and sign-out against the fake account service.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "auth_fixture.h"
#include "launcher/auth.h"
#include "support/http_server.h"

namespace {

using fake_account::Answer;
using test::AuthFixture;
using namespace std::chrono_literals;

// A distinctive value, so the checks below can search error messages for it and find no match only
// when it was left out.
constexpr const char* kToken = "tok-7f3c9a1e-secret-session";

// Turns a raw literal into a std::string; the Answer rows below wrap their JSON bodies with it.
std::string json(const char* s) { return s; }

TEST(AccountAddress, BaseAndEndpoints) {
  struct Case {
    const char* accountUrl;
    const char* linksAccount;
    const char* want;
  };
  const Case cases[] = {
      {"https://acc.example/", "https://links.example/", "https://acc.example"},
      {"https://acc.example///", "", "https://acc.example"},
      {"https://acc.example/sso//", "", "https://acc.example/sso"},
      {" https://acc.example/", "", " https://acc.example"},       // used untrimmed
      {"https://acc.example/ ", "", "https://acc.example/ "},      // a trailing blank protects the slash
      {"  ", "https://links.example//", "https://links.example"},  // blank: links.account
      {"", "\t", "https://account.morvik.example"},                // both blank: the built-in site
  };
  // Each row gets a fresh manifest, so no field carries over from the row before.
  for (const auto& c : cases) {
    auto m = std::make_shared<manifest::Manifest>();
    m->Auth.AccountURL = c.accountUrl;
    m->Links.Account = c.linksAccount;
    EXPECT_EQ(launcher::accountBaseURL(m), c.want) << c.accountUrl;
  }
  // A null manifest falls back to the built-in site. accountEndpoint appends the path to that same
  // base.
  EXPECT_EQ(launcher::accountBaseURL(nullptr), "https://account.morvik.example");
  EXPECT_EQ(launcher::accountEndpoint(nullptr, "/api/launcher/session"),
            "https://account.morvik.example/api/launcher/session");
}

// Every occurrence is replaced, not just the first. An empty secret leaves the text as it was.
TEST(AccountAddress, SecretsAreRedacted) {
  EXPECT_EQ(launcher::redactSecret("a tok b tok", "tok"), "a [hidden] b [hidden]");
  EXPECT_EQ(launcher::redactSecret("nothing", ""), "nothing");
}

// One row per answer of the service: the state the page then sees, the token,
// settings.json and the log, in both modes.
TEST_F(AuthFixture, SessionCheckStates) {
  struct Case {
    const char* name;
    std::optional<Answer> answer;  // nullopt: the service's own session endpoint
    bool wantOK;
    std::string wantEmail;
    std::string wantStatus;
    bool wantTokenKept;
    std::string wantVerboseLog;  // "" = no line; a trailing "*" matches a prefix
  };
  // Classification the rows pin down. A 401 or 403 drops the token. Any other non-200 status keeps
  // it and shows "SSO HTTP <code>". A 200 whose body does not decode shows the decode status and
  // logs a line only in verbose mode. A well-formed 200 that is not authenticated, or has no
  // usable e-mail, keeps the token. Key case, extra keys and trailing text do not stop decoding.
  const std::vector<Case> cases = {
      {"known session", std::nullopt, true, "player@morvik.example", "player@morvik.example", true,
       "SSO session: player@morvik.example"},
      {"e-mail with blanks", Answer{200, json(R"({"authenticated":true,"user":{"email":"  a@b.example \n"}})")}, true,
       "a@b.example", "a@b.example", true, "SSO session: a@b.example"},
      {"keys in other case, extra keys, trailing text",
       Answer{200, json(R"({"Authenticated":true,"USER":{"Email":"c@d.example","id":7},"x":[1]} trailing)")}, true,
       "c@d.example", "c@d.example", true, "SSO session: c@d.example"},
      {"401", Answer{401, "{}"}, false, "", "Вход не выполнен", false, ""},
      {"403", Answer{403, "forbidden", "text/plain"}, false, "", "Вход не выполнен", false, ""},
      {"500", Answer{500, "{}"}, false, "", "SSO HTTP 500", true, ""},
      {"404", Answer{404, ""}, false, "", "SSO HTTP 404", true, ""},
      {"302 without a target", Answer{302, ""}, false, "", "SSO HTTP 302", true, ""},
      {"user null", Answer{200, json(R"({"authenticated":true,"user":null})")}, false, "", "Вход не выполнен", true,
       ""},
      {"blank e-mail", Answer{200, json(R"({"authenticated":true,"user":{"email":"  "}})")}, false, "",
       "Вход не выполнен", true, ""},
      {"not authenticated", Answer{200, json(R"({"authenticated":false,"user":{"email":"e@f.example"}})")}, false, "",
       "Вход не выполнен", true, ""},
      {"JSON null", Answer{200, "null"}, false, "", "Вход не выполнен", true, ""},
      {"not JSON", Answer{200, "<html>oops</html>", "text/html"}, false, "", "SSO ответ не распознан", true,
       "SSO session decode error: *"},
      {"empty body", Answer{200, ""}, false, "", "SSO ответ не распознан", true, "SSO session decode error: *"},
      {"an array", Answer{200, "[true]"}, false, "", "SSO ответ не распознан", true, "SSO session decode error: *"},
      {"authenticated is text", Answer{200, json(R"({"authenticated":"yes"})")}, false, "", "SSO ответ не распознан",
       true, "SSO session decode error: *"},
      {"broken JSON that echoes the token",
       Answer{200, std::string(R"({"authenticated":true,"token":")") + kToken + "\x01"}, false, "",
       "SSO ответ не распознан", true, "SSO session decode error: *"},
  };
  // Every row runs twice: verbose first, then quiet, where no log line may be added at all.
  for (bool verbose : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (verbose ? " (verbose)" : " (quiet)"));
      // Each iteration restores the service session, the answer, the app's token and auth state,
      // because a row such as 401 clears the token for the next one.
      service->addSession(kToken, "player@morvik.example");
      service->setSessionAnswer(c.answer);
      app->setAuthToken(kToken);
      app->setAuth(false, "", "");
      // Baselines taken before the call, so only this iteration's log lines and requests are
      // checked.
      size_t logBefore = log().size();
      size_t requestsBefore = service->requests("/api/launcher/session").size();

      // The check reports ok even when the service fails; the outcome is visible only through the
      // snapshot, the token and the log.
      EXPECT_TRUE(app->refreshSessionWithLog(verbose).ok());

      auto snap = snapshot();
      EXPECT_EQ(snap["authenticated"], c.wantOK);
      EXPECT_EQ(snap["authEmail"], c.wantEmail);
      EXPECT_EQ(snap["authStatus"], c.wantStatus);
      EXPECT_EQ(app->authToken(), c.wantTokenKept ? kToken : "");
      EXPECT_EQ(storedToken(), c.wantTokenKept ? kToken : "");
      // When the token is dropped, the "authTokenauthToken" key must be absent from settings.json,
      // not merely empty.
      if (!c.wantTokenKept) {
        EXPECT_EQ(settingsFile().find("authToken"), std::string::npos);
      }

      auto lines = log();
      std::vector<std::string> added(lines.begin() + static_cast<long>(logBefore), lines.end());
      // Rows with an empty wantVerboseLog, and every quiet run, must add nothing.
      if (!verbose || c.wantVerboseLog.empty()) {
        EXPECT_TRUE(added.empty()) << (added.empty() ? "" : added[0]);
      } else {
        ASSERT_EQ(added.size(), 1u);
        std::string want = c.wantVerboseLog;
        // A decode-error line must start with the prefix and carry some detail after it, hence the
        // length check.
        if (want.back() == '*') {
          want.pop_back();
          EXPECT_EQ(added[0].rfind(want, 0), 0u) << added[0];
          EXPECT_GT(added[0].size(), want.size());
        } else {
          EXPECT_EQ(added[0], want);
        }
      }

      // Exactly one GET per check, carrying the stored token as a Bearer header.
      auto sent = service->requests("/api/launcher/session");
      ASSERT_EQ(sent.size(), requestsBefore + 1);
      EXPECT_EQ(sent.back().method, "GET");
      EXPECT_EQ(sent.back().authorization, std::string("Bearer ") + kToken);
      EXPECT_EQ(sent.back().accept, "application/json");
      expectSecretKept(kToken);
    }
  }
}

// With no token, the earlier authenticated state is reset locally, and no request or log line is
// made.
TEST_F(AuthFixture, NoTokenSendsNothing) {
  app->setAuth(true, "old@example", "old@example");
  // Drains pending page evaluations first, so the count below sees only the redraw caused by this
  // refresh.
  host.drain();
  size_t refreshes = host.evaluations().size();
  EXPECT_TRUE(app->refreshSession().ok());
  auto snap = snapshot();
  EXPECT_EQ(snap["authenticated"], false);
  EXPECT_EQ(snap["authEmail"], "");
  EXPECT_EQ(snap["authStatus"], "Вход не выполнен");
  EXPECT_TRUE(service->requests().empty());
  EXPECT_TRUE(log().empty());
  host.drain();
  EXPECT_EQ(host.evaluations().size(), refreshes + 1);  // the page is asked to redraw
}

// The account address points at a loopback port from FreePort. A failed connection keeps the token
// and shows the unavailable status.
TEST_F(AuthFixture, UnreachableServiceKeepsTheToken) {
  useAccountURL("https://127.0.0.1:" + std::to_string(test::FreePort()));
  app->setAuthToken(kToken);
  EXPECT_TRUE(app->refreshSession().ok());
  EXPECT_EQ(snapshot()["authStatus"], "SSO недоступен");
  EXPECT_EQ(app->authToken(), kToken);
  EXPECT_EQ(storedToken(), kToken);
  auto lines = log();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("SSO session error: ", 0), 0u) << lines[0];

  // Running again through the quiet variant shows the log count stays at one.
  EXPECT_TRUE(app->refreshSessionQuiet().ok());  // quiet: the same state, nothing logged
  EXPECT_EQ(snapshot()["authStatus"], "SSO недоступен");
  EXPECT_EQ(log().size(), 1u);
  expectSecretKept(kToken);
}

// With the test CA dropped, the TLS handshake fails. The fake records no request, and the outcome
// matches the unreachable case.
TEST_F(AuthFixture, ServiceWithAnUntrustedCertificateIsUnreachable) {
  app->httpCAFile.clear();  // the system's authorities do not know the test one
  app->setAuthToken(kToken);
  service->addSession(kToken, "player@morvik.example");
  EXPECT_TRUE(app->refreshSession().ok());
  EXPECT_EQ(snapshot()["authStatus"], "SSO недоступен");
  EXPECT_EQ(app->authToken(), kToken);
  EXPECT_TRUE(service->requests().empty());  // nothing got through to the service
}

// The service answers after the launcher's 8 seconds: the check gives up.
TEST_F(AuthFixture, SessionAnswerTooLate) {
  app->setAuthToken(kToken);
  service->setSessionAnswer(
      Answer{200, R"({"authenticated":true,"user":{"email":"late@example"}})", "application/json", 60s});
  auto began = std::chrono::steady_clock::now();
  EXPECT_TRUE(app->refreshSession().ok());
  auto took = std::chrono::steady_clock::now() - began;
  EXPECT_LT(took, 60s);  // did not wait for the answer
  EXPECT_EQ(snapshot()["authStatus"], "SSO недоступен");
  EXPECT_EQ(snapshot()["authenticated"], false);
  EXPECT_EQ(app->authToken(), kToken);
  ASSERT_EQ(log().size(), 1u);
  EXPECT_EQ(log()[0].rfind("SSO session error: ", 0), 0u);
  expectSecretKept(kToken);
}

// A space in the host, port 99999 and a missing scheme all fail while the request is being built.
// In each case the error names the endpoint path but not the token, nothing is logged and nothing
// is sent.
TEST_F(AuthFixture, MalformedAccountAddress) {
  for (const char* bad : {"https://acc ount.example/", "https://127.0.0.1:99999/", "acc.example/no-scheme"}) {
    SCOPED_TRACE(bad);
    useAccountURL(bad);
    app->setAuthToken(kToken);
    common::Error err = app->refreshSession();
    ASSERT_FALSE(err.ok());
    EXPECT_NE(err.message().find("/api/launcher/session"), std::string::npos) << err.message();
    EXPECT_EQ(err.message().find(kToken), std::string::npos);
    EXPECT_EQ(snapshot()["authStatus"], "SSO запрос не собран");
    EXPECT_EQ(app->authToken(), kToken);
  }
  EXPECT_TRUE(log().empty());
  EXPECT_TRUE(service->requests().empty());

  // Through the page: the bound function rejects with the error.
  app->bindPageFunctions();
  // The bound function returns the same build error to the page, again without the token.
  auto r = host.call("refreshSession");
  EXPECT_FALSE(r.error.ok());
  EXPECT_EQ(r.error.message().find(kToken), std::string::npos);
}

// A check that sent an older token must not clear, nor overwrite the state of,
// a token that a sign-in stored meanwhile; a sign-out that happened meanwhile
// is not undone by a late "authenticated".
TEST_F(AuthFixture, LateAnswersApplyOnlyToTheTokenTheyWereAbout) {
  // A 401 about "old-token" is held back 800 ms. The spin-wait below ensures that request has
  // reached the service before a sign-in replaces the token.
  app->setAuthToken("old-token");
  service->setSessionAnswer(Answer{401, "{}", "application/json", 800ms});
  std::thread check([&] { EXPECT_TRUE(app->refreshSession().ok()); });
  while (service->requests("/api/launcher/session").empty()) std::this_thread::sleep_for(5ms);
  app->setAuthToken(kToken);  // a sign-in finished
  app->setAuth(true, "new@example", "new@example");
  // Once the late 401 arrives, it must leave kToken, its stored copy and the new e-mail untouched.
  check.join();
  EXPECT_EQ(app->authToken(), kToken);
  EXPECT_EQ(storedToken(), kToken);
  EXPECT_EQ(snapshot()["authEmail"], "new@example");
  EXPECT_EQ(snapshot()["authenticated"], true);

  // The same 401 about the token still stored clears it.
  service->setSessionAnswer(Answer{401, "{}"});
  // With no delay and the token unchanged, the same 401 clears both the in-memory and the stored
  // token.
  EXPECT_TRUE(app->refreshSession().ok());
  EXPECT_EQ(app->authToken(), "");
  EXPECT_EQ(storedToken(), "");
  EXPECT_EQ(snapshot()["authenticated"], false);

  // Sign-out while a check is on its way to "authenticated".
  app->setAuthToken(kToken);
  // The request count is recorded so the wait loop detects the new check in flight before
  // logoutSSO runs.
  size_t sent = service->requests("/api/launcher/session").size();
  service->setSessionAnswer(
      Answer{200, R"({"authenticated":true,"user":{"email":"p@example"}})", "application/json", 800ms});
  std::thread late([&] { EXPECT_TRUE(app->refreshSession().ok()); });
  while (service->requests("/api/launcher/session").size() == sent) std::this_thread::sleep_for(5ms);
  app->logoutSSO();
  late.join();
  // The late authenticated answer must not undo the sign-out.
  EXPECT_EQ(snapshot()["authenticated"], false);
  EXPECT_EQ(snapshot()["authStatus"], "Вход не выполнен");
  EXPECT_EQ(app->authToken(), "");
}

TEST_F(AuthFixture, SignOut) {
  service->addSession(kToken, "player@morvik.example");
  app->setAuthToken(kToken);
  app->setAuth(true, "player@morvik.example", "player@morvik.example");
  EXPECT_FALSE(storedToken().empty());

  // Sign-out sends a POST with an empty body and the Bearer token. The fake then drops the
  // session, and the app clears its token and the settings key and logs one line.
  app->logoutSSO();
  auto sent = service->requests("/api/launcher/logout");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].authorization, std::string("Bearer ") + kToken);
  EXPECT_EQ(sent[0].body, "");
  EXPECT_FALSE(service->hasSession(kToken));
  EXPECT_EQ(app->authToken(), "");
  EXPECT_EQ(settingsFile().find("authToken"), std::string::npos);
  auto snap = snapshot();
  EXPECT_EQ(snap["authenticated"], false);
  EXPECT_EQ(snap["authEmail"], "");
  EXPECT_EQ(snap["authStatus"], "Вход не выполнен");
  EXPECT_EQ(log(), std::vector<std::string>{"SSO session cleared."});
  expectSecretKept(kToken);

  // Without a token nothing is sent, and the rest still happens.
  app->logoutSSO();
  // The second sign-out has no token: the request count stays at one, yet the log line is still
  // added.
  EXPECT_EQ(service->requests("/api/launcher/logout").size(), 1u);
  EXPECT_EQ(log(), (std::vector<std::string>{"SSO session cleared.", "SSO session cleared."}));
}

TEST_F(AuthFixture, SignOutWhenTheServiceFailsOrIsLate) {
  struct Case {
    const char* name;
    Answer answer;
  };
  const Case cases[] = {
      {"500", Answer{500, "boom"}},
      {"401", Answer{401, ""}},
      {"answers after the launcher's 5 seconds", Answer{200, "{}", "application/json", 60s}},
  };
  // Whatever the service does, whether 500, 401 or an answer held back 60 seconds, the local
  // sign-out completes. The 60-second bound shows it does not wait for the late answer.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service->setLogoutAnswer(c.answer);
    app->setAuthToken(kToken);
    auto began = std::chrono::steady_clock::now();
    app->logoutSSO();
    EXPECT_LT(std::chrono::steady_clock::now() - began, 60s);
    EXPECT_EQ(app->authToken(), "");
    EXPECT_EQ(storedToken(), "");
    EXPECT_EQ(log().back(), "SSO session cleared.");
    EXPECT_EQ(snapshot()["authStatus"], "Вход не выполнен");
  }
  // And when nothing listens at all.
  useAccountURL("https://127.0.0.1:" + std::to_string(test::FreePort()));
  // Even with nothing listening, the token is cleared locally.
  app->setAuthToken(kToken);
  app->logoutSSO();
  EXPECT_EQ(app->authToken(), "");
  expectSecretKept(kToken);
}

TEST_F(AuthFixture, PageFunctionsAreBoundInOrder) {
  app->bindPageFunctions();
  auto names = host.boundNames();
  // Gives a name's index in the bound list, or the list size when the name is missing; the
  // assertion below relies on that.
  auto at = [&](const std::string& n) { return std::find(names.begin(), names.end(), n) - names.begin(); };
  ASSERT_LT(at("refreshSession"), static_cast<long>(names.size()));
  // refreshSession must come right after refreshManifest. loginSSO and logoutSSO must follow play,
  // in that order.
  EXPECT_EQ(at("refreshSession"), at("refreshManifest") + 1);
  EXPECT_EQ(at("loginSSO"), at("play") + 1);
  EXPECT_EQ(at("logoutSSO"), at("play") + 2);

  service->addSession(kToken, "player@morvik.example");
  app->setAuthToken(kToken);
  auto r = host.call("refreshSession");
  EXPECT_TRUE(r.error.ok());
  EXPECT_EQ(snapshot()["authEmail"], "player@morvik.example");
  r = host.call("logoutSSO");
  EXPECT_TRUE(r.error.ok());
  EXPECT_EQ(app->authToken(), "");
  EXPECT_EQ(log().back(), "SSO session cleared.");
}

// A loaded manifest starts a session check on a task of its own: the verbose
// one after a foreground refresh, the quiet one after a background refresh.
TEST_F(AuthFixture, ManifestRefreshStartsTheSessionCheck) {
  // A local server supplies a manifest whose auth.accountUrl is the fake service with a trailing
  // slash. The session check can only reach the service through this loaded manifest.
  test::HttpServer manifests;
  const std::string account = service->baseURL();
  manifests.server().Get("/m.json", [account](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"schema":1,"project":"morvik-kz9","client":{"channel":"zbt","version":"2.0","build":"b9"},
      "auth":{"accountUrl":")" +
                        account + R"(/"}})",
                    "application/json");
  });
  manifests.Start();
  auto s = app->settings();
  s.ManifestURL = manifests.url("/m.json");
  app->setSettings(s);
  useAccountURL("https://127.0.0.1:1/");  // replaced by the loaded manifest
  service->addSession(kToken, "player@morvik.example");
  app->setAuthToken(kToken);

  // A background refresh leads to a quiet check: no log lines, but exactly one session request.
  EXPECT_TRUE(app->refreshManifestBackground().ok());
  // The check runs on a task of its own, so the test waits for tasks before reading the snapshot.
  app->waitForTasks();
  EXPECT_EQ(snapshot()["authEmail"], "player@morvik.example");
  EXPECT_TRUE(log().empty());
  EXPECT_EQ(service->requests("/api/launcher/session").size(), 1u);

  EXPECT_TRUE(app->refreshManifest().ok());
  app->waitForTasks();
  auto lines = log();
  // A foreground refresh logs the manifest line, then the self-update line, then the verbose
  // session line; lines[0] is not checked. The session request count rises to two.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[1].rfind("Manifest loaded:", 0), 0u);
  EXPECT_EQ(lines[2], "Self-update: no launcher metadata yet.");  // the update check runs first
  EXPECT_EQ(lines[3], "SSO session: player@morvik.example");
  EXPECT_EQ(service->requests("/api/launcher/session").size(), 2u);
  manifests.Stop();
}

}  // namespace
