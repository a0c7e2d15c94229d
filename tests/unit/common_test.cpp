/*
 * Checks the shared helpers in common: an Error keeps its kind and its cause through wrapping, a
 * Context's cancellation and deadline flow down a tree of contexts but never up, text trimming and
 * case folding follow Unicode rules, and path cleaning handles dots, doubled slashes and the empty
 * path.
 */
#include <gtest/gtest.h>

#include <thread>

#include "common/context.h"
#include "common/error.h"
#include "common/path.h"
#include "common/text.h"

namespace {

using common::Context;
using common::Error;

TEST(ErrorTest, KindSurvivesWrapping) {
  Error cancelled = Error::Wrap("download x: context canceled", Error::Cancelled());
  // The cause is the Error passed in directly, so twice's cause is cancelled itself, while
  // IsCancelled still finds the Cancelled kind two layers down.
  Error twice = Error::Wrap("repair: " + cancelled.message(), cancelled);
  EXPECT_TRUE(common::IsCancelled(twice));
  EXPECT_EQ(twice.message(), "repair: download x: context canceled");
  ASSERT_NE(twice.cause(), nullptr);
  EXPECT_EQ(twice.cause()->message(), "download x: context canceled");

  Error deadline = Error::Wrap("load: context deadline exceeded", Error::DeadlineExceeded());
  EXPECT_FALSE(common::IsCancelled(deadline));
  EXPECT_TRUE(common::IsDeadlineExceeded(deadline));

  // FromErrno keeps the errno as sysCode, and IsNotFound looks through a wrapper for ENOENT but
  // rejects another code such as EACCES.
  Error missing = Error::FromErrno(ENOENT, "open a.txt");
  EXPECT_TRUE(common::IsNotFound(Error::Wrap("plan: x", missing)));
  EXPECT_EQ(missing.sysCode(), ENOENT);
  EXPECT_FALSE(common::IsNotFound(Error::FromErrno(EACCES, "open a.txt")));
  // A default Error means success, so its bool conversion reads false.
  EXPECT_TRUE(Error().ok());
  EXPECT_FALSE(static_cast<bool>(Error()));
}

// Cancelling a context ends it and the contexts below it, while its parent and its sibling stay
// live until the parent itself is cancelled.
TEST(ContextTest, CancelReachesChildrenButNotParents) {
  auto parent = Context::WithCancel(nullptr);
  auto child = Context::WithCancel(parent);
  auto sibling = Context::WithCancel(parent);
  EXPECT_TRUE(child->Err().ok());
  child->Cancel();
  EXPECT_TRUE(common::IsCancelled(child->Err()));
  EXPECT_TRUE(parent->Err().ok());
  EXPECT_TRUE(sibling->Err().ok());
  parent->Cancel();
  EXPECT_TRUE(common::IsCancelled(sibling->Err()));
  // A child made after its parent ended is born ended.
  EXPECT_TRUE(common::IsCancelled(Context::WithCancel(parent)->Err()));
  Context::Background()->Cancel();  // shared by everyone: it never ends
  EXPECT_TRUE(Context::Background()->Err().ok());
}

TEST(ContextTest, ExpiredDeadlineIsNotCancellation) {
  // WaitFor returns true once the context has ended; the five-second bound only keeps a broken
  // deadline from hanging the test.
  auto ctx = Context::WithTimeout(nullptr, std::chrono::milliseconds(20));
  EXPECT_TRUE(ctx->Err().ok());
  EXPECT_TRUE(ctx->WaitFor(std::chrono::seconds(5)));
  EXPECT_TRUE(common::IsDeadlineExceeded(ctx->Err()));
  ctx->Cancel();  // too late: the deadline came first
  EXPECT_FALSE(common::IsCancelled(ctx->Err()));
  // A child inherits the earlier deadline.
  auto child = Context::WithTimeout(ctx, std::chrono::hours(1));
  EXPECT_TRUE(common::IsDeadlineExceeded(child->Err()));
}

TEST(ContextTest, ParentCancelledAfterChildDeadlineKeepsTheDeadline) {
  auto parent = Context::WithCancel(nullptr);
  // Nobody has asked the child yet when its parent is cancelled: the deadline
  // still came first.
  auto expired = Context::WithDeadline(parent, Context::Clock::now() - std::chrono::seconds(1));
  // Each context has its own state: expired's deadline has already passed, belowExpired inherits
  // it, live has an hour left, and belowLive's own deadline has passed even though its parent is
  // live.
  auto belowExpired = Context::WithCancel(expired);
  auto live = Context::WithTimeout(parent, std::chrono::hours(1));
  auto belowLive = Context::WithDeadline(live, Context::Clock::now() - std::chrono::seconds(1));
  parent->Cancel();
  EXPECT_TRUE(common::IsCancelled(parent->Err()));
  EXPECT_TRUE(common::IsDeadlineExceeded(expired->Err())) << expired->Err().message();
  EXPECT_TRUE(common::IsDeadlineExceeded(belowExpired->Err())) << belowExpired->Err().message();
  // Only live had no passed deadline of its own or inherited, so the parent's cancellation is what
  // ended it.
  EXPECT_TRUE(common::IsCancelled(live->Err())) << live->Err().message();
  EXPECT_TRUE(common::IsDeadlineExceeded(belowLive->Err())) << belowLive->Err().message();
}

// The parent is cancelled from another thread after 20 ms, so the wake-up has to pass down to the
// child that is waiting.
TEST(ContextTest, WaitForWakesOnCancelFromAnotherThread) {
  auto ctx = Context::WithCancel(nullptr);
  auto child = Context::WithCancel(ctx);
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ctx->Cancel();
  });
  EXPECT_TRUE(child->WaitFor(std::chrono::seconds(30)));
  canceller.join();
  EXPECT_TRUE(common::IsCancelled(child->Err()));
}

TEST(TextTest, TrimSpaceIsUnicode) {
  struct Case {
    std::string in, want;
  };
  // Trimming removes Unicode white space from both ends, including no-break space, em space,
  // ideographic space, line separator and NEL, but not the zero-width space, and an invalid byte
  // is kept.
  const Case cases[] = {
      {"  a b  ", "a b"},
      {"\t\r\n\v\fx\r\n", "x"},
      {"\u00a0\u2003\u3000жук\u2028\u0085", "жук"},
      {"\u200b x", "\u200b x"},  // zero-width space is not white space
      {"   ", ""},
      {"", ""},
      {"\xff ", "\xff"},  // an invalid byte is kept and is not space
  };
  for (const auto& c : cases) {
    EXPECT_EQ(common::TrimSpace(c.in), c.want) << c.in;
  }
  EXPECT_TRUE(common::IsBlank("\u00a0 \t"));
  EXPECT_FALSE(common::IsBlank(" . "));
}

TEST(TextTest, EqualFoldIsUnicodeSimpleFolding) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  // Simple folding maps one code point to one, so the Kelvin sign and capital sharp s fold, but ß
  // can never equal the two letters ss.
  const Case cases[] = {
      {"ACTIVE", "active", true},
      {"Бета", "бЕТА", true},
      {"ЁЛКА", "ёлка", true},
      {"\u212a", "k", true},       // Kelvin sign folds to k
      {"ß", "ss", false},          // full folding only: simple folding keeps them apart
      {"\u1e9e", "ß", true},       // capital sharp s folds to ß
      {"Σ", "ς", true},            // final sigma
      {"zbt", "zbt ", false},
      {"", "", true},
      {"abc", "ab", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(common::EqualFold(c.a, c.b), c.equal) << c.a << " vs " << c.b;
  }
  EXPECT_EQ(common::FoldCase("ЖУК Beta"), "жук beta");
}

TEST(PathTest, CleanAndJoin) {
  struct Case {
    std::string in, want;
  };
  // CleanPath drops single dots and doubled slashes, resolves .. against an earlier name, keeps a
  // leading .. in a relative path, drops .. at the root, and gives . for an empty result.
  const Case cases[] = {
      {"a/b/../c.txt", "a/c.txt"}, {"a//b/./c/", "a/b/c"}, {"../x", "../x"}, {"a/../..", ".."},
      {"", "."},                   {"/../a", "/a"},        {"./", "."},     {"..foo/bar", "..foo/bar"},
  };
  for (const auto& c : cases) EXPECT_EQ(common::CleanPath(c.in), c.want) << c.in;
  EXPECT_EQ(common::JoinPath("/root/", "a/b"), "/root/a/b");
  EXPECT_EQ(common::DirName("/root/a/b.txt"), "/root/a");
  EXPECT_EQ(common::DirName("b.txt"), ".");
}

}  // namespace
