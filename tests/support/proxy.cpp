#include "support/proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "support/http_server.h"

namespace test {

std::string ProxyBinary() {
  for (const char* p : {"/usr/bin/tinyproxy", "/usr/sbin/tinyproxy"}) {
    if (::access(p, X_OK) == 0) return p;
  }
  return {};
}

Proxy::~Proxy() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

bool Proxy::Start() {
  std::string bin = ProxyBinary();
  if (bin.empty()) return false;
  const std::string w = work_.path();
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = FreePort();
    {
      // No ConnectPort line: CONNECT is allowed to any port, as the test
      // servers take free ones.
      std::ofstream conf(w + "/proxy.conf");
      conf << "Port " << port_ << "\nListen 127.0.0.1\nTimeout 60\n"
           << "LogFile \"" << w << "/proxy.log\"\nLogLevel Connect\n"
           << "PidFile \"" << w << "/proxy.pid\"\n"
           << "MaxClients 50\nAllow 127.0.0.1\n";
    }
    pid_t pid = ::fork();
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      std::string conf = w + "/proxy.conf";
      ::execl(bin.c_str(), bin.c_str(), "-d", "-c", conf.c_str(), nullptr);
      ::_exit(127);
    }
    pid_ = pid;
    for (int i = 0; i < 500; ++i) {
      if (CanConnect(port_)) return true;
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        break;  // exited: most likely the port was taken; try another
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (pid_ > 0) return false;
  }
  return false;
}

std::string Proxy::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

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
