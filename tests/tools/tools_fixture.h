// Shared pieces of the tools tests: a small client folder and the tools as processes.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "process.h"
#include "support/temp_dir.h"

namespace test {

// The client files, relative path and content, in sorted order.
inline std::vector<std::pair<std::string, std::string>> ClientFiles() {
  std::string world;
  for (int64_t i = 0; i < 300000; ++i) world += static_cast<char>((i * 7919 + i / 13) & 0xFF);
  return {
      {"data/empty.bin", ""},
      {"data/sub dir/\xC3\xBC\xC3\xB1\xC3\xAF.txt", "non-ASCII name, space in the folder\n"},
      {"data/world.pak", world},
      {"readme.txt", "MORVIK demo client\n"},
      {"system/qd.exe", "#!/bin/sh\necho started\n"},
  };
}

inline void MakeClient(const std::string& dir) {
  for (const auto& [rel, content] : ClientFiles()) WriteFile(dir + "/" + rel, content);
}

inline ProcessResult Release(std::vector<std::string> args, const std::vector<std::string>& env = {}) {
  args.insert(args.begin(), MORVIK_RELEASE_BIN);
  return RunProcess(args, env);
}

// "generate" with the options every test needs, then `extra`.
inline ProcessResult GenerateCLI(const std::string& client, const std::string& out, const std::string& mirror,
                                 std::vector<std::string> extra = {}, const std::vector<std::string>& env = {}) {
  std::vector<std::string> args = {"generate",  "--client",     client,         "--out", out,
                                   "--version", "1.2.3",        "--build",      "b42",   "--mirror",
                                   mirror,      "--executable", "system/qd.exe"};
  args.insert(args.end(), extra.begin(), extra.end());
  return Release(args, env);
}

}  // namespace test
