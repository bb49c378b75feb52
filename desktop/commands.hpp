#pragma once
// The page-command bridge's native side: the permission check, then the application commands
// (retry_sidecar, open_in_browser, get_crash_info, install_update) and the few plug-in commands that
// have handlers.
#include <functional>
#include <string>

#include "desktop/app.hpp"

namespace corvd::desktop {

struct CommandReply {
  bool ok = false;
  std::string value;  // JSON when ok, else the rejection text
};
using ReplyFn = std::function<void(CommandReply)>;

struct CommandCall {
  std::string key;
  std::string windowLabel;
  std::string pageUri;
};

// Decides and runs one call. reply is called exactly once: at once for refusals and synchronous
// commands, from a task for asynchronous ones (the caller hands it to the UI thread).
void DispatchCommand(const AppHandle& app, const CommandCall& call, ReplyFn reply);

// open_in_browser: the shown daemon's dashboard; without one, a `corvd serve` of its own and
// http://localhost:8765/ui/.
void OpenInBrowser(const AppHandle& app);
// install_update: check, download, verify, hand the package to xdg-open, end the program with 0.
// Returns the failure text, or null when there is no newer release.
CommandReply InstallUpdate(const AppHandle& app);

}  // namespace corvd::desktop
