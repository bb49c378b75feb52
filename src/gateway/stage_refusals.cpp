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

StageStatus MissingSecretStage::Run(ToolCall& call) {
  auto text = secrets_.MissingSecret(call.ctx, call.serverId);
  if (!text) return StageStatus::Continue;
  std::string message = "corvd: " + *text;
  audit::AuditEntry row;
  row.Type = "audit";
  row.ServerID = call.serverId;
  row.ToolName = std::string(call.Tool());
  row.Decision = std::string(kDecisionDeny);
  row.DenyReason = message;
  row.AccessMode = std::string(kMissingSecretMode);
  row.SessionID = call.SessionId();
  audit_.Queue(std::move(row));
  events_.ToolEvent(call.serverId, call.Tool(), "DENY");
  call.Fail(std::move(message));
  return StageStatus::Respond;
}

StageStatus DisabledStage::Run(ToolCall& call) {
  if (call.mode != policy::kModeDisabled) return StageStatus::Continue;
  std::string message = "tool " + base::Quote(call.Tool()) + " is disabled by governance policy";
  audit::AuditEntry row = CallEntry(call, kDecisionDeny, call.mode);
  row.DenyReason = message;
  audit_.Queue(std::move(row));
  events_.ToolEvent(call.serverId, call.Tool(), "DENY");
  call.Fail(std::move(message));
  return StageStatus::Respond;
}

}  // namespace corvd::gateway
