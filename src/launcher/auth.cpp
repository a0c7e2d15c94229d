// Account sign-in: session check, sign-out and the browser sign-in with its
// loopback callback.
#include "launcher/auth.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fmt/format.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "common/text.h"
#include "launcher/app_state.h"
#include "launcher/build_config.h"

namespace launcher {

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr const char* kSignedOut = "Вход не выполнен";
constexpr const char* kCallbackPath = "/launcher/sso/callback";
constexpr const char* kDonePage =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>MORVIK Launcher</title></head>"
    "<body style=\"font-family:'Segoe UI',sans-serif;background:#101816;color:#eef4ea;padding:32px\">"
    "<h1>Вход выполнен</h1><p>Можно вернуться в лаунчер.</p></body></html>";

// ---- URL helpers ----

struct CurlURLDeleter {
  void operator()(CURLU* h) const { curl_url_cleanup(h); }
};
using CurlURL = std::unique_ptr<CURLU, CurlURLDeleter>;

common::Result<CurlURL> ParseURL(const std::string& url) {
  CurlURL h(curl_url());
  if (!h) return common::Error::New(fmt::format("parse \"{}\": out of memory", url));
  // Any scheme parses; the HTTP client itself accepts only http and https.
  CURLUcode rc = curl_url_set(h.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return common::Error::New(fmt::format("parse \"{}\": {}", url, curl_url_strerror(rc)));
  return h;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form decoding: "+" is a blank, "%XX" a byte. Empty on a bad escape.
std::optional<std::string> FormUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = HexValue(s[i + 1]);
      int lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Form encoding: letters, digits and "-_.~" stay, a blank becomes "+", every
// other byte "%XX".
std::string FormEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// ---- JSON answers ----

// The decoder's message without the text it last read (which may be part of a
// body that holds a secret) and without the library's bracketed prefix.
std::string JSONErrorText(const std::string& what) {
  std::string msg = what;
  if (auto pos = msg.find("; last read: "); pos != std::string::npos) msg.erase(pos);
  if (!msg.empty() && msg[0] == '[') {
    if (auto end = msg.find("] "); end != std::string::npos) msg.erase(0, end + 2);
  }
  return msg;
}

// One JSON value from the front of `body`; what follows it is not read.
common::Result<json> ParseOne(const std::string& body) {
  std::istringstream in(body);
  json j;
  try {
    in >> j;
  } catch (const json::exception& e) {
    return common::Error::New(JSONErrorText(e.what()));
  }
  return j;
}

// The last member of `obj` whose key equals `name` ignoring letter case.
const json* Member(const json& obj, std::string_view name) {
  const json* found = nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (common::EqualFold(it.key(), name)) found = &it.value();
  }
  return found;
}

common::Error TypeError(std::string_view what, std::string_view key, const json& v, std::string_view want) {
  return common::Error::New(fmt::format("cannot decode {}: \"{}\" is {}, not {}", what, key, v.type_name(), want));
}

// Reads a boolean member (null or missing: false).
common::Error ReadBool(std::string_view what, const json& obj, std::string_view key, bool& out) {
  const json* v = Member(obj, key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_boolean()) return TypeError(what, key, *v, "a boolean");
  out = v->get<bool>();
  return {};
}

// Reads a string member (null or missing: empty).
common::Error ReadString(std::string_view what, const json& obj, std::string_view key, std::string& out) {
  const json* v = Member(obj, key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_string()) return TypeError(what, key, *v, "a string");
  out = v->get<std::string>();
  return {};
}

// Reads `user` and its `email`.
common::Error ReadUser(std::string_view what, const json& obj, bool& hasUser, std::string& email) {
  const json* user = Member(obj, "user");
  if (user == nullptr || user->is_null()) return {};
  if (!user->is_object()) return TypeError(what, "user", *user, "an object");
  hasUser = true;
  return ReadString(what, *user, "email", email);
}

// The root must be an object (or null, which decodes to nothing).
common::Error CheckRoot(std::string_view what, const json& j) {
  if (j.is_object() || j.is_null()) return {};
  return common::Error::New(fmt::format("cannot decode {}: the answer is {}, not an object", what, j.type_name()));
}

// ---- the callback listener ----

// One-slot queues of one sign-in: the first value put in each slot stays,
// later ones are dropped, and a put never waits. The flow takes the value that
// arrived first.
struct CallbackSlots {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::string> code;
  std::optional<common::Error> error;
  int first = 0;  // 0: nothing yet, 1: the code came first, 2: the error

  void putCode(std::string c) {
    std::lock_guard<std::mutex> lock(mu);
    if (code) return;
    code = std::move(c);
    if (first == 0) first = 1;
    cv.notify_all();
  }
  void putError(common::Error e) {
    std::lock_guard<std::mutex> lock(mu);
    if (error) return;
    error = std::move(e);
    if (first == 0) first = 2;
    cv.notify_all();
  }
};

// The most connections served at once; more are closed at once.
constexpr int kMaxConnections = 128;
// The most bytes a request line and its headers may take.
constexpr size_t kMaxHeaderBytes = 64 * 1024;
// How often blocked reads and writes look at the stop flag.
constexpr int kPollSliceMs = 50;
// A reply that is being written when the server stops gets this many more
// slices (2 s) to leave.
constexpr int kStopGraceSlices = 40;

// A connection's socket as the HTTP library reads it: the request line and the
// headers must arrive before the connection's header deadline and within
// kMaxHeaderBytes; once the server stops, reads fail at once and a reply still
// being written gets a short grace.
class DeadlineStream : public httplib::Stream {
 public:
  DeadlineStream(int fd, Clock::time_point headerDeadline, const std::atomic<bool>& stopping)
      : fd_(fd), deadline_(headerDeadline), stopping_(stopping) {}

  void headersDone() { headersDone_ = true; }

  bool is_readable() const override { return waitFor(POLLIN); }
  bool is_writable() const override { return waitFor(POLLOUT); }

  ssize_t read(char* ptr, size_t size) override {
    if (pos_ == len_) {
      if (!waitFor(POLLIN)) return -1;
      ssize_t n;
      do {
        n = ::recv(fd_, buf_, sizeof buf_, MSG_DONTWAIT);
      } while (n < 0 && errno == EINTR);
      if (n <= 0) return n;
      pos_ = 0;
      len_ = static_cast<size_t>(n);
    }
    size_t n = std::min(size, len_ - pos_);
    if (!headersDone_) {
      headerBytes_ += n;
      if (headerBytes_ > kMaxHeaderBytes) return -1;
    }
    std::copy(buf_ + pos_, buf_ + pos_ + n, ptr);
    pos_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    size_t done = 0;
    while (done < size) {
      if (!waitFor(POLLOUT)) return -1;
      ssize_t n = ::send(fd_, ptr + done, size - done, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        return -1;
      }
      done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(size);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { address(false, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { address(true, ip, port); }
  socket_t socket() const override { return fd_; }

 private:
  // Waits until the socket is ready for `events`; false when the socket fails,
  // while headers are awaited once their deadline passes, and once the server
  // stops: for reads at once, for writes (a reply being sent) after a grace of
  // kStopGraceSlices slices.
  bool waitFor(short events) const {
    int graceLeft = kStopGraceSlices;
    for (;;) {
      if (stopping_.load()) {
        if (events == POLLIN || graceLeft-- <= 0) return false;
      }
      int slice = kPollSliceMs;
      if (!headersDone_) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
        if (left <= 0) return false;
        slice = static_cast<int>(std::min<long long>(left, slice));
      }
      pollfd p{fd_, events, 0};
      int r = ::poll(&p, 1, slice);
      if (r < 0 && errno != EINTR) return false;
      if (r > 0) return (p.revents & (events | POLLHUP | POLLERR)) != 0;
    }
  }

  void address(bool local, std::string& ip, int& port) const {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    auto* sa = reinterpret_cast<sockaddr*>(&addr);
    int r = local ? ::getsockname(fd_, sa, &len) : ::getpeername(fd_, sa, &len);
    if (r != 0 || addr.ss_family != AF_INET) return;
    const auto* in = reinterpret_cast<const sockaddr_in*>(&addr);
    char text[INET_ADDRSTRLEN] = {0};
    if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) != nullptr) ip = text;
    port = ntohs(in->sin_port);
  }

  int fd_;
  Clock::time_point deadline_;
  const std::atomic<bool>& stopping_;
  bool headersDone_ = false;
  size_t headerBytes_ = 0;
  char buf_[4096];
  size_t pos_ = 0;
  size_t len_ = 0;
};

// Set on the accepting thread while it refuses a connection in place (the
// server is full, or no thread could be made for it).
thread_local bool tRefuseConnection = false;

// Runs every connection on a thread of its own; `shutdown` waits for them all.
// Used only by the server's accepting thread.
class ThreadPerConnection : public httplib::TaskQueue {
 public:
  explicit ThreadPerConnection(const std::atomic<int>& active) : active_(active) {}
  ~ThreadPerConnection() override { shutdown(); }

  void enqueue(std::function<void()> fn) override {
    reap();
    if (active_.load() < kMaxConnections) {
      try {
        auto done = std::make_shared<std::atomic<bool>>(false);
        std::thread t([fn, done] {
          fn();
          done->store(true);
        });
        workers_.push_back(Worker{std::move(t), done});
        return;
      } catch (const std::exception&) {
        // No thread for it: refused below like one over the limit.
      }
    }
    tRefuseConnection = true;  // the server closes it at once
    fn();
    tRefuseConnection = false;
  }

  void shutdown() override {
    for (auto& w : workers_) {
      if (w.thread.joinable()) w.thread.join();
    }
    workers_.clear();
  }

 private:
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void reap() {
    for (auto it = workers_.begin(); it != workers_.end();) {
      if (it->done->load()) {
        it->thread.join();
        it = workers_.erase(it);
      } else {
        ++it;
      }
    }
  }
  const std::atomic<int>& active_;
  std::list<Worker> workers_;
};

// The sign-in's HTTP server: one request per connection, a deadline for each
// request's headers, and reads and writes that end when the server stops, so
// that stopping never waits on a client.
class CallbackServer : public httplib::Server {
 public:
  explicit CallbackServer(std::chrono::milliseconds headerLimit) : headerLimit_(headerLimit) {
    new_task_queue = [this] { return new ThreadPerConnection(active_); };
    set_keep_alive_max_count(1);
    set_payload_max_length(64 * 1024);
  }

  // After binding: lets as many connections wait for `accept` as are served
  // at once (the library's own queue is short, and a full queue makes further
  // clients, the browser among them, wait for the kernel's retries).
  void widenBacklog() { ::listen(svr_sock_, kMaxConnections); }
  // Makes every connection's reads fail from now on (see DeadlineStream).
  void beginStop() { stopping_.store(true); }
  bool stopping() const { return stopping_.load(); }

 private:
  bool process_and_close_socket(socket_t sock) override {
    bool ok = false;
    if (!tRefuseConnection) {
      if (active_.fetch_add(1) < kMaxConnections) {
        DeadlineStream strm(sock, Clock::now() + headerLimit_, stopping_);
        bool closed = false;
        ok = process_request(strm, /*close_connection=*/true, closed,
                             [&strm](httplib::Request& /*req*/) { strm.headersDone(); });
      }
      active_.fetch_sub(1);
    }
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return ok;
  }

  const std::chrono::milliseconds headerLimit_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> active_{0};
};

}  // namespace

// ---- free functions ----

std::string accountBaseURL(const manifest::ManifestPtr& m) {
  std::string base;
  if (m && !common::IsBlank(m->Auth.AccountURL)) {
    base = m->Auth.AccountURL;
  } else if (m && !common::IsBlank(m->Links.Account)) {
    base = m->Links.Account;
  } else {
    base = std::string(kAccountURL) + "/";
  }
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

std::string accountEndpoint(const manifest::ManifestPtr& m, const std::string& path) {
  return accountBaseURL(m) + path;
}

common::Error parseRequestURL(const std::string& url) {
  auto h = ParseURL(url);
  return h.ok() ? common::Error() : h.error();
}

common::Result<std::string> randomState() {
  unsigned char raw[32];
  if (RAND_bytes(raw, sizeof raw) != 1) {
    char text[256] = {0};
    ERR_error_string_n(ERR_get_error(), text, sizeof text);
    return common::Error::New(fmt::format("secure random source failed: {}", text));
  }
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  size_t i = 0;
  for (; i + 3 <= sizeof raw; i += 3) {
    uint32_t v = (uint32_t{raw[i]} << 16) | (uint32_t{raw[i + 1]} << 8) | raw[i + 2];
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  // 32 = 30 + 2: two bytes left make three characters, without padding.
  uint32_t v = (uint32_t{raw[i]} << 16) | (uint32_t{raw[i + 1]} << 8);
  out.push_back(kAlphabet[(v >> 18) & 63]);
  out.push_back(kAlphabet[(v >> 12) & 63]);
  out.push_back(kAlphabet[(v >> 6) & 63]);
  return out;
}

common::Result<std::string> launcherStartURL(const manifest::ManifestPtr& m, const std::string& state,
                                             const std::string& callback) {
  const std::string endpoint = accountEndpoint(m, "/auth/launcher/start");
  if (common::Error err = parseRequestURL(endpoint)) return err;

  // The address as written, split at its fragment and its query; only the query
  // is rewritten.
  std::string_view rest(endpoint);
  std::string_view fragment;
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    fragment = rest.substr(hash);
    rest = rest.substr(0, hash);
  }
  std::string_view query;
  if (auto mark = rest.find('?'); mark != std::string_view::npos) {
    query = rest.substr(mark + 1);
    rest = rest.substr(0, mark);
  }

  std::vector<std::pair<std::string, std::string>> params;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    auto eq = pair.find('=');
    auto key = FormUnescape(pair.substr(0, eq));
    auto value = FormUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!key || !value) continue;
    if (*key == "state" || *key == "callback") continue;
    params.emplace_back(std::move(*key), std::move(*value));
  }
  params.emplace_back("state", state);
  params.emplace_back("callback", callback);
  std::stable_sort(params.begin(), params.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  std::string out(rest);
  out.push_back('?');
  for (size_t i = 0; i < params.size(); ++i) {
    if (i > 0) out.push_back('&');
    out += FormEscape(params[i].first) + "=" + FormEscape(params[i].second);
  }
  out += fragment;
  return out;
}

common::Result<SessionResponse> decodeSessionResponse(const std::string& body) {
  constexpr std::string_view what = "session answer";
  auto j = ParseOne(body);
  if (!j.ok()) return j.error();
  SessionResponse out;
  if (common::Error err = CheckRoot(what, *j)) return err;
  if (j->is_null()) return out;
  if (common::Error err = ReadBool(what, *j, "authenticated", out.Authenticated)) return err;
  if (common::Error err = ReadUser(what, *j, out.HasUser, out.Email)) return err;
  return out;
}

common::Result<LauncherExchangeResponse> decodeLauncherExchangeResponse(const std::string& body) {
  constexpr std::string_view what = "exchange answer";
  auto j = ParseOne(body);
  if (!j.ok()) return j.error();
  LauncherExchangeResponse out;
  if (common::Error err = CheckRoot(what, *j)) return err;
  if (j->is_null()) return out;
  if (common::Error err = ReadBool(what, *j, "ok", out.Ok)) return err;
  if (common::Error err = ReadString(what, *j, "token", out.Token)) return err;
  if (common::Error err = ReadUser(what, *j, out.HasUser, out.Email)) return err;
  return out;
}

common::Result<LauncherExchangeResponse> exchangeLauncherCode(const common::ContextPtr& parent,
                                                              const manifest::ManifestPtr& m, const std::string& code,
                                                              const std::string& state,
                                                              const common::HttpClientOptions& options) {
  nlohmann::ordered_json body;
  body["code"] = code;
  body["state"] = state;
  const std::string url = accountEndpoint(m, "/api/launcher/exchange");
  if (common::Error err = parseRequestURL(url)) return err;
  common::HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.headers = {{"Accept", "application/json"}, {"Content-Type", "application/json"}};
  request.body = body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);

  auto ctx = common::Context::WithTimeout(parent, options.timeout);
  common::HttpClient client(options);
  auto r = client.Fetch(ctx, request);
  ctx->Cancel();
  if (!r.ok()) return r.error();
  if (r->status < 200 || r->status > 299) return common::Error::New(fmt::format("SSO exchange HTTP {}", r->status));
  return decodeLauncherExchangeResponse(r->body);
}

std::string redactSecret(std::string text, const std::string& secret) {
  if (secret.empty()) return text;
  static constexpr std::string_view kHidden = "[hidden]";
  for (size_t pos = text.find(secret); pos != std::string::npos; pos = text.find(secret, pos + kHidden.size())) {
    text.replace(pos, secret.size(), kHidden);
  }
  return text;
}

// ---- AppState: token and sign-in state ----

std::string AppState::authToken() {
  std::lock_guard<std::mutex> lock(mu_);
  return settings_.AuthToken;
}

void AppState::setAuthToken(const std::string& token) {
  Settings copy;
  {
    std::lock_guard<std::mutex> lock(mu_);
    settings_.AuthToken = token;
    copy = settings_;
  }
  saveSettings(desktop_, copy);
}

void AppState::setAuth(bool ok, const std::string& email, const std::string& status) {
  std::lock_guard<std::mutex> lock(mu_);
  authOK_ = ok;
  authEmail_ = email;
  authText_ = status;
}

bool AppState::setAuthIfToken(const std::string& sent, bool clear, bool ok, const std::string& email,
                              const std::string& status) {
  Settings copy;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A sign-in or sign-out that finished meanwhile owns the state now.
    if (settings_.AuthToken != sent) return false;
    authOK_ = ok;
    authEmail_ = email;
    authText_ = status;
    if (!clear) return true;
    settings_.AuthToken.clear();
    copy = settings_;
  }
  saveSettings(desktop_, copy);
  return true;
}

// ---- AppState: session check and sign-out ----

common::Error AppState::refreshSessionWithLog(bool verbose) {
  const manifest::ManifestPtr m = currentManifest();
  const std::string token = authToken();
  if (token.empty()) {
    setAuthIfToken(token, false, false, "", kSignedOut);
    refreshUI();
    return {};
  }

  const std::string url = accountEndpoint(m, "/api/launcher/session");
  if (common::Error err = parseRequestURL(url)) {
    setAuthIfToken(token, false, false, "", "SSO запрос не собран");
    return err;
  }
  common::HttpRequest request;
  request.url = url;
  request.headers = {{"Accept", "application/json"}, {"Authorization", "Bearer " + token}};
  auto ctx = common::Context::WithTimeout(authLife_, authLimits.session);
  common::HttpClient client(common::HttpClientOptions{authLimits.session, httpCAFile});
  auto r = client.Fetch(ctx, request);
  ctx->Cancel();
  if (authLife_->Done()) return {};  // the state is going away; nobody is left to tell

  if (!r.ok()) {
    setAuthIfToken(token, false, false, "", "SSO недоступен");
    if (verbose) appendLog(fmt::format("SSO session error: {}", redactSecret(r.error().message(), token)));
    return {};
  }
  const int status = r->status;
  if (status == 401 || status == 403) {
    setAuthIfToken(token, /*clear=*/true, false, "", kSignedOut);
    refreshUI();
    return {};
  }
  if (status < 200 || status > 299) {
    setAuthIfToken(token, false, false, "", fmt::format("SSO HTTP {}", status));
    refreshUI();
    return {};
  }
  auto decoded = decodeSessionResponse(r->body);
  if (!decoded.ok()) {
    setAuthIfToken(token, false, false, "", "SSO ответ не распознан");
    if (verbose) {
      appendLog(fmt::format("SSO session decode error: {}", redactSecret(decoded.error().message(), token)));
    }
    return {};
  }
  const std::string email(common::TrimSpace(decoded->Email));
  if (decoded->Authenticated && !email.empty()) {
    if (setAuthIfToken(token, false, true, email, email) && verbose) {
      appendLog(fmt::format("SSO session: {}", email));
    }
  } else {
    setAuthIfToken(token, false, false, "", kSignedOut);
  }
  refreshUI();
  return {};
}

void AppState::logoutSSO() {
  const std::string token = authToken();
  auto ctx = common::Context::WithTimeout(authLife_, authLimits.logout);
  if (!token.empty()) {
    const std::string url = accountEndpoint(currentManifest(), "/api/launcher/logout");
    if (!parseRequestURL(url)) {
      common::HttpRequest request;
      request.method = "POST";
      request.url = url;
      request.headers = {{"Authorization", "Bearer " + token}};
      common::HttpClient client(common::HttpClientOptions{authLimits.logout, httpCAFile});
      (void)client.Fetch(ctx, request);  // the answer does not matter
    }
  }
  clearAuthToken();
  setAuth(false, "", kSignedOut);
  appendLog("SSO session cleared.");
  refreshUI();
  ctx->Cancel();
}

// ---- AppState: browser sign-in ----

void AppState::loginSSO() {
  startTask([this] {
    common::Error err = runLauncherLoginFlow();
    if (!err || authLife_->Done()) return;
    appendLog(fmt::format("SSO login error: {}", err.message()));
    setAuth(false, "", kSignedOut);
    refreshUI();
  });
}

common::Error AppState::runLauncherLoginFlow() {
  const manifest::ManifestPtr m = currentManifest();
  auto madeState = randomState();
  if (!madeState.ok()) return madeState.error();
  const std::string state = madeState.value();

  auto slots = std::make_shared<CallbackSlots>();
  CallbackServer server(authLimits.callbackHeaders);
  errno = 0;
  const int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    return common::Error::FromErrno(errno != 0 ? errno : EADDRNOTAVAIL, "listen tcp 127.0.0.1:0");
  }
  server.widenBacklog();
  const std::string callback = fmt::format("http://127.0.0.1:{}{}", port, kCallbackPath);

  httplib::Server::Handler handler = [slots, state](const httplib::Request& req, httplib::Response& res) {
    const std::string got = req.has_param("state") ? req.get_param_value("state") : std::string();
    if (got != state) {
      res.status = 403;
      res.set_content("Invalid launcher state.", "text/plain; charset=utf-8");
      slots->putError(common::Error::New("invalid launcher state"));
      return;
    }
    const std::string code(common::TrimSpace(req.get_param_value("code")));
    if (code.empty()) {
      res.status = 400;
      res.set_content("Launcher code is missing.", "text/plain; charset=utf-8");
      slots->putError(common::Error::New("launcher code is missing"));
      return;
    }
    res.status = 200;
    res.set_content(kDonePage, "text/html; charset=utf-8");
    slots->putCode(code);
  };
  server.Get(kCallbackPath, handler);
  server.Post(kCallbackPath, handler);
  server.Put(kCallbackPath, handler);
  server.Patch(kCallbackPath, handler);
  server.Delete(kCallbackPath, handler);
  server.Options(kCallbackPath, handler);

  std::atomic<bool> served{false};
  std::thread serving;
  try {
    serving = std::thread([&server, &served, slots] {
      bool ok = false;
      try {
        ok = server.listen_after_bind();
      } catch (const std::exception&) {
        ok = false;
      }
      if (!ok && !server.stopping()) {
        slots->putError(common::Error::New("launcher callback server stopped unexpectedly"));
      }
      served.store(true);
    });
  } catch (const std::system_error& e) {
    return common::Error::New(fmt::format("cannot start the callback server: {}", e.what()));
  }
  // Every way out of the flow from here shuts the server down: the listener
  // closes, open connections end, and the handlers finish.
  struct Shutdown {
    CallbackServer& server;
    std::atomic<bool>& served;
    std::thread& serving;
    ~Shutdown() {
      server.beginStop();
      while (!served.load() && !server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (!served.load()) server.stop();
      serving.join();
    }
  } shutdown{server, served, serving};

  auto start = launcherStartURL(m, state, callback);
  if (!start.ok()) return start.error();

  appendLog("Opening account SSO in browser...");
  (void)openExternalURL(start.value());

  std::string code;
  {
    const auto deadline = Clock::now() + authLimits.login;
    std::unique_lock<std::mutex> lock(slots->mu);
    while (slots->first == 0) {
      if (authLife_->Done()) return authLife_->Err();
      auto now = Clock::now();
      if (now >= deadline) return common::Error::New("SSO login timeout");
      slots->cv.wait_for(lock, std::min<Clock::duration>(deadline - now, std::chrono::milliseconds(100)));
    }
    if (slots->first == 2) return *slots->error;
    code = *slots->code;
  }

  auto exchanged =
      exchangeLauncherCode(authLife_, m, code, state, common::HttpClientOptions{authLimits.exchange, httpCAFile});
  if (!exchanged.ok()) return exchanged.error();
  const LauncherExchangeResponse& answer = exchanged.value();
  if (common::IsBlank(answer.Token) || !answer.HasUser || common::IsBlank(answer.Email)) {
    return common::Error::New("SSO exchange returned empty session");
  }
  setAuthToken(answer.Token);
  setAuth(true, answer.Email, answer.Email);
  appendLog(fmt::format("SSO session: {}", answer.Email));
  refreshUI();
  return {};
}

}  // namespace launcher
