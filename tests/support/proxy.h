// A real forwarding proxy (tinyproxy) on 127.0.0.1 and a free port, for tests
// of the HTTP client behind a company proxy: plain requests are forwarded, and
// HTTPS goes through a CONNECT tunnel. Its configuration, log and pid file
// live in a temporary folder; it runs in the foreground as a child of the test
// and dies with it.
//
// `ProxyEnvironment` points the process's proxy variables at it for its
// lifetime, so that the client finds it the way a player's system sets it.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/server_process.h"
#include "support/temp_dir.h"

namespace test {

class Proxy {
 public:
  Proxy() = default;
  Proxy(const Proxy&) = delete;
  Proxy& operator=(const Proxy&) = delete;

  // Starts the proxy and waits until it accepts connections; false when it cannot.
  bool Start();
  // "http://127.0.0.1:<port>"
  std::string url() const;
  int port() const { return server_.port(); }
  // The request lines the proxy has received so far, in order, as it logged
  // them: "GET http://127.0.0.1:1234/x HTTP/1.1", "CONNECT 127.0.0.1:1234 HTTP/1.1".
  std::vector<std::string> Requests() const;

 private:
  TempDir work_;
  ServerProcess server_;
};

// The tinyproxy binary, or empty when it is not installed.
std::string ProxyBinary();

// Sets http_proxy, https_proxy (both spellings) to `proxyURL` and removes
// no_proxy for its lifetime; the old values come back at destruction.
class ProxyEnvironment {
 public:
  explicit ProxyEnvironment(const std::string& proxyURL);
  ~ProxyEnvironment();
  ProxyEnvironment(const ProxyEnvironment&) = delete;
  ProxyEnvironment& operator=(const ProxyEnvironment&) = delete;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace test
