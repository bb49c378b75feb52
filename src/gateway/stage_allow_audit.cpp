// The end of the enabled road: the ALLOW row (also for a failed upstream call, with what the
// scan found), the team receipt and the per-server log lines; the answer is the upstream's
// (possibly redacted) result or error.
#include "gateway/call_audit.hpp"
#include "gateway/gateway.hpp"
#include "gateway/stages.hpp"

namespace corvd::gateway {

StageStatus AllowAuditStage::Run(ToolCall& call) {
  audit::AuditEntry row = CallEntry(call, kDecisionAllow, call.mode);
  if (!call.patterns.empty()) {
    row.ScannerAction = call.scannerAction;
    row.SensitivePatterns = call.patterns;
  }
  QueueAudit(gw_, std::move(row));
  // Team receipts go to the organisation of a session's capability token (its jti and
  // organisation); no session holds one until team capability tokens are given to the gateway.
  gw_.logToolEvent(call.serverId, call.Tool(), "ALLOW");
  if (!call.patterns.empty()) gw_.logScannerEvent(call.serverId, call.Tool(), call.scannerAction, call.patterns);
  call.Respond(std::move(*call.upstream), Road::Enabled);
  return StageStatus::Respond;
}

}  // namespace corvd::gateway
