// Account sign-in: the account service's addresses, the session answer, the
// browser sign-in's start address, state value and code exchange.
//
// The launcher keeps at most one session: a bearer token that the account
// service issues after a sign-in in the system browser. The token is a secret:
// it travels only in the "Authorization" header of the session and logout
// requests and is stored only in protected form in settings.json. Nothing here
// logs, and no error text made here carries a token.
//
// The `AppState` side (session check, sign-out, the sign-in flow with its
// loopback callback listener, the token setters) lives in auth.cpp too; its
// methods are declared in app_state.h.
//
// Every function here may run on any thread.
#pragma once

#include <chrono>
#include <string>

#include "common/context.h"
#include "common/error.h"
#include "common/http.h"
#include "manifest/manifest.h"

namespace launcher {

// How long the sign-in's network waits may last. The defaults are the
// launcher's; tests shorten them to stay fast.
struct AuthLimits {
  std::chrono::milliseconds session{8000};           // one session check, all of it
  std::chrono::milliseconds logout{5000};            // the logout request
  std::chrono::milliseconds exchange{10000};         // the code exchange
  std::chrono::milliseconds callbackHeaders{10000};  // request line and headers of one callback
  std::chrono::milliseconds login{300000};           // waiting for the browser's callback
};

// The session endpoint's answer. Unknown keys are ignored; keys match ignoring
// letter case.
struct SessionResponse {
  bool Authenticated = false;
  bool HasUser = false;  // `user` was an object (not missing, not null)
  std::string Email;     // `user.email` as received
};

// The code exchange's answer. `Ok` is decoded but not consulted.
struct LauncherExchangeResponse {
  bool Ok = false;
  std::string Token;
  bool HasUser = false;
  std::string Email;
};

// The account service's base address: the manifest's `auth.accountUrl` when it
// is not blank, else its `links.account` when that is not blank, else the
// built-in account site; the chosen text is used untrimmed, but every trailing
// "/" is removed. `m` may be null.
std::string accountBaseURL(const manifest::ManifestPtr& m);

// `accountBaseURL(m)` followed directly by `path` (which starts with "/").
std::string accountEndpoint(const manifest::ManifestPtr& m, const std::string& path);

// Checks that `url` is an address the HTTP client can be given: it must parse
// as an absolute URL. The error reads `parse "<url>": <reason>`.
common::Error parseRequestURL(const std::string& url);

// A new state value for one sign-in: 32 bytes from the system's secure random
// source in URL-safe base64 without padding (43 characters).
common::Result<std::string> randomState();

// The address opened in the browser: the account service's start page with
// the query keys "callback" (the percent-encoded callback address) and "state",
// replacing any of those names, all keys in sorted order and form-encoded.
common::Result<std::string> launcherStartURL(const manifest::ManifestPtr& m, const std::string& state,
                                             const std::string& callback);

// Decodes one JSON value from `body` (trailing text after it is ignored). A
// decoding error never quotes the body, so it cannot carry a secret.
common::Result<SessionResponse> decodeSessionResponse(const std::string& body);
common::Result<LauncherExchangeResponse> decodeLauncherExchangeResponse(const std::string& body);

// Exchanges the callback's `code` with the flow's `state` for a session: POST
// of {"code":...,"state":...} to the exchange endpoint with a deadline of
// `options.timeout` (below `parent`, which may cancel it). A transport error is
// returned as the client gives it; a status outside 200..299 gives
// "SSO exchange HTTP %d"; an undecodable body the decoder's error.
common::Result<LauncherExchangeResponse> exchangeLauncherCode(const common::ContextPtr& parent,
                                                              const manifest::ManifestPtr& m, const std::string& code,
                                                              const std::string& state,
                                                              const common::HttpClientOptions& options);

// `text` with every occurrence of `secret` replaced by "[hidden]" (unchanged
// when `secret` is empty). Error texts pass through it before they are logged.
std::string redactSecret(std::string text, const std::string& secret);

}  // namespace launcher
