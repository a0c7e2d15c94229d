#include "support/proxy.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>

namespace test {

std::string ProxyBinary() {
  for (const char* p : {"/usr/bin/tinyproxy", "/usr/sbin/tinyproxy"}) {
    if (::access(p, X_OK) == 0) return p;
  }
  return {};
}

bool Proxy::Start() {
  std::string bin = ProxyBinary();
  if (bin.empty()) return false;
  const std::string w = work_.path();
  return server_.Start([&](int port) -> std::vector<std::string> {
    // No ConnectPort line: CONNECT is allowed to any port, as the test
    // servers take free ones.
    std::ofstream conf(w + "/proxy.conf");
    conf << "Port " << port << "\nListen 127.0.0.1\nTimeout 60\n"
         << "LogFile \"" << w << "/proxy.log\"\nLogLevel Connect\n"
         << "PidFile \"" << w << "/proxy.pid\"\n"
         << "MaxClients 50\nAllow 127.0.0.1\n";
    return {bin, "-d", "-c", w + "/proxy.conf"};
  });
}

std::string Proxy::url() const { return "http://127.0.0.1:" + std::to_string(port()); }

std::vector<std::string> Proxy::Requests() const {
  // Lines look like: CONNECT   Dec 15 08:29:18.179 [15421]: Request (file descriptor 5): GET http://... HTTP/1.1
  std::vector<std::string> out;
  std::ifstream log(work_.path() + "/proxy.log");
  const std::string marker = "): ";
  for (std::string line; std::getline(log, line);) {
    size_t at = line.find("Request (file descriptor ");
    if (at == std::string::npos) continue;
    size_t start = line.find(marker, at);
    if (start == std::string::npos) continue;
    out.push_back(line.substr(start + marker.size()));
  }
  return out;
}

ProxyEnvironment::ProxyEnvironment(const std::string& proxyURL) {
  for (const char* name :
       {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy", "no_proxy", "NO_PROXY"}) {
    const char* old = std::getenv(name);
    saved_.emplace_back(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
  }
  ::setenv("http_proxy", proxyURL.c_str(), 1);
  ::setenv("https_proxy", proxyURL.c_str(), 1);
  ::setenv("HTTPS_PROXY", proxyURL.c_str(), 1);
  // libcurl ignores the upper-case HTTP_PROXY (a CGI program's request header
  // could set it); clear it and the rest so only the values above count.
  for (const char* name : {"HTTP_PROXY", "ALL_PROXY", "all_proxy", "no_proxy", "NO_PROXY"}) ::unsetenv(name);
}

ProxyEnvironment::~ProxyEnvironment() {
  for (const auto& [name, value] : saved_) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
}

}  // namespace test
