/*
 * Seals and opens the session token with AES-256-GCM under a per-user key kept in a file in the
 * configuration folder. `protect` reads the key through ReadKey and, only when the file is not
 * found, makes the folder and calls CreateKey, which publishes a new key without ever replacing an
 * existing one. It then fills a blob of version, nonce, ciphertext and tag and base64-encodes it.
 * `unprotect` checks the base64 and the blob's shape first, then reads the key (never creating it)
 * and lets the GCM tag decide whether the value opens. Nothing is shared between calls, and each
 * Key wipes its bytes when it is destroyed.
 */
#include "platform/linux/token_vault.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "common/fs.h"
#include "common/path.h"

namespace platform {
namespace {

using common::Error;
using common::Result;

// The first byte of every blob; it is also fed to GCM as authenticated data, so a changed version
// byte fails the tag check.
constexpr unsigned char kVersion = 1;
constexpr size_t kKeySize = 32;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
// 1 + 12 + 16 = 29 bytes around the ciphertext, so an empty token seals to a 29-byte blob.
constexpr size_t kOverhead = 1 + kNonceSize + kTagSize;
// Far above any session token; keeps every length inside OpenSSL's int.
constexpr size_t kMaxTokenSize = size_t{1} << 24;
constexpr const char* kKeyFileName = "token.key";

// The user's key in memory, wiped when it goes.
struct Key {
  // Every copy of a Key wipes its own bytes on destruction, including the temporaries in CreateKey
  // and the locals in protect and unprotect.
  std::array<unsigned char, kKeySize> bytes{};
  Key() = default;
  Key(const Key&) = default;
  Key& operator=(const Key&) = default;
  ~Key() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

// Frees the OpenSSL context on every return path of protect and unprotect, including the early
// failure returns.
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// OpenSSL takes unsigned byte pointers; these helpers view a string's storage that way without
// copying it.
unsigned char* Bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }
const unsigned char* Bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

Error RandomBytes(unsigned char* out, size_t n) {
  // The cast to int holds because callers ask for at most 32 bytes.
  if (RAND_bytes(out, static_cast<int>(n)) != 1) return Error::New("token vault: no random bytes available");
  return {};
}

// Writes the key into `fd` (the file at `path`) and flushes it to disk.
Error WriteKey(int fd, const Key& key, const std::string& path) {
  std::string_view bytes(reinterpret_cast<const char*>(key.bytes.data()), key.bytes.size());
  if (Error err = common::WriteAll(fd, bytes, path)) return err;
  // Synced before CreateKey links the file into place, so the published key is already on disk.
  if (::fsync(fd) != 0) return Error::FromErrno(errno, "sync " + path);
  return {};
}

// Reads the key file. A missing file is a not-found error; a file that does not
// hold exactly kKeySize bytes is an error too.
Error ReadKey(const std::string& path, Key& key) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::FromErrno(errno, "open token key " + path);
  // One byte more than a key, so that a longer file shows.
  std::array<unsigned char, kKeySize + 1> buf{};
  size_t got = 0;
  Error err;
  // Reads until 33 bytes or end of file, retrying on EINTR and joining short reads, so a key that
  // arrives in pieces still counts whole.
  while (got < buf.size()) {
    ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = Error::FromErrno(errno, "read token key " + path);
      break;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  // A 31-byte file and a 33-byte file both fail here: `got` must be exactly 32, and reading stops
  // at 33.
  if (err.ok() && got != kKeySize) {
    err = Error::New("token key " + path + ": not a key of " + std::to_string(kKeySize) + " bytes");
  }
  if (err.ok()) std::copy_n(buf.begin(), kKeySize, key.bytes.begin());
  // The stack buffer held key bytes, so it is wiped on every path, whether or not the key was
  // copied out.
  OPENSSL_cleanse(buf.data(), buf.size());
  return err;
}

// Makes a new key file at `path`, unless another process gets there first, in
// which case that key is read instead. The key is written whole to a private
// temporary file and then hard-linked into place, so `path` never exists with a
// partial key and an existing file is never replaced. Where the file system has
// no hard links, the file is created in place with O_EXCL.
Error CreateKey(const std::string& path, Key& key) {
  Key fresh;
  if (Error err = RandomBytes(fresh.bytes.data(), fresh.bytes.size())) return err;

  // 8 random bytes give 16 hex digits, so two processes creating the key at the same time get
  // different temporary names.
  std::array<unsigned char, 8> tag{};
  if (Error err = RandomBytes(tag.data(), tag.size())) return err;
  std::string tmp = path + ".";
  static constexpr char kHex[] = "0123456789abcdef";
  for (unsigned char b : tag) {
    tmp += kHex[b >> 4];
    tmp += kHex[b & 15];
  }
  tmp += ".tmp";

  // O_EXCL refuses an existing file, and mode 0600 applies from creation, so the key is never
  // readable by others, not even briefly.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Error::FromErrno(errno, "create token key " + tmp);
  Error err = WriteKey(fd, fresh, tmp);
  if (::close(fd) != 0 && err.ok()) err = Error::FromErrno(errno, "close token key " + tmp);
  if (err) {
    ::unlink(tmp.c_str());
    return err;
  }
  // link fails with EEXIST when `path` exists, so a key that another process already published is
  // never overwritten.
  int linkErr = ::link(tmp.c_str(), path.c_str()) == 0 ? 0 : errno;
  ::unlink(tmp.c_str());
  if (linkErr == 0) {
    key = fresh;
    return {};
  }
  // Another process won the race; its key is read so that both processes seal under the same key.
  if (linkErr == EEXIST) return ReadKey(path, key);
  // Only these codes mean the file system cannot make the hard link; any other link error is
  // returned as it is.
  if (linkErr != EPERM && linkErr != ENOTSUP && linkErr != EOPNOTSUPP && linkErr != EMLINK) {
    return Error::FromErrno(linkErr, "create token key " + path);
  }

  fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    // The fallback can also lose a race; the winner's key is read in the same way.
    if (errno == EEXIST) return ReadKey(path, key);
    return Error::FromErrno(errno, "create token key " + path);
  }
  err = WriteKey(fd, fresh, path);
  if (::close(fd) != 0 && err.ok()) err = Error::FromErrno(errno, "close token key " + path);
  if (err) {
    ::unlink(path.c_str());  // ours, and incomplete
    return err;
  }
  key = fresh;
  return {};
}

std::string EncodeBase64(std::string_view data) {
  // EVP_EncodeBlock writes 4 characters per started 3-byte group plus a terminating NUL, for
  // example 29 bytes give 40 characters plus 1. The resize drops the NUL.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(Bytes(out), Bytes(data), static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

bool IsBase64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Standard base64 with padding, nothing else: no white space, no URL alphabet,
// no missing padding.
std::optional<std::string> DecodeBase64(std::string_view text) {
  // Also keeps the length within int for EVP_DecodeBlock: text longer than 2 * kMaxTokenSize is
  // refused before the cast.
  if (text.size() % 4 != 0 || text.size() > 2 * kMaxTokenSize) return std::nullopt;
  // Empty text decodes to an empty blob, which unprotect then refuses as too short.
  if (text.empty()) return std::string();
  size_t pad = 0;
  if (text.back() == '=') pad = text[text.size() - 2] == '=' ? 2 : 1;
  // Only the characters before the padding are checked, so an "=" anywhere else, white space, or
  // "-" and "_" reject the text.
  for (size_t i = 0; i < text.size() - pad; ++i) {
    if (!IsBase64Char(text[i])) return std::nullopt;
  }
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(Bytes(out), Bytes(text), static_cast<int>(text.size()));
  // EVP_DecodeBlock decodes padding as zero bytes and always returns 3 bytes per group, for
  // example 8 characters ending in "==" give n = 6. The resize then trims the 2 padding bytes to
  // leave 4.
  if (n < 0 || static_cast<size_t>(n) != out.size()) return std::nullopt;
  out.resize(out.size() - pad);
  return out;
}

}  // namespace

TokenVault::TokenVault(std::function<std::string()> configDir) : configDir_(std::move(configDir)) {}

// The same path protect and unprotect use; the folder function is called again on each call.
std::string TokenVault::keyPath() const { return common::JoinPath(configDir_(), kKeyFileName); }

Result<std::string> TokenVault::protect(const std::string& token) const {
  if (token.size() > kMaxTokenSize) return Error::New("protect token: token too long");

  // The folder is asked for once, so the key path and the folder created below agree even if the
  // function's answer changes meanwhile.
  std::string dir = configDir_();
  std::string path = common::JoinPath(dir, kKeyFileName);
  Key key;
  Error err = ReadKey(path, key);
  // Only a missing key leads to creation; a key file of the wrong size or an unreadable one stays
  // an error, so it is never replaced.
  if (common::IsNotFound(err)) {
    // An empty folder skips MakeDirs, and the key path is then whatever JoinPath makes of it.
    if (!dir.empty()) {
      if (Error mk = common::MakeDirs(dir, 0755)) return Error::Wrap("protect token: " + mk.message(), mk);
    }
    err = CreateKey(path, key);
  }
  if (err) return Error::Wrap("protect token: " + err.message(), err);

  // Layout inside the blob: the version at 0, the nonce at 1..12, the ciphertext at 13 onwards,
  // and the tag in the last 16 bytes, written in place after encryption.
  std::string blob(kOverhead + token.size(), '\0');
  unsigned char* out = Bytes(blob);
  out[0] = kVersion;
  unsigned char* nonce = out + 1;
  unsigned char* sealed = nonce + kNonceSize;
  unsigned char* tag = sealed + token.size();
  // A fresh random nonce for each call, so sealing the same token twice gives different stored
  // text.
  if (Error rnd = RandomBytes(nonce, kNonceSize)) return Error::Wrap("protect token: " + rnd.message(), rnd);

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  // The cipher is chosen before the IV length is set to 12, and only then are the key and nonce
  // loaded. The update with a null output feeds the version byte as additional authenticated data.
  bool ok = ctx != nullptr && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
            EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes.data(), nonce) == 1 &&
            EVP_EncryptUpdate(ctx.get(), nullptr, &len, out, 1) == 1;  // the version byte, authenticated
  // An empty token skips the update entirely; the tag then covers only the version byte.
  if (ok && !token.empty()) {
    ok = EVP_EncryptUpdate(ctx.get(), sealed, &len, Bytes(std::string_view(token)), static_cast<int>(token.size())) ==
             1 &&
         static_cast<size_t>(len) == token.size();
  }
  // For GCM the final step writes no output bytes; the tag is then fetched into the blob's last 16
  // bytes.
  ok = ok && EVP_EncryptFinal_ex(ctx.get(), tag, &len) == 1 &&
       EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, tag) == 1;
  if (!ok) return Error::New("protect token: encryption failed");
  return EncodeBase64(blob);
}

Result<std::string> TokenVault::unprotect(const std::string& stored) const {
  std::optional<std::string> blob = DecodeBase64(stored);
  if (!blob) return Error::New("unprotect token: not base64");
  // Fewer than 29 bytes cannot hold the version, nonce and tag. An empty `stored` ends here too.
  if (blob->size() < kOverhead) return Error::New("unprotect token: too short");
  const unsigned char* in = Bytes(std::string_view(*blob));
  if (in[0] != kVersion) return Error::New("unprotect token: unknown version " + std::to_string(in[0]));
  const unsigned char* nonce = in + 1;
  const unsigned char* sealed = nonce + kNonceSize;
  // For example, a 45-byte blob holds 45 - 29 = 16 bytes of sealed token.
  size_t sealedSize = blob->size() - kOverhead;
  const unsigned char* tag = sealed + sealedSize;

  Key key;
  // Read only, never created, so opening a value on a fresh account fails rather than leaving a
  // key file behind.
  if (Error err = ReadKey(keyPath(), key)) return Error::Wrap("unprotect token: " + err.message(), err);

  std::string token(sealedSize, '\0');
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  bool ok = ctx != nullptr && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
            EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes.data(), nonce) == 1 &&
            EVP_DecryptUpdate(ctx.get(), nullptr, &len, in, 1) == 1;
  if (ok && sealedSize > 0) {
    ok = EVP_DecryptUpdate(ctx.get(), Bytes(token), &len, sealed, static_cast<int>(sealedSize)) == 1 &&
         static_cast<size_t>(len) == sealedSize;
  }
  // The tag is only read, but OpenSSL takes it through a non-const pointer.
  std::array<unsigned char, kTagSize> tagCopy{};
  std::copy_n(tag, kTagSize, tagCopy.begin());
  // The expected tag has to be set before the final step, which is where GCM compares it.
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tagCopy.data()) == 1;
  unsigned char finalBuf[16];
  // Fails when the tag does not match: a wrong key, a changed byte anywhere in the blob, or a
  // changed version. GCM writes nothing into finalBuf.
  ok = ok && EVP_DecryptFinal_ex(ctx.get(), finalBuf, &len) == 1;
  if (!ok) {
    // The decrypt update has already written unverified plaintext into `token`, so it is wiped
    // before the error returns.
    OPENSSL_cleanse(token.data(), token.size());
    return Error::New("unprotect token: the value does not open under this user's key");
  }
  return token;
}

}  // namespace platform
