// Effective mode: the policy engine's mode for (ruleset, server, tool); a team capability
// token's mode for the tool replaces it (also one the global override produced); a tool held
// for review by its integrity status needs approval, a rejected one is disabled.
#include "gateway/gateway.hpp"
#include "gateway/stages.hpp"
#include "policy/context.hpp"
#include "policy/engine.hpp"

namespace corvd::gateway {

namespace {

bool IsToolMode(std::string_view m) {
  return m == policy::kModeEnabled || m == policy::kModeApproval || m == policy::kModeDisabled;
}

}  // namespace

StageStatus EffectiveModeStage::Run(ToolCall& call) {
  call.rulesetId = policy::RulesetIDFromContext(call.ctx);
  call.mode = gw_.Policy()->GetToolMode(call.rulesetId, call.serverId, call.Tool());

  call.capabilities = CapabilitiesFromContext(call.ctx);
  if (call.capabilities) {
    if (auto it = call.capabilities->find(call.Tool()); it != call.capabilities->end() && IsToolMode(it->second))
      call.mode = it->second;
  }

  std::string status = gw_.IntegrityStore().GetStatus(call.serverId, call.Tool());
  if ((status == kIntegrityPending || status == kIntegrityChanged) && call.mode == policy::kModeEnabled) {
    call.mode = std::string(policy::kModeApproval);
  } else if (status == kIntegrityRejected) {
    call.mode = std::string(policy::kModeDisabled);
  }
  return StageStatus::Continue;
}

}  // namespace corvd::gateway
