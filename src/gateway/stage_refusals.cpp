// The two refusals before any approval: a server whose environment names a vault secret that
// is not set (so such a call is never held), and a disabled tool.
#include "base/strings.hpp"
#include "gateway/call_audit.hpp"
#include "gateway/stages.hpp"
#include "policy/engine.hpp"

namespace corvd::gateway {

namespace {

constexpr std::string_view kMissingSecretMode = "missing-secret-blocked";

}  // namespace

StageStatus RefuseCall(ToolCall& call, AuditSink& audit, RoadEvents& events, audit::AuditEntry row,
                       std::string message) {
  row.DenyReason = message;
  audit.Queue(std::move(row));
  events.ToolEvent(call.serverId, call.Tool(), "DENY");
  call.Fail(std::move(message));
  return StageStatus::Respond;
}

StageStatus MissingSecretStage::Run(ToolCall& call) {
  auto text = secrets_.MissingSecret(call.ctx, call.serverId);
  if (!text) return StageStatus::Continue;
  std::string message = "corvd: " + *text;
  audit::AuditEntry row;
  row.Type = "audit";
  row.ServerID = call.serverId;
  row.ToolName = std::string(call.Tool());
  row.Decision = std::string(kDecisionDeny);
  row.AccessMode = std::string(kMissingSecretMode);
  row.SessionID = call.SessionId();
  return RefuseCall(call, audit_, events_, std::move(row), std::move(message));
}

StageStatus DisabledStage::Run(ToolCall& call) {
  if (call.mode != policy::kModeDisabled) return StageStatus::Continue;
  std::string message = "tool " + base::Quote(call.Tool()) + " is disabled by governance policy";
  return RefuseCall(call, audit_, events_, CallEntry(call, kDecisionDeny, call.mode), std::move(message));
}

}  // namespace corvd::gateway
