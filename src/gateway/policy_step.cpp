#include "gateway/policy_step.hpp"

namespace corvd::gateway {

PolicyStep::PolicyStep(Gateway& gw) {
  // The road of one call. Refusals come before any approval, so that a refused call is never
  // held; only the enabled road reaches the cache, the upstream and the scan.
  stages_.push_back(std::make_unique<EffectiveModeStage>(gw));
  stages_.push_back(std::make_unique<CallContextStage>(gw));
  stages_.push_back(std::make_unique<MissingSecretStage>(gw));
  stages_.push_back(std::make_unique<DisabledStage>(gw));
  stages_.push_back(std::make_unique<ApprovalStage>(gw));
  stages_.push_back(std::make_unique<ResultCacheStage>(gw));
  stages_.push_back(std::make_unique<UpstreamStage>());
  stages_.push_back(std::make_unique<ScanStage>(gw));
  stages_.push_back(std::make_unique<AllowAuditStage>(gw));
}

void PolicyStep::Run(ToolCall& call) const {
  for (const auto& stage : stages_) {
    if (stage->Run(call) == StageStatus::Respond) return;
  }
  // Every road ends in a stage that answers; reaching here is a fault of the chain.
  if (!call.answer) call.Fail("gateway: tool call left the policy step without an answer");
}

}  // namespace corvd::gateway
