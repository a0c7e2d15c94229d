// Byte streams used by the archive extraction (private to the patcher module).
//
// A `Reader` hands out the bytes of one stream in order. The two adapters wrap
// another reader without owning it: `progressReader` counts what passes through,
// `contextReader` stops handing out bytes once its context has ended. Neither is
// thread-safe; each is read by the one task that runs the extraction.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "common/context.h"
#include "common/error.h"
#include "patcher/patcher.h"

namespace patcher {

// What one read gave. `n` bytes were placed in the buffer, possibly together
// with an error. `n` == 0 with an empty `err` is the end of the stream.
struct ReadResult {
  size_t n = 0;
  common::Error err;
};

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads at most `size` (> 0) bytes into `buf`.
  virtual ReadResult read(char* buf, size_t size) = 0;
};

// Passes reads through unchanged; after each read that gave at least one byte,
// calls `onRead` (if set) with the count, on the reading task.
struct progressReader final : Reader {
  progressReader(Reader& source, ByteProgressFunc callback) : reader(source), onRead(std::move(callback)) {}

  ReadResult read(char* buf, size_t size) override {
    ReadResult r = reader.read(buf, size);
    if (r.n > 0 && onRead) onRead(static_cast<int64_t>(r.n));
    return r;
  }

  Reader& reader;          // not owned; outlives this adapter
  ByteProgressFunc onRead;  // may be empty
};

// Tests `ctx` before every read: once it has ended, returns 0 bytes and the
// context's error without touching `reader`.
struct contextReader final : Reader {
  contextReader(common::ContextPtr context, Reader& source) : ctx(std::move(context)), reader(source) {}

  ReadResult read(char* buf, size_t size) override {
    if (common::Error err = ctx->Err()) return ReadResult{0, std::move(err)};
    return reader.read(buf, size);
  }

  common::ContextPtr ctx;  // never null
  Reader& reader;          // not owned; outlives this adapter
};

}  // namespace patcher
