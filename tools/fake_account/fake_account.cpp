/*
 * Imitates an account service for a launcher's browser sign-in. The start page issues a one-time
 * code tied to the caller's state. The exchange trades that code and state for a token and opens a
 * session. The session and logout endpoints check or end that session by bearer token. All shared
 * state lives under `mu_`: sessions, codes, settings, canned answers and the request log. Canned
 * answers can replace the endpoints' own replies, and their delays wait on `cv_` until they end,
 * `stop` is called or `endDelays` is called. The routes run either on the service's own server or
 * on another server passed to `mount`.
 */
#include "fake_account/fake_account.h"

#include <nlohmann/json.hpp>
#include <random>

namespace fake_account {

namespace {

// Draws each character from 62 letters and digits with `std::random_device`; `n` 0 gives an empty
// string.
std::string RandomText(size_t n) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device rd;
  std::string out;
  for (size_t i = 0; i < n; ++i) out.push_back(kAlphabet[rd() % (sizeof kAlphabet - 1)]);
  return out;
}

// Percent-encodes every byte except letters, digits and "-_.~", using uppercase hex, so a space
// becomes "%20".
std::string Escape(const std::string& s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) != 0 || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// Strips spaces, tabs, CR and LF from both ends; a string made only of these becomes empty.
std::string TrimBlanks(const std::string& s) {
  auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  auto e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// "http://127.0.0.1:<port>/..." or "http://localhost:<port>/...": the scheme,
// host and port part, or empty for anything else.
std::string LoopbackOrigin(const std::string& url) {
  for (const char* prefix : {"http://127.0.0.1:", "http://localhost:"}) {
    std::string p = prefix;
    if (url.compare(0, p.size(), p) != 0) continue;
    size_t i = p.size();
    size_t digits = 0;
    while (i < url.size() && std::isdigit(static_cast<unsigned char>(url[i])) != 0) {
      ++i;
      ++digits;
    }
    if (digits == 0 || (i < url.size() && url[i] != '/')) return {};
    return url.substr(0, i);
  }
  return {};
}

void Json(httplib::Response& res, int status, const nlohmann::json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

}  // namespace

// Empty options mean plain HTTP on the service's own server.
Service::Service() : Service(Options{}) {}

Service::Service(Options options) : options_(std::move(options)), signInToken_("tok-" + RandomText(32)) {
  if (options_.certFile.empty()) {
    server_ = std::make_unique<httplib::Server>();
  } else {
    server_ = std::make_unique<httplib::SSLServer>(options_.certFile.c_str(), options_.keyFile.c_str());
  }
  // Routes are registered at construction, so they exist before `start` binds the port.
  mount(*server_);
}

Service::~Service() { stop(); }

common::Error Service::start() {
  server_->set_keep_alive_timeout(1);
  // A certificate or key file that cannot be loaded shows up here as an invalid server.
  if (!server_->is_valid()) return common::Error::New("fake account service: the certificate cannot be used");
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) return common::Error::New("fake account service: cannot listen on 127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // Polls every 1 ms for up to 5000 rounds, then reports failure if the listener is still not
  // running.
  for (int i = 0; i < 5000 && !server_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (!server_->is_running()) return common::Error::New("fake account service: did not start");
  return {};
}

// `stopping_` is set under the lock before the notify, so a waiting delay cannot miss it. It is
// never cleared, so after `stop` every later delay ends at once. The join happens only when
// `start` ran; a mounted service only has its waits ended.
void Service::stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) {
    server_->stop();
    thread_.join();
  }
}

std::string Service::baseURL() const {
  return std::string(options_.certFile.empty() ? "http" : "https") + "://127.0.0.1:" + std::to_string(port_);
}

void Service::addSession(const std::string& token, const std::string& email) {
  std::lock_guard<std::mutex> lock(mu_);
  sessions_[token] = email;
}

bool Service::hasSession(const std::string& token) const {
  std::lock_guard<std::mutex> lock(mu_);
  return sessions_.count(token) != 0;
}

void Service::setSignIn(const std::string& email, const std::string& token) {
  std::lock_guard<std::mutex> lock(mu_);
  signInEmail_ = email;
  signInToken_ = token;
}

void Service::setNextCode(const std::string& code) {
  std::lock_guard<std::mutex> lock(mu_);
  nextCode_ = code;
}

void Service::setStartMode(StartMode mode) {
  std::lock_guard<std::mutex> lock(mu_);
  startMode_ = mode;
}

void Service::setSessionAnswer(std::optional<Answer> answer) {
  std::lock_guard<std::mutex> lock(mu_);
  sessionAnswer_ = std::move(answer);
}

void Service::setExchangeAnswer(std::optional<Answer> answer) {
  std::lock_guard<std::mutex> lock(mu_);
  exchangeAnswer_ = std::move(answer);
}

void Service::setLogoutAnswer(std::optional<Answer> answer) {
  std::lock_guard<std::mutex> lock(mu_);
  logoutAnswer_ = std::move(answer);
}

std::vector<Request> Service::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

// Filters a snapshot taken under the lock, matching the path exactly, without the query.
std::vector<Request> Service::requests(const std::string& path) const {
  std::vector<Request> out;
  for (auto& r : requests()) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

void Service::record(const httplib::Request& req) {
  Request r;
  r.method = req.method;
  r.path = req.path;
  // The query is the raw text after the first "?" of the request target, not decoded.
  auto q = req.target.find('?');
  if (q != std::string::npos) r.query = req.target.substr(q + 1);
  r.authorization = req.get_header_value("Authorization");
  r.accept = req.get_header_value("Accept");
  r.contentType = req.get_header_value("Content-Type");
  r.body = req.body;
  // The lock is taken only for the append, after the headers have been read.
  std::lock_guard<std::mutex> lock(mu_);
  requests_.push_back(std::move(r));
}

void Service::sleepFor(std::chrono::milliseconds d) {
  std::unique_lock<std::mutex> lock(mu_);
  // Each wait remembers the epoch it started in, so `endDelays` ends only the waits already
  // running, and waits started after it run in full.
  const uint64_t epoch = delayEpoch_;
  // The wait releases `mu_` while sleeping, so other handlers and setters are not blocked by a
  // delayed answer.
  cv_.wait_for(lock, d, [this, epoch] { return stopping_ || delayEpoch_ != epoch; });
}

void Service::endDelays() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    delayEpoch_++;
  }
  cv_.notify_all();
}

bool Service::answerWith(const std::optional<Answer>& answer, httplib::Response& res) {
  if (!answer) return false;
  if (answer->delay.count() > 0) sleepFor(answer->delay);
  res.status = answer->status;
  res.set_content(answer->body, answer->contentType.c_str());
  return true;
}

std::string Service::bearer(const httplib::Request& req) const {
  const std::string h = req.get_header_value("Authorization");
  const std::string prefix = "Bearer ";
  // The prefix match is case-sensitive and needs the space; any other header gives an empty token.
  return h.compare(0, prefix.size(), prefix) == 0 ? h.substr(prefix.size()) : std::string();
}

void Service::mount(httplib::Server& s) {
  s.Get("/auth/launcher/start", [this](const httplib::Request& req, httplib::Response& res) {
    record(req);
    const std::string callback = req.get_param_value("callback");
    const std::string state = req.get_param_value("state");
    const std::string origin = LoopbackOrigin(callback);
    if (origin.empty() || state.empty()) {
      res.status = 400;
      res.set_content("The launcher's callback must be a loopback address, with a state.", "text/plain");
      return;
    }
    std::string code;
    StartMode mode;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // A code set with `setNextCode` is used for one redirect only and then cleared.
      code = nextCode_ ? *nextCode_ : "code-" + RandomText(24);
      nextCode_.reset();
      // The code is stored trimmed but sent as given, so " abc " is redirected with its blanks and
      // accepted by the exchange as "abc".
      codes_[TrimBlanks(code)] = state;
      mode = startMode_;
    }
    // Keeps any query the callback already has by appending with "&".
    std::string sep = callback.find('?') == std::string::npos ? "?" : "&";
    std::string target;
    switch (mode) {
      case StartMode::kRedirect:
        target = callback + sep + "state=" + Escape(state) + "&code=" + Escape(code);
        break;
      case StartMode::kWrongState: {
        std::string other = state;
        // Swaps the letter case of every character. A state with no letters, such as "1234", is
        // unchanged by this, so "x" is appended to make it differ.
        for (char& c : other)
          c = std::isupper(static_cast<unsigned char>(c)) != 0 ? static_cast<char>(std::tolower(c))
                                                               : static_cast<char>(std::toupper(c));
        if (other == state) other += "x";
        target = callback + sep + "state=" + Escape(other) + "&code=" + Escape(code);
        break;
      }
      case StartMode::kNoCode:
        target = callback + sep + "state=" + Escape(state);
        break;
      case StartMode::kOtherPath:
        target = origin + "/elsewhere?state=" + Escape(state) + "&code=" + Escape(code);
        break;
      case StartMode::kStay:
        // No redirect is set, so the browser gets this page with status 200.
        res.set_content("<!doctype html><title>Account</title><p>Sign in to continue.</p>", "text/html");
        return;
    }
    res.set_redirect(target, 302);
  });

  s.Post("/api/launcher/exchange", [this](const httplib::Request& req, httplib::Response& res) {
    record(req);
    std::optional<Answer> canned;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // The canned answer is copied out under the lock and sent after releasing it, so its delay
      // does not hold `mu_`.
      canned = exchangeAnswer_;
    }
    if (answerWith(canned, res)) return;
    // Parsing without exceptions yields a discarded value for bad JSON, which fails `is_object`
    // and gets 400.
    auto body = nlohmann::json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body.contains("code") || !body["code"].is_string() || !body.contains("state") ||
        !body["state"].is_string()) {
      Json(res, 400, {{"ok", false}, {"error", "bad request"}});
      return;
    }
    const std::string code = body["code"];
    const std::string state = body["state"];
    std::lock_guard<std::mutex> lock(mu_);
    auto it = codes_.find(code);
    // The code must exist and have been issued for this exact state; the stored state is compared
    // as it was received.
    if (it == codes_.end() || it->second != state) {
      Json(res, 400, {{"ok", false}, {"error", "invalid code"}});
      return;
    }
    codes_.erase(it);  // one time only
    // Every successful exchange issues the same sign-in token, so two sign-ins share one session
    // entry.
    sessions_[signInToken_] = signInEmail_;
    Json(res, 200, {{"ok", true}, {"token", signInToken_}, {"user", {{"email", signInEmail_}}}});
  });

  s.Get("/api/launcher/session", [this](const httplib::Request& req, httplib::Response& res) {
    record(req);
    std::optional<Answer> canned;
    {
      std::lock_guard<std::mutex> lock(mu_);
      canned = sessionAnswer_;
    }
    if (answerWith(canned, res)) return;
    const std::string token = bearer(req);
    std::lock_guard<std::mutex> lock(mu_);
    auto it = sessions_.find(token);
    // An empty token is refused even if an empty token was added as a session.
    if (token.empty() || it == sessions_.end()) {
      Json(res, 401, {{"authenticated", false}, {"user", nullptr}});
      return;
    }
    Json(res, 200, {{"authenticated", true}, {"user", {{"email", it->second}}}});
  });

  s.Post("/api/launcher/logout", [this](const httplib::Request& req, httplib::Response& res) {
    record(req);
    std::optional<Answer> canned;
    {
      std::lock_guard<std::mutex> lock(mu_);
      canned = logoutAnswer_;
    }
    if (answerWith(canned, res)) return;
    const std::string token = bearer(req);
    std::lock_guard<std::mutex> lock(mu_);
    // Erasing a missing or empty token changes nothing and still answers 200.
    sessions_.erase(token);
    Json(res, 200, {{"ok", true}});
  });
}

}  // namespace fake_account
