/*
 * Puts calls to the control plane's own tools under a fixed ruleset and takes them through a chain
 * of stages. Handle swaps the ruleset in the call's origin, wraps the request in a ToolCall that
 * the stages share, and runs them in the constructor's order until one responds.
 */
#include "gateway/control_plane_road.hpp"

#include "gateway/stages.hpp"

namespace corvd::gateway {

std::string_view GoverningRuleset(std::string_view serverId, std::string_view rulesetId) {
  return serverId == kControlPlaneServerID ? kControlPlaneRulesetID : rulesetId;
}

base::Context WithGoverningOrigin(const base::Context& ctx, std::string_view serverId) {
  auto origin = CallOriginOf(ctx);
  std::string_view ruleset = GoverningRuleset(serverId, origin->rulesetId);
  if (ruleset == origin->rulesetId) return ctx;
  // The attached origin is shared and const, so the ruleset is changed on a copy; the session id,
  // agent and capabilities carry over.
  auto governed = std::make_shared<CallOrigin>(*origin);
  governed->rulesetId = std::string(ruleset);
  return WithCallOrigin(ctx, std::move(governed));
}

// The order is the policy: the refusals and the approval hold must come before UpstreamStage,
// which would otherwise run the tool first.
ControlPlaneRoad::ControlPlaneRoad(const RoadPorts& p) {
  stages_.push_back(std::make_unique<EffectiveModeStage>(p.modes));
  stages_.push_back(std::make_unique<CallContextStage>(p.sessions));
  stages_.push_back(std::make_unique<SandboxedGovernanceWriteStage>(p.audit, p.events));
  stages_.push_back(std::make_unique<DisabledStage>(p.audit, p.events));
  stages_.push_back(std::make_unique<ApprovalStage>(p.modes, p.desk, p.audit));
  stages_.push_back(std::make_unique<UpstreamStage>());
  stages_.push_back(std::make_unique<AuditStage>(p.audit, p.events));
}

base::Result<mcp::CallToolResult> ControlPlaneRoad::Handle(const base::Context& ctx, const mcp::CallToolRequest& req,
                                                           const mcp::ToolHandler& next) const {
  base::Context governed = WithGoverningOrigin(ctx, kControlPlaneServerID);
  ToolCall call(governed, std::string(kControlPlaneServerID), req, next);
  for (const auto& stage : stages_) {
    // Stages after the one that responds are skipped, AuditStage included.
    if (stage->Run(call) == StageStatus::Respond) break;
  }
  if (!call.answer) call.Fail("gateway: control-plane call left its road without an answer");
  return std::move(*call.answer);
}

}  // namespace corvd::gateway
