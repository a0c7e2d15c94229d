// Helpers shared by the benchmark programs: a monotonic clock, run lists, peak
// memory, a fast deterministic byte generator and the one-line report format.
//
// Every program prints exactly one result line on stdout, made of key=value
// words (no spaces inside a value), which bench/run_benchmarks.sh reads; any
// diagnostics go to stderr. A program that cannot measure exits non-zero.
#pragma once

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace bench {

// Seconds on the monotonic clock, from an arbitrary origin.
inline double Now() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// The elapsed times of the timed runs of one measurement.
struct Runs {
  std::vector<double> seconds;

  void add(double s) { seconds.push_back(s); }
  double best() const { return seconds.empty() ? 0 : *std::min_element(seconds.begin(), seconds.end()); }
  // "1.234567,1.300000,..." for the report line.
  std::string list() const {
    std::string out;
    char buf[32];
    for (double s : seconds) {
      std::snprintf(buf, sizeof buf, "%.6f", s);
      if (!out.empty()) out += ',';
      out += buf;
    }
    return out;
  }
};

// This process's peak resident set so far, in KiB (ru_maxrss).
inline long PeakRssKiB() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

[[noreturn]] inline void Fail(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::exit(1);
}

inline long long ParseCount(const char* text, const char* what) {
  char* end = nullptr;
  long long v = std::strtoll(text, &end, 10);
  if (end == text || *end != '\0' || v < 0) Fail(std::string("bad ") + what + ": " + text);
  return v;
}

// xoshiro256**: a fast generator, so that making gigabytes of test data costs
// little more than writing them. Deterministic for a given seed.
class Random {
 public:
  explicit Random(uint64_t seed) {
    for (auto& word : s_) {  // splitmix64 to spread the seed
      seed += 0x9e3779b97f4a7c15ULL;
      uint64_t z = seed;
      z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
      z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
      word = z ^ (z >> 31);
    }
  }

  uint64_t next() {
    const uint64_t result = rotl(s_[1] * 5, 7) * 9;
    const uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = rotl(s_[3], 45);
    return result;
  }

  // Uniform in [lo, hi].
  uint64_t between(uint64_t lo, uint64_t hi) { return lo + next() % (hi - lo + 1); }

  void fill(unsigned char* out, size_t n) {
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
      uint64_t v = next();
      __builtin_memcpy(out + i, &v, 8);
    }
    if (i < n) {
      uint64_t v = next();
      __builtin_memcpy(out + i, &v, n - i);
    }
  }

 private:
  static uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  uint64_t s_[4]{};
};

}  // namespace bench
