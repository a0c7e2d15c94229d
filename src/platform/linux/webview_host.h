// The web view host on Linux: a GTK 3 top-level window whose only child is a
// WebKitGTK 4.1 web view, and the bridge between its page and native functions.
//
// Bridge: every bound name becomes `window[name]` through a user script injected
// at document start. The script sends the name and the JSON-encoded arguments
// over one script message channel that answers with a reply; the native function
// runs on the UI thread inside the signal handler, and the reply settles the
// page's promise there and then: a value as JSON (key order kept, bad UTF-8
// replaced), or a rejection with the error's message. Every message gets exactly
// one reply, also when the name is unknown, the arguments are not JSON or the
// function throws.
//
// Navigation: the view stays on the page the launcher navigated to (and on
// "about:blank"). Any other navigation (a link, a form, `window.open`, a redirect)
// is refused and its address handed to `openExternal`, which decides what to do
// with it (the launcher opens http and https in the system browser).
//
// Threading: `Create` initialises GTK on the calling thread, which becomes the UI
// thread. `dispatch` may be called from any thread; it queues the task on the
// default GLib main context with g_idle_add_full, so tasks from every thread run
// in the order queued, inside `run`. All other operations belong to the UI thread.
// After `destroy`, `evaluate`, `navigate`, `bind` and `dispatch` do nothing.
//
// Automation: when the environment variable MORVIK_TEST_AUTOMATION is "1" (set
// only by the end-to-end tests), the web context allows a WebDriver session to
// drive this window's view. A normal start never allows it.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "platform/host.h"

namespace platform {

// The last mouse-button press on the web view, as a window-manager move needs it.
struct MousePress {
  guint button = 0;
  gint rootX = 0;
  gint rootY = 0;
  guint32 time = 0;
};

// The last press recorded on `window` by its host (false when there was none).
bool LastMousePress(GtkWindow* window, MousePress* out);

class GtkWebViewHost : public WebViewHost {
 public:
  using ExternalOpener = std::function<void(const std::string& url)>;

  // Initialises GTK and makes the window and its view with `options`; null when
  // there is no display or the view cannot be made. The window is not shown
  // until `navigate` is first called.
  static std::unique_ptr<GtkWebViewHost> Create(const WebViewOptions& options, ExternalOpener openExternal);
  ~GtkWebViewHost() override;
  GtkWebViewHost(const GtkWebViewHost&) = delete;
  GtkWebViewHost& operator=(const GtkWebViewHost&) = delete;

  common::Error bind(const std::string& name, BoundFunction fn) override;
  void dispatch(std::function<void()> task) override;
  void evaluate(const std::string& script) override;
  void navigate(const std::string& url) override;
  void* window() override { return window_; }
  void run() override;
  void terminate() override;
  void destroy() override;

  WebKitWebView* view() const { return view_; }

  // The text a bound result reaches the page as: `value` as JSON, with bytes
  // that are not UTF-8 replaced by U+FFFD. Never throws.
  static std::string ResultJSON(const nlohmann::ordered_json& value);

 private:
  GtkWebViewHost() = default;
  bool init(const WebViewOptions& options);

  // Answers one page call; always settles `reply`.
  void onScriptMessage(JSCValue* message, WebKitScriptMessageReply* reply);
  // Whether a navigation to `uri` may load in the view.
  bool allowedNavigation(const std::string& uri) const;

  static gboolean OnMessage(WebKitUserContentManager* manager, JSCValue* message, WebKitScriptMessageReply* reply,
                            gpointer self);
  static gboolean OnDecidePolicy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                 gpointer self);
  static gboolean OnContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer);
  static gboolean OnMousePress(GtkWidget* widget, GdkEventButton* event, gpointer self);
  static gboolean OnDelete(GtkWidget*, GdkEvent*, gpointer self);
  static void OnWindowActive(GObject*, GParamSpec*, gpointer self);
  static void OnAutomationStarted(WebKitWebContext*, WebKitAutomationSession* session, gpointer self);
  static WebKitWebView* OnAutomationCreateView(WebKitAutomationSession*, gpointer self);

  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  WebKitWebContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  bool autoFocus_ = true;
  bool shown_ = false;
  std::atomic<bool> destroyed_{false};
  std::string home_;  // the page the launcher navigated to, without its fragment
  std::map<std::string, BoundFunction> bound_;
  ExternalOpener openExternal_;
};

}  // namespace platform
