// The embedded web view host: one top-level window whose whole surface is a
// local web page, and the bridge between that page and native functions.
//
// Threading: `create` makes the calling thread the UI thread. `bind`, `evaluate`,
// `navigate`, `run`, `terminate` and `destroy` belong to the UI thread;
// `dispatch` may be called from any thread and queues its task to run on the UI
// thread, in order, inside `run`.
//
// Promise rules: a bound name becomes `window[name]`, a function returning a
// promise, in every page loaded afterwards. When the page calls it, the native
// function runs on the UI thread with the page's arguments (a JSON array); a
// result with an empty error resolves the promise with `value` (null when
// absent), a non-empty error rejects it with the error's message.
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "common/error.h"

namespace platform {

struct CallResult {
  nlohmann::ordered_json value;  // null when the function has no result
  common::Error error;   // non-empty: the page's promise is rejected with its message
};

using BoundFunction = std::function<CallResult(const nlohmann::json& args)>;

struct WebViewOptions {
  bool debug = false;          // context menus and developer tools
  std::string userDataFolder;  // profile, cache and storage of the web view
  bool autoFocus = true;       // focus the view whenever the window is activated
  std::string title;
  int width = 0;
  int height = 0;
  bool center = true;
};

class WebViewHost {
 public:
  virtual ~WebViewHost() = default;

  virtual common::Error bind(const std::string& name, BoundFunction fn) = 0;
  virtual void dispatch(std::function<void()> task) = 0;
  virtual void evaluate(const std::string& script) = 0;
  virtual void navigate(const std::string& url) = 0;
  // The native window (a GtkWindow* on Linux); null when there is none.
  virtual void* window() = 0;
  // Runs the message loop until `terminate`.
  virtual void run() = 0;
  virtual void terminate() = 0;
  virtual void destroy() = 0;
};

}  // namespace platform
