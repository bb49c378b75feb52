// Mode "approval". Under the log-only switch the call goes upstream at once and is only
// recorded; otherwise it is held until a person approves (once or always), denies, the
// approval time-out passes or the client goes away.
#include <boost/json.hpp>
#include <thread>

#include "base/uuid.hpp"
#include "db/queries.hpp"
#include "gateway/call_audit.hpp"
#include "gateway/gateway.hpp"
#include "gateway/stages.hpp"
#include "intercept/engine.hpp"
#include "intercept/texts.hpp"
#include "notify/notifier.hpp"
#include "policy/engine.hpp"

namespace corvd::gateway {

namespace {

constexpr std::string_view kLogOnlyMode = "approval-log-only";

// The desktop toast waits for its buttons on the thread that raised it, and touches nothing of
// the gateway: it runs on a thread of its own that nobody waits for.
void NotifyDesktop(const intercept::PendingApproval& approval, int port) {
  std::thread([approval, port] { notify::SendApprovalNotification(approval, port); }).detach();
}

}  // namespace

HeldDecision HoldForDecision(Gateway& gw, const ToolCall& call, std::string_view eventType, bool notifyDesktop) {
  auto* engine = gw.InterceptEng();
  if (!engine) return {intercept::GenerateRef(), {std::string(intercept::kDecisionDeny), ""}};
  intercept::PendingApproval approval;
  approval.Ref = engine->NextRef();
  approval.ServerID = call.serverId;
  approval.ToolName = std::string(call.Tool());
  approval.Arguments = call.argsText;
  approval.RulesetID = call.rulesetId;
  approval.CreatedAt = std::chrono::system_clock::now();
  approval.ExpiresAt = approval.CreatedAt + std::chrono::duration_cast<base::TimePoint::duration>(engine->Timeout());
  approval.EventType = std::string(eventType);
  if (notifyDesktop) NotifyDesktop(approval, gw.GatewayPort());
  gw.sendHub("pending_approval", intercept::ToJson(approval));
  return {approval.Ref, engine->Park(call.ctx, approval)};
}

StageStatus ApprovalStage::Run(ToolCall& call) {
  if (call.mode != policy::kModeApproval) return StageStatus::Continue;
  return gw_.LogOnlyMode() ? logOnly(call) : park(call);
}

StageStatus ApprovalStage::logOnly(ToolCall& call) {
  auto result = CallUpstream(call);
  QueueAudit(gw_, CallEntry(call, kDecisionAllow, kLogOnlyMode));
  intercept::PendingApproval approval;
  approval.Ref = intercept::GenerateRef();
  approval.ServerID = call.serverId;
  approval.ToolName = std::string(call.Tool());
  approval.Arguments = call.argsText;
  NotifyDesktop(approval, gw_.GatewayPort());
  call.Respond(std::move(result), Road::LogOnly);
  return StageStatus::Respond;
}

StageStatus ApprovalStage::park(ToolCall& call) {
  auto [ref, d] = HoldForDecision(gw_, call, "", true);
  const bool always = d.Kind == intercept::kDecisionAlwaysAllow;
  if (d.Kind != intercept::kDecisionApprove && !always) {
    std::string text = intercept::DenialMessage(d.Kind, ref);
    audit::AuditEntry row = CallEntry(call, kDecisionDeny, call.mode);
    row.DenyReason = text;
    QueueAudit(gw_, std::move(row));
    call.Respond(mcp::CallToolResult::Error(text), Road::Refused);
    return StageStatus::Respond;
  }
  if (always) {
    // The override outlives the call: in memory at once, in the ruleset shortly after.
    gw_.CallTasks().Go([&gw = gw_, ruleset = call.rulesetId, server = call.serverId, tool = std::string(call.Tool())] {
      gw.Policy()->SetToolOverride(ruleset, server, tool, policy::kModeEnabled);
      if (auto* db = gw.DBWrite())
        (void)db::Queries(*db).UpsertToolOverride(base::Context::Background(), base::NewUUIDv4(), ruleset, server, tool,
                                                  policy::kModeEnabled);
    });
  }
  auto result = CallUpstream(call);
  if (!result) {
    call.Respond(std::move(result), Road::Refused);
    return StageStatus::Respond;
  }
  intercept::PrependApprovalPrefix(&*result, ref);
  if (auto st = AuditApprovedCall(gw_, call, always ? kDecisionAlwaysAllow : kDecisionApprove, d.ApprovalMethod); !st) {
    call.Fail(st.error().Message());
    return StageStatus::Respond;
  }
  call.Respond(std::move(result), Road::Approved);
  return StageStatus::Respond;
}

}  // namespace corvd::gateway
