#pragma once
// The login-service installer: registers the daemon to start when the user logs in.
#include <memory>
#include <string>

#include "base/error.hpp"

namespace corvd::autostart {

class Installer {
 public:
  virtual ~Installer() = default;
  virtual base::Status Install(const std::string& executable) = 0;
  virtual base::Status Uninstall() = 0;
  virtual base::Status Start() = 0;
  virtual base::Status Stop() = 0;
  virtual base::Status Restart() = 0;
  // Whether the service is registered.
  virtual bool Installed() const = 0;
};

// The installer of this platform: a systemd user unit where systemctl is present,
// else one that refuses every operation with "autostart: not supported on this platform".
std::unique_ptr<Installer> New();

inline constexpr const char* kNotSupported = "autostart: not supported on this platform";

}  // namespace corvd::autostart
