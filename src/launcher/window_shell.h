// The window shell and the game start: the frameless window and the page's
// window commands, the notification-area icon, the page's external links, and
// starting the game client.
//
// The stateful operations are methods of AppState (app_state.h, block "game
// start and window shell"); they reach the desktop only through
// platform::Desktop and the web view host. This header holds the pieces that
// keep no state: they take no lock and run on any thread.
#pragma once

#include <string>
#include <string_view>

#include "manifest/manifest.h"

namespace launcher {

// The tip of the notification-area icon.
inline constexpr const char* kTrayTooltip = "MORVIK Launcher";

// The address behind a page link key: "site", "forum", "account" or "map",
// compared exactly. With a manifest its `links` are used as they stand (an empty
// field stays empty), except that "account" prefers a non-empty
// `auth.accountUrl`; without one, the project's build-setting addresses. Empty
// for any other key.
std::string linkAddress(const manifest::ManifestPtr& m, const std::string& key);

// Whether `url` begins with the scheme http or https, in any letter case, as a
// scheme per URI syntax (ASCII letter, then letters, digits, "+", "-", "."),
// followed by ":". Nothing else about the address is judged.
bool isWebURL(std::string_view url);

}  // namespace launcher
