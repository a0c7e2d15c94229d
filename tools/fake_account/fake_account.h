// A small account service for tests and demos, served on 127.0.0.1.
//
// It speaks the launcher's side of the account service:
//   GET  /auth/launcher/start?callback=...&state=...   the page the browser opens;
//        it "signs the player in" at once and redirects the browser to the
//        callback with the state and a fresh one-time code
//   POST /api/launcher/exchange  {"code","state"}       one-time code -> token
//   GET  /api/launcher/session   Authorization: Bearer  is the token good?
//   POST /api/launcher/logout    Authorization: Bearer  ends the session
// Only loopback callbacks ("http://127.0.0.1:..." or "http://localhost:...") are
// accepted by the start page.
//
// Each endpoint can be told to answer something else instead (any status,
// body and delay, for failures and answers that come too late), the start page
// can misbehave on purpose (wrong state, no code, another path), and every
// request received is recorded so that a test can look at its headers.
//
// Plain HTTP by default; HTTPS when a certificate and key are given. All
// methods may be called from any thread; handlers run on the server's threads.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"

namespace fake_account {

// An answer that replaces an endpoint's own behaviour.
struct Answer {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
  // Waits this long before answering; `stop` cuts the wait short.
  std::chrono::milliseconds delay{0};
};

// What the start page does with the browser.
enum class StartMode {
  kRedirect,    // to the callback with the right state and a fresh code
  kWrongState,  // to the callback with the state in other letter case, and a code
  kNoCode,      // to the callback with the right state and no code
  kOtherPath,   // to "/elsewhere" on the callback's host and port
  kStay,        // a page of its own; the browser is not sent back
};

// One request as the service received it.
struct Request {
  std::string method;
  std::string path;
  std::string query;          // the raw query, without "?"
  std::string authorization;  // the "Authorization" header, empty when none
  std::string accept;         // the "Accept" header
  std::string contentType;    // the "Content-Type" header
  std::string body;
};

class Service {
 public:
  struct Options {
    // PEM files; both empty: plain HTTP.
    std::string certFile;
    std::string keyFile;
  };

  Service();
  explicit Service(Options options);
  ~Service();  // stops
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Listens on 127.0.0.1 on a port the system chooses and serves on a thread
  // of its own until `stop`.
  common::Error start();
  // Stops serving; pending delays end at once. Safe to call twice.
  void stop();
  // Registers the service's routes on `server`, another program's server (the
  // dev server serves it beside a release this way). The service then answers
  // there too; `start` is not needed for that, and `stop` ends its waits.
  void mount(httplib::Server& server);

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" (or https), without a trailing slash: the value
  // for the manifest's `auth.accountUrl`.
  std::string baseURL() const;

  // ---- accounts ----
  // The session endpoint confirms `token` as `email` (until logout).
  void addSession(const std::string& token, const std::string& email);
  bool hasSession(const std::string& token) const;
  // Who signs in through the start page, and the token the exchange issues
  // for them. Default: "player@morvik.example" and a random token.
  void setSignIn(const std::string& email, const std::string& token);
  // The code the start page puts into the next redirect, exactly as given
  // (for example with blanks around it); the exchange accepts it trimmed of
  // ASCII blanks. Default: a fresh random code each time.
  void setNextCode(const std::string& code);
  void setStartMode(StartMode mode);

  // ---- answers that replace the endpoints' own (nullopt: back to normal) ----
  void setSessionAnswer(std::optional<Answer> answer);
  void setExchangeAnswer(std::optional<Answer> answer);
  void setLogoutAnswer(std::optional<Answer> answer);

  // Ends the delays of the answers that are waiting right now: they are sent
  // at once. Later answers wait again.
  void endDelays();

  // ---- what was received ----
  std::vector<Request> requests() const;
  // Only those to `path`.
  std::vector<Request> requests(const std::string& path) const;

 private:
  void record(const httplib::Request& req);
  // Answers with `answer` after its delay; false when there is none.
  bool answerWith(const std::optional<Answer>& answer, httplib::Response& res);
  void sleepFor(std::chrono::milliseconds d);
  std::string bearer(const httplib::Request& req) const;

  Options options_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  uint64_t delayEpoch_ = 0;                      // raised by endDelays
  std::map<std::string, std::string> sessions_;  // token -> e-mail
  std::map<std::string, std::string> codes_;     // code -> state
  std::string signInEmail_ = "player@morvik.example";
  std::string signInToken_;
  std::optional<std::string> nextCode_;
  StartMode startMode_ = StartMode::kRedirect;
  std::optional<Answer> sessionAnswer_, exchangeAnswer_, logoutAnswer_;
  std::vector<Request> requests_;
};

}  // namespace fake_account
