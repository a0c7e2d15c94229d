// Temporary stand-ins for names that other pieces of the launcher own (window
// shell, sign-in, self-update), so that this build links. Each does the least
// it can; the window hooks only hand over to the desktop. Removed when those
// pieces come in.
#include "launcher/app_state.h"
#include "launcher/self_update.h"

namespace launcher {

UpdaterOutcome runUpdaterMode(platform::Desktop& /*desktop*/, const std::vector<std::string>& /*args*/) { return {}; }

void AppState::recordRuntimeState() {}
void AppState::restoreStagedUpdate() {}
void AppState::selfUpdateScheduler(const common::ContextPtr& /*ctx*/) {}
common::Error AppState::refreshSession() { return {}; }

void AppState::subclassForTray() {}
void AppState::makeBorderlessWindow() {
  if (w_ != nullptr) (void)desktop_.makeBorderless(w_->window());
}
void AppState::removeTrayIcon() {
  if (w_ != nullptr) desktop_.removeTrayIcon();
}

}  // namespace launcher
