// Times `manifest::Decode` of a manifest file already read into memory, the
// way the launcher decodes a downloaded body. Reads the file, then decodes it
// <runs> times (best taken). Peak memory is measured from outside (the
// caller's `time -f %M`); this program reports its own peak resident set just
// before it opens the file, so that the caller can subtract that baseline.
//
//   bench_decode <manifest.json> <runs>
//   prints: baseline_kib=... best_s=... runs_s=...,... bytes=... entries=...
#include <fstream>
#include <string>

#include "bench_common.h"
#include "manifest/manifest.h"

int main(int argc, char** argv) {
  if (argc != 3) bench::Fail("usage: bench_decode <manifest.json> <runs>");
  const long long runs = bench::ParseCount(argv[2], "run count");
  if (runs < 1) bench::Fail("at least one run");

  const long baseline = bench::PeakRssKiB();
  std::string doc;
  {
    std::ifstream in(argv[1], std::ios::binary | std::ios::ate);
    if (!in) bench::Fail(std::string("cannot read ") + argv[1]);
    doc.resize(static_cast<size_t>(in.tellg()));  // one allocation of the document's size
    in.seekg(0);
    if (!in.read(doc.data(), static_cast<std::streamsize>(doc.size()))) bench::Fail("short read");
  }

  bench::Runs timed;
  size_t entries = 0;
  for (long long i = 0; i < runs; ++i) {
    double start = bench::Now();
    auto m = manifest::Decode(std::string_view(doc));
    double elapsed = bench::Now() - start;
    if (!m) bench::Fail("decode failed: " + m.error().message());
    entries = (*m)->Client.Files.size();
    timed.add(elapsed);  // the record is freed after the clock stops
  }
  std::printf("baseline_kib=%ld best_s=%.6f runs_s=%s bytes=%zu entries=%zu\n", baseline, timed.best(),
              timed.list().c_str(), doc.size(), entries);
  return 0;
}
