// Mirror downloads: try each mirror in order, stream into "<target>.download"
// while hashing, check size then digest, and move into place.
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "common/fs.h"
#include "common/path.h"
#include "common/text.h"
#include "patcher/patcher.h"
#include "patcher/sha256.h"

namespace patcher {
namespace {

using common::Error;

// Writes a stream into a file and hashes it with SHA-256, on a thread of its
// own, so that writing and hashing overlap receiving. Bytes are gathered into
// 256 KiB blocks (one write each, however small the pieces the network hands
// over); at most `kBlocks` blocks are in flight, so a slow disk holds the
// receiver back instead of growing memory. The first write error is kept and
// returned by the next `feed` or by `finish`; nothing is written after it.
class BlockWriter {
 public:
  BlockWriter(int fd, std::string path) : fd_(fd), path_(std::move(path)) {
    for (auto& b : blocks_) b.reserve(kBlockSize);
    for (size_t i = 0; i < kBlocks; ++i) free_.push_back(i);
    thread_ = std::thread([this] { run(); });
  }
  BlockWriter(const BlockWriter&) = delete;
  BlockWriter& operator=(const BlockWriter&) = delete;
  // Waits for the blocks already handed over, then stops the thread.
  ~BlockWriter() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      closing_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

  bool ok() const { return digest_.ok(); }

  Error feed(std::string_view data) {
    while (!data.empty()) {
      if (current_ < 0) {
        auto taken = takeFree();
        if (!taken) return *taken.error;
        current_ = static_cast<int>(*taken.index);
      }
      auto& block = blocks_[static_cast<size_t>(current_)];
      size_t n = std::min(data.size(), kBlockSize - block.size());
      block.append(data.data(), n);
      data.remove_prefix(n);
      if (block.size() == kBlockSize) submitCurrent();
    }
    return {};
  }

  // Waits until every byte fed so far is written and hashed; returns the first
  // write error, or sets `hex` to the digest in lowercase hexadecimal.
  Error finish(std::string& hex) {
    if (current_ >= 0) submitCurrent();
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return free_.size() == kBlocks; });
    if (writeError_) return writeError_;
    hex = digest_.hexDigest();
    return {};
  }

 private:
  static constexpr size_t kBlocks = 4;
  static constexpr size_t kBlockSize = 256 * 1024;

  struct Taken {
    std::optional<size_t> index;
    std::optional<Error> error;
    explicit operator bool() const { return index.has_value(); }
  };

  Taken takeFree() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return !free_.empty() || writeError_; });
    if (writeError_) return Taken{std::nullopt, writeError_};
    size_t i = free_.front();
    free_.pop_front();
    return Taken{i, std::nullopt};
  }

  void submitCurrent() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      full_.push_back(static_cast<size_t>(current_));
    }
    current_ = -1;
    cv_.notify_all();
  }

  void run() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      cv_.wait(lock, [this] { return closing_ || !full_.empty(); });
      if (full_.empty()) return;
      size_t i = full_.front();
      full_.pop_front();
      bool failed = static_cast<bool>(writeError_);
      lock.unlock();
      Error err;
      if (!failed) {
        err = common::WriteAll(fd_, blocks_[i], path_);
        digest_.update(blocks_[i].data(), blocks_[i].size());
      }
      blocks_[i].clear();
      lock.lock();
      if (err && !writeError_) writeError_ = err;
      free_.push_back(i);
      cv_.notify_all();
    }
  }

  const int fd_;
  const std::string path_;
  Sha256 digest_;  // fed by the thread, finished by finish() once the thread is idle
  std::array<std::string, kBlocks> blocks_;
  int current_ = -1;  // the block being filled by the receiving thread, or -1
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<size_t> free_;  // guarded by mu_
  std::deque<size_t> full_;  // guarded by mu_
  Error writeError_;         // guarded by mu_
  bool closing_ = false;     // guarded by mu_
  std::thread thread_;
};

// One attempt's receiving end. Owns the temporary file: unless `commit` has
// moved it into place, the destructor closes and deletes it.
class Attempt : public common::HttpResponseSink {
 public:
  Attempt(std::string target, int64_t expectedSize, std::string name, std::string url, const ProgressFunc& progress)
      : target_(std::move(target)),
        temp_(target_ + ".download"),
        expectedSize_(expectedSize),
        name_(std::move(name)),
        url_(std::move(url)),
        progress_(progress) {}

  Attempt(const Attempt&) = delete;
  Attempt& operator=(const Attempt&) = delete;

  ~Attempt() override {
    writer_.reset();  // its thread writes to fd_: stop it first
    if (fd_ >= 0) ::close(fd_);
    if (created_ && !downloadOK_) ::unlink(temp_.c_str());  // errors ignored
  }

  Error OnResponse(int status, int64_t contentLength) override {
    if (status < 200 || status > 299) {
      return Error::New(fmt::format("{}: HTTP {} from {}", name_, status, url_));
    }
    if (Error err = common::MakeDirs(common::DirName(target_), 0755)) return err;
    fd_ = ::open(temp_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd_ < 0) return Error::FromErrno(errno, "create " + temp_);
    created_ = true;
    writer_ = std::make_unique<BlockWriter>(fd_, temp_);
    if (!writer_->ok()) return Error::New("sha256: cannot start a digest");
    total_ = expectedSize_ > 0 ? expectedSize_ : contentLength;
    return {};
  }

  Error OnBody(std::string_view chunk) override {
    // More than the given size can never pass the size check: stop at once
    // rather than write a body that may never end.
    if (expectedSize_ > 0 && static_cast<int64_t>(chunk.size()) > expectedSize_ - done_) {
      return sizeMismatch(done_ + static_cast<int64_t>(chunk.size()));
    }
    if (Error err = writer_->feed(chunk)) return err;
    done_ += static_cast<int64_t>(chunk.size());
    if (progress_) progress_(Progress{name_, done_, total_, 0, 0});
    return {};
  }

  // Closes the file, checks size and digest, and moves it onto the target.
  Error commit(const std::string& expectedSHA) {
    std::string hex;
    Error written = writer_->finish(hex);
    writer_.reset();
    int fd = fd_;
    fd_ = -1;
    if (written) {
      ::close(fd);
      return written;
    }
    if (::close(fd) != 0) return Error::FromErrno(errno, "close " + temp_);
    if (expectedSize_ > 0 && done_ != expectedSize_) return sizeMismatch(done_);
    if (!expectedSHA.empty() && !common::EqualFold(expectedSHA, hex)) {
      return Error::New(fmt::format("{}: sha256 mismatch after download", name_));
    }
    if (::rename(temp_.c_str(), target_.c_str()) != 0) {
      return Error::FromErrno(errno, "rename " + temp_);
    }
    downloadOK_ = true;
    return {};
  }

 private:
  Error sizeMismatch(int64_t got) const {
    return Error::New(fmt::format("{}: size mismatch after download: got {} want {}", name_, got, expectedSize_));
  }

  const std::string target_;
  const std::string temp_;
  const int64_t expectedSize_;
  const std::string name_;
  const std::string url_;
  const ProgressFunc& progress_;
  int fd_ = -1;
  bool created_ = false;
  bool downloadOK_ = false;
  std::unique_ptr<BlockWriter> writer_;  // writes and hashes on its own thread while data arrives
  int64_t total_ = -1;
  int64_t done_ = 0;
};

Error downloadOne(const common::ContextPtr& ctx, const std::string& url, const std::string& target,
                  int64_t expectedSize, const std::string& expectedSHA, const std::string& name,
                  const common::HttpClient& client, const ProgressFunc& progress) {
  common::HttpRequest request;
  request.url = url;
  Attempt attempt(target, expectedSize, name, url, progress);
  if (Error err = client.Do(ctx, request, attempt)) return err;
  return attempt.commit(expectedSHA);
}

Error downloadTo(const common::ContextPtr& ctx, const std::vector<std::string>& urls, const std::string& target,
                 int64_t expectedSize, const std::string& expectedSHA, const std::string& name,
                 const common::HttpClient* client, const ProgressFunc& progress) {
  if (urls.empty()) return Error::New(fmt::format("{} has no mirror URLs", name));
  common::HttpClient unlimited;
  const common::HttpClient& http = client != nullptr ? *client : unlimited;
  bool tried = false;
  Error last;
  for (const auto& url : urls) {
    if (common::IsBlank(url)) continue;
    tried = true;
    Error err = downloadOne(ctx, url, target, expectedSize, expectedSHA, name, http, progress);
    if (err.ok()) return {};
    if (common::IsCancelled(err)) return err;
    last = std::move(err);
  }
  if (tried) return last;
  return Error::New(fmt::format("{} has no usable mirror URLs", name));
}

}  // namespace

Error DownloadFile(const common::ContextPtr& ctx, const std::string& root, const manifest::ClientFile& entry,
                   const common::HttpClient* client, const ProgressFunc& progress) {
  auto target = SafeJoin(root, entry.Path);
  if (!target) return target.error();
  return downloadTo(ctx, entry.URLs, *target, entry.Size, entry.SHA256, entry.Path, client, progress);
}

common::Result<std::string> DownloadArchive(const common::ContextPtr& ctx, const manifest::Archive& archive,
                                            const std::string& targetDir, const common::HttpClient* client,
                                            const ProgressFunc& progress) {
  if (common::IsBlank(archive.Name)) return Error::New("archive name is empty");
  auto target = SafeJoin(targetDir, archive.Name);
  if (!target) return target.error();
  if (Error err = downloadTo(ctx, archive.URLs, *target, archive.Size, archive.SHA256, archive.Name, client, progress)) {
    return err;
  }
  return std::move(target).value();
}

}  // namespace patcher
