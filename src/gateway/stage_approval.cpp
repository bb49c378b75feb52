// Mode "approval". Under the log-only switch the call goes on at once (the audit stage records
// it as such); otherwise it is held until a person approves (once or always), denies, the
// approval time-out passes or the client goes away.
#include <fmt/format.h>

#include "gateway/call_audit.hpp"
#include "gateway/stages.hpp"
#include "intercept/texts.hpp"
#include "policy/engine.hpp"

namespace corvd::gateway {

HoldRequest HoldFor(const ToolCall& call, std::string_view eventType) {
  return {call.serverId, std::string(call.Tool()), call.argsText, call.RulesetId(), std::string(eventType)};
}

StageStatus ApprovalStage::Run(ToolCall& call) {
  if (call.mode != policy::kModeApproval) return StageStatus::Continue;
  if (modes_.LogOnly()) {
    desk_.NotifyOnly(HoldFor(call, ""));
    call.road = Road::LogOnly;
    return StageStatus::Continue;
  }

  auto [ref, d] = desk_.Hold(call.ctx, HoldFor(call, ""), true);
  const bool always = d.Kind == intercept::kDecisionAlwaysAllow;
  // The hold ends without a person's decision (no method) when the client goes away: its row
  // says so, and is neither a denial nor a blocked threat.
  if (d.Kind == intercept::kDecisionDeny && d.ApprovalMethod.empty() && call.ctx.Done()) {
    std::string text = fmt::format("Client cancelled the call while it awaited approval ({})", ref);
    audit::AuditEntry row = CallEntry(call, kDecisionCancelled, call.mode);
    row.DenyReason = text;
    audit_.Queue(std::move(row));
    call.Respond(mcp::CallToolResult::Error(text), Road::Refused);
    return StageStatus::Respond;
  }
  if (d.Kind != intercept::kDecisionApprove && !always) {
    std::string text = intercept::DenialMessage(d.Kind, ref);
    audit::AuditEntry row = CallEntry(call, kDecisionDeny, call.mode);
    row.DenyReason = text;
    audit_.Queue(std::move(row));
    call.Respond(mcp::CallToolResult::Error(text), Road::Refused);
    return StageStatus::Respond;
  }
  // The override outlives the call and is set before the upstream is asked.
  if (always) modes_.AlwaysAllow(call.RulesetId(), call.serverId, std::string(call.Tool()));
  call.approval = Approval{ref, d.ApprovalMethod, always};
  call.road = Road::Approved;
  return StageStatus::Continue;
}

}  // namespace corvd::gateway
