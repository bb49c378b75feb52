#pragma once
// The road's ports as the gateway serves them: over its policy engine, interception and audit
// engines, identity key, store and optimizer, the tool gate's integrity store and scanner, the
// per-server logs, the team lookups, the servers' credentials, the configuration of the server
// whose calls they serve, and the gateway's run-time state.
#include <atomic>
#include <memory>
#include <optional>
#include <vector>

#include "base/task_group.hpp"
#include "gateway/config.hpp"
#include "gateway/dependencies.hpp"
#include "gateway/road_ports.hpp"
#include "mcp/server.hpp"

namespace corvd::gateway {

class ServerCredentials;
class ServerLogs;
class TeamLookup;
class ToolGate;

class GatewayPorts final : public ModePort,
                           public ApprovalDesk,
                           public AuditSink,
                           public ResultScanner,
                           public RoadEvents,
                           public CallSessions,
                           public ServerSecrets {
 public:
  // The gateway's dependencies the ports use (see Dependencies for what an absent one means).
  struct Deps {
    policy::PolicyEngine& policy;
    std::shared_ptr<optimizer::Optimizer> optimizer;
    base::OptionalRef<intercept::InterceptionEngine> intercept = {};
    base::OptionalRef<audit::AuditEngine> audit = {};
    base::OptionalRef<identity::CGPKeyStore> cgpKeys = {};
    base::OptionalRef<db::DB> database = {};
    base::OptionalRef<db::DBTX> dbWrite = {};
    HubSink hub = {};
  };
  // What the ports reach: those dependencies and the gateway's parts, which outlive them.
  struct Uses {
    Deps deps;
    ToolGate& tools;
    ServerLogs& logs;
    TeamLookup& teams;
    ServerCredentials& credentials;
    // Work of a call that outlives it (the always-allow write, a team receipt).
    base::TaskGroup& callTasks;
    // The gateway's switches that change while it runs.
    const std::atomic<bool>& logOnly;
    const std::atomic<int>& port;
  };
  // served: the configuration of the proxy server whose calls the ports serve, as it was set
  // up; none for the native tools and the control plane.
  explicit GatewayPorts(const Uses& uses, std::optional<ServerConfig> served = std::nullopt);
  // deps_ points into uses_.
  GatewayPorts(const GatewayPorts&) = delete;
  GatewayPorts& operator=(const GatewayPorts&) = delete;

  // All of them, with the gateway's optimizer.
  RoadPorts Ports();

  std::string ToolMode(std::string_view rulesetId, std::string_view serverId, std::string_view tool) override;
  std::string IntegrityStatus(std::string_view serverId, std::string_view tool) override;
  bool LogOnly() override;
  void AlwaysAllow(const std::string& rulesetId, const std::string& serverId, const std::string& tool) override;

  HeldDecision Hold(const base::Context& ctx, const HoldRequest& what, bool notifyDesktop) override;
  void NotifyOnly(const HoldRequest& what) override;

  void Queue(audit::AuditEntry entry) override;
  base::Status WriteApproved(const base::Context& ctx, audit::AuditEntry entry,
                             std::string_view approvalMethod) override;

  std::optional<scanner::ScanResult> Scan(const mcp::CallToolResult& result) override;

  void ToolEvent(std::string_view serverId, std::string_view tool, std::string_view decision) override;
  void ScannerEvent(std::string_view serverId, std::string_view tool, std::string_view action,
                    const std::vector<std::string>& patterns) override;
  void Hub(std::string_view name, const boost::json::value& payload) override;
  void Receipt(const CallOrigin& origin, std::string_view serverId, std::string_view tool,
               std::string_view argumentsText) override;

  std::string ActiveToolUseID(const base::Context& ctx, std::string_view execSessionId, std::string_view tool) override;
  std::string Organisation() override;
  std::string ServerOrganisation(std::string_view serverId) override;

  std::optional<std::string> MissingSecret(const base::Context& ctx, std::string_view serverId) override;
  std::string CredentialScope(const base::Context& ctx, std::string_view serverId, std::string_view rulesetId) override;

 private:
  // The served server's configuration, when serverId names it.
  const ServerConfig* servedAs(std::string_view serverId) const;

  const Uses uses_;
  const Deps& deps_;  // uses_.deps
  const std::optional<ServerConfig> served_;
};

// The road of a proxy server's tool calls: the shaping layer around the policy step, over the
// ports of the configuration the proxy is set up with.
std::vector<mcp::ToolMiddleware> ProxyRoad(const GatewayPorts::Uses& uses, const ServerConfig& served);
// The road of the in-daemon control-plane server's tool calls.
mcp::ToolMiddleware ControlPlaneMiddlewareOf(const GatewayPorts::Uses& uses);

}  // namespace corvd::gateway
