// Zip extraction: archives made at test time by Info-ZIP, libzip and Python's
// zipfile, unpacked into <tmp>/out/client. Everything else under <tmp> except
// the "work" folder (sources and archives) must stay empty in every case.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "common/context.h"
#include "patcher/patcher.h"
#include "patcher/zip_reader.h"
#include "support/temp_dir.h"

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using patcher::ExtractZipWithContext;
using patcher::Progress;

// Deterministic bytes that deflate cannot shrink much.
std::string noise(size_t size, uint32_t seed) {
  // Each byte is the top 8 bits of a linear congruential state. The same seed always gives the
  // same bytes, so tests can rebuild the expected content.
  std::string out(size, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (auto& c : out) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return out;
}

// Writes lowercase hex, high nibble first, so "A\n" becomes "410a". Names and data travel to the
// Python script as hex so spaces, newlines and non-ASCII bytes survive a whitespace-split line.
std::string hex(std::string_view s) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += kDigits[c >> 4];
    out += kDigits[c & 0x0F];
  }
  return out;
}

// Returns -1 when stat fails, for example when the path is missing. stat follows links.
int64_t fileSize(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return st.st_size;
}

// Uses lstat so a link reports its own type, not its target's. It returns 0 on failure, which
// matches neither S_IFDIR nor S_IFREG in the type checks.
mode_t fileMode(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode;
}

void writeBytes(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  ASSERT_TRUE(out.good()) << path;
}

// Reads a little-endian value of `bytes` bytes starting at `at`, shifting in from the highest byte
// down. For example, bytes 0x34 0x12 with bytes = 2 give 0x1234.
uint32_t le(const std::string& b, size_t at, int bytes) {
  uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + static_cast<size_t>(i)]);
  return v;
}

// An entry for Python's zipfile. Methods that zipfile cannot write (anything but
// 0, 8, 12 and 14) are written stored and then patched in both headers.
struct PyEntry {
  std::string name;
  std::string data;
  int method = 8;                      // zipfile.ZIP_DEFLATED
  int system = 3;                      // Unix
  // Unix regular-file mode 0644 sits in the upper 16 bits of the external attributes, the layout
  // Unix makers use.
  uint32_t attr = 0100644u << 16;      // external attributes
  bool forceZip64 = false;             // ZIP64 extra fields for this entry
};

// Each listing line holds hex name and data, each prefixed with "x" and stripped by [1:], so an
// empty name or empty body still forms a field that split() keeps. After writing, the script scans
// every local header (name at 30, method at 8) and central header (name at 46, method at 10).
// Where the name matches, it rewrites the method, so the archive declares a method its stored
// bytes do not use.
constexpr const char* kPyMakeZip = R"PY(
import sys, zipfile
out, listing = sys.argv[1], sys.argv[2]
patch = []
with zipfile.ZipFile(out, 'w') as zf:
    for line in open(listing):
        f = line.split()
        name = bytes.fromhex(f[0][1:]).decode('utf-8')
        data = bytes.fromhex(f[1][1:])
        method, system, attr, z64 = int(f[2]), int(f[3]), int(f[4]), f[5] == '1'
        info = zipfile.ZipInfo(name)
        info.create_system = system
        info.external_attr = attr
        if method not in (0, 8, 12, 14):
            patch.append((name.encode('utf-8'), method))
            method = zipfile.ZIP_STORED
        info.compress_type = method
        if z64:
            with zf.open(info, 'w', force_zip64=True) as w:
                w.write(data)
        else:
            zf.writestr(info, data)
raw = bytearray(open(out, 'rb').read())
for name, method in patch:
    for sig, name_at, method_at in ((b'PK\x03\x04', 30, 8), (b'PK\x01\x02', 46, 10)):
        at = raw.find(sig)
        while at >= 0:
            if raw[at + name_at:at + name_at + len(name)] == name:
                raw[at + method_at:at + method_at + 2] = method.to_bytes(2, 'little')
            at = raw.find(sig, at + 1)
open(out, 'wb').write(raw)
)PY";

// A libzip entry: a file with `data`, or a folder entry (`folder`, name without
// the slash). `unixMode`, when not 0, is stored as the Unix external attributes.
struct LzEntry {
  std::string name = {};
  std::string data = {};
  // Entries deflate unless a test picks another method. Folder entries skip compression entirely.
  zip_int32_t method = ZIP_CM_DEFLATE;
  bool folder = false;
  uint32_t unixMode = 0;
};

// The layout is <tmp>/work for inputs and <tmp>/out as an existing parent. The target
// <tmp>/out/client is not created here, so extraction must make it, and failure tests can check
// that it never appeared.
class ExtractTest : public ::testing::Test {
 protected:
  void SetUp() override {
    work_ = tmp_.sub("work");
    outer_ = tmp_.sub("out");
    target_ = tmp_.sub("out/client");
    ASSERT_EQ(::mkdir(work_.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(outer_.c_str(), 0755), 0);
  }

  std::string workPath(const std::string& rel) const { return work_ + "/" + rel; }
  std::string targetPath(const std::string& rel) const { return target_ + "/" + rel; }

  // Writes the script into the work folder and runs it through the shell with python3. A non-zero
  // exit fails the test and prints the script.
  void runPython(const std::string& code, const std::string& args) {
    std::string script = workPath("script.py");
    writeBytes(script, code);
    ASSERT_EQ(test::Shell("python3 " + test::ShellQuote(script) + " " + args), 0) << code;
  }

  // Writes one line per entry, with fields in the order the script reads them as f[0] to f[5]. The
  // listing is kept beside the archive in the work folder.
  std::string makeZipPython(const std::string& name, const std::vector<PyEntry>& entries) {
    std::string listing;
    for (const auto& e : entries) {
      listing += "x" + hex(e.name) + " x" + hex(e.data) + " " + std::to_string(e.method) + " " +
              std::to_string(e.system) + " " + std::to_string(e.attr) + " " + (e.forceZip64 ? "1" : "0") + "\n";
    }
    std::string listingPath = workPath(name + ".entries");
    writeBytes(listingPath, listing);
    std::string zipPath = workPath(name);
    runPython(kPyMakeZip, test::ShellQuote(zipPath) + " " + test::ShellQuote(listingPath));
    return zipPath;
  }

  // Uses EXPECT rather than ASSERT because the helper returns a value. On a failed open the path
  // is still returned, so the later extraction fails visibly.
  std::string makeZipLibzip(const std::string& name, const std::vector<LzEntry>& entries) {
    std::string zipPath = workPath(name);
    int errorCode = 0;
    zip_t* za = zip_open(zipPath.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &errorCode);
    EXPECT_NE(za, nullptr) << errorCode;
    if (za == nullptr) return zipPath;
    for (const auto& e : entries) {
      zip_int64_t index = -1;
      if (e.folder) {
        index = zip_dir_add(za, e.name.c_str(), ZIP_FL_ENC_UTF_8);
      } else {
        // With a free flag of 0 the buffer only borrows e.data. libzip reads it at zip_close, so
        // `entries` must outlive that call.
        zip_source_t* src = zip_source_buffer(za, e.data.data(), e.data.size(), 0);
        EXPECT_NE(src, nullptr);
        index = zip_file_add(za, e.name.c_str(), src, ZIP_FL_ENC_UTF_8);
        // When zip_file_add fails, the source stays with the caller and is freed here.
        if (index < 0) zip_source_free(src);
      }
      EXPECT_GE(index, 0) << e.name << ": " << zip_strerror(za);
      if (index < 0) continue;
      auto i = static_cast<zip_uint64_t>(index);
      if (!e.folder) {
        EXPECT_EQ(zip_set_file_compression(za, i, e.method, 0), 0);
      }
      // The mode goes into the upper 16 bits under ZIP_OPSYS_UNIX. It can carry a type such as
      // S_IFDIR or S_IFLNK as well as permission bits.
      if (e.unixMode != 0) {
        EXPECT_EQ(zip_file_set_external_attributes(za, i, 0, ZIP_OPSYS_UNIX, e.unixMode << 16), 0);
      }
    }
    EXPECT_EQ(zip_close(za), 0) << zip_strerror(za);
    return zipPath;
  }

  // reports_ is cleared first, so each call's progress list stands alone. The callback stores
  // every report in arrival order.
  common::Error extract(const std::string& zipPath, const common::ContextPtr& ctx = common::Context::Background()) {
    reports_.clear();
    return ExtractZipWithContext(ctx, zipPath, target_, [this](Progress p) { reports_.push_back(std::move(p)); });
  }

  // Paths under <tmp> outside the work folder and the target folder.
  std::vector<std::string> writtenOutside() const {
    std::vector<std::string> out;
    for (const auto& p : test::ListTree(tmp_.path())) {
      // ListTree gives paths relative to <tmp>. Anything other than the work subtree, "out" itself
      // or the client subtree is returned, so a stray <tmp>/out/abs.txt or <tmp>/out/elsewhere
      // would show up.
      bool allowed = p == "work" || p.starts_with("work/") || p == "out" || p == "out/client" ||
                     p.starts_with("out/client/");
      if (!allowed) out.push_back(p);
    }
    return out;
  }

  test::TempDir tmp_;
  std::string work_, outer_, target_;
  std::vector<Progress> reports_;
};

// ---- stream adapters ------------------------------------------------------------

// Hands out a scripted sequence of read results and counts the reads.
class ScriptedReader final : public patcher::Reader {
 public:
  explicit ScriptedReader(std::vector<patcher::ReadResult> script) : script_(std::move(script)) {}
  // Returns the next scripted result, filling at most min(n, size) bytes with 'a'. Past the end of
  // the script it returns an empty result. Every call is counted, including those past the end, so
  // tests can see whether the inner reader was reached at all.
  patcher::ReadResult read(char* buf, size_t size) override {
    ++reads;
    if (next_ >= script_.size()) return {};
    patcher::ReadResult r = script_[next_++];
    for (size_t i = 0; i < r.n && i < size; ++i) buf[i] = 'a';
    return r;
  }
  int reads = 0;

 private:
  std::vector<patcher::ReadResult> script_;
  size_t next_ = 0;
};

// The results 5, 0 with an error, 3 with an error, and 0 reach the caller unchanged. Only non-zero
// counts reach the callback, giving [5, 3]. With nullptr as the callback, reads still pass
// through.
TEST(ExtractReaders, ProgressReaderPassesReadsThroughAndCountsNonEmptyOnes) {
  ScriptedReader inner({{5, {}}, {0, common::Error::New("transient")}, {3, common::Error::New("crc")}, {0, {}}});
  std::vector<int64_t> counts;
  patcher::progressReader counted(inner, [&](int64_t n) { counts.push_back(n); });
  char buf[16];

  auto r = counted.read(buf, sizeof buf);
  EXPECT_EQ(r.n, 5u);
  EXPECT_FALSE(r.err);
  r = counted.read(buf, sizeof buf);
  EXPECT_EQ(r.n, 0u);
  EXPECT_EQ(r.err.message(), "transient");
  r = counted.read(buf, sizeof buf);  // bytes and an error together reach the caller unchanged
  EXPECT_EQ(r.n, 3u);
  EXPECT_EQ(r.err.message(), "crc");
  r = counted.read(buf, sizeof buf);
  EXPECT_EQ(r.n, 0u);
  EXPECT_FALSE(r.err);
  EXPECT_THAT(counts, ElementsAre(5, 3));

  ScriptedReader inner2(std::vector<patcher::ReadResult>{{7, {}}});
  patcher::progressReader silent(inner2, nullptr);
  EXPECT_EQ(silent.read(buf, sizeof buf).n, 7u);
}

// The context is checked before delegating. After Cancel the read returns a cancellation error
// without calling the inner reader, so its count stays at 1.
TEST(ExtractReaders, ContextReaderStopsBeforeReadingOnceCancelled) {
  ScriptedReader inner({{4, {}}, {4, {}}, {4, {}}});
  auto ctx = common::Context::WithCancel(common::Context::Background());
  patcher::contextReader guarded(ctx, inner);
  char buf[8];

  EXPECT_EQ(guarded.read(buf, sizeof buf).n, 4u);
  ctx->Cancel();
  auto r = guarded.read(buf, sizeof buf);
  EXPECT_EQ(r.n, 0u);
  EXPECT_TRUE(common::IsCancelled(r.err)) << r.err.message();
  EXPECT_EQ(inner.reads, 1);
}

// ---- archives from real tools --------------------------------------------------

TEST_F(ExtractTest, ArchivesFromInfoZipUnpackToTheSameTree) {
  const std::string src = workPath("src");
  const std::string x = std::string(3000, 'x') + "end";
  const std::string y = "small text\n";
  const std::string qd = noise(70000, 1);
  test::WriteFile(src + "/data/x.bin", x);
  test::WriteFile(src + "/data/sub/y.txt", y);
  test::WriteFile(src + "/system/qd.exe", qd);
  test::WriteFile(src + "/empty.txt", "");
  const std::string files = "data system empty.txt";

  struct Row {
    const char* label;
    std::string command;  // run in `src`, writes ../a.zip
  };
  // Each command packs the same tree a different way: deflated, stored (-0), with data descriptors
  // (-fd), written to a pipe so the sizes follow the data, and without folder entries (-D), so
  // folders come only from file paths. Every layout must give the same result.
  const std::vector<Row> rows = {
      {"deflate", "zip -q -r ../a.zip " + files},
      {"stored", "zip -q -r -0 ../a.zip " + files},
      {"data descriptors", "zip -q -r -fd ../a.zip " + files},
      {"streamed to a pipe", "zip -q -r - " + files + " | cat > ../a.zip"},
      {"no folder entries", "zip -q -r -D ../a.zip " + files},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    ::unlink(workPath("a.zip").c_str());
    // Clearing the target each round means ListTree shows only this row's output.
    std::filesystem::remove_all(target_);
    ASSERT_EQ(test::Shell("cd " + test::ShellQuote(src) + " && " + row.command), 0);

    common::Error err = extract(workPath("a.zip"));
    ASSERT_FALSE(err) << err.message();
    EXPECT_THAT(test::ListTree(target_), ElementsAre("data", "data/sub", "data/sub/y.txt", "data/x.bin", "empty.txt",
                                                     "system", "system/qd.exe"));
    EXPECT_EQ(test::ReadFile(targetPath("data/x.bin")), x);
    EXPECT_EQ(test::ReadFile(targetPath("data/sub/y.txt")), y);
    EXPECT_EQ(test::ReadFile(targetPath("system/qd.exe")), qd);
    EXPECT_EQ(fileSize(targetPath("empty.txt")), 0);
    ASSERT_FALSE(reports_.empty());
    // FilesTotal is 4 because the folders data, data/sub and system are not counted. BytesTotal is
    // 3003 + 11 + 70000 = 73014, with empty.txt adding nothing. The same totals appear in every
    // report.
    for (const auto& p : reports_) {
      EXPECT_EQ(p.FilesTotal, 4);
      EXPECT_EQ(p.BytesTotal, static_cast<int64_t>(x.size() + y.size() + qd.size()));
    }
    EXPECT_EQ(reports_.back().FilesDone, 4);
    EXPECT_EQ(reports_.back().BytesDone, reports_.back().BytesTotal);
    EXPECT_THAT(writtenOutside(), ElementsAre());
  }
}

// With no folder entries in the archive, system and system/bin must be created from the file's own
// path.
TEST_F(ExtractTest, OnlyANestedFileCreatesItsFoldersOnTheWay) {
  auto zip = makeZipLibzip("a.zip", {{.name = "system/bin/qd.exe", .data = "MZ"}});
  common::Error err = extract(zip);
  ASSERT_FALSE(err) << err.message();
  EXPECT_THAT(test::ListTree(target_), ElementsAre("system", "system/bin", "system/bin/qd.exe"));
  EXPECT_EQ(test::ReadFile(targetPath("system/bin/qd.exe")), "MZ");
}

// Totals count file entries only; each file is reported once before its content,
// once per chunk read, and once after it is finished.
TEST_F(ExtractTest, ProgressCountsFileEntriesAndReportsAroundEachFile) {
  const std::string a = noise(1000, 2);
  const std::string big = noise(600 * 1024, 3);
  // "attrdir" is a file entry whose Unix mode says folder, so it becomes a folder and is not
  // counted. That leaves FilesTotal at 3 and a byte total of 1000 + 614400 = 615400.
  auto zip = makeZipLibzip("a.zip", {
                                        {.name = "data", .folder = true},
                                        {.name = "data/a.bin", .data = a},
                                        {.name = "data/empty.txt", .data = ""},
                                        {.name = "attrdir", .folder = false, .unixMode = S_IFDIR | 0755},
                                        {.name = "big.bin", .data = big, .method = ZIP_CM_STORE},
                                    });
  common::Error err = extract(zip);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(fileMode(targetPath("attrdir")) & S_IFMT, static_cast<mode_t>(S_IFDIR));
  EXPECT_EQ(test::ReadFile(targetPath("data/a.bin")), a);
  EXPECT_EQ(test::ReadFile(targetPath("big.bin")), big);

  const int64_t total = static_cast<int64_t>(a.size() + big.size());
  struct Expected {
    std::string name;
    int64_t size;
  };
  const std::vector<Expected> files = {{"data/a.bin", 1000}, {"data/empty.txt", 0}, {"big.bin", 600 * 1024}};

  // Walks reports_ in order and takes the consecutive run carrying each file's name. The first
  // report of a run starts at the bytes done so far with FilesDone k. Middle reports rise
  // strictly. The last report adds the file's size and raises FilesDone to k + 1.
  size_t at = 0;
  int64_t before = 0;
  for (int k = 0; k < static_cast<int>(files.size()); ++k) {
    SCOPED_TRACE(files[k].name);
    std::vector<Progress> mine;
    while (at < reports_.size() && reports_[at].Name == files[k].name) mine.push_back(reports_[at++]);
    ASSERT_GE(mine.size(), 2u);
    for (const auto& p : mine) {
      EXPECT_EQ(p.BytesTotal, total);
      EXPECT_EQ(p.FilesTotal, 3);
    }
    EXPECT_EQ(mine.front().BytesDone, before);
    EXPECT_EQ(mine.front().FilesDone, k);
    for (size_t i = 1; i + 1 < mine.size(); ++i) {
      EXPECT_GT(mine[i].BytesDone, mine[i - 1].BytesDone);
      EXPECT_EQ(mine[i].FilesDone, k);
    }
    before += files[k].size;
    EXPECT_EQ(mine.back().BytesDone, before);
    EXPECT_EQ(mine.back().FilesDone, k + 1);
    // An empty file has no chunk reads, so it gets only its before and after reports.
    if (files[k].size == 0) {
      EXPECT_EQ(mine.size(), 2u);
    }
    if (files[k].name == "big.bin") {
      EXPECT_GT(mine.size(), 3u);  // more than one chunk read
    }
  }
  // `at` must reach the end of the list, so folders and anything else produce no reports of their
  // own.
  EXPECT_EQ(at, reports_.size()) << "unexpected report: " << reports_[at].Name;
}

// MS-DOS (0) and NTFS (10) makers mark folders with bit 0x10 of the low byte. A Unix maker (3) is
// judged only by the type in the upper 16 bits, so 0x10 alone does not make a folder. A trailing
// slash makes a folder whatever the attributes. That leaves three counted files.
TEST_F(ExtractTest, FolderEntriesAreRecognisedByTheMakersAttributes) {
  struct Row {
    const char* name;
    int system;
    uint32_t attr;
    bool folder;
  };
  const std::vector<Row> rows = {
      {"dos-folder", 0, 0x10, true},                // MS-DOS folder attribute
      {"ntfs-folder", 10, 0x10, true},              // Windows NTFS, same attribute
      {"unix-folder", 3, (040755u << 16), true},    // Unix folder mode
      {"unix-dos-bit", 3, (0100644u << 16) | 0x10, false},  // a Unix maker's mode decides, not the low byte
      {"dos-plain", 0, 0x20, false},                // archive bit only
      {"slash-folder/", 3, 0100644u << 16, true},   // the name decides
  };
  std::vector<PyEntry> entries;
  for (const auto& r : rows) entries.push_back({.name = r.name, .data = "", .system = r.system, .attr = r.attr});
  // The file inside unix-folder checks that the folder entry produced a usable folder.
  entries.push_back({.name = "unix-folder/inner.txt", .data = "in"});
  common::Error err = extract(makeZipPython("a.zip", entries));
  ASSERT_FALSE(err) << err.message();
  for (const auto& r : rows) {
    std::string path = targetPath(std::string(r.name));
    mode_t type = fileMode(path) & S_IFMT;
    EXPECT_EQ(type, r.folder ? static_cast<mode_t>(S_IFDIR) : static_cast<mode_t>(S_IFREG)) << r.name;
  }
  EXPECT_EQ(test::ReadFile(targetPath("unix-folder/inner.txt")), "in");
  ASSERT_FALSE(reports_.empty());
  EXPECT_EQ(reports_.back().FilesTotal, 3);  // unix-dos-bit, dos-plain, inner.txt
}

// Only the archive's entries are written. A file already in place is truncated and rewritten, and
// files the archive does not name stay as they were.
TEST_F(ExtractTest, ExistingFilesAreReplacedAndOthersLeftAlone) {
  test::WriteFile(targetPath("data/x.bin"), std::string(5000, 'o'));
  test::WriteFile(targetPath("extra.txt"), "keep me");
  auto zip = makeZipLibzip("a.zip", {{.name = "data/x.bin", .data = "new"}});
  common::Error err = extract(zip);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(test::ReadFile(targetPath("data/x.bin")), "new");
  EXPECT_EQ(test::ReadFile(targetPath("extra.txt")), "keep me");
}

TEST_F(ExtractTest, CreatesFolders0755AndFiles0666WithoutStoredModes) {
  // Setting umask to 0 stops the process mask from lowering the modes, so the checks see exactly
  // 0755 and 0666. The stored modes 0700, 0600 and 0755 are ignored.
  mode_t old = ::umask(0);
  auto zip = makeZipLibzip("a.zip", {
                                        {.name = "dir", .folder = true, .unixMode = S_IFDIR | 0700},
                                        {.name = "dir/private", .data = "p", .unixMode = S_IFREG | 0600},
                                        {.name = "tool/run.sh", .data = "#!", .unixMode = S_IFREG | 0755},
                                    });
  common::Error err = extract(zip);
  ::umask(old);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(fileMode(targetPath("dir")) & 07777, 0755u);
  EXPECT_EQ(fileMode(targetPath("tool")) & 07777, 0755u);
  EXPECT_EQ(fileMode(targetPath("dir/private")) & 07777, 0666u);
  EXPECT_EQ(fileMode(targetPath("tool/run.sh")) & 07777, 0666u);
}

TEST_F(ExtractTest, SymlinkEntriesBecomeRegularFiles) {
  // The "escape" link text points at a sibling of the target, so any write through it would be
  // listed by writtenOutside.
  const std::string outside = tmp_.sub("out/elsewhere");
  auto zip = makeZipLibzip("a.zip", {
                                        {.name = "link", .data = "../../..", .unixMode = S_IFLNK | 0777},
                                        {.name = "escape", .data = outside, .unixMode = S_IFLNK | 0777},
                                        {.name = "escape/x.txt", .data = "through the link"},
                                    });
  common::Error err = extract(zip);
  // "escape" is a plain file, so nothing can be written below it.
  EXPECT_TRUE(err);
  EXPECT_THAT(err.message(), HasSubstr("escape"));
  // Both link entries end up as regular files whose content is the link text. The failure on
  // escape/x.txt names "escape", and nothing appears outside the target.
  EXPECT_EQ(fileMode(targetPath("link")) & S_IFMT, static_cast<mode_t>(S_IFREG));
  EXPECT_EQ(test::ReadFile(targetPath("link")), "../../..");
  EXPECT_EQ(fileMode(targetPath("escape")) & S_IFMT, static_cast<mode_t>(S_IFREG));
  EXPECT_EQ(test::ReadFile(targetPath("escape")), outside);
  EXPECT_THAT(writtenOutside(), ElementsAre());
}

// ---- hostile and damaged archives ----------------------------------------------

TEST_F(ExtractTest, HostileNamesStopBeforeAnythingOfThemIsWritten) {
  // The absolute name points inside <tmp>/out, so if it were ever written, writtenOutside would
  // report it.
  const std::string absolute = tmp_.sub("out/abs.txt");
  struct Row {
    std::string name;
    std::string message;
  };
  // Messages show names with backslashes turned into slashes, so "..\\x.dll" is reported as
  // ../x.dll and the UNC name as //server/share/x. A name of only spaces counts as empty, like the
  // empty name.
  const std::vector<Row> rows = {
      {"../x.dll", "unsafe path: ../x.dll"},
      {"..\\x.dll", "unsafe path: ../x.dll"},
      {"a\\..\\..\\x", "unsafe path: a/../../x"},
      {"sub/../../../x", "unsafe path: sub/../../../x"},
      {"../escape/", "unsafe path: ../escape/"},
      {absolute, "unsafe path: " + absolute},
      {"\\\\server\\share\\x", "unsafe path: //server/share/x"},
      {"C:/x", "unsafe path: C:/x"},
      {"file.txt:stream", "unsafe path: file.txt:stream"},
      {"./", "unsafe path: ./"},
      {"sub/..", "unsafe path: sub/.."},
      {"   ", "relative path is empty"},
      {"", "relative path is empty"},
  };
  // Each archive holds two good entries, then the hostile one, then after.txt. Extraction must
  // stop at the hostile entry: the good files stay, after.txt is never written, and the last
  // report is sub/good2.txt with FilesDone 2.
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE("entry name \"" + row.name + "\"");
    std::filesystem::remove_all(target_);
    auto zip = makeZipPython("hostile" + std::to_string(i) + ".zip", {
                                                                         {.name = "good1.txt", .data = "one"},
                                                                         {.name = "sub/good2.txt", .data = "two"},
                                                                         {.name = row.name, .data = "evil"},
                                                                         {.name = "after.txt", .data = "late"},
                                                                     });
    common::Error err = extract(zip);
    EXPECT_EQ(err.message(), row.message);
    EXPECT_THAT(test::ListTree(target_), ElementsAre("good1.txt", "sub", "sub/good2.txt"));
    EXPECT_EQ(test::ReadFile(targetPath("good1.txt")), "one");
    EXPECT_EQ(test::ReadFile(targetPath("sub/good2.txt")), "two");
    EXPECT_THAT(writtenOutside(), ElementsAre());
    ASSERT_FALSE(reports_.empty());
    EXPECT_EQ(reports_.back().Name, "sub/good2.txt");
    EXPECT_EQ(reports_.back().FilesDone, 2);
  }
}

// Flips one byte of `zip` at `at`.
void flipByte(const std::string& zip, size_t at) {
  std::string raw = test::ReadFile(zip);
  ASSERT_LT(at, raw.size());
  // XOR with 0x5A always changes the byte, whatever its value.
  raw[at] = static_cast<char>(raw[at] ^ 0x5A);
  writeBytes(zip, raw);
}

// Offset of the first local entry's compressed data, and its compressed size.
std::pair<size_t, size_t> firstEntryData(const std::string& raw) {
  // The local header is 30 fixed bytes, with the name length at 26, the extra length at 28 and the
  // compressed size at 18. Data starts right after the name and extra. This depends on the local
  // header carrying the size, as zipfile's writestr does.
  size_t nameLen = le(raw, 26, 2);
  size_t extraLen = le(raw, 28, 2);
  return {30 + nameLen + extraLen, le(raw, 18, 4)};
}

// Rewrites the uncompressed size of the last entry in the central directory.
void setLastUncompressedSize(const std::string& zip, uint32_t size) {
  std::string raw = test::ReadFile(zip);
  // rfind finds the last central header, which here belongs to damaged.bin. Its uncompressed size
  // at offset 24 is rewritten little-endian, so the directory and the local header disagree.
  size_t cd = raw.rfind("PK\x01\x02");
  ASSERT_NE(cd, std::string::npos);
  for (size_t i = 0; i < 4; ++i) raw[cd + 24 + i] = static_cast<char>(size >> (8 * i));
  writeBytes(zip, raw);
}

// `opens` picks which checks apply: whether the damage shows while reading damaged.bin, or already
// when opening the archive.
TEST_F(ExtractTest, DamagedArchivesFailWithTheReadersError) {
  const std::string payload = "PAYLOAD-" + noise(4000, 9);
  struct Row {
    const char* label;
    int method;
    std::function<void(const std::string& zip)> damage;
    std::string message;  // a part of the expected error
    bool opens;           // whether entries before the damaged one are unpacked
  };
  const std::vector<Row> rows = {
      {"stored content with a wrong CRC-32", 0,
       [](const std::string& zip) {
         std::string raw = test::ReadFile(zip);
         size_t at = raw.find("PAYLOAD-");
         ASSERT_NE(at, std::string::npos);
         // 100 bytes past the "PAYLOAD-" marker lands inside the stored content, so only the CRC
         // check can catch the change.
         flipByte(zip, at + 100);
       },
       "read damaged.bin: CRC error", true},
      {"deflate content damaged", 8,
       [](const std::string& zip) {
         std::string raw = test::ReadFile(zip);
         // The second local entry: skip the first ("ok.txt").
         auto [first, firstSize] = firstEntryData(raw);
         // `rest` begins at the second local header, so the helper's offsets are relative to it.
         // Adding first + firstSize turns them back into file offsets, and the flip hits the
         // middle of the deflated data.
         std::string rest = raw.substr(first + firstSize);
         auto [second, secondSize] = firstEntryData(rest);
         flipByte(zip, first + firstSize + second + secondSize / 2);
       },
       "read damaged.bin: ", true},
      {"directory announces more content than there is", 8,
       [](const std::string& zip) { setLastUncompressedSize(zip, 5000); }, "read damaged.bin: Zip archive inconsistent",
       true},
      {"directory announces less content than there is", 8,
       [](const std::string& zip) { setLastUncompressedSize(zip, 100); }, "read damaged.bin: Zip archive inconsistent",
       true},
      {"end of central directory cut off", 8,
       [](const std::string& zip) {
         std::string raw = test::ReadFile(zip);
         // zipfile writes a 22-byte end record with no comment, so dropping 30 bytes removes it
         // completely.
         writeBytes(zip, raw.substr(0, raw.size() - 30));
       },
       "Not a zip archive", false},
      {"not a zip file", 8, [](const std::string& zip) { writeBytes(zip, "this is not an archive\n"); },
       "Not a zip archive", false},
      {"missing archive", 8, [](const std::string& zip) { ::unlink(zip.c_str()); }, "No such file", false},
  };
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.label);
    std::filesystem::remove_all(target_);
    auto zip = makeZipPython("damaged" + std::to_string(i) + ".zip",
                             {{.name = "ok.txt", .data = "fine", .method = 0},
                              {.name = "damaged.bin", .data = payload, .method = row.method}});
    row.damage(zip);
    common::Error err = extract(zip);
    ASSERT_TRUE(err);
    EXPECT_FALSE(common::IsCancelled(err));
    EXPECT_THAT(err.message(), HasSubstr(row.message));
    // The damage is found only while reading damaged.bin, so ok.txt is already written and
    // FilesDone reached 1.
    if (row.opens) {
      EXPECT_EQ(test::ReadFile(targetPath("ok.txt")), "fine");
      EXPECT_EQ(reports_.back().FilesDone, 1);
    } else {
      // Here the archive fails to open, so the message names its path, the target is never
      // created, and no progress is reported.
      EXPECT_THAT(err.message(), HasSubstr("open " + zip + ": "));
      EXPECT_FALSE(test::Exists(target_));
      EXPECT_THAT(reports_, ElementsAre());
    }
    EXPECT_THAT(writtenOutside(), ElementsAre());
  }
}

TEST_F(ExtractTest, MethodsOtherThanStoredAndDeflateAreRefused) {
  // 12 and 14 are genuinely written by zipfile. 95 and 77 are stored and then patched in the
  // headers. In every case, opening the entry fails after its folder "packed" exists and before
  // after.txt.
  for (int method : {12 /* bzip2 */, 14 /* LZMA */, 95 /* XZ */, 77 /* unassigned */}) {
    SCOPED_TRACE("method " + std::to_string(method));
    std::filesystem::remove_all(target_);
    auto zip = makeZipPython("m" + std::to_string(method) + ".zip",
                             {{.name = "ok.txt", .data = "fine"},
                              {.name = "packed/x.bin", .data = std::string(500, 'z'), .method = method},
                              {.name = "after.txt", .data = "late"}});
    common::Error err = extract(zip);
    EXPECT_EQ(err.message(), "open packed/x.bin: Compression method not supported");
    EXPECT_THAT(test::ListTree(target_), ElementsAre("ok.txt", "packed"));
  }
}

TEST_F(ExtractTest, FileSystemFailuresEndTheExtraction) {
  auto zip = makeZipLibzip("a.zip", {{.name = "data/x.bin", .data = "x"}});

  // A folder standing at the file's path makes creating the file fail. The message names the
  // operation and the full path along with the system's text.
  test::WriteFile(targetPath("data/x.bin/keep"), "a folder stands where the file goes");
  common::Error err = extract(zip);
  EXPECT_EQ(err.message(), "create " + targetPath("data/x.bin") + ": Is a directory");

  std::filesystem::remove_all(target_);
  // A file standing where a folder is needed makes mkdir fail, and that file is left as it was.
  test::WriteFile(targetPath("data"), "a file stands where the folder goes");
  err = extract(zip);
  EXPECT_EQ(err.message(), "mkdir " + targetPath("data") + ": Not a directory");
  EXPECT_EQ(test::ReadFile(targetPath("data")), "a file stands where the folder goes");

  // A name thousands of folders deep fails with the file system's error
  // instead of exhausting the stack.
  std::filesystem::remove_all(target_);
  std::string deep;
  // 32000 levels of "a/" plus "x" make a 64001-byte name.
  for (int i = 0; i < 32000; ++i) deep += "a/";
  auto deepZip = makeZipLibzip("deep.zip", {{.name = deep + "x", .data = "x"}});
  err = extract(deepZip);
  EXPECT_THAT(err.message(), HasSubstr("File name too long"));
}

TEST_F(ExtractTest, WriteErrorsAreReturned) {
  // Extracting an entry named "full" into /dev opens /dev/full, where writing fails with "No space
  // left on device". The entry is stored, so its bytes reach the write call unchanged.
  if (!test::Exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  auto zip = makeZipLibzip("a.zip", {{.name = "full", .data = "cannot be written", .method = ZIP_CM_STORE}});
  common::Error err = ExtractZipWithContext(common::Context::Background(), zip, "/dev", nullptr);
  EXPECT_EQ(err.message(), "write /dev/full: No space left on device");
}

// ---- cancellation --------------------------------------------------------------

TEST_F(ExtractTest, CancellationStopsBeforeTheNextEntryOrWithinOneChunk) {
  // first.txt is 1000 bytes, so a report with BytesDone 1000 on big.bin marks the start of its
  // content. big.bin is stored and 3 MiB, so it spans many chunks.
  const std::string first = noise(1000, 4);
  const std::string big = noise(3 * 1024 * 1024, 5);
  auto zip = makeZipLibzip("a.zip", {{.name = "first.txt", .data = first},
                                     {.name = "big.bin", .data = big, .method = ZIP_CM_STORE},
                                     {.name = "last.txt", .data = "last"}});
  struct Row {
    const char* label;
    bool cancelFirst;                             // cancel before the call
    std::function<bool(const Progress&)> cancelAt;  // cancel on this report
    std::vector<std::string> tree;
  };
  // Each row names a cancel point. Every row must end with a cancellation error, no report after
  // the cancelling one, and exactly the listed tree. The "before the call" row expects no reports,
  // with cancelledAfter left at 0.
  const std::vector<Row> rows = {
      {"before the call", true, nullptr, {}},
      {"after the first file", false, [](const Progress& p) { return p.FilesDone == 1; }, {"first.txt"}},
      {"before the big file's content", false,
       [](const Progress& p) { return p.Name == "big.bin" && p.BytesDone == 1000; }, {"big.bin", "first.txt"}},
      {"after the big file's first chunk", false,
       [](const Progress& p) { return p.Name == "big.bin" && p.BytesDone > 1000; }, {"big.bin", "first.txt"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    std::filesystem::remove_all(target_);
    auto ctx = common::Context::WithCancel(common::Context::Background());
    if (row.cancelFirst) ctx->Cancel();
    std::vector<Progress> reports;
    size_t cancelledAfter = 0;
    int64_t bytesAtCancel = -1;
    common::Error err = ExtractZipWithContext(ctx, zip, target_, [&](Progress p) {
      reports.push_back(p);
      // The bytesAtCancel < 0 guard makes the callback cancel only once, on the first report that
      // matches.
      if (row.cancelAt && bytesAtCancel < 0 && row.cancelAt(p)) {
        ctx->Cancel();
        cancelledAfter = reports.size();
        bytesAtCancel = p.BytesDone;
      }
    });
    EXPECT_TRUE(common::IsCancelled(err)) << err.message();
    EXPECT_EQ(reports.size(), cancelledAfter) << "reports after the cancellation";
    std::vector<std::string> tree = test::Exists(target_) ? test::ListTree(target_) : std::vector<std::string>{};
    EXPECT_THAT(tree, ElementsAreArray(row.tree));
    if (!row.tree.empty()) {
      EXPECT_EQ(test::ReadFile(targetPath("first.txt")), first);
    }
    // Only the big-file rows list two paths. The partial big.bin must hold exactly the bytes
    // counted past first.txt when the cancel came, as a prefix of the source.
    if (row.tree.size() == 2) {
      // The partial file holds exactly what was counted when the context ended.
      int64_t partial = fileSize(targetPath("big.bin"));
      EXPECT_EQ(partial, bytesAtCancel - 1000);
      EXPECT_LT(partial, static_cast<int64_t>(big.size()));
      EXPECT_EQ(test::ReadFile(targetPath("big.bin")), big.substr(0, static_cast<size_t>(partial)));
    }
  }
}

// Passing nullptr as the progress callback still extracts everything, and a context cancelled
// beforehand stops the call before the target is created.
TEST_F(ExtractTest, NullProgressExtractsAndStillCancels) {
  const std::string big = noise(700 * 1024, 6);
  auto zip = makeZipLibzip("a.zip", {{.name = "data", .folder = true}, {.name = "data/big.bin", .data = big}});
  common::Error err = ExtractZipWithContext(common::Context::Background(), zip, target_, nullptr);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(test::ReadFile(targetPath("data/big.bin")), big);

  std::filesystem::remove_all(target_);
  auto ctx = common::Context::WithCancel(common::Context::Background());
  ctx->Cancel();
  err = ExtractZipWithContext(ctx, zip, target_, nullptr);
  EXPECT_TRUE(common::IsCancelled(err)) << err.message();
  EXPECT_FALSE(test::Exists(target_));
}

// ---- ZIP64 ---------------------------------------------------------------------

TEST_F(ExtractTest, Zip64Archives) {
  // More entries than the classic end record can count.
  const int count = 65600;
  // 65600 entries is more than 65535, the largest count the classic end record's 16-bit field
  // holds, so the archive needs ZIP64 end records. Names spread over 200 folders by i % 200, so
  // the last entry, 65599, lands in many/199.
  runPython(R"PY(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], 'w') as zf:
    for i in range(int(sys.argv[2])):
        zf.writestr('many/%03d/%05d.txt' % (i % 200, i), b'%d' % i)
)PY",
            test::ShellQuote(workPath("many.zip")) + " " + std::to_string(count));
  // Only the final reports are kept, those with FilesDone equal to FilesTotal, so the list stays
  // small across 65600 files.
  common::Error err = ExtractZipWithContext(common::Context::Background(), workPath("many.zip"), target_,
                                            [this](Progress p) {
                                              if (p.FilesDone == p.FilesTotal) reports_.push_back(std::move(p));
                                            });
  ASSERT_FALSE(err) << err.message();
  ASSERT_FALSE(reports_.empty());
  EXPECT_EQ(reports_.back().FilesTotal, count);
  EXPECT_EQ(test::ReadFile(targetPath("many/000/00000.txt")), "0");
  EXPECT_EQ(test::ReadFile(targetPath("many/199/65599.txt")), "65599");

  // ZIP64 extra fields on single entries: Python's forced ZIP64 and Info-ZIP's
  // entry read from a pipe.
  std::filesystem::remove_all(target_);
  const std::string data = noise(5000, 7);
  auto forced = makeZipPython("forced.zip", {{.name = "z64.bin", .data = data, .forceZip64 = true}});
  err = extract(forced);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(test::ReadFile(targetPath("z64.bin")), data);

  writeBytes(workPath("piped.txt"), data);
  // zip reads standard input when given "-", so the entry is named "-" and extracts to a file of
  // that name.
  ASSERT_EQ(test::Shell("cd " + test::ShellQuote(work_) + " && cat piped.txt | zip -q piped.zip -"), 0);
  err = extract(workPath("piped.zip"));
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(test::ReadFile(targetPath("-")), data);
}

}  // namespace
