/*
 * Drives patcher::DownloadFile and DownloadArchive against a local HTTP server whose routes each
 * act as one kind of mirror: good, partial, overlong, chunked, failing, endless or truncated. The
 * tests check which mirrors were hit, the exact error message, that the target keeps its old
 * content on failure, and that no .download temporary file remains. A logger counts requests per
 * path under a mutex, because handlers run on server threads. The last test repeats a download
 * against a real nginx.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <thread>

#include "patcher/patcher.h"
#include "support/http_server.h"
#include "support/nginx.h"
#include "support/temp_dir.h"

namespace {

using common::Context;
using manifest::Archive;
using manifest::ClientFile;

// The body served by /good, /partial and /chunked, and by /longer with one extra byte; Entry's
// default size and digest match it.
const std::string kPayload = "client file payload, version 2";

class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& s = server_.server();
    // The logger runs for every request on a server thread, so hits_ is only touched under mu_.
    s.set_logger([this](const httplib::Request& req, const httplib::Response&) {
      std::lock_guard<std::mutex> lock(mu_);
      hits_[req.path]++;
    });
    s.Get("/good", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(kPayload, "application/octet-stream");
    });
    s.Get("/partial", [](const httplib::Request&, httplib::Response& res) {
      res.status = 206;
      res.set_content(kPayload, "application/octet-stream");
    });
    // One byte more than kPayload, so a size check reports got n+1 against want n.
    s.Get("/longer", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(kPayload + "!", "application/octet-stream");
    });
    s.Get("/chunked", [](const httplib::Request&, httplib::Response& res) {
      // Chunked replies send no Content-Length: the first call writes the whole payload and the
      // next call ends the stream.
      res.set_chunked_content_provider("application/octet-stream", [](size_t offset, httplib::DataSink& sink) {
        if (offset == 0) {
          sink.write(kPayload.data(), kPayload.size());
        } else {
          sink.done();
        }
        return true;
      });
    });
    s.Get("/404", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
    s.Get("/503", [](const httplib::Request&, httplib::Response& res) { res.status = 503; });
    s.Get("/endless", [](const httplib::Request&, httplib::Response& res) {
      // Announces 1 TiB and writes a 64 KiB block every 5 ms, so it never finishes during a test;
      // it drives the cancel, deadline and overflow cases.
      res.set_content_provider(1LL << 40, "application/octet-stream",
                               [](size_t, size_t, httplib::DataSink& sink) {
                                 static const std::string block(64 * 1024, 'e');
                                 std::this_thread::sleep_for(std::chrono::milliseconds(5));
                                 return sink.write(block.data(), block.size());
                               });
    });
    s.Get("/truncated", [](const httplib::Request&, httplib::Response& res) {
      // Announces more than it sends, then hangs up.
      res.set_content_provider(1000, "application/octet-stream", [](size_t, size_t, httplib::DataSink& sink) {
        sink.write("short", 5);
        return false;  // the server hangs up
      });
    });
    // Serves the files in www_ under /files, which is where the write-error test puts its 3 MiB
    // file.
    ASSERT_TRUE(s.set_mount_point("/files", www_.path()));
    server_.Start();
  }

  // The handlers use the members below: stop the server before they go.
  void TearDown() override { server_.Stop(); }

  // operator[] makes a path that was never requested count as 0.
  int hits(const std::string& path) {
    std::lock_guard<std::mutex> lock(mu_);
    return hits_[path];
  }

  // The manifest path uses a backslash, yet target() expects the file at data/pack.bin under dir_.
  ClientFile Entry(std::vector<std::string> urls, int64_t size = static_cast<int64_t>(kPayload.size()),
                   std::string sha = test::Sha256Hex(kPayload)) {
    ClientFile f;
    f.Path = "data\\pack.bin";
    f.Size = size;
    f.SHA256 = std::move(sha);
    f.URLs = std::move(urls);
    return f;
  }

  std::string target() const { return dir_.sub("data/pack.bin"); }
  std::string temp() const { return target() + ".download"; }

  test::HttpServer server_;
  test::TempDir dir_;
  test::TempDir www_;
  std::mutex mu_;
  std::map<std::string, int> hits_;
};

TEST_F(DownloadTest, FallsBackThroughBlankAndFailingMirrors) {
  // Blank entries are skipped without any request, the 404 costs one request, and the walk goes on
  // until a mirror succeeds.
  auto entry = Entry({"", "   ", server_.url("/404"), " " + server_.url("/good"), server_.url("/good")});
  std::vector<patcher::Progress> reports;
  auto err = patcher::DownloadFile(Context::Background(), dir_.path(), entry, nullptr,
                                   [&](patcher::Progress p) { reports.push_back(p); });
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(test::ReadFile(target()), kPayload);
  EXPECT_FALSE(test::Exists(temp()));
  EXPECT_EQ(hits("/404"), 1);
  EXPECT_EQ(hits("/good"), 1);  // the URL with a leading space was refused by the client
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back().Name, "data\\pack.bin");
  EXPECT_EQ(reports.back().BytesDone, static_cast<int64_t>(kPayload.size()));
  EXPECT_EQ(reports.back().BytesTotal, static_cast<int64_t>(kPayload.size()));
  // A download of a single file reports no file count.
  EXPECT_EQ(reports.back().FilesTotal, 0);
}

TEST_F(DownloadTest, ErrorsOfTheMirrorList) {
  struct Case {
    std::vector<std::string> urls;
    int64_t size;
    std::string sha;
    std::string want;
  };
  const std::string sha = test::Sha256Hex(kPayload);
  const auto n = static_cast<int64_t>(kPayload.size());
  // An empty list and an all-blank list give different messages; when every mirror fails, the
  // message names the last failure; and a digest with a trailing space fails the check rather than
  // being trimmed.
  const Case cases[] = {
      {{}, n, sha, "data\\pack.bin has no mirror URLs"},
      {{"", " \t"}, n, sha, "data\\pack.bin has no usable mirror URLs"},
      {{server_.url("/503"), server_.url("/404")}, n, sha,
       "data\\pack.bin: HTTP 404 from " + server_.url("/404")},
      {{server_.url("/longer")}, n, sha,
       "data\\pack.bin: size mismatch after download: got " + std::to_string(n + 1) + " want " + std::to_string(n)},
      {{server_.url("/good")}, n, sha + " ", "data\\pack.bin: sha256 mismatch after download"},
      {{server_.url("/good")}, n, test::Sha256Hex("other"), "data\\pack.bin: sha256 mismatch after download"},
  };
  for (const auto& c : cases) {
    // The target is reset every round, so each failure must leave it untouched.
    test::WriteFile(target(), "old content");
    auto err = patcher::DownloadFile(Context::Background(), dir_.path(), Entry(c.urls, c.size, c.sha), nullptr,
                                     nullptr);
    EXPECT_EQ(err.message(), c.want);
    EXPECT_EQ(test::ReadFile(target()), "old content") << c.want;
    EXPECT_FALSE(test::Exists(temp())) << c.want;
  }
}

TEST_F(DownloadTest, AcceptedAnswers) {
  struct Case {
    std::string path;
    int64_t size;
    std::string sha;
    int64_t wantTotal;
  };
  const auto n = static_cast<int64_t>(kPayload.size());
  // With size 0, the reported total is the announced Content-Length, or -1 when the chunked reply
  // announces none; a 206 status and a digest in capitals are both accepted.
  const Case cases[] = {
      {"/partial", n, test::Sha256Hex(kPayload), n},  // 206 counts as success
      {"/good", 0, "", n},                            // no size: the announced length is the total
      {"/chunked", 0, "", -1},                        // nothing announced
      {"/good", n, [] {  // digest in capitals
         std::string s = test::Sha256Hex(kPayload);
         for (auto& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
         return s;
       }(), n},
  };
  for (const auto& c : cases) {
    ::unlink(target().c_str());
    // The leftover is longer than the payload, so a download that reused it without truncating
    // would leave a tail.
    test::WriteFile(temp(), "leftover from a crash, longer than the payload itself........");
    // -2 tells apart no report at all from the -1 meaning an unknown total.
    int64_t total = -2;
    auto err = patcher::DownloadFile(Context::Background(), dir_.path(), Entry({server_.url(c.path)}, c.size, c.sha),
                                     nullptr, [&](patcher::Progress p) { total = p.BytesTotal; });
    ASSERT_TRUE(err.ok()) << c.path << ": " << err.message();
    EXPECT_EQ(test::ReadFile(target()), kPayload) << c.path;
    EXPECT_EQ(total, c.wantTotal) << c.path;
    EXPECT_FALSE(test::Exists(temp()));
  }
}

TEST_F(DownloadTest, TruncatedBodyFailsOverToTheNextMirror) {
  // /truncated announces 1000 bytes, sends 5 and hangs up; that counts as a mirror failure, and
  // the next mirror is tried.
  auto err = patcher::DownloadFile(Context::Background(), dir_.path(),
                                   Entry({server_.url("/truncated"), server_.url("/good")}), nullptr, nullptr);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(hits("/truncated"), 1);
  EXPECT_EQ(test::ReadFile(target()), kPayload);
}

TEST_F(DownloadTest, CancelDuringTransferStopsAndTriesNoOtherMirror) {
  test::WriteFile(target(), "old content");
  auto ctx = Context::WithCancel(nullptr);
  int reportsAfterCancel = 0;
  bool cancelled = false;
  // The callback cancels once more than 256 KiB has arrived; after that no further progress may be
  // reported and /good must never be requested.
  auto err = patcher::DownloadFile(ctx, dir_.path(), Entry({server_.url("/endless"), server_.url("/good")}, 0, ""),
                                   nullptr, [&](patcher::Progress p) {
                                     if (cancelled) reportsAfterCancel++;
                                     if (p.BytesDone > 256 * 1024 && !cancelled) {
                                       cancelled = true;
                                       ctx->Cancel();
                                     }
                                   });
  EXPECT_TRUE(common::IsCancelled(err)) << err.message();
  EXPECT_EQ(reportsAfterCancel, 0);
  EXPECT_EQ(hits("/good"), 0);
  EXPECT_FALSE(test::Exists(temp()));
  EXPECT_EQ(test::ReadFile(target()), "old content");
}

TEST_F(DownloadTest, ExpiredDeadlineStillWalksTheListAsFailures) {
  // The 200 ms deadline ends the endless transfer, and the final error keeps the deadline kind
  // rather than cancellation.
  auto ctx = Context::WithTimeout(nullptr, std::chrono::milliseconds(200));
  auto err = patcher::DownloadFile(ctx, dir_.path(), Entry({server_.url("/endless"), server_.url("/good")}, 0, ""),
                                   nullptr, nullptr);
  EXPECT_TRUE(common::IsDeadlineExceeded(err)) << err.message();
  EXPECT_FALSE(common::IsCancelled(err));
  EXPECT_FALSE(test::Exists(temp()));
}

TEST_F(DownloadTest, BodyLongerThanTheGivenSizeStopsAsSoonAsItOverflows) {
  // A mirror that never stops sending: the attempt ends once more than the
  // given size has arrived, long before the safety deadline, and the next
  // mirror is tried.
  test::WriteFile(target(), "old content");
  auto ctx = Context::WithTimeout(nullptr, std::chrono::seconds(60));
  int64_t lastDone = 0;
  // The limit of 1000 bytes must stop the endless body within one HTTP buffer: the reported got
  // value lies between 1001 and 1000 plus kHttpBufferSize.
  auto err = patcher::DownloadFile(ctx, dir_.path(), Entry({server_.url("/endless")}, 1000, ""), nullptr,
                                   [&](patcher::Progress p) { lastDone = p.BytesDone; });
  ASSERT_FALSE(common::IsDeadlineExceeded(err)) << "the endless body was read until the deadline";
  const std::string prefix = "data\\pack.bin: size mismatch after download: got ";
  ASSERT_EQ(err.message().rfind(prefix, 0), 0u) << err.message();
  std::string rest = err.message().substr(prefix.size());
  ASSERT_NE(rest.find(" want 1000"), std::string::npos) << err.message();
  // The number sits between the prefix and the next space, as in "got 66536 want 1000".
  int64_t got = std::stoll(rest.substr(0, rest.find(' ')));
  EXPECT_GT(got, 1000);
  EXPECT_LE(got, 1000 + static_cast<int64_t>(common::kHttpBufferSize));
  EXPECT_LE(lastDone, 1000);  // nothing beyond the given size is reported
  EXPECT_EQ(test::ReadFile(target()), "old content");
  EXPECT_FALSE(test::Exists(temp()));

  // The default size is kPayload's length, so /endless overflows it quickly and /good then
  // succeeds, all within the same 60-second context.
  auto next = patcher::DownloadFile(ctx, dir_.path(), Entry({server_.url("/endless"), server_.url("/good")}), nullptr,
                                    nullptr);
  ASSERT_TRUE(next.ok()) << next.message();
  EXPECT_EQ(test::ReadFile(target()), kPayload);
}

TEST_F(DownloadTest, UnwritableTargetFolderIsAMirrorFailure) {
  // A file stands where the data folder should be, so the target folder cannot be made; this
  // counts as a failure, and the blocking file is not removed.
  test::WriteFile(dir_.sub("data"), "a file where the folder should be");
  auto err = patcher::DownloadFile(Context::Background(), dir_.path(), Entry({server_.url("/good")}), nullptr, nullptr);
  EXPECT_FALSE(err.ok());
  EXPECT_EQ(test::ReadFile(dir_.sub("data")), "a file where the folder should be");
}

TEST_F(DownloadTest, WriteErrorEndsTheAttemptAndKeepsTheOldFile) {
  // A file size limit makes the disk refuse the download part-way.
  test::WriteFile(www_.sub("big.bin"), std::string(3 * 1024 * 1024, 'b'));
  test::WriteFile(target(), "old content");
  ClientFile f = Entry({server_.url("/files/big.bin")}, 3 * 1024 * 1024, "");
  // With SIGXFSZ ignored, writing past the 1 MiB file size limit makes the write fail with EFBIG
  // instead of killing the test process; the old limit and handler come back before any check.
  auto previous = ::signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  ::getrlimit(RLIMIT_FSIZE, &old);
  rlimit small = old;
  small.rlim_cur = 1024 * 1024;
  ::setrlimit(RLIMIT_FSIZE, &small);
  auto err = patcher::DownloadFile(Context::Background(), dir_.path(), f, nullptr, nullptr);
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, previous);
  // The message is the failing operation, then the temporary path, then the system's text for
  // EFBIG.
  EXPECT_EQ(err.message(), "write " + temp() + ": File too large");
  EXPECT_EQ(test::ReadFile(target()), "old content");
  EXPECT_FALSE(test::Exists(temp()));
}

TEST_F(DownloadTest, ArchiveNamesAreCheckedBeforeAnyTraffic) {
  Archive a;
  a.URLs = {server_.url("/good")};
  struct Case {
    std::string name, want;
  };
  // Names are checked before any request: a blank name counts as empty, and backslashes show as
  // slashes in the unsafe-path message.
  const Case cases[] = {
      {"  ", "archive name is empty"},
      {"../x.zip", "unsafe path: ../x.zip"},
      {"C:\\x.zip", "unsafe path: C:/x.zip"},
  };
  for (const auto& c : cases) {
    a.Name = c.name;
    auto r = patcher::DownloadArchive(Context::Background(), a, dir_.path(), nullptr, nullptr);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.want);
  }
  EXPECT_EQ(hits("/good"), 0);

  // A name with a subfolder is accepted, and the result is the full path under the given folder.
  a.Name = "_downloads/client.zip";
  a.Size = static_cast<int64_t>(kPayload.size());
  auto ok = patcher::DownloadArchive(Context::Background(), a, dir_.path(), nullptr, nullptr);
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ(*ok, dir_.sub("_downloads/client.zip"));
  EXPECT_EQ(test::ReadFile(*ok), kPayload);
}

TEST(DownloadFromNginx, RealMirrorServesTheFile) {
  test::TempDir www;
  std::string payload(3 * 1024 * 1024 + 17, '\0');
  // Multiplying by a prime and shifting varies the bytes, so a misplaced block would change the
  // digest.
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>((i * 7919) >> 3);
  test::WriteFile(www.sub("files/system/qd.exe"), payload);
  test::Nginx nginx(www.path());
  ASSERT_TRUE(nginx.Start()) << "nginx did not start";

  test::TempDir client;
  ClientFile f;
  f.Path = "system/qd.exe";
  f.Size = static_cast<int64_t>(payload.size());
  f.SHA256 = test::Sha256Hex(payload);
  // nginx answers 404 for the first URL, and the file comes from the second one.
  f.URLs = {nginx.url("/files/missing.exe"), nginx.url("/files/system/qd.exe")};
  auto err = patcher::DownloadFile(Context::Background(), client.path(), f, nullptr, nullptr);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(test::ReadFile(client.sub("system/qd.exe")), payload);
  // Only the file and its folder exist afterwards, so no temporary or partial file is left behind.
  EXPECT_EQ(test::ListTree(client.path()), (std::vector<std::string>{"system", "system/qd.exe"}));
}

}  // namespace
