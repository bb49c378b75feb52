#pragma once
// Small pieces of the daemon's start-up: bind address, the control-plane seed row, side tasks.
#include <functional>
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"
#include "db/db.hpp"

namespace corvd::cmd {

// "<override>:<port>", else "0.0.0.0:<port>" under WSL2, else "127.0.0.1:<port>".
std::string computeBindAddr(const std::string& overrideHost, int port, bool wsl2);

// Makes sure the servers table holds the built-in control-plane server launched as "<exe> mcp".
base::Status ensureCorvendalServer(const base::Context& ctx, db::DB& database, const std::string& executable);

// Starts corvd-tray (or quillmere-tray) beside the executable with "--port <port>". The helper
// lives until the stop signal: the returned operation (empty when nothing started) kills it.
std::function<void()> startTrayHelper(int port);

// Opens the dashboard in the desktop's browser after 200 ms, unless ctx ends first. Blocks
// for that wait; the caller runs it on a thread it owns.
void openBrowserAfterDelay(const base::Context& ctx, int port);

}  // namespace corvd::cmd
