#pragma once
// The failure page: the script that turns the splash window into "Failed to start" (or "Persistent
// failure") with the daemon's last output lines, Retry and Open in Browser.
#include <string>
#include <vector>

namespace corvd::desktop {

// The script for one failure. Lines are shown as plain text, never as markup.
std::string FailurePageScript(const std::vector<std::string>& lines, bool permanent);

}  // namespace corvd::desktop
