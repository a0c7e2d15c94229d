// Verification plan and SHA-256 hashing.
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "common/text.h"
#include "patcher/patcher.h"

namespace patcher {
namespace {

using common::Error;

constexpr size_t kHashBuffer = 256 * 1024;

int64_t progressSize(const manifest::ClientFile& file) { return file.Size > 0 ? file.Size : 0; }

int64_t totalClientFileSize(const std::vector<manifest::ClientFile>& files) {
  int64_t total = 0;
  for (const auto& f : files) total += progressSize(f);
  return total;
}

void reportPlanProgress(const ProgressFunc& progress, const std::string& name, int64_t doneBytes,
                        int64_t totalBytes, int doneFiles, int totalFiles) {
  if (progress) progress(Progress{name, doneBytes, totalBytes, doneFiles, totalFiles});
}

struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

struct MdDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

std::string Hex(const unsigned char* data, unsigned len) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned i = 0; i < len; ++i) {
    out += kDigits[data[i] >> 4];
    out += kDigits[data[i] & 0x0F];
  }
  return out;
}

}  // namespace

common::Result<std::string> SHA256FileWithContext(const common::ContextPtr& ctx, const std::string& path,
                                                  const ByteProgressFunc& progress) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::FromErrno(errno, "open " + path);
  FdCloser closer{fd};
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);

  std::unique_ptr<EVP_MD_CTX, MdDeleter> md(EVP_MD_CTX_new());
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) {
    return Error::New("sha256: cannot start a digest");
  }
  auto buffer = std::make_unique<unsigned char[]>(kHashBuffer);
  for (;;) {
    // Without a progress callback the file is hashed in one pass and the
    // context is not consulted.
    if (progress) {
      if (Error err = ctx->Err()) return err;
    }
    ssize_t n = ::read(fd, buffer.get(), kHashBuffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno(errno, "read " + path);
    }
    if (n == 0) break;
    EVP_DigestUpdate(md.get(), buffer.get(), static_cast<size_t>(n));
    if (progress) progress(static_cast<int64_t>(n));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(md.get(), digest, &len);
  return Hex(digest, len);
}

common::Result<std::string> SHA256FileWithProgress(const std::string& path, const ByteProgressFunc& progress) {
  return SHA256FileWithContext(common::Context::Background(), path, progress);
}

common::Result<std::string> SHA256File(const std::string& path) { return SHA256FileWithProgress(path, nullptr); }

common::Result<std::vector<FileStatus>> PlanWithContext(const common::ContextPtr& ctx, const std::string& root,
                                                        const std::vector<manifest::ClientFile>& files,
                                                        const ProgressFunc& progress) {
  std::vector<FileStatus> statuses;
  statuses.reserve(files.size());
  const int64_t totalBytes = totalClientFileSize(files);
  const int totalFiles = static_cast<int>(files.size());
  int64_t doneBytes = 0;

  for (const auto& entry : files) {
    if (Error err = ctx->Err()) return err;
    auto localPath = SafeJoin(root, entry.Path);
    if (!localPath) return localPath.error();

    auto report = [&] {
      reportPlanProgress(progress, entry.Path, doneBytes, totalBytes, static_cast<int>(statuses.size()), totalFiles);
    };
    auto settle = [&](std::string_view state, std::string_view reason, int64_t localSize, std::string sha) {
      statuses.push_back(FileStatus{entry, FileState(state), localSize, std::move(sha), std::string(reason)});
    };

    struct stat st {};
    if (::stat(localPath->c_str(), &st) != 0) {
      Error err = Error::FromErrno(errno, "stat " + *localPath);
      if (!common::IsNotFound(err)) return err;
      settle(kStateMissing, "missing", 0, {});
      doneBytes += progressSize(entry);
      report();
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      settle(kStateOutdated, "is directory", st.st_size, {});
      doneBytes += progressSize(entry);
      report();
      continue;
    }
    if (entry.Size > 0 && entry.Size != st.st_size) {
      settle(kStateOutdated, "size mismatch", st.st_size, {});
      doneBytes += progressSize(entry);
      report();
      continue;
    }
    auto sha = SHA256FileWithContext(ctx, *localPath, [&](int64_t bytesRead) {
      doneBytes += bytesRead;
      report();
    });
    if (!sha) return sha.error();
    if (!entry.SHA256.empty() && !common::EqualFold(entry.SHA256, *sha)) {
      settle(kStateOutdated, "sha256 mismatch", st.st_size, std::move(sha).value());
    } else {
      settle(kStateOK, "ok", st.st_size, std::move(sha).value());
    }
    report();
  }
  return statuses;
}

std::vector<manifest::ClientFile> NeedsRepair(const std::vector<FileStatus>& statuses) {
  std::vector<manifest::ClientFile> out;
  for (const auto& s : statuses) {
    if (s.State != kStateOK) out.push_back(s.Entry);
  }
  return out;
}

}  // namespace patcher
