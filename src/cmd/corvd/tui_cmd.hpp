#pragma once
// corvd tui: makes sure the daemon runs, then the full-screen terminal UI.
#include "base/error.hpp"
#include "cmd/corvd/commands.hpp"

namespace corvd::cmd {

int runTUICmd(const Args& args);
// Starts the daemon, detached, when nothing answers on its fixed address.
base::Status ensureGatewayRunning();

}  // namespace corvd::cmd
