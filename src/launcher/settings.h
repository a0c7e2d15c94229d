// The player's settings and the per-user paths.
//
// Three settings live in settings.json in the configuration folder: the manifest
// address, the game client folder and the account session token. The file is
// read once at start (`loadSettings`, which also rewrites it in canonical form)
// and written whole on every change (`saveSettings`). The token is kept in the
// file only in the form the desktop's token protection gives it; in memory
// `Settings::AuthToken` is always the plain token.
//
// The configuration folder (`configDir`) is the root of every file the launcher
// keeps for the user; other modules build their paths from it. Paths use the
// system separator and are cleaned; they are worked out from the environment on
// every call.
#pragma once

#include <string>

#include "common/error.h"
#include "platform/desktop.h"

namespace launcher {

struct Settings {
  std::string ManifestURL;  // address of the remote manifest
  std::string InstallDir;   // the game client folder
  std::string AuthToken;    // the session token in plain form; empty when signed out
};

// The project's web site followed by "/launcher/manifest/v1.json".
std::string defaultManifestURL();

// The default manifest address, `defaultInstallDir()` and no token.
Settings defaultSettings();

// The configuration folder: "MorvikLauncher" inside the first of
//   $APPDATA, $XDG_CONFIG_HOME (only when absolute), $HOME/.config
// that is set and not empty; the relative path "MorvikLauncher" (under the
// current folder) when none is.
std::string configDir();

// The default client folder: "Games/MORVIK-KZ9" inside $USERPROFILE, else $HOME;
// the relative path "MORVIK-KZ9" when neither is set and not empty.
std::string defaultInstallDir();

// `configDir()` joined with "settings.json".
std::string settingsPath();

// Reads settings.json over the defaults, completes it and writes it back with
// `saveSettings`. Never fails: a missing, unreadable or invalid file gives the
// defaults. Keys are matched ignoring letter case; other keys, and keys whose
// value is not a text, are ignored; an empty manifest address or client folder
// becomes the default (a value of blanks stays). A stored token that does not
// open is used as it is, as a plain token. Meant for the start, before other
// threads exist; nothing is logged.
Settings loadSettings(platform::Desktop& desktop);

// Writes `s` to settings.json, replacing the whole file (mode 0644; the folder is
// made with mode 0755). A non-empty token is written only in protected form; when
// protection fails the token is left out of the file. Never reports a failure:
// when the folder or file cannot be written the settings simply stay in memory.
// Any thread; concurrent saves are serialized, so the file always holds one
// complete record. Nothing is logged.
void saveSettings(platform::Desktop& desktop, const Settings& s);

// The stored form of `token`, or the error of the desktop's token protection.
common::Result<std::string> protectAuthToken(platform::Desktop& desktop, const std::string& token);

// The token held in `stored`; `stored` itself, unchanged, when it is not a
// protected value of this user (a plain token, damaged, another user's).
std::string unprotectAuthToken(platform::Desktop& desktop, const std::string& stored);

}  // namespace launcher
