/*
 * Builds the control-plane MCP server and wires up its tools. Construction creates the inner MCP
 * server, then registers the read tools and after them the write tools, pairing a table of
 * descriptions with a map of handlers by tool name. A call then reaches its handler through a
 * lambda that holds a raw pointer to the Server. The add-server function and the OAuth manager can
 * be set after construction, so mu_ guards both; the other dependencies are fixed from the start.
 */
#include "controlplane/server.hpp"

#include <map>

#include "mcp/types.hpp"

namespace corvd::controlplane {

namespace {

constexpr std::string_view kServerName = "Corvendal";
constexpr std::string_view kSelfModification =
    "Self-modification guard: cannot change Corvendal's own ruleset via the control plane. Use 'corvd ruleset "
    "reset' for recovery.";

using Handler = base::Result<mcp::CallToolResult> (Server::*)(const base::Context&, const mcp::CallToolRequest&);

// The name is also the key into the handler map. Name and description are views, so they must
// point at text that outlives the static tables, as string literals do.
struct ToolRow {
  std::string_view name;
  std::string_view description;
  std::vector<mcp::ToolParam> params;
};

}  // namespace

// The handlers run this before they reach the policy engine or the add-server function, and pass
// its message on through Failure.
base::Status CheckSelfModification(std::string_view target) {
  if (target == kServerID) return base::Fail(std::string(kSelfModification));
  return base::Ok();
}

std::unique_ptr<Server> Server::New(db::DB* database, policy::PolicyEngine* policy,
                                    intercept::InterceptionEngine* intercept, std::string version) {
  // The constructor is private, so std::make_unique could not call it. The three pointers are kept
  // without ownership and must outlive the Server.
  return std::unique_ptr<Server>(new Server(database, policy, intercept, std::move(version)));
}

Server::Server(db::DB* database, policy::PolicyEngine* policy, intercept::InterceptionEngine* intercept,
               std::string version)
    : db_(database), policy_(policy), intercept_(intercept), version_(std::move(version)) {
  // This reads version_ and not the parameter, which the initializer list has already moved from.
  // The inner server must exist before the two register calls, which dereference it.
  mcpSrv_ = std::make_unique<mcp::Server>(mcp::Implementation{std::string(kServerName), version_},
                                          mcp::ServerOptions{.toolsListChanged = true});
  registerReadTools();
  registerWriteTools();
}

Server& Server::WithAddServerFn(AddServerFn fn) {
  std::lock_guard lk(mu_);
  addServerFn_ = std::move(fn);
  return *this;
}

Server& Server::WithOAuthManager(oauth::OAuthManager* manager) {
  std::lock_guard lk(mu_);
  oauthMgr_ = manager;
  return *this;
}

// Returns a copy made under the lock, so the caller runs the function with mu_ released. A slow
// call then blocks no setter, and replacing the function meanwhile does not destroy the one being
// run.
AddServerFn Server::addServerFn() const {
  std::lock_guard lk(mu_);
  return addServerFn_;
}

// The lock covers only the reading of the pointer; the manager is used after it is released and
// must outlive such use.
oauth::OAuthManager* Server::oauthMgr() const {
  std::lock_guard lk(mu_);
  return oauthMgr_;
}

namespace {

// Adds every row of a family, in table order, with the handler the map names for it.
void Register(mcp::Server& srv, Server* self, const std::vector<ToolRow>& rows,
              const std::map<std::string_view, Handler>& handlers) {
  for (const ToolRow& row : rows) {
    // A row with no handler makes at() throw std::out_of_range during construction. A handler with
    // no row raises nothing and is simply not registered, so a new tool needs an entry in both
    // tables.
    Handler h = handlers.at(row.name);
    // self is a raw pointer. The Server owns the inner server and cannot be copied, so the pointer
    // holds for as long as the Server lives.
    srv.AddTool(mcp::NewTool(row.name, row.description, row.params),
                [self, h](const base::Context& ctx, const mcp::CallToolRequest& req) { return (self->*h)(ctx, req); });
  }
}

}  // namespace

void Server::registerReadTools() {
  // The tables hold no state of one Server: the handlers are member pointers that Register binds
  // to self, so a single static copy serves every instance.
  static const std::vector<ToolRow> rows = {
      {"list_rulesets", "List all rulesets configured in Corvendal", {}},
      {"get_tool_state",
       "Get the current mode (enabled/approval/disabled) for a specific tool",
       {{"server_id", "string", "The MCP server ID", true}, {"tool_name", "string", "The tool name", true}}},
      {"list_servers", "List all MCP servers registered with Corvendal", {}},
      {"list_pending_approvals", "List all tool calls currently awaiting approval", {}},
      {"get_audit_log",
       "Retrieve recent audit log entries",
       {{"limit", "number", "Number of entries to return (default 50)", false}}},
      {"get_gateway_status", "Get gateway health, version, and uptime", {}},
      {"get_vault_status", "Get vault health and secret count", {}},
      {"run_doctor", "Run Corvendal diagnostics and return results", {}},
  };
  static const std::map<std::string_view, Handler> handlers = {
      {"list_rulesets", &Server::handleListRulesets},
      {"get_tool_state", &Server::handleGetToolState},
      {"list_servers", &Server::handleListServers},
      {"list_pending_approvals", &Server::handleListPendingApprovals},
      {"get_audit_log", &Server::handleGetAuditLog},
      {"get_gateway_status", &Server::handleGetGatewayStatus},
      {"get_vault_status", &Server::handleGetVaultStatus},
      {"run_doctor", &Server::handleRunDoctor},
  };
  Register(*mcpSrv_, this, rows, handlers);
}

void Server::registerWriteTools() {
  static const std::vector<ToolRow> rows = {
      {"approve_call", "Approve a pending tool call by its reference ID", {}},
      {"deny_call", "Deny a pending tool call by its reference ID", {}},
      {"set_tool_state", "Set the governance mode for a specific tool (enabled/approval/disabled)", {}},
      {"bulk_set_tool_state", "Set the governance mode for all tools on a server at once", {}},
      {"always_allow_tool", "Add a tool to the always-allow list for a server", {}},
      {"add_server", "Register a new MCP server with Corvendal", {}},
      {"create_ruleset", "Create a new named ruleset", {}},
      {"apply_ruleset", "Apply a ruleset to the active governance profile", {}},
      {"revoke_oauth_token", "Revoke a stored OAuth token for a server", {}},
      {"add_allowed_command", "Add a bash command to the allowed command whitelist for the active ruleset", {}},
      {"remove_allowed_command", "Remove a bash command from the allowed command whitelist for the active ruleset", {}},
  };
  // SeedCommandToolModes stores modes for the two command-list tools under these same names, so a
  // rename here has to be made there too.
  static const std::map<std::string_view, Handler> handlers = {
      {"approve_call", &Server::handleApproveCall},
      {"deny_call", &Server::handleDenyCall},
      {"set_tool_state", &Server::handleSetToolState},
      {"bulk_set_tool_state", &Server::handleBulkSetToolState},
      {"always_allow_tool", &Server::handleAlwaysAllowTool},
      {"add_server", &Server::handleAddServer},
      {"create_ruleset", &Server::handleCreateRuleset},
      {"apply_ruleset", &Server::handleApplyRuleset},
      {"revoke_oauth_token", &Server::handleRevokeOAuthToken},
      {"add_allowed_command", &Server::handleAddAllowedCommand},
      {"remove_allowed_command", &Server::handleRemoveAllowedCommand},
  };
  Register(*mcpSrv_, this, rows, handlers);
}

}  // namespace corvd::controlplane
