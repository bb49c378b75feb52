/*
 * Stores requests for tool access, lists them and carries out the operator's decision, which on
 * approval binds a ruleset to the requester. The tool list is kept as JSON text, written by one
 * helper on creation and parsed back when listing, with null standing for no list. A decision must
 * win the request's row before the identity rule and the identity's ruleset are written, so a
 * second decision stops short of both. The audit entry comes last, so a call that returns an error
 * logs none.
 */
#include "guard/access_requests.hpp"

#include "audit/engine.hpp"
#include "base/json.hpp"
#include "base/strings.hpp"
#include "base/uuid.hpp"
#include "db/conn.hpp"
#include "db/queries_guard_oauth.hpp"
#include "db/queries_guard_zaza.hpp"
#include "guard/identity_claims.hpp"

namespace corvd::guard {

namespace json = boost::json;

namespace {

// A null engine turns logging off. The access request's id goes into SessionID, so the creation
// and the decision of one request can be matched by that field.
void Audit(audit::AuditEngine* engine, std::string_view tool, const json::object& args, std::string_view decision,
           std::string_view reason, std::string_view requestID) {
  if (!engine) return;
  audit::AuditEntry e;
  e.ID = base::NewUUIDv4();
  e.ToolName = tool;
  e.Arguments = base::json::Marshal(args);
  e.Decision = decision;
  e.DenyReason = reason;
  e.AccessMode = "guard-inbound";
  e.SessionID = requestID;
  e.Direction = "inbound";
  engine->LogAsync(std::move(e));
}

// No list becomes JSON null and an empty list becomes [], so the two stay apart in the stored text
// and when it is read back.
json::value ToolsJSON(const std::optional<std::vector<std::string>>& tools) {
  if (!tools) return nullptr;
  json::array a;
  for (const auto& t : *tools) a.emplace_back(t);
  return a;
}

}  // namespace

json::object ToJSON(const AccessRequest& r) {
  json::object o;
  o["id"] = r.id;
  o["requester_sub"] = r.requester_sub;
  o["requester_iss"] = r.requester_iss;
  o["requester_email"] = r.requester_email;
  o["requested_tools"] = ToolsJSON(r.requested_tools);
  o["message"] = r.message;
  o["status"] = r.status;
  o["decided_by"] = r.decided_by;
  // The listing turns a database NULL into an empty string, so empty means unset here and the key
  // is dropped.
  if (!r.decided_at.empty()) o["decided_at"] = r.decided_at;
  if (!r.approved_ruleset_id.empty()) o["approved_ruleset_id"] = r.approved_ruleset_id;
  o["created_at"] = r.created_at;
  return o;
}

base::Result<std::string> CreateAccessRequest(const base::Context& ctx, db::DBTX& db, audit::AuditEngine* audit,
                                              const std::optional<ZAZASession>& session,
                                              const std::optional<std::vector<std::string>>& tools,
                                              std::string_view message) {
  // A session without a subject is refused too, since its row would name no requester.
  if (!session || session->Subject.empty()) return base::Fail(std::string(kAccessNeedsAuth));
  json::value toolsJSON = ToolsJSON(tools);
  std::string id = base::NewUUIDv4();
  // The provider's issuer names the identity; the token's own issuer is the guard.
  std::string iss = session->Claims ? ExtraText(*session->Claims, kIdpIssuerClaim) : std::string();
  // The token's issuer is only the fallback for a missing claim. Without claims iss stays empty
  // and the request is still stored.
  if (iss.empty() && session->Claims) iss = session->Claims->Issuer;
  if (auto st = db::GuardZAZAQueries(db).InsertGuardAccessRequest(ctx, id, session->Subject, iss, session->Email,
                                                                  base::json::Marshal(toolsJSON), message);
      !st)
    return base::WrapFail("insert access request", st.error());
  Audit(audit, "access_request_created",
        json::object{{"message", message},
                     {"request_id", id},
                     {"requested_tools", toolsJSON},
                     {"requester_email", session->Email}},
        "APPROVE", "", id);
  return id;
}

base::Result<std::vector<AccessRequest>> ListAccessRequests(const base::Context& ctx, db::DBTX& db,
                                                            std::string_view status) {
  auto rows = db::GuardZAZAQueries(db).ListGuardAccessRequests(ctx, status);
  if (!rows) return base::WrapFail("list access requests", rows.error());
  std::vector<AccessRequest> out;
  out.reserve(rows->size());
  for (auto& row : *rows) {
    AccessRequest r{.id = row.id,
                    .requester_sub = row.requester_sub,
                    .requester_iss = row.requester_iss,
                    .requester_email = row.requester_email,
                    .message = row.message,
                    .status = row.status,
                    .decided_by = row.decided_by,
                    .decided_at = row.decided_at.Valid ? row.decided_at.String : std::string(),
                    .approved_ruleset_id = row.approved_ruleset_id.Valid ? row.approved_ruleset_id.String : "",
                    .created_at = row.created_at};
    // Text that is over 1 MiB, nested too deeply or not JSON at all gives an empty list, not an
    // absent one; only a stored null gives nullopt.
    auto v = base::json::Parse(row.requested_tools, {.maxBytes = 1 << 20, .maxDepth = 8});
    if (v && v->is_null()) {
      r.requested_tools = std::nullopt;
    } else {
      r.requested_tools.emplace();
      if (v && v->is_array()) {
        for (const auto& t : v->as_array()) {
          if (!t.is_string()) {
            // One element that is no string voids the whole list: ["a", 1] gives an empty list,
            // not ["a"].
            r.requested_tools->clear();
            break;
          }
          r.requested_tools->emplace_back(t.as_string());
        }
      }
    }
    out.push_back(std::move(r));
  }
  return out;
}

base::Status DecideAccessRequest(const base::Context& ctx, db::DBTX& db, audit::AuditEngine* audit, std::string_view id,
                                 std::string_view decision, std::string_view rulesetID, std::string_view decider) {
  if (decision != "approved" && decision != "denied")
    return base::Fail("invalid decision " + base::Quote(decision) + ": must be 'approved' or 'denied'");
  // A denial stores NULL as the ruleset even if rulesetID was given; the audit entry still shows
  // the text as passed.
  const bool approved = decision == "approved";
  if (approved && rulesetID.empty()) return base::Fail(std::string(kAccessNeedsRuleset));
  db::GuardZAZAQueries q(db);
  // One statement decides, so of two operators deciding at once only one succeeds.
  auto decided = q.DecideGuardAccessRequest(
      ctx, decision, decider, approved ? db::NullString::Of(std::string(rulesetID)) : db::NullString{}, id);
  if (!decided) {
    // No row means an unknown id or a request decided earlier; the one statement cannot tell
    // which, so both share a message.
    if (db::IsNoRows(decided.error())) return base::Fail(std::string(kAccessNotFound));
    return base::WrapFail("decide access request", decided.error());
  }
  if (approved) {
    auto email = q.GetGuardAccessRequesterEmail(ctx, id);
    if (!email) return base::WrapFail("fetch requester email for approval", email.error());
    // Without an e-mail there is nothing for the rule to compare, so none is added; the identity
    // update below still runs.
    if (!email->empty()) {
      if (auto st = q.InsertGuardIdentityRule(ctx, base::NewUUIDv4(), "email", "equals", *email, rulesetID, 50); !st)
        return base::WrapFail("insert identity rule on approval", st.error());
    }
    // The rule only decides first sign-ins; an identity already provisioned takes the approved
    // ruleset here, so the next token it is issued carries it.
    db::GuardOAuthQueries oq(db);
    if (auto who = oq.GetAccessRequester(ctx, id))
      if (auto st = oq.SetIdentityRuleset(ctx, rulesetID, who->first, who->second); !st)
        return base::WrapFail("update identity ruleset on approval", st.error());
  }
  Audit(audit, "access_request_decided",
        json::object{{"decided_by", decider}, {"decision", decision}, {"request_id", id}, {"ruleset_id", rulesetID}},
        approved ? "ALLOW" : "DENY", decider, id);
  return base::Ok();
}

}  // namespace corvd::guard
