// An in-process HTTP or HTTPS server on 127.0.0.1 and a free port, for tests.
// Routes are added before `Start`; handlers run on the server's threads.
#pragma once

#include <httplib.h>

#include <memory>
#include <string>
#include <thread>

namespace test {

class HttpServer {
 public:
  // Plain HTTP.
  HttpServer();
  // HTTPS with the given PEM certificate and key files.
  HttpServer(const std::string& certFile, const std::string& keyFile);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  httplib::Server& server() { return *server_; }
  // Binds, starts the listening thread and waits until it accepts.
  void Start();
  void Stop();
  int port() const { return port_; }
  // "http://127.0.0.1:<port>" + path (or https).
  std::string url(const std::string& path) const;

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  bool tls_ = false;
};

// A port on 127.0.0.1 that nothing listens on right now.
int FreePort();
// Whether something accepts connections on 127.0.0.1:`port`.
bool CanConnect(int port);

}  // namespace test
