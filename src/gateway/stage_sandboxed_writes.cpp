// A control-plane tool that changes governance, called from inside an exec session: refused,
// with its row, whatever its mode (the in-daemon control plane and the `corvd mcp` upstream
// alike).
#include <array>

#include "base/strings.hpp"
#include "gateway/call_audit.hpp"
#include "gateway/context.hpp"
#include "gateway/control_plane_road.hpp"
#include "gateway/stages.hpp"

namespace corvd::gateway {

namespace {

constexpr std::array<std::string_view, 11> kGovernanceWrites = {
    "approve_call",        "deny_call",           "always_allow_tool",     "set_tool_state",
    "bulk_set_tool_state", "add_server",          "create_ruleset",        "apply_ruleset",
    "revoke_oauth_token",  "add_allowed_command", "remove_allowed_command"};

bool ChangesGovernance(std::string_view tool) {
  for (auto w : kGovernanceWrites)
    if (w == tool) return true;
  return false;
}

}  // namespace

StageStatus SandboxedGovernanceWriteStage::Run(ToolCall& call) {
  if (call.serverId != kControlPlaneServerID || !ChangesGovernance(call.Tool()) || DoorSessionOf(call.ctx).empty())
    return StageStatus::Continue;
  std::string message = "forbidden: request from a sandboxed agent: tool " + base::Quote(call.Tool()) +
                        " changes the gateway's governance";
  return RefuseCall(call, audit_, events_, CallEntry(call, kDecisionDeny, call.mode), std::move(message));
}

}  // namespace corvd::gateway
