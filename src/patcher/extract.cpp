// Zip archive extraction over libzip.
//
// libzip reads the central directory (ZIP64 included), inflates deflate entries
// and checks each entry's CRC-32 once its content has been read to the end; the
// entry's length is checked here. Only the stored and deflate methods are
// accepted, whatever else the installed libzip knows, so that every build takes
// the same archives. Entries are never created as links: whatever the stored
// attributes say, a non-folder entry becomes a regular file with its content.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "common/fs.h"
#include "common/path.h"
#include "patcher/patcher.h"
#include "patcher/zip_reader.h"

namespace patcher {
namespace {

using common::Error;

// Bytes per copy step: cancellation is seen and progress reported this often.
constexpr size_t kCopyChunk = 256 * 1024;

// Host systems whose external attributes carry MS-DOS attributes in the low byte.
bool dosAttributes(zip_uint8_t opsys) {
  return opsys == ZIP_OPSYS_DOS || opsys == ZIP_OPSYS_OS_2 || opsys == ZIP_OPSYS_WINDOWS_NTFS ||
         opsys == ZIP_OPSYS_VFAT;
}

// Host systems whose external attributes carry a Unix mode in the high 16 bits.
bool unixAttributes(zip_uint8_t opsys) { return opsys == ZIP_OPSYS_UNIX || opsys == ZIP_OPSYS_OS_X; }

constexpr zip_uint32_t kDosDirectory = 0x10;

Error zipError(const std::string& what, zip_error_t* ze) {
  return Error::New(what + ": " + zip_error_strerror(ze));
}

Error zipErrorCode(const std::string& what, int code) {
  zip_error_t ze;
  zip_error_init_with_code(&ze, code);
  Error err = zipError(what, &ze);
  zip_error_fini(&ze);
  return err;
}

struct ArchiveCloser {
  // Read-only: nothing to write back, and an error of the close is of no use.
  void operator()(zip_t* za) const { zip_discard(za); }
};
using Archive = std::unique_ptr<zip_t, ArchiveCloser>;

// One entry of the central directory, as the extraction uses it.
struct Entry {
  zip_uint64_t index = 0;
  std::string name;  // as stored, in UTF-8 (names not flagged as such are taken as CP437)
  bool folder = false;
  zip_uint64_t size = 0;  // uncompressed
  zip_uint16_t method = 0;
};

common::Result<std::vector<Entry>> readDirectory(zip_t* za, const std::string& zipPath) {
  zip_int64_t count = zip_get_num_entries(za, 0);
  if (count < 0) return zipError(zipPath, zip_get_error(za));
  std::vector<Entry> entries;
  entries.reserve(static_cast<size_t>(count));
  for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(count); ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za, i, 0, &st) != 0) return zipError(zipPath, zip_get_error(za));
    const char* name = zip_get_name(za, i, ZIP_FL_ENC_GUESS);
    if (name == nullptr) return zipError(zipPath, zip_get_error(za));

    Entry e;
    e.index = i;
    e.name = name;
    e.size = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
    e.method = (st.valid & ZIP_STAT_COMP_METHOD) ? st.comp_method : ZIP_CM_STORE;
    e.folder = !e.name.empty() && e.name.back() == '/';
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    if (!e.folder && zip_file_get_external_attributes(za, i, 0, &opsys, &attributes) == 0) {
      if (dosAttributes(opsys)) {
        e.folder = (attributes & kDosDirectory) != 0;
      } else if (unixAttributes(opsys)) {
        e.folder = S_ISDIR(attributes >> 16);
      }
    }
    entries.push_back(std::move(e));
  }
  return entries;
}

// The decompressed content of one entry. libzip checks the CRC-32 when the
// content has been read to the end and fails that last read on a mismatch; the
// length is checked here, against the directory's uncompressed size: content
// longer than announced fails as soon as it overruns, shorter content at its end.
class EntryReader final : public Reader {
 public:
  EntryReader(zip_file_t* file, const Entry& entry) : file_(file), entry_(entry) {}
  EntryReader(const EntryReader&) = delete;
  EntryReader& operator=(const EntryReader&) = delete;
  ~EntryReader() override { close(); }

  ReadResult read(char* buf, size_t size) override {
    zip_int64_t n = zip_fread(file_, buf, size);
    if (n < 0) return ReadResult{0, zipError("read " + entry_.name, zip_file_get_error(file_))};
    read_ += static_cast<zip_uint64_t>(n);
    if (read_ > entry_.size || (n == 0 && read_ != entry_.size)) {
      return ReadResult{0, zipErrorCode("read " + entry_.name, ZIP_ER_INCONS)};
    }
    return ReadResult{static_cast<size_t>(n), {}};
  }

  // An error of the close is of no use once the content has been read.
  void close() {
    if (file_ != nullptr) zip_fclose(file_);
    file_ = nullptr;
  }

 private:
  zip_file_t* file_;
  const Entry& entry_;
  zip_uint64_t read_ = 0;
};

// A file being written; closed at destruction if not closed before.
class OutputFile {
 public:
  OutputFile() = default;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile() {
    if (fd_ >= 0) ::close(fd_);
  }

  Error create(const std::string& path) {
    path_ = path;
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd_ < 0) return Error::FromErrno(errno, "create " + path);
    return {};
  }

  Error write(const char* data, size_t size) { return common::WriteAll(fd_, std::string_view(data, size), path_); }

  Error close() {
    int rc = ::close(fd_);
    fd_ = -1;
    if (rc != 0) return Error::FromErrno(errno, "close " + path_);
    return {};
  }

 private:
  int fd_ = -1;
  std::string path_;
};

// Copies `src` into `out` one chunk at a time until the end of `src`.
Error copyChunks(Reader& src, OutputFile& out, std::vector<char>& buffer) {
  for (;;) {
    ReadResult r = src.read(buffer.data(), buffer.size());
    if (r.n > 0) {
      if (Error err = out.write(buffer.data(), r.n)) return err;
    }
    if (r.err) return r.err;
    if (r.n == 0) return {};
  }
}

// Saturating: a hostile directory may announce sizes whose sum does not fit.
int64_t addSize(int64_t total, zip_uint64_t size) {
  constexpr auto kMax = static_cast<zip_uint64_t>(std::numeric_limits<int64_t>::max());
  if (size > kMax - static_cast<zip_uint64_t>(total)) return std::numeric_limits<int64_t>::max();
  return total + static_cast<int64_t>(size);
}

}  // namespace

Error ExtractZipWithContext(const common::ContextPtr& ctx, const std::string& zipPath, const std::string& targetDir,
                            const ProgressFunc& progress) {
  int openError = 0;
  Archive archive(zip_open(zipPath.c_str(), ZIP_RDONLY, &openError));
  if (!archive) return zipErrorCode("open " + zipPath, openError);

  auto entries = readDirectory(archive.get(), zipPath);
  if (!entries) return entries.error();

  int64_t totalBytes = 0;
  int totalFiles = 0;
  for (const Entry& e : *entries) {
    if (e.folder) continue;
    totalBytes = addSize(totalBytes, e.size);
    if (totalFiles < std::numeric_limits<int>::max()) ++totalFiles;
  }
  int64_t doneBytes = 0;
  int doneFiles = 0;

  std::vector<char> buffer(kCopyChunk);
  for (const Entry& e : *entries) {
    if (Error err = ctx->Err()) return err;
    auto target = SafeJoin(targetDir, e.name);
    if (!target) return target.error();
    if (e.folder) {
      if (Error err = common::MakeDirs(*target, 0755)) return err;
      continue;
    }
    if (Error err = common::MakeDirs(common::DirName(*target), 0755)) return err;

    if (e.method != ZIP_CM_STORE && e.method != ZIP_CM_DEFLATE) {
      return zipErrorCode("open " + e.name, ZIP_ER_COMPNOTSUPP);
    }
    zip_file_t* file = zip_fopen_index(archive.get(), e.index, 0);
    if (file == nullptr) return zipError("open " + e.name, zip_get_error(archive.get()));
    EntryReader content(file, e);

    OutputFile out;
    if (Error err = out.create(*target)) return err;  // `content` closes itself

    auto report = [&] {
      if (progress) progress(Progress{e.name, doneBytes, totalBytes, doneFiles, totalFiles});
    };
    report();

    Error copyErr;
    if (progress) {
      progressReader counted(content, [&](int64_t n) {
        doneBytes += n;
        report();
      });
      contextReader guarded(ctx, counted);
      copyErr = copyChunks(guarded, out, buffer);
    } else {
      contextReader guarded(ctx, content);
      copyErr = copyChunks(guarded, out, buffer);
    }

    Error closeErr = out.close();
    content.close();
    if (copyErr) return copyErr;
    if (closeErr) return closeErr;

    ++doneFiles;
    report();
  }
  return {};
}

}  // namespace patcher
