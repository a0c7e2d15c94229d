// A temporary folder for one test, removed with everything in it at destruction.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + rel
  std::string sub(std::string_view rel) const;

 private:
  std::string path_;
};

// Writes `data` to `path`, creating parent folders.
void WriteFile(const std::string& path, std::string_view data);
// The whole content of `path`; fails the test when it cannot be read.
std::string ReadFile(const std::string& path);
bool Exists(const std::string& path);
// Every path under `root` (files and folders), relative, sorted.
std::vector<std::string> ListTree(const std::string& root);
// SHA-256 of `data` in lowercase hex, computed independently of the code under test.
std::string Sha256Hex(std::string_view data);
// Runs a shell command; returns its exit status (0 = success).
int Shell(const std::string& command);
// `s` as one word for the shell, in single quotes.
std::string ShellQuote(const std::string& s);

}  // namespace test
