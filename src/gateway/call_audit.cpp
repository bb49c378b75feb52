#include "gateway/call_audit.hpp"

#include <algorithm>
#include <boost/json.hpp>

#include "audit/chain.hpp"
#include "audit/engine.hpp"
#include "base/json.hpp"
#include "base/uuid.hpp"
#include "db/pool.hpp"
#include "db/queries.hpp"
#include "db/tx.hpp"
#include "gateway/approval_token.hpp"
#include "gateway/gateway.hpp"
#include "gateway/slog.hpp"

namespace corvd::gateway {

namespace json = boost::json;

namespace {

json::value Sorted(const json::value& v) {
  if (v.is_array()) {
    json::array out;
    out.reserve(v.get_array().size());
    for (const auto& e : v.get_array()) out.push_back(Sorted(e));
    return out;
  }
  if (!v.is_object()) return v;
  std::vector<const json::key_value_pair*> members;
  for (const auto& kv : v.get_object()) members.push_back(&kv);
  std::sort(members.begin(), members.end(), [](auto* a, auto* b) { return a->key() < b->key(); });
  json::object out;
  out.reserve(members.size());
  for (const auto* kv : members) out[kv->key()] = Sorted(kv->value());
  return out;
}

}  // namespace

std::string ArgumentsText(const json::value& args) {
  return base::json::Marshal(Sorted(args));
}

audit::AuditEntry CallEntry(const ToolCall& call, std::string_view decision, std::string_view accessMode) {
  audit::AuditEntry e;
  e.Type = "audit";
  e.ServerID = call.serverId;
  e.ToolName = std::string(call.Tool());
  e.Arguments = call.argsText;
  e.Decision = std::string(decision);
  e.AccessMode = std::string(accessMode);
  e.SessionID = call.sessionId;
  e.OrgSubdomain = call.org;
  e.ExecSessionID = call.execSessionId;
  return e;
}

void QueueAudit(Gateway& gw, audit::AuditEntry entry) {
  if (auto* engine = gw.AuditEng()) engine->LogAsync(std::move(entry));
}

base::Status AuditApprovedCall(Gateway& gw, const ToolCall& call, std::string_view decision,
                               std::string_view approvalMethod) {
  auto* engine = gw.AuditEng();
  if (!engine) return base::Ok();
  const bool always = decision == kDecisionAlwaysAllow;
  const std::string_view what = always ? "always-allow call" : "approved call";

  audit::AuditEntry entry = CallEntry(call, decision, call.mode);
  entry.ID = base::NewUUIDv4();
  auto token = BuildGateApprovalToken(gw.CGPKeyStore(), call.Tool(), call.argsText, approvalMethod);

  auto* pool = gw.Database() ? &gw.Database()->Write() : dynamic_cast<db::Pool*>(gw.DBWrite());
  base::Result<std::unique_ptr<db::Tx>> tx =
      pool ? pool->BeginTx(call.ctx) : base::Result<std::unique_ptr<db::Tx>>(base::Fail("no write pool"));
  if (!tx) {
    Slog(SlogLevel::Warn, fmt::format("audit: failed to begin tx for {}", what),
         {{"error", json::value(tx.error().Message())}});
    engine->LogAsync(entry);
    return base::Ok();
  }
  db::InsertAuditEntryParams row = audit::ToInsertParams(entry, audit::ComputeAuditPrevHash(call.ctx, **tx));
  row.direction = "outbound";
  row.zaza_token = db::NullString::FromNonEmpty(token ? *token : std::string());
  if (auto st = db::Queries(**tx).InsertAuditEntry(call.ctx, row); !st) {
    (void)(*tx)->Rollback();
    return base::WrapFail(fmt::format("audit: failed to log {}", what), st.error());
  }
  if (auto st = (*tx)->Commit(); !st)
    return base::WrapFail(fmt::format("audit: failed to commit {} audit", what), st.error());
  engine->NotifySubscribers(entry);
  return base::Ok();
}

}  // namespace corvd::gateway
