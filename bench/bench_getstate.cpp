// getState on the UI thread: a full log (240 lines) and a manifest whose file
// index has 100,000 entries, over a client folder with a valid marker. Prints
// the median and 99th percentile of one call (state copy, folder state, JSON
// text as the host sends it to the page) and the snapshot's size in bytes.
//   bench_getstate <scratch folder> [calls]
#include <fmt/format.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "common/fs.h"
#include "launcher/app_state.h"
#include "launcher/manifest_refresh.h"
#include "platform/fake/fake_platform.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_getstate <scratch folder> [calls]\n");
    return 2;
  }
  const std::string scratch = argv[1];
  const int calls = argc > 2 ? std::atoi(argv[2]) : 2000;
  ::setenv("APPDATA", (scratch + "/appdata").c_str(), 1);

  auto m = std::make_shared<manifest::Manifest>();
  m->Schema = 1;
  m->Project = "morvik-kz9";
  m->Client.Channel = "zbt";
  m->Client.Version = "1.4.2";
  m->Client.Build = "kz9-2026.12";
  m->Client.Files.reserve(100000);
  for (int i = 0; i < 100000; ++i) {
    manifest::ClientFile f;
    f.Path = fmt::format("data/pack{:03}/file{:06}.bin", i / 1000, i);
    f.Size = 1000 + i;
    f.SHA256 = std::string(64, 'a');
    f.URLs = {fmt::format("https://mirror1.example/c/{}", f.Path), fmt::format("https://mirror2.example/c/{}", f.Path)};
    m->Client.Files.push_back(std::move(f));
  }
  manifest::Channel ch;
  ch.ID = "zbt";
  for (int i = 0; i < 10; ++i) {
    ch.News.push_back({fmt::format("2026-12-{:02}", i + 1), fmt::format("Новость {}", i),
                       std::string(400, 'n')});
  }
  m->Channels.push_back(ch);

  platform::FakeDesktop desktop;
  launcher::AppState app(desktop);
  launcher::Settings s;
  s.InstallDir = scratch + "/client";
  app.setSettings(s);
  app.setManifest(m);
  if (common::Error err = common::MakeDirs(s.InstallDir + "/system")) {
    std::fprintf(stderr, "%s\n", err.message().c_str());
    return 1;
  }
  (void)common::WriteFileAtomic(s.InstallDir + "/system/qd.exe", "exe");
  if (common::Error err = app.writeClientMarker(m)) {
    std::fprintf(stderr, "%s\n", err.message().c_str());
    return 1;
  }
  for (int i = 0; i < 240; ++i) {
    app.appendLog(fmt::format("Downloading client {}/240 data/pack{:03}/file{:06}.bin 1.2 GiB / 3.1 GiB (38.7%)", i,
                              i, i));
  }

  std::vector<double> micros;
  micros.reserve(static_cast<size_t>(calls));
  size_t bytes = 0;
  for (int i = 0; i < calls; ++i) {
    auto start = std::chrono::steady_clock::now();
    std::string json = app.getState().toJSON().dump();
    auto took = std::chrono::steady_clock::now() - start;
    bytes = json.size();
    micros.push_back(std::chrono::duration<double, std::micro>(took).count());
  }
  std::sort(micros.begin(), micros.end());
  double median = micros[micros.size() / 2];
  double p99 = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
  std::printf("getstate_median_us %.1f\ngetstate_p99_us %.1f\ngetstate_bytes %zu\ngetstate_calls %d\n", median, p99,
              bytes, calls);
  return 0;
}
