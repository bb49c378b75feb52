#pragma once
// Desktop notifications through the freedesktop notification service (notify-send).
#include <string>

#include "base/error.hpp"

namespace corvd::notify {

// Shows a notification; a no-op that succeeds where no notification service is available.
base::Status Notify(const std::string& title, const std::string& message, const std::string& icon);

}  // namespace corvd::notify
