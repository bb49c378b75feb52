// Identity rules and just-in-time provisioning: the enabled rules choose a ruleset for an
// identity at its first sign-in, and its row in guard_clients keeps that choice.
#include <algorithm>

#include "base/json.hpp"
#include "base/uuid.hpp"
#include "db/conn.hpp"
#include "db/queries_guard_oauth.hpp"
#include "guard/oauth_server.hpp"
#include "guard/oauth_util.hpp"

namespace corvd::guard {

namespace json = boost::json;

namespace {

constexpr std::string_view kOperatorMessage = "operator must be one of: equals, contains, ends_with, starts_with";

// Accepts the same names as matchOperator, which returns false for others: a name added only here
// could be stored but would never match.
bool KnownOperator(std::string_view op) {
  return op == "equals" || op == "contains" || op == "ends_with" || op == "starts_with";
}

json::object RuleJSON(const db::GuardIdentityRuleRow& r) {
  return json::object{{"id", r.id},           {"claim_key", r.claim_key},   {"operator", r.op},
                      {"value", r.value},     {"ruleset_id", r.ruleset_id}, {"priority", r.priority},
                      {"enabled", r.enabled}, {"created_at", r.created_at}};
}

// Reads the members of a create or update body; false when one has the wrong kind.
bool ReadRule(const json::object& o, db::GuardIdentityRuleRow& r, bool& hasPriority, bool& hasEnabled) {
  // An absent or null member leaves its field untouched, here empty, so callers cannot tell it
  // from an explicit "". Create refuses such an empty field, update takes it as no change.
  for (auto [key, out] : {std::pair{"claim_key", &r.claim_key}, std::pair{"operator", &r.op},
                          std::pair{"value", &r.value}, std::pair{"ruleset_id", &r.ruleset_id}}) {
    const auto* v = o.if_contains(key);
    if (!v || v->is_null()) continue;
    if (!v->is_string()) return false;
    *out = v->as_string();
  }
  // Zero is a meaningful value for both numbers, so a flag records that the member was given.
  for (auto [key, out, has] :
       {std::tuple{"priority", &r.priority, &hasPriority}, std::tuple{"enabled", &r.enabled, &hasEnabled}}) {
    const auto* v = o.if_contains(key);
    if (!v || v->is_null()) continue;
    // Only JSON integers pass, for enabled too: true or 1.5 makes the whole body invalid.
    if (!v->is_int64() && !v->is_uint64()) return false;
    *out = v->to_number<int64_t>();
    *has = true;
  }
  return true;
}

}  // namespace

bool matchOperator(std::string_view op, std::string_view actual, std::string_view expected) {
  if (op == "equals") return actual == expected;
  if (op == "contains") return actual.find(expected) != std::string_view::npos;
  if (op == "ends_with") return actual.ends_with(expected);
  if (op == "starts_with") return actual.starts_with(expected);
  return false;
}

std::string EvaluateRules(std::vector<IdentityRule> rules, const std::map<std::string, std::string>& claims,
                          std::string_view defaultRuleset) {
  // The lowest number is tried first, and the stable sort keeps the incoming order among equals:
  // priorities 10, 5, 5 try the two fives as given, then the 10. The first match ends the search.
  std::stable_sort(rules.begin(), rules.end(), [](const auto& a, const auto& b) { return a.Priority < b.Priority; });
  for (const auto& rule : rules) {
    auto it = claims.find(rule.ClaimKey);
    // A rule on a claim the identity lacks is skipped, whatever its operator.
    if (it == claims.end()) continue;
    if (matchOperator(rule.Operator, it->second, rule.Value)) return rule.RulesetID;
  }
  return std::string(defaultRuleset);
}

// Picks a ruleset from the rules, writes the identity's row, then returns what the row holds. Only
// a failed write fails the sign-in; trouble loading rules or reading back is logged and a fallback
// used.
base::Result<std::string> OAuthAS::jitProvision(const base::Context& ctx, const ProviderIdentity& id) {
  std::map<std::string, std::string> claims = id.extra;
  // Set after the copy of extra, so an extra claim called "email" or "sub" cannot replace the
  // identity's own fields in rule matching.
  claims["email"] = id.email;
  claims["sub"] = id.subject;
  db::GuardOAuthQueries q(engine_.DB());
  std::vector<IdentityRule> rules;
  // When loading fails, rules stays empty and EvaluateRules returns the engine's default ruleset,
  // which is then the one offered to ProvisionIdentity below.
  if (auto rows = q.ListEnabledIdentityRules(ctx)) {
    for (const auto& r : *rows) rules.push_back({r.id, r.claim_key, r.op, r.value, r.ruleset_id, r.priority});
  } else {
    engine_.Logger()(audit::Level::Warn, "jit provision: load rules (non-fatal)",
                     {{"err", "load identity rules: " + rows.error().Message()}});
  }
  std::string chosen = EvaluateRules(std::move(rules), claims, engine_.RulesetID());
  if (auto st = q.ProvisionIdentity(ctx, base::NewUUIDv4(), id.subject, id.issuer, chosen); !st)
    return base::WrapFail("jit provision: upsert guard_clients", st.error());
  // The stored ruleset wins over the one just chosen: if the row holds "a" and the rules now give
  // "b", the result is "a". A missing row is not worth a warning.
  auto kept = q.GetIdentityRuleset(ctx, id.subject, id.issuer);
  if (!kept && !db::IsNoRows(kept.error()))
    engine_.Logger()(audit::Level::Warn, "jit provision: read back ruleset (non-fatal)",
                     {{"err", kept.error().Message()}});
  if (kept && !kept->empty()) return *kept;
  return chosen.empty() ? engine_.RulesetID() : chosen;
}

std::string OAuthAS::currentRuleset(const base::Context& ctx, std::string_view sub, std::string_view idpIss,
                                    std::string_view recorded, db::DBTX* store) {
  // The row is keyed by subject and issuer together, so both are needed for the lookup. A failed
  // query, no row or an empty ruleset falls back to recorded without an error. A null store means
  // the engine's own database.
  if (!sub.empty() && !idpIss.empty())
    if (auto rs = db::GuardOAuthQueries(store ? *store : engine_.DB()).GetIdentityRuleset(ctx, sub, idpIss);
        rs && !rs->empty())
      return *rs;
  return std::string(recorded);
}

void OAuthAS::ListIdentityRules(http::ResponseWriter& w, http::Request& r) {
  auto rows = db::GuardOAuthQueries(engine_.DB()).ListIdentityRules(r.Context());
  if (!rows) return WriteJSONReply(w, 500, json::object{{"error", "query failed"}});
  // With no rules the reply is an empty array, not null.
  json::array out;
  for (const auto& row : *rows) out.push_back(RuleJSON(row));
  WriteJSONReply(w, 200, out);
}

// Checks run from body shape to required fields to operator, and nothing is written until all
// pass. The two flags are not consulted here: an absent priority or enabled keeps the row type's
// initial value.
void OAuthAS::CreateIdentityRule(http::ResponseWriter& w, http::Request& r) {
  auto body = ReadJSONBody(r);
  db::GuardIdentityRuleRow rule;
  bool hasPriority = false, hasEnabled = false;
  if (!body || !body->is_object() || !ReadRule(body->as_object(), rule, hasPriority, hasEnabled))
    return WriteTextError(w, 400, "invalid json");
  if (rule.claim_key.empty() || rule.value.empty() || rule.ruleset_id.empty())
    return WriteTextError(w, 400, "claim_key, value, and ruleset_id are required");
  // A missing operator is still empty here, so it is refused with this message rather than the one
  // above.
  if (!KnownOperator(rule.op)) return WriteTextError(w, 400, kOperatorMessage);
  // ReadRule ignores an "id" in the body; the identifier is assigned here.
  rule.id = base::NewUUIDv4();
  db::GuardOAuthQueries q(engine_.DB());
  if (auto st = q.InsertIdentityRule(r.Context(), rule); !st)
    return WriteJSONReply(w, 500, json::object{{"error", st.error().Message()}});
  // Rereading picks up what the database holds, such as created_at. The insert has already
  // succeeded, so a failed reread still answers 201, with the row as built here.
  if (auto stored = q.GetIdentityRule(r.Context(), rule.id)) rule = *stored;
  WriteJSONReply(w, 201, RuleJSON(rule));
}

// Works as a partial update: the stored rule is loaded, the given members are laid over it and the
// whole row is written back.
void OAuthAS::UpdateIdentityRule(http::ResponseWriter& w, http::Request& r) {
  auto body = ReadJSONBody(r);
  db::GuardIdentityRuleRow req;
  bool hasPriority = false, hasEnabled = false;
  if (!body || !body->is_object() || !ReadRule(body->as_object(), req, hasPriority, hasEnabled))
    return WriteTextError(w, 400, "invalid json");
  // An empty operator means no change, so only a given one is checked.
  if (!req.op.empty() && !KnownOperator(req.op)) return WriteTextError(w, 400, kOperatorMessage);
  db::GuardOAuthQueries q(engine_.DB());
  auto rule = q.GetIdentityRule(r.Context(), r.Param("rule_id"));
  if (!rule) {
    if (db::IsNoRows(rule.error())) return WriteTextError(w, 404, "rule not found");
    return WriteJSONReply(w, 500, json::object{{"error", "query failed"}});
  }
  if (!req.claim_key.empty()) rule->claim_key = req.claim_key;
  if (!req.op.empty()) rule->op = req.op;
  if (!req.value.empty()) rule->value = req.value;
  if (!req.ruleset_id.empty()) rule->ruleset_id = req.ruleset_id;
  // The flag decides, not the value: {"enabled":0} switches a rule off, while a body without
  // enabled leaves it alone.
  if (hasPriority) rule->priority = req.priority;
  if (hasEnabled) rule->enabled = req.enabled;
  if (auto st = q.UpdateIdentityRule(r.Context(), *rule); !st) {
    // The rule can be deleted between the read and this write, so a missing row is a 404 here as
    // well.
    if (db::IsNoRows(st.error())) return WriteTextError(w, 404, "rule not found");
    return WriteJSONReply(w, 500, json::object{{"error", st.error().Message()}});
  }
  WriteJSONReply(w, 200, RuleJSON(*rule));
}

void OAuthAS::DeleteIdentityRule(http::ResponseWriter& w, http::Request& r) {
  auto st = db::GuardOAuthQueries(engine_.DB()).DeleteIdentityRule(r.Context(), r.Param("rule_id"));
  if (!st) {
    // A missing rule answers 404, kept apart from a database failure, which answers 500 without
    // its details.
    if (db::IsNoRows(st.error())) return WriteTextError(w, 404, "rule not found");
    return WriteJSONReply(w, 500, json::object{{"error", "delete failed"}});
  }
  w.WriteHeader(204);
}

}  // namespace corvd::guard
