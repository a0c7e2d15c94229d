// A server program run by a test: started in the foreground as a child of the
// test on a free loopback port, and ended with this object (or with the test,
// should the test die first).
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace test {

class ServerProcess {
 public:
  ServerProcess() = default;
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Picks a free port, asks `command` for the program and its arguments on that
  // port (it may write a configuration file first), starts it and waits until
  // it accepts connections on 127.0.0.1. A program that ends before that most
  // likely lost the port to someone else: another port is tried, five in all.
  // False when it never listened.
  bool Start(const std::function<std::vector<std::string>(int port)>& command);
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace test
