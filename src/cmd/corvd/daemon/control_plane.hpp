#pragma once
// The control-plane MCP server of the daemon, over the gateway's engines, served statelessly at
// /mcp/corvendal with the gateway's governance in front of its tools.
#include <string>

#include "db/db.hpp"
#include "gateway/gateway.hpp"

namespace corvd::cmd {

// Builds the server and hands the gateway its HTTP handler, which owns it from then on.
void InstallControlPlane(gateway::Gateway& gw, db::DB& database, const std::string& version);

}  // namespace corvd::cmd
