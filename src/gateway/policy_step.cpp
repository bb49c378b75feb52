#include "gateway/policy_step.hpp"

namespace corvd::gateway {

PolicyStep::PolicyStep(const RoadPorts& p) {
  // The road of one call. Refusals come before any approval, so that a refused call is never
  // held; an approved call goes on from the approval to the upstream and the audit, passing
  // the cache and the scan, which serve the enabled road only.
  stages_.push_back(std::make_unique<EffectiveModeStage>(p.modes));
  stages_.push_back(std::make_unique<CallContextStage>(p.sessions));
  stages_.push_back(std::make_unique<SandboxedGovernanceWriteStage>(p.audit, p.events));
  stages_.push_back(std::make_unique<MissingSecretStage>(p.secrets, p.audit, p.events));
  stages_.push_back(std::make_unique<DisabledStage>(p.audit, p.events));
  stages_.push_back(std::make_unique<ApprovalStage>(p.modes, p.desk, p.audit));
  stages_.push_back(std::make_unique<ResultCacheStage>(p.optimizer, p.secrets, p.audit, p.events));
  stages_.push_back(std::make_unique<UpstreamStage>());
  stages_.push_back(std::make_unique<ScanStage>(p.scanner, p.desk, p.audit, p.events));
  stages_.push_back(std::make_unique<AuditStage>(p.audit, p.events));
}

void PolicyStep::Run(ToolCall& call) const {
  for (const auto& stage : stages_) {
    if (stage->Run(call) == StageStatus::Respond) return;
  }
  // Every road ends in a stage that answers; reaching here is a fault of the chain.
  if (!call.answer) call.Fail("gateway: tool call left the policy step without an answer");
}

}  // namespace corvd::gateway
