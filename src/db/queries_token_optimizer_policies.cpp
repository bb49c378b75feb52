// Token optimizer policies: written by hand, without statement headers; every statement
// selects or returns the 19 columns in table order and reads them with
// scanTokenOptimizerPolicyRow.
#include "db/queries.hpp"

namespace corvd::db {

namespace {

#define CORVD_POLICY_COLUMNS                                                                        \
  "id, name, is_builtin, schema_cache_enabled, schema_cache_ttl_seconds, lazy_loading_enabled, "    \
  "lazy_tool_threshold, session_dedup_enabled, budget_enabled, budget_tokens, null_strip_enabled, " \
  "null_strip_threshold_tokens, desc_limit_enabled, desc_limit_chars, result_cache_enabled, "       \
  "result_cache_ttl_seconds, toon_enabled, created_at, updated_at"

constexpr std::string_view kList =
    "SELECT " CORVD_POLICY_COLUMNS " FROM token_optimizer_policies ORDER BY is_builtin DESC, name";

constexpr std::string_view kForRuleset = "SELECT " CORVD_POLICY_COLUMNS
                                         " FROM token_optimizer_policies"
                                         " WHERE id = (SELECT token_optimizer_policy_id FROM rulesets WHERE id = ?)";

constexpr std::string_view kInsert =
    "INSERT INTO token_optimizer_policies (id, name, is_builtin, schema_cache_enabled, schema_cache_ttl_seconds,"
    " lazy_loading_enabled, lazy_tool_threshold, session_dedup_enabled, budget_enabled, budget_tokens,"
    " null_strip_enabled, null_strip_threshold_tokens, desc_limit_enabled, desc_limit_chars, result_cache_enabled,"
    " result_cache_ttl_seconds, toon_enabled)"
    " VALUES (?, ?, 0, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"
    " RETURNING " CORVD_POLICY_COLUMNS;

constexpr std::string_view kUpdate =
    "UPDATE token_optimizer_policies SET name = ?, schema_cache_enabled = ?, schema_cache_ttl_seconds = ?,"
    " lazy_loading_enabled = ?, lazy_tool_threshold = ?, session_dedup_enabled = ?, budget_enabled = ?,"
    " budget_tokens = ?, null_strip_enabled = ?, null_strip_threshold_tokens = ?, desc_limit_enabled = ?,"
    " desc_limit_chars = ?, result_cache_enabled = ?, result_cache_ttl_seconds = ?, toon_enabled = ?,"
    " updated_at = strftime('%Y-%m-%dT%H:%M:%SZ', 'now')"
    " WHERE id = ? AND is_builtin = 0";

#undef CORVD_POLICY_COLUMNS

}  // namespace

base::Result<OptionalList<TokenOptimizerPolicyRow>> Queries::ListTokenOptimizerPolicies(const Ctx& ctx) {
  auto rows = db_->QueryContext(ctx, kList);
  if (!rows) return std::unexpected(rows.error());
  std::vector<TokenOptimizerPolicyRow> items;
  while (rows->Next()) {
    TokenOptimizerPolicyRow r;
    if (auto st = scanTokenOptimizerPolicyRow(*rows, r); !st) return std::unexpected(st.error());
    items.push_back(std::move(r));
  }
  if (auto st = rows->Err(); !st) return std::unexpected(st.error());
  if (items.empty()) return OptionalList<TokenOptimizerPolicyRow>();
  return OptionalList<TokenOptimizerPolicyRow>(std::move(items));
}

base::Result<TokenOptimizerPolicyRow> Queries::GetTokenOptimizerPolicyForRuleset(const Ctx& ctx, sv rulesetId) {
  TokenOptimizerPolicyRow r;
  auto row = db_->QueryRowContext(ctx, kForRuleset, rulesetId);
  if (auto st = scanTokenOptimizerPolicyRow(row, r); !st) return std::unexpected(st.error());
  return r;
}

base::Result<TokenOptimizerPolicyRow> Queries::InsertTokenOptimizerPolicy(const Ctx& ctx,
                                                                          const InsertTokenOptimizerPolicyParams& p) {
  TokenOptimizerPolicyRow r;
  auto row =
      db_->QueryRowContext(ctx, kInsert, p.id, p.name, p.schema_cache_enabled, p.schema_cache_ttl_seconds,
                           p.lazy_loading_enabled, p.lazy_tool_threshold, p.session_dedup_enabled, p.budget_enabled,
                           p.budget_tokens, p.null_strip_enabled, p.null_strip_threshold_tokens, p.desc_limit_enabled,
                           p.desc_limit_chars, p.result_cache_enabled, p.result_cache_ttl_seconds, p.toon_enabled);
  if (auto st = scanTokenOptimizerPolicyRow(row, r); !st) return std::unexpected(st.error());
  return r;
}

base::Status Queries::UpdateTokenOptimizerPolicy(const Ctx& ctx, const UpdateTokenOptimizerPolicyParams& p) {
  auto r =
      db_->ExecContext(ctx, kUpdate, p.name, p.schema_cache_enabled, p.schema_cache_ttl_seconds, p.lazy_loading_enabled,
                       p.lazy_tool_threshold, p.session_dedup_enabled, p.budget_enabled, p.budget_tokens,
                       p.null_strip_enabled, p.null_strip_threshold_tokens, p.desc_limit_enabled, p.desc_limit_chars,
                       p.result_cache_enabled, p.result_cache_ttl_seconds, p.toon_enabled, p.id);
  if (!r) return std::unexpected(r.error());
  return {};
}

}  // namespace corvd::db
