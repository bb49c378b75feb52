#pragma once
// The stages of the tool-call road, in the order policy_step.cpp chains them. Each holds only
// the gateway it serves; everything about one call lives in its ToolCall.
#include "gateway/tool_call.hpp"
#include "intercept/approval.hpp"

namespace corvd::gateway {

// The tool's effective mode: policy, then a team capability, then its integrity status.
class EffectiveModeStage : public Stage {
 public:
  explicit EffectiveModeStage(Gateway& gw) : gw_(gw) {}
  StageStatus Run(ToolCall& call) override;

 private:
  Gateway& gw_;
};

// Who calls (session, exec session), the arguments text (with the LLM correlation id of an
// exec session's model turn), the organisation.
class CallContextStage : public Stage {
 public:
  explicit CallContextStage(Gateway& gw) : gw_(gw) {}
  StageStatus Run(ToolCall& call) override;

 private:
  Gateway& gw_;
};

// A server whose environment names a vault secret that is not set refuses every call.
class MissingSecretStage : public Stage {
 public:
  explicit MissingSecretStage(Gateway& gw) : gw_(gw) {}
  StageStatus Run(ToolCall& call) override;

 private:
  Gateway& gw_;
};

// Mode "disabled" refuses the call.
class DisabledStage : public Stage {
 public:
  explicit DisabledStage(Gateway& gw) : gw_(gw) {}
  StageStatus Run(ToolCall& call) override;

 private:
  Gateway& gw_;
};

// Mode "approval": passed at once under the log-only switch, else held until a person decides,
// the time-out passes or the client goes away; an approved call is sent upstream here.
class ApprovalStage : public Stage {
 public:
  explicit ApprovalStage(Gateway& gw) : gw_(gw) {}
  StageStatus Run(ToolCall& call) override;

 private:
  StageStatus logOnly(ToolCall& call);
  StageStatus park(ToolCall& call);
  Gateway& gw_;
};

// The result cache of a cacheable tool: a hit answers the call.
class ResultCacheStage : public Stage {
 public:
  explicit ResultCacheStage(Gateway& gw) : gw_(gw) {}
  StageStatus Run(ToolCall& call) override;

 private:
  Gateway& gw_;
};

// The upstream call of the enabled road.
class UpstreamStage : public Stage {
 public:
  StageStatus Run(ToolCall& call) override;
};

// The secret scan of the result: redact, hold for a decision, block or only record.
class ScanStage : public Stage {
 public:
  explicit ScanStage(Gateway& gw) : gw_(gw) {}
  StageStatus Run(ToolCall& call) override;

 private:
  Gateway& gw_;
};

// The ALLOW row, the team receipt and the per-server log line; answers with the upstream's
// (possibly redacted) result and error.
class AllowAuditStage : public Stage {
 public:
  explicit AllowAuditStage(Gateway& gw) : gw_(gw) {}
  StageStatus Run(ToolCall& call) override;

 private:
  Gateway& gw_;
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
