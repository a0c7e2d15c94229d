// Protection of the account session token for the current Linux user.
//
// The token is sealed with AES-256-GCM under a random 32-byte key that belongs to
// the user and lives in the file "token.key" (mode 0600) in the configuration
// folder. The key file is made on the first `protect` and never rewritten after:
// two processes that race to make it end up sharing the one that landed first.
//
// Stored text: standard base64 (with "=" padding) of
//   1 version byte (1) | 12-byte random nonce | ciphertext | 16-byte tag
// where the version byte is also bound into the tag. Anything that does not open
// under the user's key (plain text, a damaged value, a value sealed for another
// user) makes `unprotect` fail, and the caller then treats the text as a plain
// token.
//
// Thread-safe: a vault holds no state besides the folder function, and the key is
// read from its file on every call, so a change of the configuration folder takes
// effect at once. Nothing here logs, and no error message carries the token.
#pragma once

#include <functional>
#include <string>

#include "common/error.h"

namespace platform {

class TokenVault {
 public:
  // `configDir` yields the configuration folder that holds the key file; it is
  // called on every operation and must be safe to call from any thread.
  explicit TokenVault(std::function<std::string()> configDir);

  // The stored text for `token` (any bytes, the empty text included). Creates the
  // configuration folder (0755) and the key file (0600) when they are missing.
  // Fails when the key cannot be read or made, or the key file does not hold
  // exactly 32 bytes; an existing key file is never replaced.
  common::Result<std::string> protect(const std::string& token) const;

  // The token sealed in `stored`. Fails when `stored` is not standard base64, is
  // too short, carries another version, does not open under this user's key, or
  // the key file is missing or unusable. Never creates the key file.
  common::Result<std::string> unprotect(const std::string& stored) const;

  // The key file's path inside the configuration folder.
  std::string keyPath() const;

 private:
  std::function<std::string()> configDir_;
};

}  // namespace platform
