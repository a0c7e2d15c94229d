// Verification plan and SHA-256 hashing.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "common/text.h"
#include "patcher/patcher.h"
#include "patcher/plan_internal.h"
#include "patcher/sha256.h"

namespace patcher {
namespace {

using common::Error;

constexpr size_t kHashBuffer = 256 * 1024;

int64_t progressSize(const manifest::ClientFile& file) { return file.Size > 0 ? file.Size : 0; }

// Saturating sum of two byte counts (neither negative): sizes from the index
// may add up beyond what 64 bits hold.
int64_t addBytes(int64_t total, int64_t more) {
  if (more > std::numeric_limits<int64_t>::max() - total) return std::numeric_limits<int64_t>::max();
  return total + more;
}

int64_t totalClientFileSize(const std::vector<manifest::ClientFile>& files) {
  int64_t total = 0;
  for (const auto& f : files) total = addBytes(total, progressSize(f));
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

}  // namespace

common::Result<std::string> SHA256FileWithContext(const common::ContextPtr& ctx, const std::string& path,
                                                  const ByteProgressFunc& progress) {
  // Non-blocking, so that a pipe standing where a file should be ends the read
  // instead of waiting for a writer forever; regular files are unaffected.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Error::FromErrno(errno, "open " + path);
  FdCloser closer{fd};
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);

  Sha256 digest;
  if (!digest.ok()) return Error::New("sha256: cannot start a digest");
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
    digest.update(buffer.get(), static_cast<size_t>(n));
    if (progress) progress(static_cast<int64_t>(n));
  }
  return digest.hexDigest();
}

common::Result<std::string> SHA256FileWithProgress(const std::string& path, const ByteProgressFunc& progress) {
  return SHA256FileWithContext(common::Context::Background(), path, progress);
}

common::Result<std::string> SHA256File(const std::string& path) { return SHA256FileWithProgress(path, nullptr); }

namespace {

// What the plan finds at one entry before any hashing.
struct Look {
  Error err;              // an unsafe path or a failed query: the plan ends at this entry
  std::string path;       // the local path
  bool exists = false;
  bool isDir = false;
  int64_t size = 0;
  bool needsHash = false;  // a file whose size does not already rule it out
};

Look lookAt(const std::string& root, const manifest::ClientFile& entry) {
  Look look;
  auto localPath = SafeJoin(root, entry.Path);
  if (!localPath) {
    look.err = localPath.error();
    return look;
  }
  look.path = std::move(localPath).value();
  struct stat st {};
  if (::stat(look.path.c_str(), &st) != 0) {
    Error err = Error::FromErrno(errno, "stat " + look.path);
    if (!common::IsNotFound(err)) look.err = std::move(err);
    return look;
  }
  look.exists = true;
  look.isDir = S_ISDIR(st.st_mode);
  look.size = st.st_size;
  look.needsHash = !look.isDir && !(entry.Size > 0 && entry.Size != st.st_size);
  return look;
}

// Hashes, on worker threads and in index order, the files that the plan will
// need, ahead of the plan itself. The plan collects each digest with `wait` on
// its own thread, so statuses, the first failure and every progress call stay
// where they would be without the pool. Destruction cancels what is left and
// joins the workers.
class HashPool {
 public:
  HashPool(const common::ContextPtr& ctx, const std::vector<Look>& looks, std::vector<size_t> order, int workers)
      : ctx_(common::Context::WithCancel(ctx)), looks_(looks), order_(std::move(order)), results_(looks.size()) {
    for (int w = 0; w < workers; ++w) threads_.emplace_back([this] { work(); });
  }
  HashPool(const HashPool&) = delete;
  HashPool& operator=(const HashPool&) = delete;
  ~HashPool() {
    ctx_->Cancel();
    for (auto& t : threads_) t.join();
  }

  // Bytes hashed so far, in all files.
  int64_t hashedBytes() {
    std::lock_guard<std::mutex> lock(mu_);
    return hashed_;
  }

  // Blocks until the file of entry `index` is hashed. While waiting, calls
  // `onBytes` on this thread whenever more bytes have been hashed.
  common::Result<std::string> wait(size_t index, const std::function<void()>& onBytes) {
    std::unique_lock<std::mutex> lock(mu_);
    int64_t seen = hashed_;
    for (;;) {
      if (results_[index]) return std::move(*results_[index]);
      // Once the plan has ended, no more progress: give up at once.
      if (Error err = ctx_->Err()) return err;
      cv_.wait(lock);
      if (hashed_ != seen && !results_[index]) {
        seen = hashed_;
        lock.unlock();
        onBytes();
        lock.lock();
      }
    }
  }

 private:
  void work() {
    for (;;) {
      size_t k = next_.fetch_add(1);
      if (k >= order_.size()) return;
      size_t index = order_[k];
      auto sha = SHA256FileWithContext(ctx_, looks_[index].path, [this](int64_t n) {
        {
          std::lock_guard<std::mutex> lock(mu_);
          hashed_ = addBytes(hashed_, n);
        }
        cv_.notify_all();
      });
      {
        std::lock_guard<std::mutex> lock(mu_);
        results_[index].emplace(std::move(sha));
      }
      cv_.notify_all();
    }
  }

  common::ContextPtr ctx_;
  const std::vector<Look>& looks_;
  const std::vector<size_t> order_;
  std::atomic<size_t> next_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::optional<common::Result<std::string>>> results_;  // guarded by mu_
  int64_t hashed_ = 0;                                              // guarded by mu_
  std::vector<std::thread> threads_;
};

// Below this much data to hash, threads cost more than they save.
constexpr int64_t kParallelMinBytes = 16 * 1024 * 1024;

}  // namespace

common::Result<std::vector<FileStatus>> planWithWorkers(const common::ContextPtr& ctx, const std::string& root,
                                                        const std::vector<manifest::ClientFile>& files,
                                                        const ProgressFunc& progress, int workers) {
  std::vector<FileStatus> statuses;
  statuses.reserve(files.size());
  const int64_t totalBytes = totalClientFileSize(files);
  const int totalFiles = static_cast<int>(files.size());
  // Bytes accounted so far. With a pool, hashed bytes are counted by the pool
  // instead, and this holds only the sizes of entries settled without hashing.
  int64_t doneBytes = 0;

  // With several workers, look at every entry first (up to the first one that
  // ends the plan) and hash ahead on the workers.
  std::vector<Look> looks;
  std::unique_ptr<HashPool> pool;
  if (workers > 1) {
    looks.reserve(files.size());
    std::vector<size_t> order;
    int64_t toHash = 0;
    for (size_t i = 0; i < files.size(); ++i) {
      looks.push_back(lookAt(root, files[i]));
      if (looks.back().err) break;
      if (looks.back().needsHash) {
        order.push_back(i);
        toHash = addBytes(toHash, looks.back().size);
      }
    }
    if (order.size() > 1 && toHash >= kParallelMinBytes) {
      pool = std::make_unique<HashPool>(ctx, looks, std::move(order), workers);
    } else {
      looks.clear();  // not worth it: look again as we go
    }
  }

  for (size_t i = 0; i < files.size(); ++i) {
    const auto& entry = files[i];
    if (Error err = ctx->Err()) return err;
    // With a pool the workers read `looks` until they are joined: never move from it.
    Look fresh;
    if (!pool) fresh = lookAt(root, entry);
    const Look& look = pool ? looks[i] : fresh;
    if (look.err) return look.err;

    auto report = [&] {
      int64_t done = pool ? addBytes(doneBytes, pool->hashedBytes()) : doneBytes;
      reportPlanProgress(progress, entry.Path, done, totalBytes, static_cast<int>(statuses.size()), totalFiles);
    };
    auto settle = [&](std::string_view state, std::string_view reason, int64_t localSize, std::string sha) {
      statuses.push_back(FileStatus{entry, FileState(state), localSize, std::move(sha), std::string(reason)});
    };
    auto settleUnhashed = [&](std::string_view state, std::string_view reason, int64_t localSize) {
      settle(state, reason, localSize, {});
      doneBytes = addBytes(doneBytes, progressSize(entry));
      report();
    };

    if (!look.exists) {
      settleUnhashed(kStateMissing, "missing", 0);
      continue;
    }
    if (look.isDir) {
      settleUnhashed(kStateOutdated, "is directory", look.size);
      continue;
    }
    if (!look.needsHash) {
      settleUnhashed(kStateOutdated, "size mismatch", look.size);
      continue;
    }
    auto sha = pool ? pool->wait(i, report) : SHA256FileWithContext(ctx, look.path, [&](int64_t bytesRead) {
      doneBytes = addBytes(doneBytes, bytesRead);
      report();
    });
    if (!sha) return sha.error();
    // A worker may have finished this file just as the plan was cancelled: the
    // cancellation still wins, as it would between two reads.
    if (pool) {
      if (Error err = ctx->Err()) return err;
    }
    if (!entry.SHA256.empty() && !common::EqualFold(entry.SHA256, *sha)) {
      settle(kStateOutdated, "sha256 mismatch", look.size, std::move(sha).value());
    } else {
      settle(kStateOK, "ok", look.size, std::move(sha).value());
    }
    report();
  }
  return statuses;
}

common::Result<std::vector<FileStatus>> PlanWithContext(const common::ContextPtr& ctx, const std::string& root,
                                                        const std::vector<manifest::ClientFile>& files,
                                                        const ProgressFunc& progress) {
  int workers = static_cast<int>(std::min(8u, std::max(1u, std::thread::hardware_concurrency())));
  return planWithWorkers(ctx, root, files, progress, workers);
}

std::vector<manifest::ClientFile> NeedsRepair(const std::vector<FileStatus>& statuses) {
  std::vector<manifest::ClientFile> out;
  for (const auto& s : statuses) {
    if (s.State != kStateOK) out.push_back(s.Entry);
  }
  return out;
}

}  // namespace patcher
