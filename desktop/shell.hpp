#pragma once
// What the shell's own code needs of the window layer. Every operation may be called from any
// thread: it is handed to the GTK main loop and takes effect there, asynchronously. A missing window
// is skipped; failures are ignored.
#include <cstdint>
#include <string>
#include <string_view>

#include "desktop/health.hpp"

namespace corvd::desktop {

class Shell {
 public:
  virtual ~Shell() = default;
  virtual void Navigate(std::string_view label, std::string url) = 0;
  // Shows the window and gives it the keyboard focus.
  virtual void Show(std::string_view label) = 0;
  virtual void Close(std::string_view label) = 0;
  virtual void Resize(std::string_view label, int width, int height) = 0;
  // Runs script in the window's page (once its current load has finished).
  virtual void Eval(std::string_view label, std::string script) = 0;
  virtual void SetTrayStatus(HealthStatus status) = 0;
  // The daemon whose dashboard the main window shows: its origin may call the application commands
  // and the main window may navigate within it.
  virtual void SetDaemonPort(uint16_t port) = 0;
  // Ends the program with code, stopping nothing.
  virtual void Exit(int code) = 0;
};

}  // namespace corvd::desktop
