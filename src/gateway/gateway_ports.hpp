#pragma once
// The road's ports as the gateway serves them: over its policy engine, integrity store,
// interception and audit engines, identity key, scanner, per-server logs, activity hub,
// store and optimizer.
#include <memory>

#include "gateway/road_ports.hpp"

namespace corvd::gateway {

class Gateway;
struct Dependencies;

class GatewayPorts final : public ModePort,
                           public ApprovalDesk,
                           public AuditSink,
                           public ResultScanner,
                           public RoadEvents,
                           public CallSessions,
                           public ServerSecrets {
 public:
  GatewayPorts(Gateway& gw, const Dependencies& deps);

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
  Gateway& gw_;
  const Dependencies& deps_;
};

}  // namespace corvd::gateway
