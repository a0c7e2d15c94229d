#include "common/fs.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <vector>

#include "common/path.h"

namespace common {

Error MakeDirs(const std::string& path, mode_t mode) {
  if (path.empty()) return Error::New("mkdir: empty path");
  // Walk up to the nearest folder that exists, then create downwards. A loop,
  // not recursion: a path from outside may have thousands of levels.
  std::vector<std::string> missing;
  for (std::string p = path;;) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return Error::FromErrno(ENOTDIR, "mkdir " + p);
      break;
    }
    if (errno != ENOENT) return Error::FromErrno(errno, "mkdir " + p);
    missing.push_back(p);
    std::string parent = DirName(p);
    if (parent == p || parent == "." || parent == "/") break;
    p = std::move(parent);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), mode) != 0 && errno != EEXIST) return Error::FromErrno(errno, "mkdir " + *it);
  }
  return {};
}

Error WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno(errno, "write " + path);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

namespace {

// A name for the temporary file of one write: "<path>.<16 hex digits>.tmp".
// The digits come from the system's random source, so two processes (or two
// threads) writing the same file at once never share a temporary file; the
// process id and a counter stand in if the random source fails.
std::string TempName(const std::string& path) {
  uint64_t bits = 0;
  if (::getrandom(&bits, sizeof bits, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bits)) {
    static std::atomic<uint64_t> counter{0};
    bits = (static_cast<uint64_t>(::getpid()) << 32) ^ counter.fetch_add(1) ^
           static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name = path + ".";
  for (int shift = 60; shift >= 0; shift -= 4) name += kHex[(bits >> shift) & 15];
  return name + ".tmp";
}

}  // namespace

Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  std::string tmp;
  int fd = -1;
  // O_EXCL: never write into a file that another writer owns.
  for (int attempt = 0; fd < 0; ++attempt) {
    tmp = TempName(path);
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0 && (errno != EEXIST || attempt >= 8)) return Error::FromErrno(errno, "create " + tmp);
  }
  auto fail = [&](const std::string& what) {
    Error err = Error::FromErrno(errno, what + " " + tmp);
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return err;
  };
  if (Error err = WriteAll(fd, data, tmp)) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return err;
  }
  if (::fsync(fd) != 0) return fail("sync");
  int rc = ::close(fd);
  fd = -1;
  if (rc != 0) return fail("close");
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail("rename");
  return {};
}

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Error::FromErrno(errno, "open " + path);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    Error err = Error::FromErrno(errno, "stat " + path);
    ::close(fd);
    return err;
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Error::New("read " + path + ": not a regular file");
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      Error err = Error::FromErrno(errno, "read " + path);
      ::close(fd);
      return err;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace common
