#include "support/nginx.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "support/http_server.h"

namespace test {

std::string NginxBinary() {
  for (const char* p : {"/usr/sbin/nginx", "/usr/bin/nginx"}) {
    if (::access(p, X_OK) == 0) return p;
  }
  return {};
}

Nginx::Nginx(std::string root) : root_(std::move(root)) {}

Nginx::~Nginx() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

bool Nginx::Start() {
  std::string bin = NginxBinary();
  if (bin.empty()) return false;
  const std::string w = work_.path();
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = FreePort();
    {
      std::ofstream conf(w + "/nginx.conf");
      conf << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
           << "pid " << w << "/nginx.pid;\nerror_log " << w << "/error.log warn;\n"
           << "events { worker_connections 256; }\n"
           << "http {\n  access_log off;\n  sendfile on;\n  default_type application/octet-stream;\n"
           << "  client_body_temp_path " << w << "/body;\n  proxy_temp_path " << w << "/proxy;\n"
           << "  fastcgi_temp_path " << w << "/fastcgi;\n  uwsgi_temp_path " << w << "/uwsgi;\n"
           << "  scgi_temp_path " << w << "/scgi;\n"
           << "  server {\n    listen 127.0.0.1:" << port_ << ";\n    root " << root_ << ";\n"
           << "    location / { }\n  }\n}\n";
    }
    pid_t pid = ::fork();
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      std::string conf = w + "/nginx.conf";
      std::string err = w + "/error.log";
      ::execl(bin.c_str(), bin.c_str(), "-p", w.c_str(), "-e", err.c_str(), "-c", conf.c_str(), nullptr);
      ::_exit(127);
    }
    pid_ = pid;
    for (int i = 0; i < 200; ++i) {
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

std::string Nginx::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

}  // namespace test
