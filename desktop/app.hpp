#pragma once
// The application handle: the state, the window layer and the task pool that the start-up thread,
// the watchers, the watchdogs and the page commands share.
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/task_group.hpp"
#include "desktop/app_state.hpp"
#include "desktop/shell.hpp"
#include "desktop/update_settings.hpp"

namespace corvd::desktop {

struct App {
  explicit App(Shell& s, UpdateSettings u) : shell(s), update(std::move(u)) {}
  AppState state;
  Shell& shell;
  UpdateSettings update;
  // The port whose dashboard is shown; 0 until one is.
  std::atomic<uint16_t> shownPort{0};
  // Asynchronous page commands and output watchers.
  base::TaskGroup tasks;
  // One health watchdog per shown dashboard; they run until the process ends.
  std::mutex watchdogsMu;
  std::vector<std::jthread> watchdogs;
};

using AppHandle = std::shared_ptr<App>;

}  // namespace corvd::desktop
