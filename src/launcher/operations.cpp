// Operations, the progress line and their formats.
#include "launcher/operations.h"

#include <fmt/format.h>

#include <memory>
#include <thread>

#include "launcher/app_state.h"

namespace launcher {

// Bytes take precedence over file counts; -1 means the amount is unknown. For example, 512 of 1024
// bytes gives 50.
double progressPercent(const patcher::Progress& report) {
  if (report.BytesTotal > 0) {
    return static_cast<double>(report.BytesDone) / static_cast<double>(report.BytesTotal) * 100.0;
  }
  if (report.FilesTotal > 0) {
    return static_cast<double>(report.FilesDone) / static_cast<double>(report.FilesTotal) * 100.0;
  }
  return -1;
}

double normalizeProgressPercent(double percent) {
  // Any negative value becomes -1, and values above 100 are capped at 100.
  if (percent < 0) return -1;
  if (percent > 100) return 100;
  return percent;
}

std::string formatBytes(int64_t n) {
  // Example: 1536 fails the first test, and since 1536 is below 1024·1024 the loop does not run,
  // giving "1.5 KiB". The unit stops at index 4, so anything larger is shown in PiB.
  if (n < 1024) return fmt::format("{} B", n);
  double divisor = 1024;
  int unit = 0;
  while (static_cast<double>(n) >= divisor * 1024 && unit < 4) {
    divisor *= 1024;
    unit++;
  }
  return fmt::format("{:.1f} {}iB", static_cast<double>(n) / divisor, "KMGTP"[unit]);
}

std::string formatProgress(int64_t done, int64_t total) {
  // With no known total, only the bytes done are shown.
  if (total <= 0) return formatBytes(done);
  return fmt::format("{} / {} ({:.1f}%)", formatBytes(done), formatBytes(total),
                     static_cast<double>(done) / static_cast<double>(total) * 100.0);
}

patcher::ProgressFunc throttledProgress(std::chrono::milliseconds interval, patcher::ProgressFunc update,
                                        SteadyNow now) {
  // A clock can be injected; without one, steady_clock is used.
  if (!now) now = [] { return std::chrono::steady_clock::now(); };
  struct Memory {
    bool passedAny = false;
    std::chrono::steady_clock::time_point last;
  };
  // Shared state, so every copy of the returned function uses the same last-shown time.
  auto memory = std::make_shared<Memory>();
  return [interval, update = std::move(update), now = std::move(now), memory](patcher::Progress p) {
    auto t = now();
    bool complete = (p.BytesTotal > 0 && p.BytesDone >= p.BytesTotal) || (p.FilesTotal > 0 && p.FilesDone >= p.FilesTotal);
    // The first report always passes. Later ones are dropped within the interval unless they show
    // completion, so the final 100 % report is never lost.
    if (memory->passedAny && t - memory->last < interval && !complete) return;
    memory->passedAny = true;
    memory->last = t;
    if (update) update(std::move(p));
  };
}

// ---- The operation slot --------------------------------------------------------

common::Error AppState::startOperation(const std::string& name, WorkFunc work) {
  auto ctx = common::Context::WithCancel(nullptr);
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The busy test and the claim happen under one lock, so two operations cannot start at the
    // same time.
    if (operationActive_) {
      return common::Error::New(
          fmt::format("operation is already running: {}", operationName_.empty() ? "операция" : operationName_));
    }
    operationActive_ = true;
    operationName_ = name;
    operationCancel_ = [ctx] { ctx->Cancel(); };
    operationCanceling_ = false;
  }
  refreshUI();
  // The caller gets success as soon as the task is queued. The work's error is only logged, and
  // afterwards the slot is freed and the progress line cleared whatever the outcome.
  startTask([this, name, ctx, work = std::move(work)] {
    common::Error err = work(ctx);
    if (err) {
      if (common::IsCancelled(err)) {
        appendLog(fmt::format("{} cancelled.", name));
      } else {
        appendLog(fmt::format("{} error: {}", name, err.message()));
      }
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      operationActive_ = false;
      operationName_.clear();
      operationCancel_ = nullptr;
      operationCanceling_ = false;
    }
    clearProgress();
    refreshUI();
  });
  return {};
}

common::Error AppState::cancelOperation() {
  std::string name;
  std::function<void()> cancel;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A second request while cancellation is already under way, or a request with no operation
    // running, does nothing.
    if (!operationActive_ || operationCanceling_) return {};
    name = operationName_;
    cancel = operationCancel_;
    operationCanceling_ = true;
  }
  // Called outside the lock; it only cancels the context, and the work stops at its next check of
  // that context.
  if (cancel) cancel();
  appendLog(fmt::format("Cancelling {}...", name.empty() ? "Операция" : name));
  refreshUI();
  return {};
}

void AppState::setProgressValue(double percent, const std::string& text) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    progress_ = text;
    progressActive_ = true;
    // The percent is clamped, so only -1 (unknown) or 0 to 100 are ever stored.
    progressPercent_ = normalizeProgressPercent(percent);
  }
  refreshUI();
}

void AppState::clearProgress() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    progress_.clear();
    progressActive_ = false;
    progressPercent_ = 0;
  }
  refreshUI();
}

void AppState::startTask(std::function<void()> task) {
  // The count is raised before the thread starts, so waitForTasks cannot miss a task that has not
  // begun yet.
  auto tracker = tasks_;
  {
    std::lock_guard<std::mutex> lock(tracker->mu);
    tracker->running++;
  }
  // The tracker is shared with the thread, so the thread may finish its
  // bookkeeping even after the state that started it is gone.
  std::thread([tracker, task = std::move(task)] {
    task();
    std::lock_guard<std::mutex> lock(tracker->mu);
    tracker->running--;
    tracker->cv.notify_all();
  }).detach();
}

void AppState::waitForTasks() {
  std::unique_lock<std::mutex> lock(tasks_->mu);
  // Blocks until every task started through startTask has returned.
  tasks_->cv.wait(lock, [this] { return tasks_->running == 0; });
}

}  // namespace launcher
