// A SHA-256 digest being computed, shared by file hashing and downloads.
// Not thread-safe: one thread feeds it at a time.
#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <memory>
#include <string>

namespace patcher {

class Sha256 {
 public:
  Sha256();
  // False when the digest could not be started; nothing else works then.
  bool ok() const { return ok_; }
  void update(const void* data, size_t size);
  // Finishes the digest: 64 lowercase hexadecimal digits.
  std::string hexDigest();

 private:
  struct Free {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> md_;
  bool ok_ = false;
};

}  // namespace patcher
