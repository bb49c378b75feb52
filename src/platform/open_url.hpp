#pragma once
// Opening a URL with the desktop's default handler.
#include <string>

#include "base/error.hpp"

namespace corvd::platform {

// Starts "xdg-open <url>" (found on PATH) without a shell and lets it run on; fails when the
// opener is missing or cannot start. The URL is one argument, never parsed by a shell.
base::Status OpenURL(const std::string& url);

}  // namespace corvd::platform
