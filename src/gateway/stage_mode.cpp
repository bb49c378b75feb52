// Effective mode: the policy's mode for (ruleset, server, tool); a team capability token's
// mode for the tool replaces it (also one the global override produced); a tool held for
// review by its integrity status needs approval, a rejected one is disabled.
#include "gateway/integrity.hpp"
#include "gateway/stages.hpp"
#include "policy/engine.hpp"

namespace corvd::gateway {

namespace {

bool IsToolMode(std::string_view m) {
  return m == policy::kModeEnabled || m == policy::kModeApproval || m == policy::kModeDisabled;
}

}  // namespace

StageStatus EffectiveModeStage::Run(ToolCall& call) {
  call.mode = modes_.ToolMode(call.RulesetId(), call.serverId, call.Tool());

  if (const auto& caps = call.origin->capabilities) {
    if (auto it = caps->find(call.Tool()); it != caps->end() && IsToolMode(it->second)) call.mode = it->second;
  }

  std::string status = modes_.IntegrityStatus(call.serverId, call.Tool());
  if ((status == kIntegrityPending || status == kIntegrityChanged) && call.mode == policy::kModeEnabled) {
    call.mode = std::string(policy::kModeApproval);
  } else if (status == kIntegrityRejected) {
    call.mode = std::string(policy::kModeDisabled);
  }
  return StageStatus::Continue;
}

}  // namespace corvd::gateway
