#pragma once
// Small pieces of the daemon's start-up: bind address, the control-plane seed row, side tasks.
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"
#include "db/db.hpp"

namespace corvd::cmd {

// "<override>:<port>", else "0.0.0.0:<port>" under WSL2, else "127.0.0.1:<port>".
std::string computeBindAddr(const std::string& overrideHost, int port, bool wsl2);

// Makes sure the servers table holds the built-in control-plane server launched as "<exe> mcp".
base::Status ensureCorvendalServer(const base::Context& ctx, db::DB& database, const std::string& executable);

// Starts corvd-tray (or quillmere-tray) beside the executable with "--port <port>"; killed when ctx ends.
void startTrayHelper(const base::Context& ctx, int port);

// Opens the dashboard in the desktop's browser after 200 ms.
void openBrowser(int port);

}  // namespace corvd::cmd
