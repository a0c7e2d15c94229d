// The Linux desktop (GTK 3, GIO, X11 notification area).
#include "platform/linux/desktop_linux.h"

#include <gdk/gdkx.h>
#include <gio/gio.h>

#include <string>
#include <utility>

#include "platform/linux/process.h"
#include "platform/linux/webview_host.h"

namespace platform {

namespace {

// Accepts only a real GtkWindow. Null or any other object gives nullptr, which the window commands
// turn into `NoWindow` or a silent return, and which gives `chooseFolder` a dialog with no parent.
GtkWindow* AsWindow(void* window) {
  if (window == nullptr || !GTK_IS_WINDOW(window)) return nullptr;
  return GTK_WINDOW(window);
}

common::Error NoWindow() { return common::Error::New("no launcher window"); }

// The scheme of `url` in lower case, or "" when it has none.
std::string SchemeOf(const std::string& url) {
  // A colon at position 0 means an empty scheme, which counts as none.
  const auto colon = url.find(':');
  if (colon == std::string::npos || colon == 0) return "";
  std::string scheme = url.substr(0, colon);
  for (char& c : scheme) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!ok) return "";
  }
  return scheme;
}

}  // namespace

// `vault_` is built from `configDir`; token protection and unprotection are handed to it.
LinuxDesktop::LinuxDesktop(std::function<std::string()> configDir) : vault_(std::move(configDir)) {}

// Removing the icon disconnects its signal handlers, so none of them can reach this object after
// destruction.
LinuxDesktop::~LinuxDesktop() { removeTrayIcon(); }

common::Error LinuxDesktop::makeBorderless(void* window) {
  GtkWindow* w = AsWindow(window);
  if (w == nullptr) return NoWindow();
  // The whole outer size stays as it was, all of it now the page.
  gint width = 0;
  gint height = 0;
  gtk_window_get_size(w, &width, &height);
  gtk_window_set_decorated(w, FALSE);
  gtk_window_set_resizable(w, FALSE);
  // Pinning the child's size request keeps the page at the old outer size. It is skipped when the
  // size read back is not positive.
  if (GtkWidget* child = gtk_bin_get_child(GTK_BIN(w)); child != nullptr && width > 0 && height > 0) {
    gtk_widget_set_size_request(child, width, height);
  }
  if (width > 0 && height > 0) gtk_window_resize(w, width, height);
  return {};
}

common::Error LinuxDesktop::minimize(void* window) {
  GtkWindow* w = AsWindow(window);
  if (w == nullptr) return NoWindow();
  gtk_window_iconify(w);
  return {};
}

common::Error LinuxDesktop::beginDrag(void* window) {
  GtkWindow* w = AsWindow(window);
  if (w == nullptr) return NoWindow();
  MousePress press;
  if (!LastMousePress(w, &press)) {
    // No press seen: start from where the pointer is now.
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w));
    GdkSeat* seat = display != nullptr ? gdk_display_get_default_seat(display) : nullptr;
    GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
    if (pointer == nullptr) return common::Error::New("no pointer to drag the window with");
    // Uses the pointer's root coordinates, with button 1 and `GDK_CURRENT_TIME` in place of the
    // missing press.
    gdk_device_get_position(pointer, nullptr, &press.rootX, &press.rootY);
    press.button = 1;
    press.time = GDK_CURRENT_TIME;
  }
  gtk_window_begin_move_drag(w, static_cast<gint>(press.button), press.rootX, press.rootY, press.time);
  return {};
}

void LinuxDesktop::showWindow(void* window) {
  GtkWindow* w = AsWindow(window);
  if (w == nullptr) return;
  // Shows a hidden window and undoes a minimise, then raises and focuses the window using the
  // current event time.
  gtk_widget_show(GTK_WIDGET(w));
  gtk_window_deiconify(w);
  gtk_window_present_with_time(w, gtk_get_current_event_time());
}

void LinuxDesktop::hideWindow(void* window) {
  GtkWindow* w = AsWindow(window);
  if (w == nullptr) return;
  // The window is hidden only when a notification-area icon can bring it back.
  if (TrayAvailable(w)) {
    gtk_widget_hide(GTK_WIDGET(w));
  } else {
    gtk_window_iconify(w);  // no notification area: the taskbar keeps the way back
  }
}

// An X11 notification area exists when some client owns the `_NET_SYSTEM_TRAY_S<n>` selection of
// the screen, for example `_NET_SYSTEM_TRAY_S0` for screen 0. A screen that is not X11 always
// reports false.
bool LinuxDesktop::TrayAvailable(GtkWindow* window) {
  GdkScreen* screen = window != nullptr ? gtk_window_get_screen(window) : gdk_screen_get_default();
  if (screen == nullptr || !GDK_IS_X11_SCREEN(screen)) return false;
  GdkDisplay* display = gdk_screen_get_display(screen);
  const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(gdk_x11_screen_get_screen_number(screen));
  Atom selection = gdk_x11_get_xatom_by_name_for_display(display, name.c_str());
  return XGetSelectionOwner(GDK_DISPLAY_XDISPLAY(display), selection) != None;
}

// GtkStatusIcon is deprecated in GTK 3 but is the toolkit's XEmbed tray icon.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

common::Error LinuxDesktop::addTrayIcon(void* /*window*/, const std::string& tooltip,
                                        std::function<void()> onActivate) {
  // The callback is replaced on every call, but the icon is created only once, so a second call
  // keeps the first tooltip.
  onTrayActivate_ = std::move(onActivate);
  if (tray_ != nullptr) return {};
  GtkStatusIcon* icon = gtk_status_icon_new_from_icon_name("application-x-executable");
  gtk_status_icon_set_tooltip_text(icon, tooltip.c_str());
  gtk_status_icon_set_title(icon, tooltip.c_str());
  gtk_status_icon_set_name(icon, "morvik-launcher");
  // Left click (and double click) and right click all restore the window; no menu.
  g_signal_connect(icon, "activate", G_CALLBACK(OnTrayActivate), this);
  g_signal_connect(icon, "popup-menu", G_CALLBACK(OnTrayPopup), this);
  gtk_status_icon_set_visible(icon, TRUE);
  // `tray_` holds the icon's reference, which `removeTrayIcon` releases.
  tray_ = G_OBJECT(icon);
  return {};
}

void LinuxDesktop::removeTrayIcon() {
  if (tray_ == nullptr) return;
  // Handlers are disconnected before the unref, so a late signal cannot reach this object.
  g_signal_handlers_disconnect_by_data(tray_, this);
  gtk_status_icon_set_visible(GTK_STATUS_ICON(tray_), FALSE);
  g_object_unref(tray_);
  tray_ = nullptr;
}

G_GNUC_END_IGNORE_DEPRECATIONS

void LinuxDesktop::OnTrayActivate(GObject*, gpointer self) {
  auto* desktop = static_cast<LinuxDesktop*>(self);
  // The exception is caught and logged here so that it never unwinds through GTK's C signal code.
  if (!desktop->onTrayActivate_) return;
  try {
    desktop->onTrayActivate_();
  } catch (...) {
    g_warning("the tray click handler threw an exception");
  }
}

// A right click restores the window like a left click; the button and time of the popup signal are
// ignored.
void LinuxDesktop::OnTrayPopup(GObject* icon, guint, guint, gpointer self) { OnTrayActivate(icon, self); }

common::Result<std::string> LinuxDesktop::chooseFolder(void* owner, const std::string& title) {
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(title.c_str(), AsWindow(owner),
                                                             GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(dialog), TRUE);
  gtk_file_chooser_set_create_folders(GTK_FILE_CHOOSER(dialog), TRUE);
  // A nested loop: the page keeps drawing while the dialog is open.
  const gint response = gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog));
  // Starts as an empty path, so a dialog that is cancelled or closed reports a cancel.
  common::Result<std::string> result = std::string();
  if (response == GTK_RESPONSE_ACCEPT) {
    gchar* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
    // The dialog was accepted yet gave no local path: that is reported as an error, not as a
    // cancel.
    if (path == nullptr) {
      result = common::Error::New("failed to read selected folder");
    } else {
      result = std::string(path);
      g_free(path);
    }
  }
  // The dialog is released on every path, after the filename has been copied.
  g_object_unref(dialog);
  return result;
}

common::Error LinuxDesktop::openURL(const std::string& url) {
  const std::string scheme = SchemeOf(url);
  // Only http and https reach the default handler; any other scheme, or none, is refused before
  // anything is launched.
  if (scheme != "http" && scheme != "https") {
    return common::Error::New("only http and https addresses are opened");
  }
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
    // The message is copied before the GError is freed.
    std::string message = error != nullptr ? error->message : "unknown error";
    if (error != nullptr) g_error_free(error);
    return common::Error::New("cannot open the address: " + message);
  }
  return {};
}

common::Error LinuxDesktop::startProcess(const std::string& program, const std::vector<std::string>& args,
                                         const std::string& workDir) {
  // Files of a downloaded or unpacked client carry no execute bit; the program
  // the player starts gets it here, as a Windows desktop would simply run it.
  // A failure here is left for the start itself to report.
  std::string path = program;
  // A relative program is resolved against `workDir` for the execute bit: "bin/game" in "/games/x"
  // gives "/games/x/bin/game". The start itself still receives `program` and `workDir` unchanged.
  if (!path.empty() && path[0] != '/' && !workDir.empty()) path = workDir + "/" + path;
  (void)proc::MakeRunnable(path);
  auto pid = proc::StartDetached(program, args, workDir);
  // Only a failed start is reported; on success the pid is not kept.
  if (!pid) return pid.error();
  return {};
}

bool LinuxDesktop::isElevationRequired(const common::Error& /*startError*/) { return false; }

common::Error LinuxDesktop::waitProcess(int pid, std::chrono::milliseconds timeout) {
  return proc::WaitForExit(pid, timeout);
}

int LinuxDesktop::currentProcessId() { return proc::CurrentProcessId(); }

common::Result<std::string> LinuxDesktop::executablePath() { return proc::ExecutablePath(); }

common::Result<std::string> LinuxDesktop::protectToken(const std::string& token) { return vault_.protect(token); }

common::Result<std::string> LinuxDesktop::unprotectToken(const std::string& stored) {
  return vault_.unprotect(stored);
}

}  // namespace platform
