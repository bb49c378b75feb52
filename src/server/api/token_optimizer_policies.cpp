// Token optimizer policies: listed, created, updated and deleted, and linked to rulesets. The
// handlers that change what a ruleset's settings are drop the gateway's cached settings, so the
// next call of an affected ruleset reads the store again.
#include <optional>

#include "db/queries_token_optimizer_policies.hpp"
#include "gateway/settings_changed.hpp"
#include "server/api/groups.hpp"
#include "server/helpers.hpp"
#include "server/server.hpp"

namespace corvd::server {

namespace {

// The JSON record in both directions: what list, create and get answer with, and the body that
// create and update accept. In a body, id, is_builtin, created_at and updated_at have no effect,
// because ParamsOf does not copy them.
struct tokenOptimizerPolicyResponse {
  std::string id;
  std::string name;
  bool is_builtin = false;
  bool schema_cache_enabled = false;
  int64_t schema_cache_ttl_seconds = 0;
  bool lazy_loading_enabled = false;
  int64_t lazy_tool_threshold = 0;
  bool session_dedup_enabled = false;
  bool budget_enabled = false;
  int64_t budget_tokens = 0;
  bool null_strip_enabled = false;
  int64_t null_strip_threshold_tokens = 0;
  bool desc_limit_enabled = false;
  int64_t desc_limit_chars = 0;
  bool result_cache_enabled = false;
  int64_t result_cache_ttl_seconds = 0;
  bool toon_enabled = false;
  std::string created_at;
  std::string updated_at;
};
// Reflection sees only the members named here, so a new field has to be added to this list as well
// as to ResponseOf and ParamsOf.
BOOST_DESCRIBE_STRUCT(tokenOptimizerPolicyResponse, (),
                      (id, name, is_builtin, schema_cache_enabled, schema_cache_ttl_seconds, lazy_loading_enabled,
                       lazy_tool_threshold, session_dedup_enabled, budget_enabled, budget_tokens, null_strip_enabled,
                       null_strip_threshold_tokens, desc_limit_enabled, desc_limit_chars, result_cache_enabled,
                       result_cache_ttl_seconds, toon_enabled, created_at, updated_at))

struct SetPolicyRequest {
  // Absent means "no policy": the handler turns it into a database null, which removes the
  // ruleset's link.
  std::optional<std::string> policy_id;
};
BOOST_DESCRIBE_STRUCT(SetPolicyRequest, (), (policy_id))

Failure InvalidJSON() {
  return Plain(base::ErrorKind::InvalidArgument, "invalid JSON");
}

Failure Internal(std::string message) {
  return Plain(base::ErrorKind::Internal, std::move(message));
}

// Turns a stored row into the JSON record; the store keeps switches as integers, and any non-zero
// value reads as true.
tokenOptimizerPolicyResponse ResponseOf(const db::TokenOptimizerPolicyRow& r) {
  // The initialisers are positional and must follow the declaration order of the struct. Swapping
  // two of the same type, such as budget_tokens and desc_limit_chars, would still compile and put
  // values under the wrong names.
  return {r.id,
          r.name,
          r.is_builtin != 0,
          r.schema_cache_enabled != 0,
          r.schema_cache_ttl_seconds,
          r.lazy_loading_enabled != 0,
          r.lazy_tool_threshold,
          r.session_dedup_enabled != 0,
          r.budget_enabled != 0,
          r.budget_tokens,
          r.null_strip_enabled != 0,
          r.null_strip_threshold_tokens,
          r.desc_limit_enabled != 0,
          r.desc_limit_chars,
          r.result_cache_enabled != 0,
          r.result_cache_ttl_seconds,
          r.toon_enabled != 0,
          r.created_at,
          r.updated_at};
}

// The reverse of ResponseOf for the fields a client may set. The id is left for the caller to fill
// in: create generates one, update takes it from the path. Fields missing from the body are passed
// on with their defaults, 0 or false, so an update hands over a whole record and does not merge
// with the stored one.
db::TokenOptimizerPolicyParams ParamsOf(const tokenOptimizerPolicyResponse& p) {
  db::TokenOptimizerPolicyParams out;
  out.name = p.name;
  out.schema_cache_enabled = p.schema_cache_enabled ? 1 : 0;
  out.schema_cache_ttl_seconds = p.schema_cache_ttl_seconds;
  out.lazy_loading_enabled = p.lazy_loading_enabled ? 1 : 0;
  out.lazy_tool_threshold = p.lazy_tool_threshold;
  out.session_dedup_enabled = p.session_dedup_enabled ? 1 : 0;
  out.budget_enabled = p.budget_enabled ? 1 : 0;
  out.budget_tokens = p.budget_tokens;
  out.null_strip_enabled = p.null_strip_enabled ? 1 : 0;
  out.null_strip_threshold_tokens = p.null_strip_threshold_tokens;
  out.desc_limit_enabled = p.desc_limit_enabled ? 1 : 0;
  out.desc_limit_chars = p.desc_limit_chars;
  out.result_cache_enabled = p.result_cache_enabled ? 1 : 0;
  out.result_cache_ttl_seconds = p.result_cache_ttl_seconds;
  out.toon_enabled = p.toon_enabled ? 1 : 0;
  return out;
}

// The first rule the record breaks, in table order; 0 means "left out" and passes.
std::optional<std::string> validateOptimizerPolicyFields(const tokenOptimizerPolicyResponse& p) {
  struct Rule {
    std::string_view field;
    int64_t value, min, max;
  };
  // The bounds are inclusive and apply whether or not the matching switch is on: a
  // schema_cache_ttl_seconds of 30 is refused even with schema_cache_enabled false. With
  // budget_tokens 500 and lazy_tool_threshold 600, only budget_tokens is reported, as it comes
  // first.
  const Rule rules[] = {
      {"budget_tokens", p.budget_tokens, 1000, 100000},
      {"schema_cache_ttl_seconds", p.schema_cache_ttl_seconds, 60, 86400},
      {"lazy_tool_threshold", p.lazy_tool_threshold, 1, 500},
      {"desc_limit_chars", p.desc_limit_chars, 50, 2000},
      {"result_cache_ttl_seconds", p.result_cache_ttl_seconds, 60, 86400},
  };
  for (const auto& r : rules) {
    // Only exactly 0 skips the range test; a negative value in one of these fields goes on to fail
    // it.
    if (r.value == 0) continue;
    if (r.value < r.min || r.value > r.max) return fmt::format("{} must be between {} and {}", r.field, r.min, r.max);
  }
  return std::nullopt;
}

// Shared by create and update, and run before the store is touched, so a refused record writes
// nothing. A missing name is reported ahead of any range error.
std::optional<Failure> CheckRecord(const tokenOptimizerPolicyResponse& p) {
  if (p.name.empty()) return Plain(base::ErrorKind::InvalidArgument, "name is required");
  if (auto broken = validateOptimizerPolicyFields(p)) return Plain(base::ErrorKind::InvalidArgument, *broken);
  return std::nullopt;
}

// For a daemon running without a database: the client gets the same text as for a failed store
// call, but there is no underlying error to attach.
Result<Reply> NoStore(std::string message) {
  return std::unexpected(Internal(std::move(message)));
}

// A failed store call: the reply's fixed text, and the error behind it for the log.
Result<Reply> StoreFailed(std::string message, const base::Error& err) {
  return std::unexpected(Internal(std::move(message)).Because(err));
}

Result<Reply> handleListTokenOptimizerPolicies(const Ctx& c, NoBody) {
  db::DB* database = c.server.Database();
  if (!database) return NoStore("failed to list policies");
  auto rows = db::TokenOptimizerPolicyQueries(database->Read()).ListTokenOptimizerPolicies(c.Context());
  if (!rows) return StoreFailed("failed to list policies", rows.error());
  // Starts as an empty vector, so when the query hands back no list the reply is still an empty
  // JSON array and not null.
  std::vector<tokenOptimizerPolicyResponse> out;
  if (*rows)
    for (const auto& r : **rows) out.push_back(ResponseOf(r));
  return Reply::JSON(out);
}

Result<Reply> handleCreateTokenOptimizerPolicy(const Ctx& c, const tokenOptimizerPolicyResponse& body) {
  if (auto f = CheckRecord(body)) return std::unexpected(*f);
  db::DB* database = c.server.Database();
  if (!database) return NoStore("failed to create policy");
  db::InsertTokenOptimizerPolicyParams p = ParamsOf(body);
  // The id is made here and the body's own id is ignored, so a client cannot choose it.
  p.id = "custom-" + newUUID();
  auto row = db::TokenOptimizerPolicyQueries(database->Write()).InsertTokenOptimizerPolicy(c.Context(), p);
  if (!row) return StoreFailed("failed to create policy", row.error());
  // No ruleset links the new policy yet: no cached settings change.
  return Reply::JSON(ResponseOf(*row), 201);
}

// Validates, writes, then drops cached settings, in that order. Dropping them before the write
// would let a call in between cache the old values again; a failed write returns early and leaves
// the cache alone.
Result<Reply> handleUpdateTokenOptimizerPolicy(const Ctx& c, const tokenOptimizerPolicyResponse& body) {
  if (auto f = CheckRecord(body)) return std::unexpected(*f);
  db::DB* database = c.server.Database();
  if (!database) return NoStore("failed to update policy");
  db::UpdateTokenOptimizerPolicyParams p = ParamsOf(body);
  // The path names the policy to change; an id inside the body plays no part.
  p.id = std::string(c.Param("id"));
  if (auto st = db::TokenOptimizerPolicyQueries(database->Write()).UpdateTokenOptimizerPolicy(c.Context(), p); !st)
    return StoreFailed("failed to update policy", st.error());
  // Every ruleset that links the policy reads the new values at its next call.
  c.server.SettingsWritten(c.Context(), {gateway::SettingsArea::OptimizerPolicies});
  return Reply::Status(204);
}

Result<Reply> handleDeleteTokenOptimizerPolicy(const Ctx& c, NoBody) {
  db::DB* database = c.server.Database();
  if (!database) return NoStore("failed to delete policy");
  if (auto st =
          db::TokenOptimizerPolicyQueries(database->Write()).DeleteTokenOptimizerPolicy(c.Context(), c.Param("id"));
      !st)
    return StoreFailed("failed to delete policy", st.error());
  // The rulesets that linked it fall back to the defaults at their next call.
  c.server.SettingsWritten(c.Context(), {gateway::SettingsArea::OptimizerPolicies});
  return Reply::Status(204);
}

// Here the path's id is a ruleset's, not a policy's. The reply is the full linked policy record,
// or an empty 204 when the query finds none.
Result<Reply> handleGetTokenOptimizerPolicyForRuleset(const Ctx& c, NoBody) {
  db::DB* database = c.server.Database();
  if (!database) return NoStore("failed to get policy");
  auto row =
      db::TokenOptimizerPolicyQueries(database->Read()).GetTokenOptimizerPolicyForRuleset(c.Context(), c.Param("id"));
  if (!row) {
    // NotFound is a normal answer, not a failure; every other error becomes an internal one.
    if (row.error().Kind() == base::ErrorKind::NotFound) return Reply::Status(204);
    return StoreFailed("failed to get policy", row.error());
  }
  return Reply::JSON(ResponseOf(*row));
}

Result<Reply> handleSetRulesetTokenOptimizerPolicy(const Ctx& c, SetPolicyRequest body) {
  db::DB* database = c.server.Database();
  if (!database) return NoStore("failed to set policy");
  const std::string rulesetId(c.Param("id"));
  // {"policy_id":"custom-1"} links that policy, and a body without policy_id stores null and
  // unlinks.
  const db::NullString policy = body.policy_id ? db::NullString::Of(*body.policy_id) : db::NullString::Null();
  if (auto st = db::TokenOptimizerPolicyQueries(database->Write())
                    .SetRulesetTokenOptimizerPolicy(c.Context(), policy, rulesetId);
      !st)
    return StoreFailed("failed to set policy", st.error());
  // Only this ruleset's link changed, so its id goes along with the area; the policy update and
  // delete name no ruleset because several may link the same policy.
  c.server.SettingsWritten(c.Context(), {gateway::SettingsArea::RulesetOptimizerPolicy, rulesetId});
  return Reply::Status(204);
}

}  // namespace

// Handlers that take a body are registered with InvalidJSON() as the failure for one that cannot
// be decoded; those taking NoBody need none. In the first group of paths {id} is a policy, under
// /api/rulesets it is a ruleset.
std::vector<Row> TokenOptimizerPolicyRows() {
  return {
      {"GET", "/api/token-optimizer-policies", "handleListTokenOptimizerPolicies",
       Typed(handleListTokenOptimizerPolicies)},
      {"POST", "/api/token-optimizer-policies", "handleCreateTokenOptimizerPolicy",
       Typed(handleCreateTokenOptimizerPolicy, InvalidJSON())},
      {"PUT", "/api/token-optimizer-policies/{id}", "handleUpdateTokenOptimizerPolicy",
       Typed(handleUpdateTokenOptimizerPolicy, InvalidJSON())},
      {"DELETE", "/api/token-optimizer-policies/{id}", "handleDeleteTokenOptimizerPolicy",
       Typed(handleDeleteTokenOptimizerPolicy)},
      {"GET", "/api/rulesets/{id}/token-optimizer-policy", "handleGetTokenOptimizerPolicyForRuleset",
       Typed(handleGetTokenOptimizerPolicyForRuleset)},
      {"PUT", "/api/rulesets/{id}/token-optimizer-policy", "handleSetRulesetTokenOptimizerPolicy",
       Typed(handleSetRulesetTokenOptimizerPolicy, InvalidJSON())},
  };
}

}  // namespace corvd::server
