#pragma once
// The log-in item: an XDG autostart entry (~/.config/autostart/corvendal.desktop) that starts the
// shell's own executable, with no arguments, when the user logs in.
#include <string>

#include "base/error.hpp"

namespace corvd::desktop {

// $XDG_CONFIG_HOME/autostart/corvendal.desktop, else ~/.config/autostart/corvendal.desktop.
base::Result<std::string> LoginItemPath();
// Enabled when the entry exists and neither "Hidden=true" nor "X-GNOME-Autostart-enabled=false"
// switches it off.
base::Result<bool> LoginItemEnabled(const std::string& path);
// Writes (or replaces) the entry for the executable.
base::Status EnableLoginItem(const std::string& path, const std::string& executable);

}  // namespace corvd::desktop
