// A development server for release folders: serves the manifest, the mirror
// files, the full-client archive and the launcher builds of a folder written by
// `morvik-release generate`, on 127.0.0.1 only, over HTTP or HTTPS with a
// certificate made at start by an authority of its own. It can misbehave on
// purpose (slow bodies, 503 for the first requests, bodies cut short, wrong
// bytes) to show and test how the launcher copes.
//
// Other services (the fake account service) are mounted on the same server
// through `Options::mount` before the file routes, so their paths take
// precedence. The server runs on threads of its own; `Start` returns once it
// accepts connections.
#pragma once

#include <httplib.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "common/error.h"

namespace devserver {

// What the server does wrong. Applies to every file request except a
// manifest (a path ending in "/manifest.json"), unless `includeManifest`.
struct Misbehaviour {
  int64_t slowBytesPerSecond = 0;  // > 0: bodies trickle at about this rate
  int failFirst = 0;               // the first N requests get 503
  bool truncate = false;           // bodies end after half of the announced length
  bool corrupt = false;            // one byte in the middle of every body is wrong
  bool includeManifest = false;
};

struct Options {
  std::string root;  // the release folder
  int port = 0;      // 0: a free port
  bool tls = false;  // HTTPS with a certificate for 127.0.0.1 and localhost
  Misbehaviour misbehave;
  // Registers further routes (the fake account service) before the file routes.
  std::function<void(httplib::Server&)> mount;
  // One line per request ("GET /files/a 200 12345 bytes"); may be empty. Server threads.
  std::function<void(const std::string&)> log;
};

// A certificate authority and a server certificate signed by it, made in memory.
struct TlsIdentity {
  std::string caPEM;    // what a client must trust
  std::string certPEM;  // for 127.0.0.1 and localhost
  std::string keyPEM;
};
common::Result<TlsIdentity> MakeTlsIdentity();

class DevServer {
 public:
  // Binds 127.0.0.1, starts serving and waits until it accepts.
  static common::Result<std::unique_ptr<DevServer>> Start(Options options);
  ~DevServer();
  DevServer(const DevServer&) = delete;
  DevServer& operator=(const DevServer&) = delete;

  // "http://127.0.0.1:<port>" or "https://...", without a trailing slash.
  std::string baseURL() const;
  int port() const { return port_; }
  // PEM of the authority behind the HTTPS certificate; empty over HTTP.
  const std::string& caPEM() const { return caPEM_; }
  // Requests that the misbehaviour applies to, so far.
  int64_t misbehaviourRequests() const { return counted_.load(); }
  void Stop();

 private:
  DevServer() = default;
  void route();

  Options options_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  std::string caPEM_;
  std::string realRoot_;
  std::atomic<int64_t> counted_{0};
};

}  // namespace devserver
