// Makes the benchmark data sets. Content is deterministic (fixed seeds) so that
// a data set made once can be reused by later runs.
//
//   bench_gen client   <dir> <index.tsv> <min-bytes>
//       A client folder: a few large files and many small ones in nested
//       folders, all of incompressible content, at least <min-bytes> in all.
//       The index lists "path<TAB>size<TAB>sha256" per file, in a fixed order.
//   bench_gen blob     <file> <bytes>
//       One file of incompressible content; prints "size=... sha256=...".
//   bench_gen mixed    <dir> <bytes>
//       Some hundreds of files of mixed compressibility (text, tables, noise,
//       low-entropy noise), about <bytes> in all, to be zipped.
//   bench_gen manifest <file> <entries>
//       A manifest document with <entries> client files, each with a path, a
//       size, a digest and two mirror URLs.
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench_common.h"

namespace fs = std::filesystem;

namespace {

// Size of the one buffer WriteFile reuses, 1 MiB; each producer call fills at most this many
// bytes.
constexpr size_t kChunk = 1 << 20;

// Two lowercase digits per byte, high half first, so the result is 2n characters; e.g. byte 0xa5
// gives "a5".
std::string Hex(const unsigned char* d, size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += kDigits[d[i] >> 4];
    out += kDigits[d[i] & 15];
  }
  return out;
}

// Writes a file from a producer that fills one chunk at a time, hashing what
// it writes. Returns the hex digest.
template <class Produce>
std::string WriteFile(const std::string& path, uint64_t size, Produce produce) {
  // Missing parent folders are made first so that nested paths like "data/maps/set00/..." can be
  // created; O_TRUNC lets a rerun overwrite an older copy.
  fs::create_directories(fs::path(path).parent_path());
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) bench::Fail("create " + path + ": " + std::strerror(errno));
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
  std::vector<unsigned char> buf(kChunk);
  uint64_t done = 0;
  // The last chunk may be short: 2.5 MiB is written as 1 MiB, 1 MiB, 0.5 MiB. A size of zero never
  // calls the producer, leaving an empty file and the digest of empty input.
  while (done < size) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(kChunk, size - done));
    produce(buf.data(), n);
    EVP_DigestUpdate(md, buf.data(), n);
    // write may take fewer bytes than asked or be interrupted, so the rest of the chunk is retried
    // until all n bytes are out.
    for (size_t off = 0; off < n;) {
      ssize_t w = ::write(fd, buf.data() + off, n - off);
      if (w < 0) {
        if (errno == EINTR) continue;
        bench::Fail("write " + path + ": " + std::strerror(errno));
      }
      off += static_cast<size_t>(w);
    }
    done += n;
  }
  // A failed write can surface only at close, so its result is checked too.
  if (::close(fd) != 0) bench::Fail("close " + path + ": " + std::strerror(errno));
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(md, digest, &len);
  EVP_MD_CTX_free(md);
  return Hex(digest, len);
}

// Draws bytes from rng in write order, so a file's content depends on every earlier use of the
// same generator.
std::string RandomFile(const std::string& path, uint64_t size, bench::Random& rng) {
  return WriteFile(path, size, [&](unsigned char* out, size_t n) { rng.fill(out, n); });
}

// Sizes spread evenly on a log scale between lo and hi.
uint64_t LogUniform(bench::Random& rng, double lo, double hi) {
  // The top 53 bits give a double u in [0, 1); interpolating in log space means lo 1024, hi
  // 1048576 and u 0.5 give 32768. The result is truncated and stays below hi.
  double u = static_cast<double>(rng.next() >> 11) / static_cast<double>(1ULL << 53);
  return static_cast<uint64_t>(std::exp(std::log(lo) + u * (std::log(hi) - std::log(lo))));
}

// Seed 1, three large files (1536 MiB together) first, then small ones. If minBytes is below 1536
// MiB the loop never runs and the total exceeds minBytes.
int Client(const std::string& dir, const std::string& indexPath, uint64_t minBytes) {
  bench::Random rng(1);
  struct File {
    std::string path;
    uint64_t size;
  };
  std::vector<File> files = {
      {"bin/game.pak", 640ULL << 20},
      {"data/world.pak", 512ULL << 20},
      {"data/textures.pak", 384ULL << 20},
  };
  uint64_t total = 0;
  for (const auto& f : files) total += f.size;
  static const char* kFolders[] = {"data/maps", "data/sounds", "data/models", "data/scripts", "locale", "shaders"};
  // Each pass adds one small file named from i, trimming the last so the total lands exactly on
  // minBytes; e.g. i = 7 gives "data/sounds/set01/item_00007.bin" (folder 7 % 6 = 1, set 7 / 6 =
  // 1).
  for (int i = 0; total < minBytes; ++i) {
    uint64_t size = LogUniform(rng, 1 << 10, 1 << 20);
    size = std::min<uint64_t>(size, minBytes - total);
    char name[128];
    std::snprintf(name, sizeof name, "%s/set%02d/item_%05d.bin", kFolders[i % 6], (i / 6) % 40, i);
    files.push_back({name, size});
    total += size;
  }
  std::ofstream index(indexPath, std::ios::trunc);
  // Files are written in list order from one generator, so contents, digests and index lines come
  // out identical on every run.
  for (const auto& f : files) {
    std::string sha = RandomFile(dir + "/" + f.path, f.size, rng);
    index << f.path << '\t' << f.size << '\t' << sha << '\n';
  }
  // Closing flushes the stream, so checking its state afterwards also catches failed writes.
  index.close();
  if (!index) bench::Fail("cannot write " + indexPath);
  std::printf("files=%zu bytes=%llu\n", files.size(), static_cast<unsigned long long>(total));
  return 0;
}

// Its own seed, so the blob does not depend on the client set.
int Blob(const std::string& path, uint64_t size) {
  bench::Random rng(2);
  std::string sha = RandomFile(path, size, rng);
  std::printf("size=%llu sha256=%s\n", static_cast<unsigned long long>(size), sha.c_str());
  return 0;
}

// Text of pseudo-words from a fixed vocabulary, in lines like a log or a
// script: compresses about three to four times.
class TextSource {
 public:
  // Builds 3000 lowercase words of 2 to 11 letters; rng is held by reference, so the source
  // advances the caller's generator.
  explicit TextSource(bench::Random& rng) : rng_(rng) {
    for (int i = 0; i < 3000; ++i) {
      std::string w;
      int len = static_cast<int>(rng_.between(2, 11));
      for (int j = 0; j < len; ++j) w += static_cast<char>('a' + rng_.between(0, 25));
      words_.push_back(w);
    }
  }
  // Copies from the pending line, resuming at pos_ between calls, so a line may span two chunks or
  // two files.
  void fill(unsigned char* out, size_t n) {
    size_t i = 0;
    while (i < n) {
      if (pending_.empty()) line();
      size_t take = std::min(n - i, pending_.size() - pos_);
      std::memcpy(out + i, pending_.data() + pos_, take);
      i += take;
      pos_ += take;
      if (pos_ == pending_.size()) {
        pending_.clear();
        pos_ = 0;
      }
    }
  }

 private:
  // Header is a six-digit line counter and a random level, e.g. "000001 [warn] ", then 4 to 14
  // words, the last ending the line.
  void line() {
    char head[64];
    std::snprintf(head, sizeof head, "%06llu [%s] ", static_cast<unsigned long long>(++lineNo_),
                  kLevels[rng_.between(0, 3)]);
    pending_ = head;
    int n = static_cast<int>(rng_.between(4, 14));
    for (int i = 0; i < n; ++i) {
      // A Zipf-like choice: frequent words are much more frequent.
      uint64_t r = rng_.between(1, 3000);
      // Index r*r/3000 falls in 0..2999 and crowds low indices: r from 1 to 54 all give 0 (54*54 =
      // 2916), r = 55 gives 1, and r = 3000 wraps to 0 too.
      pending_ += words_[(r * r) / 3000 % words_.size()];
      pending_ += i + 1 < n ? ' ' : '\n';
    }
  }
  static constexpr const char* kLevels[] = {"info", "warn", "debug", "error"};
  bench::Random& rng_;
  std::vector<std::string> words_;
  std::string pending_;
  // Offset of the next unread byte in pending_; both reset once the line is used up.
  size_t pos_ = 0;
  unsigned long long lineNo_ = 0;
};

// Seed 3; the text source shares the generator, so all file kinds draw from one stream. Sizes run
// log-uniform from 64 KiB to 12 MiB, the last trimmed to reach totalBytes.
int Mixed(const std::string& dir, uint64_t totalBytes) {
  bench::Random rng(3);
  TextSource text(rng);
  uint64_t total = 0;
  // Record ids keep counting across all table files.
  uint32_t record = 0;
  for (int i = 0; total < totalBytes; ++i) {
    uint64_t size = std::min<uint64_t>(LogUniform(rng, 64 << 10, 12 << 20), totalBytes - total);
    int kind = static_cast<int>(rng.between(0, 19));
    char name[96];
    // kind 0..19 gives text 8 in 20, tables 7, noise 2, low-entropy 3. The extension is also the
    // top folder, e.g. i = 30, kind 10 gives "tbl/part07/file_0030.tbl".
    const char* ext = kind < 8 ? "txt" : kind < 15 ? "tbl" : kind < 17 ? "bin" : "raw";
    std::snprintf(name, sizeof name, "%s/part%02d/file_%04d.%s", ext, i % 23, i, ext);
    std::string path = dir + "/" + name;
    if (kind < 8) {  // text
      WriteFile(path, size, [&](unsigned char* out, size_t n) { text.fill(out, n); });
    } else if (kind < 15) {  // fixed-width records: ids counting up, small fields
      WriteFile(path, size, [&](unsigned char* out, size_t n) {
        // Every eighth 4-byte word, one per 32 bytes, is the next record id. j restarts per chunk,
        // but 1 MiB is a multiple of 32, so records stay aligned; a short tail copies only n - j
        // bytes of the last word.
        for (size_t j = 0; j < n; j += 4) {
          uint32_t v = (j / 4) % 8 == 0 ? record++ : static_cast<uint32_t>(rng.between(0, 255));
          std::memcpy(out + j, &v, std::min<size_t>(4, n - j));
        }
      });
    } else if (kind < 17) {  // noise (already compressed assets)
      RandomFile(path, size, rng);
    } else {  // low-entropy noise: 16 symbols per byte
      WriteFile(path, size, [&](unsigned char* out, size_t n) {
        rng.fill(out, n);
        for (size_t j = 0; j < n; ++j) out[j] &= 0x0F;
      });
    }
    total += size;
  }
  std::printf("bytes=%llu\n", static_cast<unsigned long long>(total));
  return 0;
}

// Seed 4; about 400 bytes are reserved per entry so the document grows without repeated
// reallocation.
int Manifest(const std::string& path, int entries) {
  bench::Random rng(4);
  std::string out;
  out.reserve(static_cast<size_t>(entries) * 400 + 4096);
  out +=
      "{\n"
      "  \"schema\": 1,\n"
      "  \"project\": \"morvik\",\n"
      "  \"generatedAt\": \"2024-05-17T10:20:30Z\",\n"
      "  \"launcher\": {\"version\": \"0.3.13\", \"channel\": \"stable\", "
      "\"updateUrl\": \"https://cdn1.morvik.example/launcher/0.3.13/launcher\", "
      "\"sha256\": \"";
  unsigned char digest[32];
  // 32 random bytes as 64 hex characters; each call advances rng, so the digests depend on call
  // order.
  auto hexDigest = [&] {
    rng.fill(digest, sizeof digest);
    return Hex(digest, sizeof digest);
  };
  out += hexDigest();
  out +=
      "\", \"notes\": [\"Faster client checks\", \"Fixed the tray icon\"]},\n"
      "  \"auth\": {\"sessionUrl\": \"https://account.morvik.example/api/session\", "
      "\"accountUrl\": \"https://account.morvik.example\"},\n"
      "  \"links\": {\"site\": \"https://morvik.example\", \"forum\": \"https://forum.morvik.example\", "
      "\"account\": \"https://account.morvik.example\", \"map\": \"https://map.morvik.example\"},\n"
      "  \"client\": {\n"
      "    \"channel\": \"stable\",\n"
      "    \"version\": \"1.24.3\",\n"
      "    \"build\": \"20240517.2\",\n"
      "    \"installSubdir\": \"Morvik\",\n"
      "    \"executable\": \"bin/morvik\",\n"
      "    \"fullClient\": [{\"name\": \"morvik-1.24.3.zip\", \"version\": \"1.24.3\", \"size\": 7516192768, "
      "\"sha256\": \"";
  out += hexDigest();
  out +=
      "\", \"urls\": [\"https://cdn1.morvik.example/full/morvik-1.24.3.zip\", "
      "\"https://cdn2.morvik.example/full/morvik-1.24.3.zip\"]}],\n"
      "    \"files\": [\n";
  static const char* kTop[] = {"data/maps", "data/sounds", "data/models", "data/textures", "data/scripts",
                               "locale/ru", "locale/en",   "shaders",     "bin",           "ui/skins"};
  static const char* kExt[] = {"pak", "ogg", "mdl", "dds", "lua", "txt", "bin", "json", "so", "png"};
  char line[1024];
  // The top folder is random and the extension follows its index; the name cycles asset, chunk,
  // entry by i % 3 (i = 4 gives chunk). Every entry but the last gets a trailing comma, so the
  // array stays valid JSON, empty when entries is 0.
  for (int i = 0; i < entries; ++i) {
    int top = static_cast<int>(rng.between(0, 9));
    char rel[200];
    std::snprintf(rel, sizeof rel, "%s/group_%03d/%s_%06d.%s", kTop[top], static_cast<int>(rng.between(0, 199)),
                  i % 3 == 0   ? "asset"
                  : i % 3 == 1 ? "chunk"
                               : "entry",
                  i, kExt[top]);
    // Sizes range log-uniformly from 200 bytes to 64 MiB.
    unsigned long long size = LogUniform(rng, 200, 64 << 20);
    std::string sha = hexDigest();
    std::snprintf(line, sizeof line,
                  "      {\"path\": \"%s\", \"size\": %llu, \"sha256\": \"%s\", \"urls\": "
                  "[\"https://cdn1.morvik.example/client/1.24.3/%s\", "
                  "\"https://cdn2.morvik.example/client/1.24.3/%s\"]}%s\n",
                  rel, size, sha.c_str(), rel, rel, i + 1 < entries ? "," : "");
    out += line;
  }
  out +=
      "    ]\n"
      "  },\n"
      "  \"channels\": [\n"
      "    {\"id\": \"stable\", \"name\": \"Stable\", \"status\": \"active\", \"clientBuild\": \"20240517.2\", "
      "\"patchVersion\": \"1.24.3\", \"checksumIndexUrl\": \"https://cdn1.morvik.example/client/1.24.3/index\", "
      "\"news\": [{\"date\": \"2024-05-17\", \"title\": \"Patch 1.24.3\", \"body\": \"Balance changes.\"}]},\n"
      "    {\"id\": \"test\", \"name\": \"Test\", \"status\": \"testing\", \"clientBuild\": \"20240520.1\", "
      "\"patchVersion\": \"1.25.0\", \"checksumIndexUrl\": \"https://cdn1.morvik.example/client/1.25.0/index\", "
      "\"news\": []}\n"
      "  ]\n"
      "}\n";
  // Written in one call; the stream state is checked after close to catch any failed write.
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(out.data(), static_cast<std::streamsize>(out.size()));
  f.close();
  if (!f) bench::Fail("cannot write " + path);
  std::printf("entries=%d bytes=%zu\n", entries, out.size());
  return 0;
}

}  // namespace

// A subcommand must also match its argument count, or usage is printed and 2 returned. ParseCount
// rejects negatives and junk; the entry count is narrowed to int.
int main(int argc, char** argv) {
  std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "client" && argc == 5) {
    return Client(argv[2], argv[3], static_cast<uint64_t>(bench::ParseCount(argv[4], "byte count")));
  }
  if (cmd == "blob" && argc == 4) return Blob(argv[2], static_cast<uint64_t>(bench::ParseCount(argv[3], "size")));
  if (cmd == "mixed" && argc == 4) {
    return Mixed(argv[2], static_cast<uint64_t>(bench::ParseCount(argv[3], "byte count")));
  }
  if (cmd == "manifest" && argc == 4) {
    return Manifest(argv[2], static_cast<int>(bench::ParseCount(argv[3], "entry count")));
  }
  std::fprintf(stderr,
               "usage: bench_gen client <dir> <index.tsv> <min-bytes> | blob <file> <bytes> |"
               " mixed <dir> <bytes> | manifest <file> <entries>\n");
  return 2;
}
