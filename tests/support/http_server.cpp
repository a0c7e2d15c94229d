/*
 * Runs an httplib server on a background thread, bound to a loopback port that the system picks,
 * and adds plain socket helpers that probe loopback ports. Start binds before it launches the
 * thread, so the port is known before any request arrives. Stop and the destructor end that
 * thread, and url builds addresses from the bound port and the scheme chosen by the constructor.
 */
#include "support/http_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace test {

HttpServer::HttpServer() : server_(std::make_unique<httplib::Server>()) {}

HttpServer::HttpServer(const std::string& certFile, const std::string& keyFile)
    : server_(std::make_unique<httplib::SSLServer>(certFile.c_str(), keyFile.c_str())), tls_(true) {}

HttpServer::~HttpServer() { Stop(); }

void HttpServer::Start() {
  // Binding to port 0 lets the system choose a port, and the chosen port is returned; a value not
  // above zero fails the test and leaves Start early.
  port_ = server_->bind_to_any_port("127.0.0.1");
  ASSERT_GT(port_, 0) << "cannot bind a loopback port";
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // Waits at most 500 × 2 ms, about one second, for the thread to report that it is running; a
  // timeout does not fail the test.
  for (int i = 0; i < 500 && !server_->is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

void HttpServer::Stop() {
  // Only a started server has a joinable thread, so Stop before Start, or a second Stop, does
  // nothing; stop() comes first so that join does not wait on a listen that never returns.
  if (thread_.joinable()) {
    server_->stop();
    thread_.join();
  }
}

std::string HttpServer::url(const std::string& path) const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
}

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 makes bind take any free port, which getsockname then reports; the socket is closed
  // afterwards, so the port is free but no longer held.
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

bool CanConnect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace test
