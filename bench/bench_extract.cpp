// Times `ExtractZipWithContext` of one archive into an empty folder. One
// untimed run first, then <runs> timed runs. Before each run (untimed) the
// previous output is removed and dirty pages are flushed. The output of the
// last run is left in place for the caller to compare.
//
//   bench_extract <archive.zip> <target-dir> <runs>
//   prints: best_s=... runs_s=...,... bytes=... files=...
#include <unistd.h>

#include <filesystem>
#include <string>

#include "bench_common.h"
#include "patcher/patcher.h"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  if (argc != 4) bench::Fail("usage: bench_extract <archive.zip> <target-dir> <runs>");
  const std::string zip = argv[1];
  const std::string target = argv[2];
  const long long runs = bench::ParseCount(argv[3], "run count");

  patcher::Progress last;
  patcher::ProgressFunc progress = [&](const patcher::Progress& p) {
    last.BytesTotal = p.BytesTotal;
    last.FilesTotal = p.FilesTotal;
  };

  auto once = [&]() -> double {
    std::error_code ec;
    fs::remove_all(target, ec);
    if (ec) bench::Fail("cannot clear " + target + ": " + ec.message());
    fs::create_directories(target);
    ::sync();
    auto ctx = common::Context::WithCancel(nullptr);
    double start = bench::Now();
    common::Error err = patcher::ExtractZipWithContext(ctx, zip, target, progress);
    double elapsed = bench::Now() - start;
    if (err) bench::Fail("extraction failed: " + err.message());
    return elapsed;
  };

  once();  // warm-up, untimed
  bench::Runs timed;
  for (long long i = 0; i < runs; ++i) timed.add(once());
  std::printf("best_s=%.6f runs_s=%s bytes=%lld files=%d\n", timed.best(), timed.list().c_str(),
              static_cast<long long>(last.BytesTotal), last.FilesTotal);
  return 0;
}
