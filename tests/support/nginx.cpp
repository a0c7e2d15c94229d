/*
 * Runs nginx as a foreground child through ServerProcess and serves root_ as a static folder. For
 * each port it is asked to try, it writes a configuration into the temporary work folder. The
 * binary is looked for at two fixed paths.
 */
#include "support/nginx.h"

#include <unistd.h>

#include <fstream>

namespace test {

std::string NginxBinary() {
  for (const char* p : {"/usr/sbin/nginx", "/usr/bin/nginx"}) {
    if (::access(p, X_OK) == 0) return p;
  }
  return {};
}

Nginx::Nginx(std::string root) : root_(std::move(root)) {}

bool Nginx::Start() {
  std::string bin = NginxBinary();
  // When nginx is not installed, Start returns false and nothing is started.
  if (bin.empty()) return false;
  const std::string w = work_.path();
  // The lambda runs once for each port tried and rewrites nginx.conf each time; the stream closes
  // when the lambda returns, before the program is started.
  return server_.Start([&](int port) -> std::vector<std::string> {
    std::ofstream conf(w + "/nginx.conf");
    // With daemon and master_process off, nginx runs as one foreground process that ServerProcess
    // can wait on and signal.
    conf << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
         << "pid " << w << "/nginx.pid;\nerror_log " << w << "/error.log warn;\n"
         << "events { worker_connections 256; }\n"
         << "http {\n  access_log off;\n  sendfile on;\n  default_type application/octet-stream;\n"
         << "  client_body_temp_path " << w << "/body;\n  proxy_temp_path " << w << "/proxy;\n"
         << "  fastcgi_temp_path " << w << "/fastcgi;\n  uwsgi_temp_path " << w << "/uwsgi;\n"
         << "  scgi_temp_path " << w << "/scgi;\n"
         << "  server {\n    listen 127.0.0.1:" << port << ";\n    root " << root_ << ";\n"
         << "    location / { }\n  }\n}\n";
    return {bin, "-p", w, "-e", w + "/error.log", "-c", w + "/nginx.conf"};
  });
}

std::string Nginx::url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port()) + path; }

}  // namespace test
