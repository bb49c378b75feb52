// The native tools' governance: the mode of a tool before its call (parking it for a person
// when the mode says so) and the audit row after it, tied to the LLM call that asked for it.
#include "audit/chain.hpp"
#include "audit/engine.hpp"
#include "base/log.hpp"
#include "base/strings.hpp"
#include "base/uuid.hpp"
#include "db/conn.hpp"
#include "db/llm_call_lookups.hpp"
#include "db/queries_audit.hpp"
#include "gateway/context.hpp"
#include "gateway/native_filters.hpp"
#include "gateway/road_ports.hpp"
#include "intercept/approval.hpp"
#include "policy/engine.hpp"

namespace corvd::gateway {

namespace {

constexpr auto kCorrelationTimeout = std::chrono::seconds(5);

base::Error ToolNameRequired() {
  return base::Error("tool_name is required", base::ErrorKind::InvalidArgument);
}

}  // namespace

base::Result<ToolsGovernanceCheckResponse> NativeFilters::ToolsGovernanceCheck(const base::Context& ctx,
                                                                               const ToolsGovernanceCheckRequest& req) {
  if (req.tool_name.empty()) return std::unexpected(ToolNameRequired());
  std::string rulesetId = req.ruleset_id;
  std::string execSessionId = req.exec_session_id;
  // Through a door the session is the door's, and its ruleset that of the profile exec recorded
  // for it, whatever the body names.
  if (std::string door = DoorSessionOf(ctx); !door.empty()) {
    execSessionId = std::move(door);
    if (auto rec = execSessions_.Get(execSessionId)) rulesetId = std::string(ProfileRulesetID(rec->Profile));
  }
  if (!execSessionId.empty())
    if (auto rec = execSessions_.Get(execSessionId); rec && !rec->RulesetID.empty()) rulesetId = rec->RulesetID;
  if (rulesetId.empty()) rulesetId = kPersonalRulesetID;

  const std::string mode = policy_.GetToolMode(rulesetId, kNativeToolsServerID, req.tool_name);
  if (mode == policy::kModeDisabled || mode == policy::kModeEnabled) return ToolsGovernanceCheckResponse{mode};
  if (mode != policy::kModeApproval)
    return std::unexpected(
        base::Error("tools-governance: unknown tool mode " + base::Quote(mode), base::ErrorKind::Internal));

  // Without an interception engine nobody can decide, so the call is refused.
  if (!intercept_) return ToolsGovernanceCheckResponse{mode, std::string(intercept::kDecisionDeny), std::nullopt};
  auto held = desk_.Hold(ctx,
                         {std::string(kNativeToolsServerID), req.tool_name, req.arguments, rulesetId,
                          std::string(intercept::kEventOutboundCall)},
                         true);
  ToolsGovernanceCheckResponse out{mode};
  if (!held.decision.Kind.empty()) out.decision = held.decision.Kind;
  if (!held.decision.ApprovalMethod.empty()) out.approval_method = held.decision.ApprovalMethod;
  return out;
}

base::Status NativeFilters::ToolsGovernanceAudit(const base::Context& ctx, const ToolsGovernanceAuditRequest& req) {
  if (req.tool_name.empty()) return std::unexpected(ToolNameRequired());
  audit::AuditEntry entry;
  entry.Type = "audit";
  entry.ID = base::NewUUIDv4();
  entry.ServerID = kNativeToolsServerID;
  entry.ToolName = req.tool_name;
  entry.Arguments = req.arguments;
  entry.Decision = req.decision;
  entry.AccessMode = req.access_mode;
  entry.Direction = "outbound";
  // Through a door the row is the door's session's, whatever the body names.
  const std::string door = DoorSessionOf(ctx);
  entry.ExecSessionID = door.empty() ? req.exec_session_id : door;
  entry.LLMToolUseID = req.llm_tool_use_id;

  db::Pool* writePool = database_ ? &database_->Write() : dynamic_cast<db::Pool*>(dbWrite_.get());
  if (!req.llm_tool_use_id.empty() && writePool) {
    auto [lookupCtx, release] = base::WithTimeout(ctx, kCorrelationTimeout);
    db::DBTX& reader = database_ ? static_cast<db::DBTX&>(database_->Read()) : *writePool;
    auto call = db::GetLLMCallByToolUseID(lookupCtx, reader, entry.ExecSessionID, req.llm_tool_use_id);
    release();
    if (call) {
      auto recorded = db::RecordedArgsHash(call->tool_use_ids_json, req.llm_tool_use_id);
      if (recorded && !recorded->empty() && !req.args_hash.empty() && *recorded != req.args_hash) {
        base::log::Printf(
            "[corvd] CORRELATION MISMATCH: tool={} exec_session={} tool_use_id={} recorded_hash={} received_hash={}",
            req.tool_name, entry.ExecSessionID, req.llm_tool_use_id, *recorded, req.args_hash);
        entry.CorrelationMismatch = true;
      }
    } else if (!db::IsNoRows(call.error())) {
      base::log::Printf("[corvd] tools-governance/audit: correlation lookup warning: {}", call.error().Message());
    }
  }

  auto queue = [&](std::string_view step, const base::Error& err) {
    base::log::Printf("[corvd] tools-governance/audit: {} failed: {} — using LogAsync fallback", step, err.Message());
    if (audit_) audit_->LogAsync(entry);
  };
  if (!writePool) {
    if (audit_) audit_->LogAsync(entry);
    return base::Ok();
  }
  auto tx = writePool->BeginTx(ctx);
  if (!tx) {
    queue("begin tx", tx.error());
    return base::Ok();
  }
  // The link is read inside the transaction, so no other audit row lands between read and insert.
  auto row = audit::ToInsertParams(entry, audit::ComputeAuditPrevHash(ctx, **tx));
  if (auto st = db::AuditQueries(**tx).InsertAuditEntry(ctx, row); !st) {
    (void)(*tx)->Rollback();
    queue("insert", st.error());
    return base::Ok();
  }
  if (auto st = (*tx)->Commit(); !st) {
    queue("commit", st.error());
    return base::Ok();
  }
  entry.PrevHash = row.prev_hash;
  if (audit_) audit_->NotifySubscribers(entry);
  return base::Ok();
}

}  // namespace corvd::gateway
