#pragma once
// The control-plane MCP server: tools through which an agent inspects and manages the gateway
// itself. The daemon builds it with every engine and serves it over HTTP; `corvd mcp` builds it
// with the store alone (standalone mode), and each tool then answers what it cannot do.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "mcp/server.hpp"

namespace corvd::db {
class DB;
}
namespace corvd::policy {
class PolicyEngine;
}
namespace corvd::intercept {
class InterceptionEngine;
}
namespace corvd::oauth {
class OAuthManager;
}

namespace corvd::controlplane {

// The control plane's own server row, and the ruleset that holds its tools' modes.
inline constexpr std::string_view kServerID = "corvendal";
inline constexpr std::string_view kRulesetID = "corvendal-default";

// A server to register with the running gateway.
struct ServerConfig {
  std::string ID;
  std::string Name;
  std::string Command;
  std::vector<std::string> Args;
  std::string Transport;
};

using AddServerFn = std::function<base::Status(const base::Context&, const ServerConfig&)>;

// The self-modification guard: refuses the control plane's own id, passes every other text.
base::Status CheckSelfModification(std::string_view target);

class Server {
 public:
  // Any of database, policy and intercept may be null.
  static std::unique_ptr<Server> New(db::DB* database, policy::PolicyEngine* policy,
                                     intercept::InterceptionEngine* intercept, std::string version);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  Server& WithAddServerFn(AddServerFn fn);
  Server& WithOAuthManager(oauth::OAuthManager* manager);

  // The MCP server holding the tools; the caller serves it over a transport.
  mcp::Server& MCP() { return *mcpSrv_; }

 private:
  Server(db::DB* database, policy::PolicyEngine* policy, intercept::InterceptionEngine* intercept, std::string version);
  void registerReadTools();
  void registerWriteTools();
  AddServerFn addServerFn() const;
  oauth::OAuthManager* oauthMgr() const;
  // A mode change's checks in order: the guard on the server, the mode, the policy engine.
  std::optional<mcp::CallToolResult> refuseModeChange(std::string_view serverId, std::string_view mode) const;

  // Read tools.
  base::Result<mcp::CallToolResult> handleListRulesets(const base::Context& ctx, const mcp::CallToolRequest& req);
  base::Result<mcp::CallToolResult> handleGetToolState(const base::Context& ctx, const mcp::CallToolRequest& req);
  base::Result<mcp::CallToolResult> handleListServers(const base::Context& ctx, const mcp::CallToolRequest& req);
  base::Result<mcp::CallToolResult> handleListPendingApprovals(const base::Context& ctx,
                                                               const mcp::CallToolRequest& req);
  base::Result<mcp::CallToolResult> handleGetAuditLog(const base::Context& ctx, const mcp::CallToolRequest& req);
  base::Result<mcp::CallToolResult> handleGetGatewayStatus(const base::Context& ctx, const mcp::CallToolRequest& req);
  base::Result<mcp::CallToolResult> handleGetVaultStatus(const base::Context& ctx, const mcp::CallToolRequest& req);
  base::Result<mcp::CallToolResult> handleRunDoctor(const base::Context& ctx, const mcp::CallToolRequest& req);

  // Write tools.
  base::Result<mcp::CallToolResult> decide(const mcp::CallToolRequest& req, std::string_view kind,
                                           std::string_view shownAs);
  base::Result<mcp::CallToolResult> handleApproveCall(const base::Context& ctx, const mcp::CallToolRequest& req);
  base::Result<mcp::CallToolResult> handleDenyCall(const base::Context& ctx, const mcp::CallToolRequest& req);
  base::Result<mcp::CallToolResult> handleAlwaysAllowTool(const base::Context& ctx, const mcp::CallToolRequest& req);
  base::Result<mcp::CallToolResult> handleSetToolState(const base::Context& ctx, const mcp::CallToolRequest& req);
  base::Result<mcp::CallToolResult> handleBulkSetToolState(const base::Context& ctx, const mcp::CallToolRequest& req);
  base::Result<mcp::CallToolResult> handleAddServer(const base::Context& ctx, const mcp::CallToolRequest& req);
  base::Result<mcp::CallToolResult> handleCreateRuleset(const base::Context& ctx, const mcp::CallToolRequest& req);
  base::Result<mcp::CallToolResult> handleApplyRuleset(const base::Context& ctx, const mcp::CallToolRequest& req);
  base::Result<mcp::CallToolResult> handleRevokeOAuthToken(const base::Context& ctx, const mcp::CallToolRequest& req);
  base::Result<mcp::CallToolResult> handleAddAllowedCommand(const base::Context& ctx, const mcp::CallToolRequest& req);
  base::Result<mcp::CallToolResult> handleRemoveAllowedCommand(const base::Context& ctx,
                                                               const mcp::CallToolRequest& req);

  mutable std::mutex mu_;  // addServerFn_ and oauthMgr_
  std::unique_ptr<mcp::Server> mcpSrv_;
  db::DB* db_;
  policy::PolicyEngine* policy_;
  intercept::InterceptionEngine* intercept_;
  const std::string version_;
  AddServerFn addServerFn_;
  oauth::OAuthManager* oauthMgr_ = nullptr;
};

}  // namespace corvd::controlplane
