#pragma once
// The control-plane MCP server of the daemon, over the daemon's engines, served statelessly at
// /mcp/corvendal with the gateway's governance in front of its tools.
#include <string>

#include "base/optional_ref.hpp"
#include "db/db.hpp"
#include "gateway/gateway.hpp"
#include "http/router.hpp"

namespace corvd::cmd {

struct ControlPlaneUses {
  gateway::Gateway& gateway;  // its road governs the tools; it sets up the servers they add
  db::DB& database;
  policy::PolicyEngine& policy;
  base::OptionalRef<intercept::InterceptionEngine> intercept;
  base::OptionalRef<oauth::OAuthManager> oauth;
};

// Builds the server; the returned handler owns it.
http::Handler BuildControlPlane(ControlPlaneUses uses, const std::string& version);

}  // namespace corvd::cmd
