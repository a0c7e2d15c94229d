// Manifest decoding must never crash, and what it accepts must pass its own checks.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/text.h"
#include "manifest/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto r = manifest::Decode(input);
  if (r.ok()) {
    const auto& m = **r;
    if (m.Schema <= 0 || common::IsBlank(m.Project)) __builtin_trap();
    (void)m.NewsText(m.Client.Channel);
  } else if (r.error().message().empty()) {
    __builtin_trap();  // every failure carries a message
  }
  return 0;
}
