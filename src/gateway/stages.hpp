#pragma once
// The stages of the tool-call road, in the order policy_step.cpp chains them. Each holds only
// the ports it uses; everything about one call lives in its ToolCall.
#include "gateway/road_ports.hpp"
#include "gateway/tool_call.hpp"

namespace corvd::gateway {

// The tool's effective mode: policy, then a team capability, then its integrity status.
class EffectiveModeStage : public Stage {
 public:
  explicit EffectiveModeStage(ModePort& modes) : modes_(modes) {}
  StageStatus Run(ToolCall& call) override;

 private:
  ModePort& modes_;
};

// The arguments text (with the LLM correlation id of an exec session's model turn) and the
// organisation.
class CallContextStage : public Stage {
 public:
  explicit CallContextStage(CallSessions& sessions) : sessions_(sessions) {}
  StageStatus Run(ToolCall& call) override;

 private:
  CallSessions& sessions_;
};

// Refuses the call with message: the row (its reason set here) goes to the audit, a "DENY"
// event to the road's listeners, and the message to the caller.
StageStatus RefuseCall(ToolCall& call, AuditSink& audit, RoadEvents& events, audit::AuditEntry row,
                       std::string message);

// A server whose environment names a vault secret that is not set refuses every call.
class MissingSecretStage : public Stage {
 public:
  MissingSecretStage(ServerSecrets& secrets, AuditSink& audit, RoadEvents& events)
      : secrets_(secrets), audit_(audit), events_(events) {}
  StageStatus Run(ToolCall& call) override;

 private:
  ServerSecrets& secrets_;
  AuditSink& audit_;
  RoadEvents& events_;
};

// Governance is not the governed agent's to change: a call from inside an exec session (through
// its door) to a control-plane tool that decides held calls or changes modes, servers, rulesets,
// tokens or the command list is refused whatever its mode, as the REST routes that do the same
// are refused to it.
class SandboxedGovernanceWriteStage : public Stage {
 public:
  SandboxedGovernanceWriteStage(AuditSink& audit, RoadEvents& events) : audit_(audit), events_(events) {}
  StageStatus Run(ToolCall& call) override;

 private:
  AuditSink& audit_;
  RoadEvents& events_;
};

// Mode "disabled" refuses the call.
class DisabledStage : public Stage {
 public:
  DisabledStage(AuditSink& audit, RoadEvents& events) : audit_(audit), events_(events) {}
  StageStatus Run(ToolCall& call) override;

 private:
  AuditSink& audit_;
  RoadEvents& events_;
};

// Mode "approval": passed on at once under the log-only switch, else held until a person
// decides, the time-out passes or the client goes away. A denial answers here; an approved
// call goes on to the upstream and the audit.
class ApprovalStage : public Stage {
 public:
  ApprovalStage(ModePort& modes, ApprovalDesk& desk, AuditSink& audit) : modes_(modes), desk_(desk), audit_(audit) {}
  StageStatus Run(ToolCall& call) override;

 private:
  ModePort& modes_;
  ApprovalDesk& desk_;
  AuditSink& audit_;
};

// The result cache of a cacheable tool on the enabled road: a hit answers the call, and leaves
// the audit row and log line of a call sent upstream, its reason naming the cache.
class ResultCacheStage : public Stage {
 public:
  ResultCacheStage(optimizer::Optimizer& optimizer, ServerSecrets& secrets, AuditSink& audit, RoadEvents& events)
      : optimizer_(optimizer), secrets_(secrets), audit_(audit), events_(events) {}
  StageStatus Run(ToolCall& call) override;

 private:
  optimizer::Optimizer& optimizer_;
  ServerSecrets& secrets_;
  AuditSink& audit_;
  RoadEvents& events_;
};

// The reason an audit row gives for a call answered from the result cache.
inline constexpr std::string_view kServedFromCacheReason = "served from the result cache";

// The upstream call, of every road that gets here.
class UpstreamStage : public Stage {
 public:
  StageStatus Run(ToolCall& call) override;
};

// The secret scan of an enabled call's result: redact, hold for a decision, block or only
// record. Results of calls a person approved (or the log-only switch passed) are not scanned.
class ScanStage : public Stage {
 public:
  ScanStage(ResultScanner& scanner, ApprovalDesk& desk, AuditSink& audit, RoadEvents& events)
      : scanner_(scanner), desk_(desk), audit_(audit), events_(events) {}
  StageStatus Run(ToolCall& call) override;

 private:
  ResultScanner& scanner_;
  ApprovalDesk& desk_;
  AuditSink& audit_;
  RoadEvents& events_;
};

// The end of every road that reached the upstream: the audit row of the road taken and the
// per-server log lines of the enabled road; answers with the upstream's (possibly redacted or
// approval-marked) result or error.
class AuditStage : public Stage {
 public:
  AuditStage(AuditSink& audit, RoadEvents& events) : audit_(audit), events_(events) {}
  StageStatus Run(ToolCall& call) override;

 private:
  StageStatus approved(ToolCall& call);
  AuditSink& audit_;
  RoadEvents& events_;
};

// The HoldRequest of a call.
HoldRequest HoldFor(const ToolCall& call, std::string_view eventType);

}  // namespace corvd::gateway
