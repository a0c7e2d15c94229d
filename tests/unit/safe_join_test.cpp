/*
 * Checks patcher::SafeJoin, which joins a relative path under a root. Backslashes become slashes
 * and dot segments fold. A result that escapes the root is refused, as is any absolute, drive,
 * stream or UNC path, a blank input or an embedded NUL. The refusal message echoes the relative
 * path with its slashes normalized.
 */
#include <gtest/gtest.h>

#include "patcher/patcher.h"

namespace {

using namespace std::string_literals;

TEST(SafeJoinTest, AcceptedPaths) {
  struct Case {
    std::string rel, want;
  };
  // Each entry pairs an input with its expected join. "..foo" is an ordinary name, and a trailing
  // slash or a "./" segment disappears.
  const Case cases[] = {
      {"a/b/../c.txt", "/game/a/c.txt"},
      {"a//b\\\\c", "/game/a/b/c"},
      {"..foo/bar", "/game/..foo/bar"},
      {"system\\qd.exe", "/game/system/qd.exe"},
      {" a.txt", "/game/ a.txt"},  // used untrimmed
      {"Клиент/файл.pak", "/game/Клиент/файл.pak"},
      {"a/./b/", "/game/a/b"},
  };
  for (const auto& c : cases) {
    auto r = patcher::SafeJoin("/game", c.rel);
    ASSERT_TRUE(r.ok()) << c.rel << ": " << r.error().message();
    EXPECT_EQ(*r, c.want) << c.rel;
  }
  // A trailing slash on the root is not doubled, and a relative root stays relative.
  EXPECT_EQ(*patcher::SafeJoin("/game/", "x"), "/game/x");
  EXPECT_EQ(*patcher::SafeJoin("rel/dir", "x"), "rel/dir/x");
}

TEST(SafeJoinTest, RefusedPaths) {
  struct Case {
    std::string root, rel, want;
  };
  // The messages show the relative path after backslashes become slashes, so "..\\x" is reported
  // as "../x" and a UNC form as "//server/share/x". Roots and relative paths made only of
  // whitespace count as empty.
  const Case cases[] = {
      {"/game", "..\\x", "unsafe path: ../x"},
      {"/game", "a/../../x", "unsafe path: a/../../x"},
      {"/game", "a/..", "unsafe path: a/.."},
      {"/game", "./", "unsafe path: ./"},
      {"/game", "..", "unsafe path: .."},
      {"/game", "C:/Windows/x", "unsafe path: C:/Windows/x"},
      {"/game", "file.txt:stream", "unsafe path: file.txt:stream"},
      {"/game", "\\\\server\\share\\x", "unsafe path: //server/share/x"},
      {"/game", "/etc/x", "unsafe path: /etc/x"},
      {"   ", "a", "root path is empty"},
      {"", "a", "root path is empty"},
      {"/game", " \t\u00a0", "relative path is empty"},
      {"/game", "", "relative path is empty"},
      // A NUL ends the name in every system call: "..\0" would name the parent.
      {"/game", "..\0"s, "unsafe path: ..\0"s},
      {"/game", "x/..\0"s, "unsafe path: x/..\0"s},
      {"/game", "data\\pack.bin\0.txt"s, "unsafe path: data/pack.bin\0.txt"s},
  };
  for (const auto& c : cases) {
    auto r = patcher::SafeJoin(c.root, c.rel);
    // Prints the accepted result, if there is one, so a path that is wrongly accepted shows where
    // it would have led.
    ASSERT_FALSE(r.ok()) << c.rel << " gave " << (r.ok() ? *r : "");
    EXPECT_EQ(r.error().message(), c.want);
  }
}

}  // namespace
