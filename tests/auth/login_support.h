// Helpers of the sign-in tests: the addresses the launcher hands to the
// browser, raw loopback sockets for hostile clients, and a plain HTTP client
// that plays a browser which follows redirects.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/http.h"

namespace test {

// Collects the addresses given to the desktop's URL opener.
class OpenedURLs {
 public:
  void add(const std::string& url) {
    std::lock_guard<std::mutex> lock(mu_);
    urls_.push_back(url);
    cv_.notify_all();
  }
  // Waits until `n` addresses have been opened; the n-th, or "" on timeout.
  std::string wait(size_t n = 1, std::chrono::seconds timeout = std::chrono::seconds(20)) {
    std::unique_lock<std::mutex> lock(mu_);
    if (!cv_.wait_for(lock, timeout, [&] { return urls_.size() >= n; })) return "";
    return urls_[n - 1];
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(mu_);
    return urls_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> urls_;
};

// The parts of a start address: the callback's port and the state value.
struct StartAddress {
  int port = 0;
  std::string state;
};

inline StartAddress ParseStart(const std::string& url) {
  static const std::regex re(
      R"(^https://127\.0\.0\.1:\d+/auth/launcher/start\?callback=http%3A%2F%2F127\.0\.0\.1%3A(\d+)%2Flauncher%2Fsso%2Fcallback&state=([A-Za-z0-9_-]{43})$)");
  std::smatch m;
  StartAddress out;
  if (std::regex_match(url, m, re)) {
    out.port = std::stoi(m[1]);
    out.state = m[2];
  }
  return out;
}

inline std::string CallbackURL(const StartAddress& a, const std::string& query) {
  return "http://127.0.0.1:" + std::to_string(a.port) + "/launcher/sso/callback" + (query.empty() ? "" : "?" + query);
}

// GET `url` as a browser would: redirects followed, `caFile` trusted.
inline common::Result<common::HttpResponse> Browse(const std::string& url, const std::string& caFile,
                                                   const std::string& method = "GET") {
  common::HttpClient client(common::HttpClientOptions{std::chrono::seconds(20), caFile});
  common::HttpRequest req;
  req.method = method;
  req.url = url;
  return client.Fetch(common::Context::Background(), req);
}

// A TCP connection to 127.0.0.1:`port`; -1 when refused.
inline int Connect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline bool SendAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Reads until the peer closes, an error, or `timeout` without data. `closed`
// tells whether the peer ended the connection (EOF or reset) rather than the
// wait running out.
inline std::string ReadUntilClosed(int fd, std::chrono::seconds timeout, bool* closed = nullptr) {
  timeval tv{static_cast<time_t>(timeout.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (closed != nullptr) *closed = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    return out;
  }
}

}  // namespace test
