#include "common/fs.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace {

// One whole record: a header naming the writer, the round and the length, a
// body of that length, and a closing line. Each round has its own length, so
// a cut-off or mixed file never passes for a whole one.
std::string Record(int writer, int round) {
  size_t len = 1000 + static_cast<size_t>((round * 7919 + writer * 104729) % 60000);
  std::string header =
      "record " + std::to_string(writer) + " " + std::to_string(round) + " " + std::to_string(len) + "\n";
  return header + std::string(len, static_cast<char>('a' + (writer * 7 + round) % 26)) + "\nend\n";
}

bool IsWholeRecord(const std::string& text) {
  int writer = -1;
  int round = -1;
  size_t len = 0;
  if (std::sscanf(text.c_str(), "record %d %d %zu\n", &writer, &round, &len) != 3) return false;
  return writer >= 0 && round >= 0 && text == Record(writer, round);
}

TEST(WriteFileAtomicTest, TwoProcessesRewritingOneFileNeverLeaveItCutOff) {
  test::TempDir dir;
  const std::string path = dir.sub("settings.json");
  constexpr int kRounds = 300;
  ASSERT_TRUE(common::WriteFileAtomic(path, Record(9, 0)).ok());

  std::vector<pid_t> writers;
  for (int writer = 0; writer < 2; ++writer) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int failures = 0;
      for (int round = 0; round < kRounds; ++round) {
        if (!common::WriteFileAtomic(path, Record(writer, round)).ok()) failures++;
      }
      ::_exit(failures == 0 ? 0 : 1);
    }
    writers.push_back(pid);
  }

  // Read along while they write: every read finds one whole record.
  int reads = 0;
  int broken = 0;
  std::string firstBroken;
  for (size_t running = writers.size(); running > 0;) {
    auto text = common::ReadFile(path);
    ASSERT_TRUE(text.ok()) << text.error().message();
    reads++;
    if (!IsWholeRecord(*text)) {
      if (broken++ == 0) firstBroken = text->substr(0, 40) + "... (" + std::to_string(text->size()) + " bytes)";
    }
    running = 0;
    for (pid_t& pid : writers) {
      if (pid <= 0) continue;
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a writer saw a failed write";
        pid = -1;
      } else {
        running++;
      }
    }
  }
  EXPECT_EQ(broken, 0) << "of " << reads << " reads; first: " << firstBroken;
  EXPECT_TRUE(IsWholeRecord(test::ReadFile(path)));
  // No temporary file is left beside it.
  EXPECT_EQ(test::ListTree(dir.path()), std::vector<std::string>{"settings.json"});
}

}  // namespace
