// Launcher self-update: the updater mode of the launcher's own executable.
#pragma once

#include <string>
#include <vector>

#include "platform/desktop.h"

namespace launcher {

struct UpdaterOutcome {
  bool handled = false;
  int exitCode = 0;
};

// The arguments after the program path.
UpdaterOutcome runUpdaterMode(platform::Desktop& desktop, const std::vector<std::string>& args);

}  // namespace launcher
