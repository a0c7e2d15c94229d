// libFuzzer target for the zip extraction: whatever the input, nothing may be
// written outside the target folder, and the progress figures stay in range.
//
// Layout per input, under a fresh folder <root> in the system's temporary folder:
//   <root>/input.zip          the input
//   <root>/parent/target      the target folder
// After the extraction <root> must hold exactly those two names and <root>/parent
// only "target"; anything else traps. <root> is removed afterwards.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "common/context.h"
#include "patcher/patcher.h"

namespace {

namespace fs = std::filesystem;

std::set<std::string> namesIn(const fs::path& dir) {
  std::set<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    names.insert(it->path().filename().string());
  }
  if (ec) __builtin_trap();
  return names;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string pattern = (fs::temp_directory_path() / "fuzz-extract-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) __builtin_trap();
  const fs::path root(pattern);
  const fs::path input = root / "input.zip";
  const fs::path parent = root / "parent";
  const fs::path target = parent / "target";
  {
    std::ofstream out(input, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!out.good()) __builtin_trap();
  }
  std::error_code ec;
  fs::create_directories(target, ec);
  if (ec) __builtin_trap();

  auto progress = [](patcher::Progress p) {
    if (p.BytesDone < 0 || p.BytesDone > p.BytesTotal || p.FilesDone < 0 || p.FilesDone > p.FilesTotal) {
      __builtin_trap();
    }
  };
  (void)patcher::ExtractZipWithContext(common::Context::Background(), input.string(), target.string(), progress);

  if (namesIn(root) != std::set<std::string>{"input.zip", "parent"}) __builtin_trap();
  if (namesIn(parent) != std::set<std::string>{"target"}) __builtin_trap();

  fs::remove_all(root, ec);
  return 0;
}
