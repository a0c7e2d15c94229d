// The one HTTP client of the launcher, over libcurl.
//
// GET and POST, request headers, an overall time limit (or none), redirects
// followed, TLS verification on (the system's trusted certificates, or a bundle
// given in the options), proxies taken from the environment (http_proxy,
// https_proxy, no_proxy). Only http and https URLs are accepted, on the first
// request and on every redirect.
//
// Cancellation: the request is bound to a `Context`; cancelling it aborts name
// lookup, connecting, waiting for the answer and reading the body within one
// buffer or one 50 ms poll, and the call returns the context's error unchanged
// (cancellation or deadline).
//
// A client holds no state between requests and may be shared by several threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/context.h"
#include "common/error.h"

namespace common {

struct HttpRequest {
  std::string method = "GET";  // "GET" or "POST"
  std::string url;             // used exactly as given
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // sent with POST
};

// Receives one response as it arrives. Both calls happen on the caller's thread,
// inside `HttpClient::Do`.
class HttpResponseSink {
 public:
  virtual ~HttpResponseSink() = default;
  // Called once, with the final status after redirects and the length that the
  // response announces (-1 when none). A failure stops the exchange before the
  // body is read; `Do` then returns that error unchanged.
  virtual Error OnResponse(int status, int64_t contentLength) = 0;
  // Called for each piece of the body, at most `kHttpBufferSize` bytes at a time.
  // A failure aborts the transfer and `Do` returns it unchanged.
  virtual Error OnBody(std::string_view chunk) = 0;
};

// The largest piece of a body handed to `OnBody`.
inline constexpr size_t kHttpBufferSize = 256 * 1024;

struct HttpResponse {
  int status = 0;
  std::string body;
};

struct HttpClientOptions {
  // Limit for the whole exchange, body included; zero means no limit.
  std::chrono::milliseconds timeout{0};
  // A PEM bundle of trusted certificates instead of the system's; empty: system.
  std::string caFile;
};

class HttpClient {
 public:
  HttpClient() = default;
  explicit HttpClient(HttpClientOptions options) : options_(std::move(options)) {}

  const HttpClientOptions& options() const { return options_; }

  // Sends `request` and streams the answer into `sink`. Returns empty when the
  // exchange completed (any status), or the transport's, the sink's or the
  // context's error.
  Error Do(const ContextPtr& ctx, const HttpRequest& request, HttpResponseSink& sink) const;

  // Sends `request` and reads the whole body into memory, whatever the status.
  Result<HttpResponse> Fetch(const ContextPtr& ctx, const HttpRequest& request) const;

 private:
  HttpClientOptions options_;
};

}  // namespace common
