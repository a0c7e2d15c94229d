#include "devserver/devserver.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>

#include "patcher/patcher.h"

namespace devserver {

using common::Error;

// ---- certificates ------------------------------------------------------------------

namespace {

// A single deleter with one overload per OpenSSL type, so `unique_ptr` can hold keys, certificates
// and BIOs and free each with its matching function.
struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Free>;
using Cert = std::unique_ptr<X509, Free>;

// Makes a new EC key on the P-256 curve; the pointer is null when generation fails, which the
// caller checks.
Key NewKey() { return Key(EVP_EC_gen("P-256")); }

// Builds one X.509v3 extension from its text form and adds it to `cert`; returns false when
// OpenSSL rejects the text.
bool AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX v3;
  // Without a config database, values that reference config sections cannot be used.
  X509V3_set_ctx_nodb(&v3);
  // The issuer is given so that extensions derived from it, such as the authority key identifier,
  // can be computed.
  X509V3_set_ctx(&v3, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
  if (ext == nullptr) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  // `X509_add_ext` stores its own copy, so the built extension is freed here in every case.
  X509_EXTENSION_free(ext);
  return ok;
}

// A certificate for `subjectKey` named `cn`, signed by `issuerKey` (and named
// after `issuer`, or self-signed when it is null), valid from an hour ago for
// `days`.
Cert MakeCert(EVP_PKEY* subjectKey, const char* cn, X509* issuer, EVP_PKEY* issuerKey, int days,
              const std::vector<std::pair<int, const char*>>& exts) {
  Cert cert(X509_new());
  if (!cert) return nullptr;
  // Version numbers are zero-based, so 2 means an X.509 v3 certificate, which extensions require.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // Clearing the top bit keeps the 128-bit random serial positive once it is encoded as a signed
  // ASN.1 INTEGER.
  serial[0] &= 0x7F;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // Backdating by an hour keeps the certificate valid on a client whose clock runs slightly
  // behind.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), static_cast<long>(days) * 24 * 3600);
  X509_set_pubkey(cert.get(), subjectKey);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509_set_issuer_name(cert.get(), issuer != nullptr ? X509_get_subject_name(issuer) : name);
  // A self-signed certificate is its own issuer for the extension context, so its subject key
  // identifier can be derived from itself.
  X509* issuerCert = issuer != nullptr ? issuer : cert.get();
  for (const auto& [nid, value] : exts) {
    if (!AddExt(cert.get(), issuerCert, nid, value)) return nullptr;
  }
  if (X509_sign(cert.get(), issuerKey, EVP_sha256()) == 0) return nullptr;
  return cert;
}

// Writes to a memory BIO and copies its buffer into a string before the BIO and its buffer are
// freed.
std::string ToPEM(X509* cert) {
  std::unique_ptr<BIO, Free> bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

std::string ToPEM(EVP_PKEY* key) {
  std::unique_ptr<BIO, Free> bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

}  // namespace

// The authority and server certificates both last 30 days, and the server key is returned as PEM
// so it can be read back by `Start`. The authority gets a subject key identifier ("hash"). The
// server certificate's "keyid:always" authority key identifier requires it and fails to build
// without it.
common::Result<TlsIdentity> MakeTlsIdentity() {
  Key caKey = NewKey();
  Key serverKey = NewKey();
  if (!caKey || !serverKey) return Error::New("tls: cannot make a key");
  Cert ca = MakeCert(caKey.get(), "morvik-devserver local authority", nullptr, caKey.get(), 30,
                     {{NID_basic_constraints, "critical,CA:TRUE"},
                      {NID_key_usage, "critical,keyCertSign,cRLSign"},
                      {NID_subject_key_identifier, "hash"}});
  if (!ca) return Error::New("tls: cannot make the authority's certificate");
  Cert server = MakeCert(serverKey.get(), "127.0.0.1", ca.get(), caKey.get(), 30,
                         {{NID_basic_constraints, "critical,CA:FALSE"},
                          {NID_key_usage, "critical,digitalSignature,keyEncipherment"},
                          {NID_ext_key_usage, "serverAuth"},
                          {NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"},
                          {NID_authority_key_identifier, "keyid:always"}});
  if (!server) return Error::New("tls: cannot make the server certificate");
  return TlsIdentity{ToPEM(ca.get()), ToPEM(server.get()), ToPEM(serverKey.get())};
}

// ---- the server ----------------------------------------------------------------------

namespace {

// Chooses the type from the file suffix only; unknown suffixes fall back to a generic binary type.
std::string ContentType(const std::string& path) {
  auto ends = [&](const char* ext) { return path.ends_with(ext); };
  if (ends(".json")) return "application/json";
  if (ends(".zip")) return "application/zip";
  if (ends(".txt")) return "text/plain; charset=utf-8";
  if (ends(".html")) return "text/html; charset=utf-8";
  return "application/octet-stream";
}

// Resolves symlinks and ".." into an absolute path; returns an empty string when the path does not
// exist or cannot be resolved.
std::string RealPath(const std::string& path) {
  std::unique_ptr<char, decltype(&::free)> real(::realpath(path.c_str(), nullptr), &::free);
  return real ? std::string(real.get()) : std::string();
}

}  // namespace

// Every failure path returns before the listener thread exists, so the half-built server is simply
// destroyed.
common::Result<std::unique_ptr<DevServer>> DevServer::Start(Options options) {
  std::unique_ptr<DevServer> s(new DevServer());
  // The root is resolved once, so that later prefix checks compare fully resolved paths on both
  // sides.
  s->realRoot_ = RealPath(options.root);
  struct stat st {};
  if (s->realRoot_.empty() || ::stat(s->realRoot_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return Error::New(fmt::format("release folder {} is not a folder", options.root));
  }
  if (options.tls) {
    auto id = MakeTlsIdentity();
    if (!id) return id.error();
    // The PEM strings just made are parsed back into OpenSSL objects because this server
    // constructor takes certificate and key objects.
    std::unique_ptr<BIO, Free> certBio(BIO_new_mem_buf(id->certPEM.data(), static_cast<int>(id->certPEM.size())));
    std::unique_ptr<BIO, Free> keyBio(BIO_new_mem_buf(id->keyPEM.data(), static_cast<int>(id->keyPEM.size())));
    Cert cert(PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr));
    Key key(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr));
    auto server = std::make_unique<httplib::SSLServer>(cert.get(), key.get());
    if (!server->is_valid()) return Error::New("tls: the server could not take its certificate");
    s->server_ = std::move(server);
    s->caPEM_ = id->caPEM;
  } else {
    s->server_ = std::make_unique<httplib::Server>();
  }
  // Options are moved in only after the TLS branch, and `route` reads `options_`, so `route` must
  // run after this move.
  s->options_ = std::move(options);
  s->route();
  // A fixed port fails loudly when it is taken; port 0 lets the system pick one, and `port_`
  // records whichever was bound.
  if (s->options_.port > 0) {
    if (!s->server_->bind_to_port("127.0.0.1", s->options_.port)) {
      return Error::New(fmt::format("cannot listen on 127.0.0.1:{} (in use?)", s->options_.port));
    }
    s->port_ = s->options_.port;
  } else {
    s->port_ = s->server_->bind_to_any_port("127.0.0.1");
    if (s->port_ <= 0) return Error::New("cannot listen on a loopback port");
  }
  httplib::Server* raw = s->server_.get();
  s->thread_ = std::thread([raw] { raw->listen_after_bind(); });
  // Polls every 2 ms for at most 1000 rounds (about 2 s), then returns whether or not the listener
  // reports running.
  for (int i = 0; i < 1000 && !raw->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  return s;
}

DevServer::~DevServer() { Stop(); }

// The joinable check makes a second call, including the one from the destructor, do nothing.
void DevServer::Stop() {
  if (thread_.joinable()) {
    server_->stop();
    thread_.join();
  }
}

std::string DevServer::baseURL() const {
  return fmt::format("{}://127.0.0.1:{}", options_.tls ? "https" : "http", port_);
}

void DevServer::route() {
  // The mounted routes are registered before the catch-all pattern below, so their paths are
  // matched first.
  if (options_.mount) options_.mount(*server_);

  server_->Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
    auto log = [&](int status, const std::string& what) {
      if (options_.log) options_.log(fmt::format("{} {} {} {}", req.method, req.path, status, what));
    };
    auto notFound = [&](const std::string& why) {
      res.status = 404;
      res.set_content("not found\n", "text/plain");
      log(404, why);
    };
    // The path arrives decoded; it must name a file inside the release folder.
    std::string rel = req.path.size() > 1 ? req.path.substr(1) : std::string();
    if (rel.empty() || rel.find('\0') != std::string::npos) return notFound("no file");
    auto joined = patcher::SafeJoin(realRoot_, rel);
    if (!joined) return notFound(joined.error().message());
    std::string real = RealPath(*joined);
    struct stat st {};
    // Comparing against the root plus "/" refuses a resolved path outside the root, including one
    // reached through a symlink, and also refuses the root itself. The `stat` check then admits
    // regular files only.
    if (real.empty() || !real.starts_with(realRoot_ + "/") || ::stat(real.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      return notFound("no such file");
    }

    const Misbehaviour& mb = options_.misbehave;
    // Any path ending in "/manifest.json" is exempt unless `includeManifest`; exempt requests
    // neither count nor misbehave.
    bool applies = mb.includeManifest || !req.path.ends_with("/manifest.json");
    // `n` is 1-based. With `failFirst` 3, counted requests 1 to 3 get 503 and request 4 is served.
    int64_t n = applies ? counted_.fetch_add(1) + 1 : 0;
    if (applies && n <= mb.failFirst) {
      res.status = 503;
      res.set_header("Retry-After", "1");
      res.set_content("misbehaving: 503 for the first requests\n", "text/plain");
      log(503, fmt::format("(misbehaving: request {} of the first {})", n, mb.failFirst));
      return;
    }

    auto size = static_cast<size_t>(st.st_size);
    bool truncate = applies && mb.truncate;
    bool corrupt = applies && mb.corrupt && size > 0;
    int64_t rate = applies ? mb.slowBytesPerSecond : 0;
    // A cut body announces the whole length and stops at half of it.
    size_t announced = truncate && size == 0 ? 1 : size;
    size_t sendUpTo = truncate ? size / 2 : size;
    // The descriptor is shared by the provider and the release callback so that it stays open for
    // the whole body and is closed exactly once, in the release callback.
    auto fd = std::make_shared<int>(::open(real.c_str(), O_RDONLY | O_CLOEXEC));
    if (*fd < 0) return notFound("cannot open");
    log(200, fmt::format("{} bytes{}{}{}", size, truncate ? " (misbehaving: cut short)" : "",
                         corrupt ? " (misbehaving: wrong bytes)" : "", rate > 0 ? " (misbehaving: slow)" : ""));
    res.status = 200;
    res.set_content_provider(
        announced, ContentType(real),
        [fd, size, sendUpTo, corrupt, rate](size_t offset, size_t length, httplib::DataSink& sink) {
          if (offset >= sendUpTo) return false;  // cut short: the connection closes early
          // Chunks are at most 64 KiB, never run past `sendUpTo`, and with a rate are limited to a
          // twentieth of it (at least 1 byte). At 1000 bytes per second each chunk is 50 bytes
          // followed by a 50 ms sleep.
          size_t chunk = std::min<size_t>({length, sendUpTo - offset, 64 * 1024});
          if (rate > 0) chunk = std::min<size_t>(chunk, std::max<size_t>(1, static_cast<size_t>(rate / 20)));
          std::string buf(chunk, '\0');
          // `pread` reads at an explicit offset, so no shared file position matters between calls;
          // a read error or end of file stops the body.
          ssize_t got = ::pread(*fd, buf.data(), chunk, static_cast<off_t>(offset));
          if (got <= 0) return false;
          buf.resize(static_cast<size_t>(got));
          size_t middle = size / 2;
          // The byte at `size / 2` is XORed with a nonzero mask in whichever chunk holds it, so it
          // always differs from the file. For 1000 bytes that is offset 500.
          if (corrupt && middle >= offset && middle < offset + buf.size()) buf[middle - offset] ^= 0x5A;
          if (rate > 0) {
            std::this_thread::sleep_for(std::chrono::microseconds(static_cast<int64_t>(buf.size()) * 1000000 / rate));
          }
          return sink.write(buf.data(), buf.size());
        },
        [fd](bool) { ::close(*fd); });
  });
}

}  // namespace devserver
