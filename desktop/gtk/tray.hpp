#pragma once
// The tray icon: an AppIndicator (StatusNotifierItem) titled "Corvendal" with the menu
// "Open Corvendal" / "Quit". A tray host decides what a left click does (most show the menu), so a
// secondary activation (middle click) also shows the main window. The health pictures are written at
// start to a private folder under $XDG_RUNTIME_DIR and set by name.
#include <functional>
#include <string>

#include "base/error.hpp"
#include "desktop/health.hpp"

namespace corvd::desktop::gtk {

class Tray {
 public:
  struct Handlers {
    std::function<void()> open;
    std::function<void()> quit;
  };
  // Writes the pictures and makes the indicator (grey square at first).
  static base::Result<std::unique_ptr<Tray>> Create(Handlers handlers);
  ~Tray();
  void SetStatus(HealthStatus status);

 private:
  Tray() = default;
  Handlers handlers_;
  std::string iconDir_;
  void* indicator_ = nullptr;  // AppIndicator*
  void* bus_ = nullptr;        // GDBusConnection*: the session bus, open before the indicator
};

}  // namespace corvd::desktop::gtk
