#include "common/context.h"

namespace common {

Context::Context(Private /*unused*/, ContextPtr parent, std::optional<Clock::time_point> deadline)
    : parent_(std::move(parent)), deadline_(deadline) {}

ContextPtr Context::Background() {
  static const ContextPtr kBackground = std::make_shared<Context>(Private{}, nullptr, std::nullopt);
  return kBackground;
}

ContextPtr Context::WithCancel(const ContextPtr& parent) {
  return WithDeadline(parent, Clock::time_point::max());
}

ContextPtr Context::WithDeadline(const ContextPtr& parent, Clock::time_point deadline) {
  std::optional<Clock::time_point> own;
  if (deadline != Clock::time_point::max()) own = deadline;
  auto ctx = std::make_shared<Context>(Private{}, parent, own);
  if (parent) {
    bool parentEnded = false;
    {
      std::lock_guard<std::mutex> lock(parent->mu_);
      parentEnded = parent->ended_.load();
      if (!parentEnded) {
        // Drop registrations of children that are gone, so a long-lived parent
        // does not grow without bound.
        auto& kids = parent->children_;
        std::erase_if(kids, [](const std::weak_ptr<Context>& w) { return w.expired(); });
        kids.push_back(ctx);
      }
    }
    if (parentEnded) ctx->endWith(parent->Err());
  }
  return ctx;
}

ContextPtr Context::WithTimeout(const ContextPtr& parent, Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

void Context::Cancel() {
  if (this == Background().get()) return;  // shared by everyone: it never ends
  endWith(Error::Cancelled());
}

void Context::endWith(const Error& err) {
  // A context whose deadline has already passed keeps the deadline error,
  // whether the end comes from its own `Cancel` or from a parent's: the
  // deadline came first, even if nobody had asked yet.
  Error mine = deadline_ && Clock::now() >= *deadline_ ? Error::DeadlineExceeded() : err;
  std::vector<std::weak_ptr<Context>> children;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (ended_.load()) return;
    err_ = mine;
    ended_.store(true);
    children.swap(children_);
  }
  cv_.notify_all();
  // Children end with this context's own error, and may still keep an
  // earlier deadline of their own.
  for (auto& weak : children) {
    if (auto child = weak.lock()) child->endWith(mine);
  }
}

Error Context::Err() const {
  if (ended_.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> lock(mu_);
    return err_;
  }
  if (deadline_ && Clock::now() >= *deadline_) return Error::DeadlineExceeded();
  if (parent_) return parent_->Err();
  return {};
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  std::optional<Clock::time_point> best = deadline_;
  if (parent_) {
    auto up = parent_->Deadline();
    if (up && (!best || *up < *best)) best = up;
  }
  return best;
}

bool Context::WaitFor(Clock::duration timeout) const {
  auto until = Clock::now() + timeout;
  if (auto d = Deadline(); d && *d < until) until = *d;
  {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_until(lock, until, [this] { return ended_.load(); });
  }
  return Done();
}

}  // namespace common
