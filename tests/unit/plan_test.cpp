#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "patcher/patcher.h"
#include "support/temp_dir.h"

namespace {

using common::Context;
using manifest::ClientFile;

ClientFile Entry(std::string path, int64_t size, std::string sha = {}) {
  ClientFile f;
  f.Path = std::move(path);
  f.Size = size;
  f.SHA256 = std::move(sha);
  return f;
}

std::string Upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST(PlanTest, EveryOutcomeInIndexOrder) {
  test::TempDir dir;
  const std::string good = "good content";
  test::WriteFile(dir.sub("ok.bin"), good);
  test::WriteFile(dir.sub("sys/upper.bin"), good);
  test::WriteFile(dir.sub("any.bin"), "whatever");
  test::WriteFile(dir.sub("long.bin"), "12345678901");  // 11 bytes
  test::WriteFile(dir.sub("changed.bin"), "good contenX");
  ASSERT_EQ(::mkdir(dir.sub("folder").c_str(), 0755), 0);

  std::vector<ClientFile> files = {
      Entry("ok.bin", 12, test::Sha256Hex(good)),
      Entry("sys\\upper.bin", 12, Upper(test::Sha256Hex(good))),
      Entry("any.bin", 0),
      Entry("long.bin", 10, test::Sha256Hex("x")),
      Entry("changed.bin", 12, test::Sha256Hex(good)),
      Entry("folder", 5),
      Entry("nope/missing.bin", 7),
  };
  std::vector<patcher::Progress> reports;
  auto r = patcher::PlanWithContext(Context::Background(), dir.path(), files,
                                    [&](patcher::Progress p) { reports.push_back(p); });
  ASSERT_TRUE(r.ok()) << r.error().message();
  const auto& s = *r;
  ASSERT_EQ(s.size(), files.size());
  struct Want {
    std::string state, reason;
    int64_t size;
    bool hashed;
  };
  const Want want[] = {
      {"ok", "ok", 12, true},
      {"ok", "ok", 12, true},
      {"ok", "ok", 8, true},
      {"outdated", "size mismatch", 11, false},
      {"outdated", "sha256 mismatch", 12, true},
      {"outdated", "is directory", s[5].LocalSize, false},
      {"missing", "missing", 0, false},
  };
  for (size_t i = 0; i < s.size(); ++i) {
    EXPECT_EQ(s[i].Entry.Path, files[i].Path);
    EXPECT_EQ(s[i].State, want[i].state) << i;
    EXPECT_EQ(s[i].Reason, want[i].reason) << i;
    EXPECT_EQ(s[i].LocalSize, want[i].size) << i;
    EXPECT_EQ(s[i].LocalSHA256.size(), want[i].hashed ? 64u : 0u) << i;
  }
  EXPECT_EQ(s[2].LocalSHA256, test::Sha256Hex("whatever"));
  EXPECT_EQ(s[4].LocalSHA256, test::Sha256Hex("good contenX"));

  auto repair = patcher::NeedsRepair(s);
  ASSERT_EQ(repair.size(), 4u);
  EXPECT_EQ(repair[0].Path, "long.bin");
  EXPECT_EQ(repair[3].Path, "nope/missing.bin");

  // Totals count given sizes only; hashed bytes of an entry without a size still
  // count as done, so done may pass the total.
  ASSERT_FALSE(reports.empty());
  for (const auto& p : reports) {
    EXPECT_EQ(p.BytesTotal, 12 + 12 + 10 + 12 + 5 + 7);
    EXPECT_EQ(p.FilesTotal, 7);
  }
  EXPECT_EQ(reports.back().FilesDone, 7);
  EXPECT_EQ(reports.back().BytesDone, 12 + 12 + 8 + 10 + 12 + 5 + 7);
  EXPECT_EQ(reports.back().Name, "nope/missing.bin");
}

TEST(PlanTest, ProgressCountsDuringAndAfterHashing) {
  test::TempDir dir;
  test::WriteFile(dir.sub("a"), std::string(100, 'a'));
  test::WriteFile(dir.sub("c"), std::string(50, 'c'));
  std::vector<ClientFile> files = {Entry("a", 100), Entry("b", 0), Entry("c", 50)};
  std::vector<patcher::Progress> reports;
  auto r = patcher::PlanWithContext(Context::Background(), dir.path(), files,
                                    [&](patcher::Progress p) { reports.push_back(p); });
  ASSERT_TRUE(r.ok());
  // a: one read (files done 0), then appended (1); b: missing (2); c: read (2), appended (3).
  struct Want {
    std::string name;
    int64_t bytes;
    int files;
  };
  const Want want[] = {{"a", 100, 0}, {"a", 100, 1}, {"b", 100, 2}, {"c", 150, 2}, {"c", 150, 3}};
  ASSERT_EQ(reports.size(), std::size(want));
  for (size_t i = 0; i < reports.size(); ++i) {
    EXPECT_EQ(reports[i].Name, want[i].name);
    EXPECT_EQ(reports[i].BytesDone, want[i].bytes);
    EXPECT_EQ(reports[i].FilesDone, want[i].files);
    EXPECT_EQ(reports[i].BytesTotal, 150);
  }
}

TEST(PlanTest, FailuresReturnNoStatuses) {
  test::TempDir dir;
  test::WriteFile(dir.sub("a"), "a");
  auto unsafe = patcher::PlanWithContext(Context::Background(), dir.path(),
                                         {Entry("a", 1), Entry("../outside.txt", 1)}, nullptr);
  ASSERT_FALSE(unsafe.ok());
  EXPECT_EQ(unsafe.error().message(), "unsafe path: ../outside.txt");

  auto empty = patcher::PlanWithContext(Context::Background(), dir.path(), {}, [](patcher::Progress) {
    ADD_FAILURE() << "no report for an empty index";
  });
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());

  auto cancelled = Context::WithCancel(nullptr);
  cancelled->Cancel();
  auto r = patcher::PlanWithContext(cancelled, dir.path(), {Entry("a", 1)}, nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(common::IsCancelled(r.error()));

  if (::geteuid() != 0) {  // root reads everything
    test::WriteFile(dir.sub("locked"), "x");
    ::chmod(dir.sub("locked").c_str(), 0);
    auto denied = patcher::PlanWithContext(Context::Background(), dir.path(), {Entry("locked", 1)}, nullptr);
    EXPECT_FALSE(denied.ok());
  }
}

TEST(PlanTest, CancelWhileHashingStopsWithinOneRead) {
  test::TempDir dir;
  const int64_t size = 8 * 1024 * 1024;
  test::WriteFile(dir.sub("big"), std::string(static_cast<size_t>(size), 'z'));
  auto ctx = Context::WithCancel(nullptr);
  int64_t lastDone = 0;
  int reportsAfterCancel = 0;
  bool cancelled = false;
  auto r = patcher::PlanWithContext(ctx, dir.path(), {Entry("big", size)}, [&](patcher::Progress p) {
    lastDone = p.BytesDone;
    if (cancelled) reportsAfterCancel++;
    if (p.BytesDone >= 1024 * 1024 && !cancelled) {
      cancelled = true;
      ctx->Cancel();
    }
  });
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(common::IsCancelled(r.error()));
  EXPECT_EQ(reportsAfterCancel, 0);
  EXPECT_LT(lastDone, size);
}

TEST(Sha256Test, KnownDigestsAndErrors) {
  test::TempDir dir;
  test::WriteFile(dir.sub("empty"), "");
  test::WriteFile(dir.sub("abc"), "abc");
  EXPECT_EQ(*patcher::SHA256File(dir.sub("empty")),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(*patcher::SHA256File(dir.sub("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  int64_t seen = 0;
  auto withProgress = patcher::SHA256FileWithProgress(dir.sub("abc"), [&](int64_t n) { seen += n; });
  EXPECT_EQ(*withProgress, *patcher::SHA256File(dir.sub("abc")));
  EXPECT_EQ(seen, 3);
  auto missing = patcher::SHA256File(dir.sub("nope"));
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(common::IsNotFound(missing.error()));
  // Without a callback the context is not consulted.
  auto ctx = Context::WithCancel(nullptr);
  ctx->Cancel();
  EXPECT_TRUE(patcher::SHA256FileWithContext(ctx, dir.sub("abc"), nullptr).ok());
  EXPECT_FALSE(patcher::SHA256FileWithContext(ctx, dir.sub("abc"), [](int64_t) {}).ok());
}

}  // namespace
