// Cancellation contexts.
//
// A `Context` is a shared, thread-safe token that long operations receive and test
// between chunks of work. It ends when it is cancelled, when its deadline passes, or
// when its parent ends. `Err()` tells which: `Error::Cancelled()` after `Cancel()`,
// `Error::DeadlineExceeded()` once the deadline has passed (an expired deadline is
// not cancellation), and empty while the context is live. The first of the two
// events to happen decides the error for good.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "common/error.h"

namespace common {

class Context;
using ContextPtr = std::shared_ptr<Context>;

class Context : public std::enable_shared_from_this<Context> {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that never ends. Shared; `Cancel` on it does nothing.
  static ContextPtr Background();
  // A new cancellable context below `parent` (null: below nothing).
  static ContextPtr WithCancel(const ContextPtr& parent);
  // A new context that also ends at `deadline` (or earlier, with its parent's).
  static ContextPtr WithDeadline(const ContextPtr& parent, Clock::time_point deadline);
  static ContextPtr WithTimeout(const ContextPtr& parent, Clock::duration timeout);

  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // Ends this context and every context below it with the cancellation error,
  // unless it has already ended. Safe from any thread, any number of times.
  void Cancel();
  // Empty while live; otherwise why the context ended.
  Error Err() const;
  bool Done() const { return !Err().ok(); }
  // The effective deadline (the earliest of this context's and its parents').
  std::optional<Clock::time_point> Deadline() const;
  // Blocks until the context ends or `timeout` passes; returns whether it ended.
  bool WaitFor(Clock::duration timeout) const;

  struct Private {};
  Context(Private /*unused*/, ContextPtr parent, std::optional<Clock::time_point> deadline);

 private:
  void endWith(const Error& err);

  const ContextPtr parent_;
  const std::optional<Clock::time_point> deadline_;
  std::atomic<bool> ended_{false};
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  Error err_;                                // guarded by mu_; set once
  std::vector<std::weak_ptr<Context>> children_;  // guarded by mu_
};

}  // namespace common
