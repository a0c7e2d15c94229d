#include "platform/fake/fake_platform.h"

#include <unistd.h>

#include <future>
#include <utility>

namespace platform {

// ---- FakeHost ----------------------------------------------------------------

FakeHost::~FakeHost() { stopUIThread(); }

// A refused name fails before anything is stored. Binding the same name again replaces the
// function but appends the name to `boundOrder_` a second time.
common::Error FakeHost::bind(const std::string& name, BoundFunction fn) {
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& r : refused_) {
    if (r == name) return common::Error::New("binding refused by the test host: " + name);
  }
  bound_[name] = std::move(fn);
  boundOrder_.push_back(name);
  return {};
}

void FakeHost::dispatch(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    queue_.push_back(std::move(task));
  }
  cv_.notify_all();
}

void FakeHost::evaluate(const std::string& script) {
  std::lock_guard<std::mutex> lock(mu_);
  evaluations_.push_back(script);
}

void FakeHost::navigate(const std::string& url) {
  std::lock_guard<std::mutex> lock(mu_);
  navigations_.push_back(url);
}

void FakeHost::run() {
  std::unique_lock<std::mutex> lock(mu_);
  // Cleared on entry, so the host can run again after an earlier terminate.
  terminated_ = false;
  for (;;) {
    cv_.wait(lock, [this] { return terminated_ || !queue_.empty(); });
    // Tasks still queued after terminate are run first; the loop returns only once the queue is
    // empty.
    if (queue_.empty()) return;  // terminated and nothing left
    auto task = std::move(queue_.front());
    queue_.pop_front();
    // The lock is released while a task runs, so the task may dispatch, bind or evaluate without
    // deadlocking on `mu_`.
    lock.unlock();
    task();
    lock.lock();
  }
}

void FakeHost::terminate() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    terminated_ = true;
  }
  cv_.notify_all();
}

void FakeHost::startUIThread() {
  uiThread_ = std::thread([this] { run(); });
}

// Does nothing unless `startUIThread` made the thread, so destruction leaves alone a loop that the
// test runs on a thread of its own.
void FakeHost::stopUIThread() {
  if (uiThread_.joinable()) {
    terminate();
    uiThread_.join();
  }
}

BoundFunction FakeHost::lookup(const std::string& name) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = bound_.find(name);
  // Returns a copy of the function, so the lock is not held while the function runs.
  if (it == bound_.end()) return nullptr;
  return it->second;
}

CallResult FakeHost::call(const std::string& name, const nlohmann::json& args) {
  std::promise<CallResult> done;
  auto result = done.get_future();
  // The task captures the local promise by reference; that holds because `result.get()` below
  // blocks until the task has set it.
  dispatch([&] {
    BoundFunction fn = lookup(name);
    if (!fn) {
      done.set_value(CallResult{nullptr, common::Error::New("Bridge method is missing: " + name)});
      return;
    }
    try {
      done.set_value(fn(args));
    } catch (...) {
      // The exception reaches the test thread through the future, and the UI thread keeps running.
      done.set_exception(std::current_exception());
    }
  });
  return result.get();
}

FakeHost::PageReply FakeHost::reply(const std::string& name, const nlohmann::json& args) {
  std::promise<PageReply> done;
  auto result = done.get_future();
  dispatch([&] {
    try {
      BoundFunction fn = lookup(name);
      CallResult r = fn ? fn(args) : CallResult{nullptr, common::Error::New("Bridge method is missing: " + name)};
      if (r.error) {
        // The message travels as a JSON string too: check that it can.
        (void)nlohmann::json(r.error.message()).dump();
        done.set_value(PageReply{true, r.error.message()});
      } else {
        done.set_value(PageReply{false, r.value.dump()});
      }
    } catch (...) {
      done.set_exception(std::current_exception());
    }
  });
  return result.get();
}

void FakeHost::drain() {
  std::promise<void> done;
  auto f = done.get_future();
  // Tasks run in queue order, so once this marker task runs, every task queued before it has
  // finished.
  dispatch([&] { done.set_value(); });
  f.wait();
}

// Returns a copy taken under the lock, so the test can inspect it while the UI thread keeps
// appending.
std::vector<std::string> FakeHost::evaluations() const {
  std::lock_guard<std::mutex> lock(mu_);
  return evaluations_;
}

std::vector<std::string> FakeHost::navigations() const {
  std::lock_guard<std::mutex> lock(mu_);
  return navigations_;
}

std::vector<std::string> FakeHost::boundNames() const {
  std::lock_guard<std::mutex> lock(mu_);
  return boundOrder_;
}

void FakeHost::refuseBinding(const std::string& name) {
  std::lock_guard<std::mutex> lock(mu_);
  refused_.push_back(name);
}

// ---- FakeDesktop -------------------------------------------------------------

void FakeDesktop::record(std::string call) {
  std::lock_guard<std::mutex> lock(mu_);
  calls_.push_back(std::move(call));
}

common::Error FakeDesktop::makeBorderless(void* /*window*/) {
  record("makeBorderless");
  return {};
}
common::Error FakeDesktop::minimize(void* /*window*/) {
  record("minimize");
  return {};
}
common::Error FakeDesktop::beginDrag(void* /*window*/) {
  record("beginDrag");
  return {};
}
void FakeDesktop::showWindow(void* /*window*/) { record("showWindow"); }
void FakeDesktop::hideWindow(void* /*window*/) { record("hideWindow"); }

common::Error FakeDesktop::addTrayIcon(void* /*window*/, const std::string& tooltip, std::function<void()> onActivate) {
  record("addTrayIcon " + tooltip);
  // The call is recorded even when it fails. A scripted error is consumed, so only the next
  // `addTrayIcon` fails, and a failed call keeps the earlier callback.
  std::lock_guard<std::mutex> lock(mu_);
  if (trayError_) return std::exchange(trayError_, common::Error());
  trayActivate_ = std::move(onActivate);
  return {};
}
void FakeDesktop::removeTrayIcon() { record("removeTrayIcon"); }

common::Result<std::string> FakeDesktop::chooseFolder(void* /*owner*/, const std::string& title) {
  // Locks directly instead of calling `record`, which takes the same non-recursive mutex.
  std::lock_guard<std::mutex> lock(mu_);
  titles_.push_back(title);
  calls_.push_back("chooseFolder");
  // With no scripted answer left, the dialog returns an empty path, which means a cancel.
  if (folderAnswers_.empty()) return std::string();
  auto answer = std::move(folderAnswers_.front());
  folderAnswers_.pop_front();
  return answer;
}

common::Error FakeDesktop::openURL(const std::string& url) {
  record("openURL " + url);
  // The opener is copied out under the lock and called without it, so it may call back into this
  // object; `clickTray` does the same.
  std::function<common::Error(const std::string&)> opener;
  {
    std::lock_guard<std::mutex> lock(mu_);
    opener = urlOpener_;
  }
  return opener ? opener(url) : common::Error();
}

void FakeDesktop::setURLOpener(std::function<common::Error(const std::string&)> opener) {
  std::lock_guard<std::mutex> lock(mu_);
  urlOpener_ = std::move(opener);
}

common::Error FakeDesktop::startProcess(const std::string& program, const std::vector<std::string>& args,
                                        const std::string& workDir) {
  std::string line = "startProcess " + program;
  for (const auto& a : args) line += " " + a;
  record(line + " in " + workDir);
  // The same scripted error answers every start until `scriptStartError` replaces it.
  std::lock_guard<std::mutex> lock(mu_);
  return startError_;
}

bool FakeDesktop::isElevationRequired(const common::Error& /*startError*/) {
  std::lock_guard<std::mutex> lock(mu_);
  return elevationRequired_;
}

// Always succeeds at once, as if the process had already ended.
common::Error FakeDesktop::waitProcess(int /*pid*/, std::chrono::milliseconds /*timeout*/) { return {}; }

int FakeDesktop::currentProcessId() { return static_cast<int>(::getpid()); }

common::Result<std::string> FakeDesktop::executablePath() { return std::string("/opt/fake/morvik-launcher"); }

namespace {
// The marker is reversible: `protectToken("abc")` stores "fake-protected:abc", and
// `unprotectToken` gives "abc" back.
constexpr std::string_view kFakeProtection = "fake-protected:";
}

common::Result<std::string> FakeDesktop::protectToken(const std::string& token) {
  return std::string(kFakeProtection) + token;
}

common::Result<std::string> FakeDesktop::unprotectToken(const std::string& stored) {
  // For example, a stored "abc" fails here, as a stored plain token would.
  if (!stored.starts_with(kFakeProtection)) return common::Error::New("not a protected token");
  return stored.substr(kFakeProtection.size());
}

void FakeDesktop::scriptFolderAnswer(common::Result<std::string> answer) {
  std::lock_guard<std::mutex> lock(mu_);
  folderAnswers_.push_back(std::move(answer));
}

void FakeDesktop::clickTray() {
  std::function<void()> activate;
  {
    std::lock_guard<std::mutex> lock(mu_);
    activate = trayActivate_;
  }
  if (activate) activate();
}

std::vector<std::string> FakeDesktop::calls() const {
  std::lock_guard<std::mutex> lock(mu_);
  return calls_;
}

std::vector<std::string> FakeDesktop::dialogTitles() const {
  std::lock_guard<std::mutex> lock(mu_);
  return titles_;
}

void FakeDesktop::scriptStartError(common::Error err) {
  std::lock_guard<std::mutex> lock(mu_);
  startError_ = std::move(err);
}

void FakeDesktop::scriptElevationRequired(bool required) {
  std::lock_guard<std::mutex> lock(mu_);
  elevationRequired_ = required;
}

void FakeDesktop::scriptTrayError(common::Error err) {
  std::lock_guard<std::mutex> lock(mu_);
  trayError_ = std::move(err);
}

}  // namespace platform
