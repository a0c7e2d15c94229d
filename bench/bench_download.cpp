// Times `DownloadFile` of one large file from a mirror, with its size and
// digest given so that the download is verified. One untimed run first, then
// <runs> timed runs. Before each run (untimed) the previous copy is removed
// and dirty pages are flushed, so that every run starts alike.
//
//   bench_download <url> <size> <sha256> <target-dir> <runs>
//   prints: best_s=... runs_s=...,... bytes=...
#include <unistd.h>

#include <string>

#include "bench_common.h"
#include "manifest/manifest.h"
#include "patcher/patcher.h"

int main(int argc, char** argv) {
  if (argc != 6) bench::Fail("usage: bench_download <url> <size> <sha256> <target-dir> <runs>");
  manifest::ClientFile entry;
  entry.Path = "download.bin";
  entry.URLs = {argv[1]};
  entry.Size = bench::ParseCount(argv[2], "size");
  entry.SHA256 = argv[3];
  const std::string dir = argv[4];
  const long long runs = bench::ParseCount(argv[5], "run count");
  const std::string target = dir + "/" + entry.Path;

  long long reports = 0;
  patcher::ProgressFunc progress = [&](const patcher::Progress& /*p*/) { ++reports; };

  auto once = [&]() -> double {
    ::unlink(target.c_str());
    ::sync();
    auto ctx = common::Context::WithCancel(nullptr);
    double start = bench::Now();
    common::Error err = patcher::DownloadFile(ctx, dir, entry, nullptr, progress);
    double elapsed = bench::Now() - start;
    if (err) bench::Fail("download failed: " + err.message());
    return elapsed;
  };

  once();  // warm-up, untimed
  bench::Runs timed;
  for (long long i = 0; i < runs; ++i) timed.add(once());
  ::unlink(target.c_str());
  std::printf("best_s=%.6f runs_s=%s bytes=%lld progress_calls=%lld\n", timed.best(), timed.list().c_str(),
              static_cast<long long>(entry.Size), reports);
  return 0;
}
