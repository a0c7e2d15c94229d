// Temporary stand-in for the session check, which the sign-in piece owns, so
// that this build links. Removed when that piece comes in.
#include "launcher/app_state.h"

namespace launcher {

common::Error AppState::refreshSession() { return {}; }

}  // namespace launcher
