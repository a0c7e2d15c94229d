// The web view host on Linux (GTK 3 + WebKitGTK 4.1).
#include "platform/linux/webview_host.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <utility>

namespace platform {

namespace {

// The one script message channel of the bridge.
constexpr const char* kChannel = "morvikBridge";
// The key under which the window carries its MousePress record; OnMousePress writes the record and
// LastMousePress reads it.
constexpr const char* kPressKey = "morvik-last-button-press";

// The page side of one bound name: sends [name, args] as JSON text and turns a
// refusal into an Error carrying the native message.
std::string ShimFor(const std::string& name) {
  // The name becomes a JSON string literal with non-ASCII characters escaped and invalid UTF-8
  // replaced, so any name can be embedded in the script below.
  const std::string quoted = nlohmann::json(name).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
  // The shim does nothing when the WebKit channel is absent. Otherwise it defines window[name],
  // which posts "[name, args]" as JSON text, parses the text reply as JSON, and rethrows any
  // refusal as an Error with the native message.
  return "(function () {\n"
         "  'use strict';\n"
         "  const handlers = window.webkit && window.webkit.messageHandlers;\n"
         "  const channel = handlers && handlers." +
         std::string(kChannel) +
         ";\n"
         "  if (!channel) return;\n"
         "  const post = channel.postMessage.bind(channel);\n"
         "  const name = " +
         quoted +
         ";\n"
         "  window[name] = function (...args) {\n"
         "    let message;\n"
         "    try {\n"
         "      message = JSON.stringify([name, args]);\n"
         "    } catch (err) {\n"
         "      return Promise.reject(new Error('arguments of ' + name + ' are not JSON: ' + err));\n"
         "    }\n"
         "    return post(message).then(\n"
         "      (text) => JSON.parse(text),\n"
         "      (err) => {\n"
         "        throw new Error(typeof err === 'string' ? err : (err && err.message) || String(err));\n"
         "      });\n"
         "  };\n"
         "})();\n";
}

// Keeps everything before the first "#", so "page.html#a" and "page.html#b" compare equal as
// "page.html".
std::string WithoutFragment(const std::string& uri) {
  const auto hash = uri.find('#');
  return hash == std::string::npos ? uri : uri.substr(0, hash);
}

// With MORVIK_BENCH_TIMING=1 (benchmarks only) the first served call is
// reported on stderr with the monotonic clock, to time the start-up.
bool TimingRequested() {
  // Only the exact value "1" turns timing on; "true" or "yes" do not.
  const char* v = std::getenv("MORVIK_BENCH_TIMING");
  return v != nullptr && std::string(v) == "1";
}

bool AutomationRequested() {
  const char* v = std::getenv("MORVIK_TEST_AUTOMATION");
  return v != nullptr && std::string(v) == "1";
}

// Runs a queued task; no exception leaves a GLib callback.
gboolean RunTask(gpointer data) {
  // The task is only run here; DeleteTask frees it as the idle source's destroy callback,
  // including when the source is removed before it runs.
  auto* task = static_cast<std::function<void()>*>(data);
  try {
    (*task)();
  } catch (...) {
    g_warning("a task queued on the UI thread threw an exception");
  }
  // Returning G_SOURCE_REMOVE runs each queued task exactly once.
  return G_SOURCE_REMOVE;
}

void DeleteTask(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

bool LastMousePress(GtkWindow* window, MousePress* out) {
  if (window == nullptr) return false;
  auto* press = static_cast<MousePress*>(g_object_get_data(G_OBJECT(window), kPressKey));
  // A record with button 0 counts as no press yet, so callers only get a press that OnMousePress
  // has filled in.
  if (press == nullptr || press->button == 0) return false;
  *out = *press;
  return true;
}

std::string GtkWebViewHost::ResultJSON(const nlohmann::ordered_json& value) {
  try {
    // ensure_ascii is off, and invalid UTF-8 is replaced instead of throwing. Any other exception
    // during dumping yields the JSON text "null".
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  } catch (...) {
    return "null";
  }
}

std::unique_ptr<GtkWebViewHost> GtkWebViewHost::Create(const WebViewOptions& options, ExternalOpener openExternal) {
  // Fails without a usable display. The opener is set before init because OnDecidePolicy reads it
  // once the view exists.
  if (!gtk_init_check(nullptr, nullptr)) return nullptr;
  std::unique_ptr<GtkWebViewHost> host(new GtkWebViewHost());
  host->openExternal_ = std::move(openExternal);
  if (!host->init(options)) return nullptr;
  return host;
}

bool GtkWebViewHost::init(const WebViewOptions& options) {
  autoFocus_ = options.autoFocus;
  // The main loop belongs to this host; run blocks in it until terminate quits it.
  loop_ = g_main_loop_new(nullptr, FALSE);

  // A profile of our own: data and cache under the user data folder.
  WebKitWebsiteDataManager* data = nullptr;
  // With a user data folder, data and cache persist under it, with the cache in its "cache"
  // subfolder. Without one, the profile lives only in memory.
  if (!options.userDataFolder.empty()) {
    const std::string cache = options.userDataFolder + "/cache";
    data = webkit_website_data_manager_new("base-data-directory", options.userDataFolder.c_str(),
                                           "base-cache-directory", cache.c_str(), nullptr);
  } else {
    data = webkit_website_data_manager_new_ephemeral();
  }
  context_ = webkit_web_context_new_with_website_data_manager(data);
  // The context keeps its own reference to the manager, so this one is dropped.
  g_object_unref(data);
  const bool automation = AutomationRequested();
  if (automation) {
    // The automation signal is connected only here, so automation sessions exist only when the
    // variable is set to "1".
    webkit_web_context_set_automation_allowed(context_, TRUE);
    g_signal_connect(context_, "automation-started", G_CALLBACK(OnAutomationStarted), this);
  }

  content_ = webkit_user_content_manager_new();
  // The reply-capable handler makes postMessage in the page return a promise, which the reply in
  // onScriptMessage settles.
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(content_, kChannel, nullptr)) {
    return false;
  }
  // The signal is connected with the channel name as its detail, so only messages on this channel
  // reach OnMessage.
  g_signal_connect(content_, (std::string("script-message-with-reply-received::") + kChannel).c_str(),
                   G_CALLBACK(OnMessage), this);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, options.debug ? TRUE : FALSE);
  // The page cannot open windows by itself; new-window requests that do come are refused in
  // OnDecidePolicy.
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // One small page: drawn on the CPU. Accelerated compositing leaves the view
  // blank where the GL stack does not work (no GPU, broken drivers, remote X).
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

  // The automation flag is given at construction together with the context, the content manager
  // and the settings.
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager",
                                            content_, "settings", settings, "is-controlled-by-automation",
                                            automation ? TRUE : FALSE, nullptr));
  // The view holds its own reference to the settings.
  g_object_unref(settings);
  if (view == nullptr) return false;
  view_ = WEBKIT_WEB_VIEW(view);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(OnDecidePolicy), this);
  // Outside debug builds, OnContextMenu swallows the context menu.
  if (!options.debug) g_signal_connect(view_, "context-menu", G_CALLBACK(OnContextMenu), this);
  // Button presses must be enabled on the view for OnMousePress to see them.
  gtk_widget_add_events(view, GDK_BUTTON_PRESS_MASK);
  g_signal_connect(view, "button-press-event", G_CALLBACK(OnMousePress), this);

  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  g_object_ref_sink(window_);  // kept until the host is gone, also after destroy
  gtk_window_set_title(window_, options.title.c_str());
  if (options.width > 0 && options.height > 0) gtk_window_set_default_size(window_, options.width, options.height);
  if (options.center) gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
  // The window owns the MousePress record and frees it with the delete lambda when it is
  // finalized, which is after the destructor's unref.
  g_object_set_data_full(G_OBJECT(window_), kPressKey, new MousePress(),
                         [](gpointer p) { delete static_cast<MousePress*>(p); });
  gtk_container_add(GTK_CONTAINER(window_), view);
  g_signal_connect(window_, "delete-event", G_CALLBACK(OnDelete), this);
  g_signal_connect(window_, "notify::is-active", G_CALLBACK(OnWindowActive), this);
  // Only the view is shown here; the window itself appears on the first navigate.
  gtk_widget_show(view);
  return true;
}

GtkWebViewHost::~GtkWebViewHost() {
  // destroy runs first and is a no-op when it has already run. The references taken in init are
  // released afterwards, with the window's last.
  destroy();
  if (window_ != nullptr) g_object_unref(window_);
  if (content_ != nullptr) g_object_unref(content_);
  if (context_ != nullptr) g_object_unref(context_);
  if (loop_ != nullptr) g_main_loop_unref(loop_);
}

common::Error GtkWebViewHost::bind(const std::string& name, BoundFunction fn) {
  if (destroyed_) return common::Error::New("the web view is gone");
  if (name.empty()) return common::Error::New("empty function name");
  if (!fn) return common::Error::New("no function to bind for " + name);
  // A second bind of one name is refused, so each name keeps one shim and one handler.
  if (bound_.count(name) != 0) return common::Error::New("name is already bound: " + name);
  // Injected at document start into the top frame, so the function exists before page scripts run.
  // A name bound after a page has loaded only appears from the next load on.
  WebKitUserScript* script = webkit_user_script_new(ShimFor(name).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content_, script);
  webkit_user_script_unref(script);
  bound_.emplace(name, std::move(fn));
  return {};
}

void GtkWebViewHost::dispatch(std::function<void()> task) {
  if (destroyed_ || !task) return;
  // Idle sources of one priority run in the order they were added, from any
  // thread; g_main_context_invoke would run at once on the UI thread instead
  // and overtake what is already queued.
  g_idle_add_full(G_PRIORITY_HIGH_IDLE, RunTask, new std::function<void()>(std::move(task)), DeleteTask);
}

void GtkWebViewHost::evaluate(const std::string& script) {
  if (destroyed_ || view_ == nullptr) return;
  // No callback is passed, so results and script errors are not reported back to the caller.
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

void GtkWebViewHost::navigate(const std::string& url) {
  if (destroyed_ || view_ == nullptr) return;
  // The page address without its fragment becomes the one address allowedNavigation lets the view
  // load, besides "about:blank".
  home_ = WithoutFragment(url);
  webkit_web_view_load_uri(view_, url.c_str());
  // The window is shown only on the first navigate, so it never appears before a page starts
  // loading.
  if (!shown_) {
    shown_ = true;
    gtk_widget_show(GTK_WIDGET(window_));
  }
}

void GtkWebViewHost::run() {
  if (destroyed_) return;
  g_main_loop_run(loop_);
}

void GtkWebViewHost::terminate() {
  if (loop_ != nullptr) g_main_loop_quit(loop_);
}

void GtkWebViewHost::destroy() {
  // The atomic exchange makes destroy run once even when it is called again, for example from the
  // destructor.
  if (destroyed_.exchange(true)) return;
  if (window_ != nullptr) gtk_widget_destroy(GTK_WIDGET(window_));
  // With view_ cleared, evaluate and navigate do nothing; window_ stays referenced until the
  // destructor.
  view_ = nullptr;
}

void GtkWebViewHost::onScriptMessage(JSCValue* message, WebKitScriptMessageReply* reply) {
  std::string error;
  std::string result = "null";
  try {
    nlohmann::json call;
    if (jsc_value_is_string(message)) {
      gchar* text = jsc_value_to_string(message);
      // Parsed without exceptions: broken text yields a discarded value, which fails the shape
      // check below, and so does a message that is not a string.
      call = nlohmann::json::parse(text != nullptr ? text : "", nullptr, false);
      g_free(text);
    }
    // The only accepted shape is ["name", [arguments]], which the shim sends.
    if (!call.is_array() || call.size() != 2 || !call[0].is_string() || !call[1].is_array()) {
      error = "malformed bridge call";
    } else {
      const std::string name = call[0].get<std::string>();
      auto it = bound_.find(name);
      if (it == bound_.end()) {
        error = "Bridge method is missing: " + name;
      } else {
        BoundFunction fn = it->second;  // a call may bind further names
        CallResult r = fn(call[1]);
        // Static, so only the first served call of the whole process is reported, whatever host
        // served it.
        static bool reported = false;
        if (!reported && TimingRequested()) {
          reported = true;
          std::fprintf(stderr, "morvik-timing first-call %s %.3f\n", name.c_str(),
                       static_cast<double>(g_get_monotonic_time()) / 1000.0);
        }
        if (r.error) {
          // A failure with an empty message still reaches the page as an error, with the text
          // "error".
          error = r.error.message().empty() ? "error" : r.error.message();
        } else {
          result = ResultJSON(r.value);
        }
      }
    }
  } catch (const std::exception& e) {
    error = std::string("bridge call failed: ") + e.what();
  } catch (...) {
    error = "bridge call failed";
  }
  if (!error.empty()) {
    // The message may carry bytes that are not UTF-8; the page gets valid text.
    const std::string clean = nlohmann::json(error).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    // The dump replaced invalid bytes, so parsing the JSON string back gives the same message as
    // valid UTF-8.
    std::string text = nlohmann::json::parse(clean, nullptr, false).get<std::string>();
    webkit_script_message_reply_return_error_message(reply, text.c_str());
    return;
  }
  // The page parses the text itself: a value handed over as an object would
  // lose the order of its keys on the way.
  JSCValue* value = jsc_value_new_string(jsc_value_get_context(message), result.c_str());
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
}

gboolean GtkWebViewHost::OnMessage(WebKitUserContentManager* /*manager*/, JSCValue* message,
                                   WebKitScriptMessageReply* reply, gpointer self) {
  static_cast<GtkWebViewHost*>(self)->onScriptMessage(message, reply);
  // TRUE tells WebKit that the message was handled and the reply used.
  return TRUE;
}

bool GtkWebViewHost::allowedNavigation(const std::string& uri) const {
  if (uri == "about:blank") return true;
  return !home_.empty() && WithoutFragment(uri) == home_;
}

gboolean GtkWebViewHost::OnDecidePolicy(WebKitWebView* /*view*/, WebKitPolicyDecision* decision,
                                        WebKitPolicyDecisionType type, gpointer self) {
  auto* host = static_cast<GtkWebViewHost*>(self);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;  // responses: the default handling
  }
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* raw = webkit_uri_request_get_uri(request);
  const std::string uri = raw != nullptr ? raw : "";
  // New-window actions are refused even for the home page, and their address goes to the external
  // opener, like any other refused address.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && host->allowedNavigation(uri)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  webkit_policy_decision_ignore(decision);
  if (host->openExternal_ && !uri.empty()) {
    try {
      // An exception from the opener is logged and dropped, because none may leave a GLib
      // callback.
      host->openExternal_(uri);
    } catch (...) {
      g_warning("opening an address outside the launcher failed");
    }
  }
  return TRUE;
}

gboolean GtkWebViewHost::OnContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                                       gpointer) {
  return TRUE;  // no menu
}

gboolean GtkWebViewHost::OnMousePress(GtkWidget* /*widget*/, GdkEventButton* event, gpointer self) {
  auto* host = static_cast<GtkWebViewHost*>(self);
  // Only single presses are recorded; double and triple clicks arrive with other event types and
  // leave the last record as it is.
  if (host->window_ == nullptr || event == nullptr || event->type != GDK_BUTTON_PRESS) return FALSE;
  auto* press = static_cast<MousePress*>(g_object_get_data(G_OBJECT(host->window_), kPressKey));
  if (press != nullptr) {
    press->button = event->button;
    press->rootX = static_cast<gint>(event->x_root);
    press->rootY = static_cast<gint>(event->y_root);
    press->time = event->time;
  }
  return FALSE;  // the page gets the press as usual
}

gboolean GtkWebViewHost::OnDelete(GtkWidget*, GdkEvent*, gpointer self) {
  // Closing the window ends the loop; the launcher then destroys it.
  static_cast<GtkWebViewHost*>(self)->terminate();
  // TRUE stops GTK's default handling, so the window is not destroyed here; destroy does that
  // later.
  return TRUE;
}

void GtkWebViewHost::OnWindowActive(GObject*, GParamSpec*, gpointer self) {
  auto* host = static_cast<GtkWebViewHost*>(self);
  if (!host->autoFocus_ || host->view_ == nullptr || host->window_ == nullptr) return;
  // The view takes focus each time the window becomes active, and only when autoFocus was
  // requested.
  if (gtk_window_is_active(host->window_)) gtk_widget_grab_focus(GTK_WIDGET(host->view_));
}

void GtkWebViewHost::OnAutomationStarted(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "morvik-launcher");
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  // Connected for each session, so every session that starts gets the host's view through
  // OnAutomationCreateView.
  g_signal_connect(session, "create-web-view", G_CALLBACK(OnAutomationCreateView), self);
}

WebKitWebView* GtkWebViewHost::OnAutomationCreateView(WebKitAutomationSession*, gpointer self) {
  // The session drives the launcher's own view; it never gets a second one.
  return static_cast<GtkWebViewHost*>(self)->view_;
}

}  // namespace platform
