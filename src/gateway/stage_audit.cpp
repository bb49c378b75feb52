// The end of every road that reached the upstream. The enabled road: the ALLOW row (also for a
// failed upstream call, with what the scan found) and the per-server log lines. The log-only
// pass: its ALLOW row only. An approved call: an upstream failure is its answer, without a
// row; else the result, marked with the approval's reference, after its row is written.
#include "gateway/call_audit.hpp"
#include "gateway/stages.hpp"
#include "intercept/texts.hpp"

namespace corvd::gateway {

namespace {

constexpr std::string_view kLogOnlyMode = "approval-log-only";

}  // namespace

StageStatus AuditStage::Run(ToolCall& call) {
  if (!call.upstream) {
    call.Fail("gateway: tool call reached the audit without an upstream answer");
    return StageStatus::Respond;
  }
  if (call.road == Road::Approved) return approved(call);
  if (call.road == Road::LogOnly) {
    audit_.Queue(CallEntry(call, kDecisionAllow, kLogOnlyMode));
    call.Respond(std::move(*call.upstream), Road::LogOnly);
    return StageStatus::Respond;
  }

  audit::AuditEntry row = CallEntry(call, kDecisionAllow, call.mode);
  if (!call.patterns.empty()) {
    row.ScannerAction = call.scannerAction;
    row.SensitivePatterns = call.patterns;
  }
  audit_.Queue(std::move(row));
  // A session holding an organisation's capability token reports the call to it.
  events_.Receipt(*call.origin, call.serverId, call.Tool(), call.argsText);
  events_.ToolEvent(call.serverId, call.Tool(), "ALLOW");
  if (!call.patterns.empty()) events_.ScannerEvent(call.serverId, call.Tool(), call.scannerAction, call.patterns);
  call.Respond(std::move(*call.upstream), Road::Enabled);
  return StageStatus::Respond;
}

StageStatus AuditStage::approved(ToolCall& call) {
  base::Result<mcp::CallToolResult> result = std::move(*call.upstream);
  if (!result) {
    call.Respond(std::move(result), Road::Refused);
    return StageStatus::Respond;
  }
  const Approval& a = *call.approval;
  intercept::PrependApprovalPrefix(&*result, a.ref);
  if (auto st = audit_.WriteApproved(
          call.ctx, CallEntry(call, a.always ? kDecisionAlwaysAllow : kDecisionApprove, call.mode), a.method);
      !st) {
    call.Fail(st.error().Message());
    return StageStatus::Respond;
  }
  call.Respond(std::move(result), Road::Approved);
  return StageStatus::Respond;
}

}  // namespace corvd::gateway
