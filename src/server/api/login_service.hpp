// Installing and removing the daemon's start at login, shared by the service and autostart routes.
#pragma once

#include "server/handler.hpp"

namespace corvd::server {

// Both answer {"installed":true|false}, or 500 with the installer's message.
Result<Reply> handleServiceInstall(const Ctx& c, NoBody);
Result<Reply> handleServiceUninstall(const Ctx& c, NoBody);

}  // namespace corvd::server
