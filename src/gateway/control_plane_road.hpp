#pragma once
// The control plane's tools are governed by one ruleset of their own, on both roads that reach
// them: its in-daemon server at /mcp/corvendal, whose tools/call passes the policy, park and
// audit stages here, and the shim road to the `corvd mcp` upstream, where the proxy's road
// decides with that ruleset whatever ruleset the session resolved. So an agent cannot approve
// its own held calls, loosen its rules or start commands unless a person lets it.
#include <memory>
#include <string_view>
#include <vector>

#include "gateway/context.hpp"
#include "gateway/road_ports.hpp"
#include "gateway/tool_call.hpp"

namespace corvd::gateway {

inline constexpr std::string_view kControlPlaneServerID = "corvendal";
inline constexpr std::string_view kControlPlaneRulesetID = "corvendal-default";

// The ruleset that decides the tools of serverId for a session of rulesetId.
std::string_view GoverningRuleset(std::string_view serverId, std::string_view rulesetId);
// ctx whose call origin names the governing ruleset of serverId (ctx itself for other servers).
base::Context WithGoverningOrigin(const base::Context& ctx, std::string_view serverId);

// The road of a tools/call of the in-daemon control-plane server: effective mode, call context,
// the disabled refusal, the approval hold, the tool itself and the audit row. The result cache,
// the secret scan and the vault check serve upstream servers only.
class ControlPlaneRoad {
 public:
  explicit ControlPlaneRoad(const RoadPorts& ports);
  base::Result<mcp::CallToolResult> Handle(const base::Context& ctx, const mcp::CallToolRequest& req,
                                           const mcp::ToolHandler& next) const;

 private:
  std::vector<std::unique_ptr<Stage>> stages_;
};

}  // namespace corvd::gateway
