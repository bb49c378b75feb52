#pragma once
// The stages of the tool-call road, in the order policy_step.cpp chains them. Each holds only
// the gateway it serves; everything about one call lives in its ToolCall.
#include "gateway/tool_call.hpp"
#include "intercept/approval.hpp"

namespace corvd::gateway {

// A stage that serves one gateway.
class GatewayStage : public Stage {
 public:
  explicit GatewayStage(Gateway& gw) : gw_(gw) {}

 protected:
  Gateway& gw_;
};

// The tool's effective mode: policy, then a team capability, then its integrity status.
class EffectiveModeStage : public GatewayStage {
 public:
  using GatewayStage::GatewayStage;
  StageStatus Run(ToolCall& call) override;
};

// Who calls (session, exec session), the arguments text (with the LLM correlation id of an
// exec session's model turn), the organisation.
class CallContextStage : public GatewayStage {
 public:
  using GatewayStage::GatewayStage;
  StageStatus Run(ToolCall& call) override;
};

// A server whose environment names a vault secret that is not set refuses every call.
class MissingSecretStage : public GatewayStage {
 public:
  using GatewayStage::GatewayStage;
  StageStatus Run(ToolCall& call) override;
};

// Mode "disabled" refuses the call.
class DisabledStage : public GatewayStage {
 public:
  using GatewayStage::GatewayStage;
  StageStatus Run(ToolCall& call) override;
};

// Mode "approval": passed at once under the log-only switch, else held until a person decides,
// the time-out passes or the client goes away; an approved call is sent upstream here.
class ApprovalStage : public GatewayStage {
 public:
  using GatewayStage::GatewayStage;
  StageStatus Run(ToolCall& call) override;

 private:
  StageStatus logOnly(ToolCall& call);
  StageStatus park(ToolCall& call);
};

// The result cache of a cacheable tool: a hit answers the call.
class ResultCacheStage : public GatewayStage {
 public:
  using GatewayStage::GatewayStage;
  StageStatus Run(ToolCall& call) override;
};

// The upstream call of the enabled road.
class UpstreamStage : public Stage {
 public:
  StageStatus Run(ToolCall& call) override;
};

// The secret scan of the result: redact, hold for a decision, block or only record.
class ScanStage : public GatewayStage {
 public:
  using GatewayStage::GatewayStage;
  StageStatus Run(ToolCall& call) override;
};

// The ALLOW row, the team receipt and the per-server log line; answers with the upstream's
// (possibly redacted) result and error.
class AllowAuditStage : public GatewayStage {
 public:
  using GatewayStage::GatewayStage;
  StageStatus Run(ToolCall& call) override;
};

// Holds the call for a person's decision (a PendingApproval of the call, offered to the activity
// feed as "pending_approval", with a desktop notification when asked) and returns the decision.
// Without an interception engine nobody can decide: "deny".
struct HeldDecision {
  std::string ref;
  intercept::Decision decision;
};
HeldDecision HoldForDecision(Gateway& gw, const ToolCall& call, std::string_view eventType, bool notifyDesktop);

}  // namespace corvd::gateway
