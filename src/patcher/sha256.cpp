/*
 * Drives OpenSSL's EVP interface for SHA-256. The constructor starts the digest and records in
 * `ok_` whether that worked, `update` feeds bytes in order, and `hexDigest` finishes the digest
 * and spells it in lowercase hex.
 */
#include "patcher/sha256.h"

namespace patcher {

Sha256::Sha256() : md_(EVP_MD_CTX_new()) { ok_ = md_ && EVP_DigestInit_ex(md_.get(), EVP_sha256(), nullptr) == 1; }

void Sha256::update(const void* data, size_t size) { EVP_DigestUpdate(md_.get(), data, size); }

std::string Sha256::hexDigest() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(md_.get(), digest, &len);
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(len * 2);
  for (unsigned i = 0; i < len; ++i) {
    // The high nibble comes first: byte 0xA7 gives "a7".
    hex += kDigits[digest[i] >> 4];
    hex += kDigits[digest[i] & 0x0F];
  }
  return hex;
}

}  // namespace patcher
