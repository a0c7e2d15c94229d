// Times `PlanWithContext` over a client folder whose index gives every file's
// size and digest, as a client check does. One untimed run first (warms the
// page cache), then <runs> timed runs. Every file must come out "ok".
//
//   bench_plan <client-dir> <index.tsv> <runs>
//   prints: best_s=... runs_s=...,... bytes=... files=... progress_calls=...
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench_common.h"
#include "manifest/manifest.h"
#include "patcher/patcher.h"

namespace {

std::vector<manifest::ClientFile> ReadIndex(const std::string& path, long long& totalBytes) {
  std::ifstream in(path);
  if (!in) bench::Fail("cannot read " + path);
  std::vector<manifest::ClientFile> files;
  std::string line;
  totalBytes = 0;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    manifest::ClientFile f;
    if (!std::getline(fields, f.Path, '\t') || !(fields >> f.Size) || !(fields >> f.SHA256)) {
      bench::Fail("bad index line: " + line);
    }
    totalBytes += f.Size;
    files.push_back(std::move(f));
  }
  return files;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) bench::Fail("usage: bench_plan <client-dir> <index.tsv> <runs>");
  const std::string root = argv[1];
  long long totalBytes = 0;
  const auto files = ReadIndex(argv[2], totalBytes);
  const long long runs = bench::ParseCount(argv[3], "run count");

  // A progress callback as cheap as the launcher's (which copies and posts).
  long long reports = 0;
  patcher::ProgressFunc progress = [&](const patcher::Progress& /*p*/) { ++reports; };

  auto once = [&]() -> double {
    auto ctx = common::Context::WithCancel(nullptr);
    double start = bench::Now();
    auto plan = patcher::PlanWithContext(ctx, root, files, progress);
    double elapsed = bench::Now() - start;
    if (!plan) bench::Fail("plan failed: " + plan.error().message());
    if (plan->size() != files.size()) bench::Fail("plan returned a wrong number of statuses");
    for (const auto& s : *plan) {
      if (s.State != patcher::kStateOK) bench::Fail("plan: " + s.Entry.Path + ": " + s.Reason);
    }
    return elapsed;
  };

  once();  // warm-up, untimed
  bench::Runs timed;
  for (long long i = 0; i < runs; ++i) timed.add(once());
  std::printf("best_s=%.6f runs_s=%s bytes=%lld files=%zu progress_calls=%lld\n", timed.best(), timed.list().c_str(),
              totalBytes, files.size(), reports);
  return 0;
}
