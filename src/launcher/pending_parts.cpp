// Stand-ins for names that other parts of the launcher provide, so that this
// part links on its own. Removed when the parts come together.
#include "launcher/app_state.h"

namespace launcher {

// Window shell: the tray icon is not built in yet, so there is none to remove.
void AppState::removeTrayIcon() {}

}  // namespace launcher
