/*
 * Tests the planning step of the patcher, which checks a folder against an index of ClientFile
 * entries. PlanWithContext and planWithWorkers return one FileStatus per entry, in index order,
 * classed as ok, outdated or missing, with a reason, local size and local hash. Along the way they
 * send Progress reports to a callback. The tests cover how each entry is classed, the order and
 * totals of progress reports, byte counts that saturate instead of overflowing, and the ways
 * planning fails. They also check that hashing with several workers gives the same statuses as
 * hashing in turn, and test the SHA256File helpers.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <limits>
#include <thread>

#include "patcher/patcher.h"
#include "patcher/plan_internal.h"
#include "support/temp_dir.h"

namespace {

using common::Context;
using manifest::ClientFile;

// Builds an index entry; an empty sha leaves the entry without an expected hash, and a size of 0
// stands for "no size given".
ClientFile Entry(std::string path, int64_t size, std::string sha = {}) {
  ClientFile f;
  f.Path = std::move(path);
  f.Size = size;
  f.SHA256 = std::move(sha);
  return f;
}

std::string Upper(std::string s) {
  // The cast to unsigned char is needed because std::toupper on a negative char value is
  // undefined.
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Puts one entry for each outcome into a single index, so the test also checks that statuses keep
// index order.
TEST(PlanTest, EveryOutcomeInIndexOrder) {
  test::TempDir dir;
  const std::string good = "good content";
  test::WriteFile(dir.sub("ok.bin"), good);
  test::WriteFile(dir.sub("sys/upper.bin"), good);
  test::WriteFile(dir.sub("any.bin"), "whatever");
  test::WriteFile(dir.sub("long.bin"), "12345678901");  // 11 bytes
  test::WriteFile(dir.sub("changed.bin"), "good contenX");
  // A directory whose name is listed as a file must be reported as outdated, not read.
  ASSERT_EQ(::mkdir(dir.sub("folder").c_str(), 0755), 0);

  // Entry 1 uses backslashes and an upper-case hash, so both path separators and hash case must be
  // normalised to match. Entry 2 has no size and no hash, so only existence matters. Entry 3's
  // size is wrong, so it is flagged without hashing. Entry 4 has the right size but one changed
  // byte, so only hashing catches it.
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
  // The directory's LocalSize is whatever the filesystem reports, so it is compared with itself.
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
  // Everything not ok, in index order: long, changed, folder, missing.
  ASSERT_EQ(repair.size(), 4u);
  EXPECT_EQ(repair[0].Path, "long.bin");
  EXPECT_EQ(repair[3].Path, "nope/missing.bin");

  // Totals count given sizes only; hashed bytes of an entry without a size still
  // count as done, so done may pass the total.
  ASSERT_FALSE(reports.empty());
  for (const auto& p : reports) {
    // 58 is the sum of the given sizes; any.bin adds nothing because its size is 0.
    EXPECT_EQ(p.BytesTotal, 12 + 12 + 10 + 12 + 5 + 7);
    EXPECT_EQ(p.FilesTotal, 7);
  }
  EXPECT_EQ(reports.back().FilesDone, 7);
  // 66: the three ok files add their 12+12+8 hashed bytes, and long.bin, the folder and the
  // missing file add their given sizes 10+5+7. changed.bin is hashed and adds its 12 bytes. The
  // extra 8 from any.bin is why done exceeds the total.
  EXPECT_EQ(reports.back().BytesDone, 12 + 12 + 8 + 10 + 12 + 5 + 7);
  EXPECT_EQ(reports.back().Name, "nope/missing.bin");
}

// Pins the exact report sequence: one report per read while hashing, and one after each status is
// appended.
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
  // b is missing with size 0, so its report keeps bytes at 100 and only raises the file count to
  // 2.
  const Want want[] = {{"a", 100, 0}, {"a", 100, 1}, {"b", 100, 2}, {"c", 150, 2}, {"c", 150, 3}};
  ASSERT_EQ(reports.size(), std::size(want));
  for (size_t i = 0; i < reports.size(); ++i) {
    EXPECT_EQ(reports[i].Name, want[i].name);
    EXPECT_EQ(reports[i].BytesDone, want[i].bytes);
    EXPECT_EQ(reports[i].FilesDone, want[i].files);
    EXPECT_EQ(reports[i].BytesTotal, 150);
  }
}

// The given sizes add up past the int64 maximum: kMax plus kMax/2+1.
TEST(PlanTest, ByteCountsSaturateNearTheLargestSize) {
  test::TempDir dir;
  test::WriteFile(dir.sub("small"), "12345");
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // Missing entries count their size as done; the small file is hashed and
  // adds its five bytes on top.
  std::vector<ClientFile> files = {Entry("huge", kMax), Entry("small", 0), Entry("half", kMax / 2 + 1)};
  std::vector<patcher::Progress> reports;
  auto r = patcher::PlanWithContext(Context::Background(), dir.path(), files,
                                    [&](patcher::Progress p) { reports.push_back(p); });
  ASSERT_TRUE(r.ok()) << r.error().message();
  // Four reports: huge once, small once for its read and once after, and half once.
  ASSERT_EQ(reports.size(), 4u);
  int64_t previous = 0;
  for (const auto& p : reports) {
    EXPECT_EQ(p.BytesTotal, kMax) << p.Name;
    // Once saturated, BytesDone stays at kMax and never wraps to a negative value.
    EXPECT_GE(p.BytesDone, previous) << p.Name;
    previous = p.BytesDone;
  }
  EXPECT_EQ(reports.back().BytesDone, kMax);
}

TEST(PlanTest, FailuresReturnNoStatuses) {
  test::TempDir dir;
  test::WriteFile(dir.sub("a"), "a");
  // The valid first entry does not produce a partial result; one unsafe path fails the whole plan.
  auto unsafe = patcher::PlanWithContext(Context::Background(), dir.path(),
                                         {Entry("a", 1), Entry("../outside.txt", 1)}, nullptr);
  ASSERT_FALSE(unsafe.ok());
  EXPECT_EQ(unsafe.error().message(), "unsafe path: ../outside.txt");

  // An empty index succeeds with no statuses and must not call the callback even once.
  auto empty = patcher::PlanWithContext(Context::Background(), dir.path(), {}, [](patcher::Progress) {
    ADD_FAILURE() << "no report for an empty index";
  });
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());

  // A context cancelled before the call fails at once with a cancellation error.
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

// Cancels from inside the callback once 1 MiB has been reported. The plan must stop before the
// next report and before the 8 MiB file is fully counted.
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

// A folder big enough for the hashing threads, with every outcome in it.
class ParallelPlanTest : public ::testing::Test {
 protected:
  // Builds 24 files of 1 MiB + i bytes each, filled with a different letter. Entry 3 is never
  // written, 7 gets one extra byte, 11 keeps its size but changes one byte, and 15 drops its given
  // size. Each file is big enough to take several reads.
  void SetUp() override {
    for (int i = 0; i < 24; ++i) {
      std::string content(1024 * 1024 + static_cast<size_t>(i), static_cast<char>('a' + i));
      std::string name = fmt::format("f{}.bin", i);
      files.push_back(Entry(name, static_cast<int64_t>(content.size()), test::Sha256Hex(content)));
      if (i == 3) continue;                       // missing
      if (i == 7) content += "x";                 // size mismatch
      if (i == 11) content[5] = '!';              // sha256 mismatch
      if (i == 15) files.back().Size = 0;         // no size given: hashed anyway
      test::WriteFile(dir.sub(name), content);
    }
    ::mkdir(dir.sub("f19.bin.d").c_str(), 0755);
    // Index 24: a directory; with the pipe at index 25 the index has 26 entries.
    files.push_back(Entry("f19.bin.d", 10));  // a folder
    ::mkfifo(dir.sub("pipe").c_str(), 0644);
    files.push_back(Entry("pipe", 0));  // a pipe reads as empty, it does not hang the plan
  }

  // Records one planning run: its result, every report, and whether every callback ran on the
  // thread that called plan.
  struct Run {
    // Holds an error until planWithWorkers assigns the real result.
    common::Result<std::vector<patcher::FileStatus>> result = common::Error::New("not run");
    std::vector<patcher::Progress> reports;
    bool allOnCaller = true;
  };
  // Runs planWithWorkers with the given worker count on the fixture's index and folder.
  Run plan(int workers, const common::ContextPtr& ctx = Context::Background()) {
    Run run;
    auto caller = std::this_thread::get_id();
    run.result = patcher::planWithWorkers(
        ctx, dir.path(), files,
        [&](patcher::Progress p) {
          if (std::this_thread::get_id() != caller) run.allOnCaller = false;
          run.reports.push_back(p);
        },
        workers);
    return run;
  }

  test::TempDir dir;
  std::vector<ClientFile> files;
};

// Hashing with one worker serves as the reference; four workers must match it field by field for
// all 26 entries.
TEST_F(ParallelPlanTest, SameStatusesAsHashingInTurn) {
  Run one = plan(1);
  Run four = plan(4);
  ASSERT_TRUE(one.result.ok()) << one.result.error().message();
  ASSERT_TRUE(four.result.ok()) << four.result.error().message();
  ASSERT_EQ(one.result->size(), four.result->size());
  for (size_t i = 0; i < one.result->size(); ++i) {
    const auto& a = (*one.result)[i];
    const auto& b = (*four.result)[i];
    EXPECT_EQ(a.Entry.Path, b.Entry.Path);
    EXPECT_EQ(a.State, b.State) << a.Entry.Path;
    EXPECT_EQ(a.Reason, b.Reason) << a.Entry.Path;
    EXPECT_EQ(a.LocalSize, b.LocalSize) << a.Entry.Path;
    EXPECT_EQ(a.LocalSHA256, b.LocalSHA256) << a.Entry.Path;
  }
  EXPECT_EQ((*four.result)[3].Reason, "missing");
  EXPECT_EQ((*four.result)[7].Reason, "size mismatch");
  EXPECT_EQ((*four.result)[11].Reason, "sha256 mismatch");
  EXPECT_EQ((*four.result)[24].Reason, "is directory");
  EXPECT_EQ((*four.result)[25].LocalSHA256, test::Sha256Hex(""));
  // Workers hash, but progress must still be delivered on the caller's thread.
  EXPECT_TRUE(four.allOnCaller);
  // Progress only grows and ends where hashing in turn ends.
  for (size_t i = 1; i < four.reports.size(); ++i) {
    EXPECT_GE(four.reports[i].BytesDone, four.reports[i - 1].BytesDone);
    EXPECT_GE(four.reports[i].FilesDone, four.reports[i - 1].FilesDone);
  }
  // Reports may arrive in a different order, but the final byte count must be the same as with one
  // worker.
  EXPECT_EQ(four.reports.back().BytesDone, one.reports.back().BytesDone);
  EXPECT_EQ(four.reports.back().FilesDone, 26);
}

TEST_F(ParallelPlanTest, ByteCountsSaturateWhileWorkersHash) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // A missing entry first counts almost kMax bytes as done, so the hashing that follows must
  // saturate.
  files.insert(files.begin(), Entry("absent.bin", kMax - 10));
  Run run = plan(4);
  ASSERT_TRUE(run.result.ok()) << run.result.error().message();
  for (size_t i = 0; i < run.reports.size(); ++i) {
    EXPECT_EQ(run.reports[i].BytesTotal, kMax);
    if (i > 0) {
      EXPECT_GE(run.reports[i].BytesDone, run.reports[i - 1].BytesDone);
    }
  }
  EXPECT_EQ(run.reports.back().BytesDone, kMax);
}

// Two failures in one index: the one reported must be the one earlier in index order, whatever the
// worker count.
TEST_F(ParallelPlanTest, FirstFailureInIndexOrder) {
  ::symlink("loop", dir.sub("loop").c_str());
  auto withFailures = files;
  // Inserting at 20 before inserting at 9 keeps the link at index 9; the unsafe path shifts to 21.
  withFailures.insert(withFailures.begin() + 20, Entry("../outside", 1));
  withFailures.insert(withFailures.begin() + 9, Entry("loop", 1));  // a link to itself: the query fails
  files = withFailures;
  for (int workers : {1, 4}) {
    Run run = plan(workers);
    ASSERT_FALSE(run.result.ok());
    // The stat error of the link at index 9 wins over the unsafe path at index 21.
    EXPECT_NE(run.result.error().message().find("stat " + dir.sub("loop")), std::string::npos)
        << run.result.error().message();
  }
}

// With four workers the threshold is 2 MiB. After the cancel no report may follow and the plan
// returns a cancellation error.
TEST_F(ParallelPlanTest, CancellationStopsTheWorkers) {
  auto ctx = Context::WithCancel(nullptr);
  int reportsAfterCancel = 0;
  bool cancelled = false;
  auto r = patcher::planWithWorkers(
      ctx, dir.path(), files,
      [&](patcher::Progress p) {
        if (cancelled) reportsAfterCancel++;
        if (p.BytesDone > 2 * 1024 * 1024 && !cancelled) {
          cancelled = true;
          ctx->Cancel();
        }
      },
      4);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(common::IsCancelled(r.error()));
  EXPECT_EQ(reportsAfterCancel, 0);
}

TEST(Sha256Test, KnownDigestsAndErrors) {
  test::TempDir dir;
  test::WriteFile(dir.sub("empty"), "");
  test::WriteFile(dir.sub("abc"), "abc");
  // The standard SHA-256 digest of empty input.
  EXPECT_EQ(*patcher::SHA256File(dir.sub("empty")),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // The standard SHA-256 digest of "abc".
  EXPECT_EQ(*patcher::SHA256File(dir.sub("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  int64_t seen = 0;
  auto withProgress = patcher::SHA256FileWithProgress(dir.sub("abc"), [&](int64_t n) { seen += n; });
  EXPECT_EQ(*withProgress, *patcher::SHA256File(dir.sub("abc")));
  // The callback receives byte counts per read; for "abc" they add up to its 3 bytes.
  EXPECT_EQ(seen, 3);
  auto missing = patcher::SHA256File(dir.sub("nope"));
  ASSERT_FALSE(missing.ok());
  // A missing file gives a NotFound error that callers can tell apart from other failures.
  EXPECT_TRUE(common::IsNotFound(missing.error()));
  // Without a callback the context is not consulted.
  auto ctx = Context::WithCancel(nullptr);
  ctx->Cancel();
  // The context is checked only around progress callbacks, so a cancelled context without a
  // callback still hashes.
  EXPECT_TRUE(patcher::SHA256FileWithContext(ctx, dir.sub("abc"), nullptr).ok());
  EXPECT_FALSE(patcher::SHA256FileWithContext(ctx, dir.sub("abc"), [](int64_t) {}).ok());
}

}  // namespace
