// A real nginx serving a folder on 127.0.0.1, as a download mirror for tests.
// Its configuration, logs and pid file live in a temporary folder; it runs in
// the foreground as a child of the test and dies with it.
#pragma once

#include <string>

#include "support/server_process.h"
#include "support/temp_dir.h"

namespace test {

class Nginx {
 public:
  // Serves `root` (a folder) read-only.
  explicit Nginx(std::string root);
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;

  // Starts nginx and waits until it accepts connections; false when it cannot.
  bool Start();
  std::string url(const std::string& path) const;
  int port() const { return server_.port(); }

 private:
  std::string root_;
  TempDir work_;
  ServerProcess server_;
};

// The nginx binary, or empty when it is not installed.
std::string NginxBinary();

}  // namespace test
