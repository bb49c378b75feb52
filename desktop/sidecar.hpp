#pragma once
// Finding the daemon: attach to one that answers on the port file's port, or start `corvd` and learn
// its port from its announcement; show the dashboard, or the failure page when it ends first.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "desktop/app.hpp"
#include "desktop/launcher.hpp"

namespace corvd::desktop {

// The start-up thread's work: attach or spawn.
void StartSidecar(const AppHandle& app);
// Reads one child's events until it ends; shows the dashboard on its announcement, the failure page
// when it ends before one.
void WatchSidecarOutput(const AppHandle& app, std::shared_ptr<SidecarEvents> events);
// Points the main window at the dashboard, closes the splash window, starts a watchdog.
void ShowDashboard(const AppHandle& app, uint16_t port);
// The page command: count, spawn a new child and watch it. Always answers null.
void RetrySidecar(const AppHandle& app);
// Writes the failure page over the splash window and records the failure for get_crash_info.
void ShowError(const AppHandle& app, std::vector<std::string> lines, bool permanent);
// Probes the port every 5 s and sets the tray's icon by the result.
void StartHealthMonitor(const AppHandle& app, uint16_t port);

}  // namespace corvd::desktop
