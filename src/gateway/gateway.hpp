#pragma once
// Gateway: the daemon's MCP side. It owns the parts that do its jobs: the servers' credentials
// and connection states, the upstream connection of every client session, the upstream set
// (the proxy MCP server of every upstream), the MCP endpoints (/mcp and /sse), the agent
// endpoint, the tool gate, the native tools' filters, the project watch, the per-server logs,
// the team lookups and the optimizer's upkeep.
// The daemon builds it once from its dependencies, starts it and shuts it down at exit.
#include <atomic>
#include <boost/json.hpp>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/task_group.hpp"
#include "db/db.hpp"
#include "db/rows_rulesets.hpp"
#include "gateway/config.hpp"
#include "gateway/conn_states.hpp"
#include "gateway/context.hpp"
#include "gateway/credentials.hpp"
#include "gateway/dependencies.hpp"
#include "gateway/gateway_ports.hpp"
#include "gateway/mcp_endpoints.hpp"
#include "gateway/native_filters.hpp"
#include "gateway/optimizer_upkeep.hpp"
#include "gateway/project_watch.hpp"
#include "gateway/server_logs.hpp"
#include "gateway/session_governance.hpp"
#include "gateway/session_upstreams.hpp"
#include "gateway/team_lookup.hpp"
#include "gateway/tool_gate.hpp"
#include "gateway/upstream_set.hpp"
#include "http/router.hpp"
#include "mcp/server.hpp"

namespace corvd::optimizer {
class Optimizer;
}

namespace corvd::gateway {

class AgentHandler;

class Gateway {
 public:
  // Built whole: everything it uses arrives here.
  explicit Gateway(Dependencies deps);
  ~Gateway();
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  // ---- what changes while it runs: one narrow call each ----
  // The log-only mode (the setting can be switched from the dashboard).
  void SetLogOnlyMode(bool on) { logOnlyMode_.store(on); }
  // The listening port, once the listener has bound it.
  void SetGatewayPort(int port) { gatewayPort_.store(port); }

  // Loads the integrity statuses, runs the start-up housekeeping on the servers table, sets
  // every upstream up in the background (15 s each, UpstreamSet::Start) and starts its own
  // tasks: the usage flush and roll-up (which end with ctx or the gateway) and the sweep of
  // quiet shim sessions. Never waits for an upstream; always succeeds.
  base::Status Start(const base::Context& ctx, std::vector<ServerConfig> configs);
  // The tool-call middleware of the in-daemon control-plane server: its calls pass the policy,
  // park and audit stages of the road under the control plane's own ruleset.
  mcp::ToolMiddleware ControlPlaneMiddleware();
  // Stops all of its work and joins it: the agent endpoint, the project watch, the tool calls'
  // background writes, the usage tasks and the upstreams' set-up tasks; then closes every
  // client session's upstream connection and writes the usage counted since the last flush,
  // while the store is still open. Logs "gateway: shutdown complete" last: nothing of the
  // gateway writes or logs after it. Only the first call does anything.
  void Shutdown(const base::Context& ctx);

  // ---- accessors ----
  gateway::AgentHandler& Agents() { return *agentHandler_; }

  // ---- its parts (each header says what the part does and what it may touch) ----
  SessionUpstreams& Sessions() { return sessions_; }
  UpstreamSet& Upstreams() { return upstreams_; }
  McpEndpoints& Endpoints() { return endpoints_; }
  TeamLookup& Teams() { return teams_; }
  ToolGate& Tools() { return tools_; }
  NativeFilters& Filters() { return *filters_; }
  ProjectWatch& Projects() { return projects_; }
  OptimizerUpkeep& Upkeep() { return upkeep_; }

 private:
  // What the road's ports of this gateway reach.
  GatewayPorts::Uses portUses();
  // Ends and joins every task of the parts, in the order that keeps each one's users stopped
  // before it; once (the destructor calls it too, for a gateway never shut down).
  void stopWork();

  // What it was built from; the members below name the parts of it the gateway's own files use.
  const Dependencies deps_;
  const LineLogger logger_;
  std::atomic<bool> logOnlyMode_;
  std::atomic<int> gatewayPort_;
  db::DB* const database_;
  const std::shared_ptr<optimizer::Optimizer> optimizer_;
  // Lives as long as the gateway: set-up tasks started without a caller's context end with it.
  // Made before the parts, which bound their own work by it.
  base::CancelFunc stopLife_;
  const base::Context lifeCtx_;

  // The parts, built in this order, each from the dependencies it uses. The destructor stops
  // their work in the order it writes down; they go after everything declared below them.
  ServerLogs logs_;
  TeamLookup teams_;
  ToolGate tools_;
  ServerCredentials credentials_;
  ConnStates states_;
  // The upstream connections of the proxies' client sessions, made before the set that hands
  // them its sessions; the destructor drops the proxies (UpstreamSet::Stop) while it exists.
  SessionUpstreams sessions_;
  UpstreamSet upstreams_;
  // What the requests of exec sessions run under, on the MCP routes and the agent endpoint.
  SessionGovernance governance_;
  McpEndpoints endpoints_;
  // Parks the native tools' approval-mode calls as the road parks a proxy's.
  const std::unique_ptr<GatewayPorts> desk_;
  const std::unique_ptr<NativeFilters> filters_;
  OptimizerUpkeep upkeep_;
  ProjectWatch projects_;
  // The shim endpoint; stopped first when the gateway goes.
  std::unique_ptr<AgentHandler> agentHandler_;
  // Background work of tool calls that outlives the call (an always-allow written to the store).
  base::TaskGroup callTasks_;
  bool stopped_ = false;  // stopWork has run; read and written on the owner's thread only
};

}  // namespace corvd::gateway
