// Token optimizer policies: every statement selects or returns the 19 columns in table order.
#include "db/queries_token_optimizer_policies.hpp"

#include "db/statements.hpp"

namespace corvd::db {

base::Result<OptionalList<TokenOptimizerPolicyRow>> TokenOptimizerPolicyQueries::ListTokenOptimizerPolicies(
    const Ctx& ctx) {
  return typed::MaybeMany<TokenOptimizerPolicyRow>(*db_, ctx, Sql("ListTokenOptimizerPolicies"));
}

base::Result<TokenOptimizerPolicyRow> TokenOptimizerPolicyQueries::GetTokenOptimizerPolicyForRuleset(const Ctx& ctx,
                                                                                                     sv rulesetId) {
  // Exactly one row is expected, so a ruleset without a policy gives the no-rows error, which
  // callers have to tell apart from a real failure.
  return typed::One<TokenOptimizerPolicyRow>(*db_, ctx, Sql("GetTokenOptimizerPolicyForRuleset"), rulesetId);
}

base::Result<TokenOptimizerPolicyRow> TokenOptimizerPolicyQueries::InsertTokenOptimizerPolicy(
    const Ctx& ctx, const InsertTokenOptimizerPolicyParams& p) {
  // The insert runs as a query because it returns the stored row. Sixteen values go in and 19
  // columns come back, so the caller also learns the three that the database side filled in.
  return typed::One<TokenOptimizerPolicyRow>(
      *db_, ctx, Sql("InsertTokenOptimizerPolicy"), p.id, p.name, p.schema_cache_enabled, p.schema_cache_ttl_seconds,
      p.lazy_loading_enabled, p.lazy_tool_threshold, p.session_dedup_enabled, p.budget_enabled, p.budget_tokens,
      p.null_strip_enabled, p.null_strip_threshold_tokens, p.desc_limit_enabled, p.desc_limit_chars,
      p.result_cache_enabled, p.result_cache_ttl_seconds, p.toon_enabled);
}

base::Status TokenOptimizerPolicyQueries::UpdateTokenOptimizerPolicy(const Ctx& ctx,
                                                                     const UpdateTokenOptimizerPolicyParams& p) {
  // The values keep the order of the insert except for the id, which moves from first to last
  // because it selects the row. No row is returned, so a caller that needs the stored values has
  // to read them again.
  return typed::Exec(*db_, ctx, Sql("UpdateTokenOptimizerPolicy"), p.name, p.schema_cache_enabled,
                     p.schema_cache_ttl_seconds, p.lazy_loading_enabled, p.lazy_tool_threshold, p.session_dedup_enabled,
                     p.budget_enabled, p.budget_tokens, p.null_strip_enabled, p.null_strip_threshold_tokens,
                     p.desc_limit_enabled, p.desc_limit_chars, p.result_cache_enabled, p.result_cache_ttl_seconds,
                     p.toon_enabled, p.id);
}

base::Status TokenOptimizerPolicyQueries::DeleteTokenOptimizerPolicy(const Ctx& ctx, sv id) {
  return typed::Exec(*db_, ctx, Sql("DeleteTokenOptimizerPolicy"), id);
}

base::Status TokenOptimizerPolicyQueries::SetRulesetTokenOptimizerPolicy(const Ctx& ctx, const NullString& policyId,
                                                                         sv rulesetId) {
  // The policy id is the value to store and the ruleset id picks the row. Null and empty differ
  // here: an empty text is still passed as a policy id and does not stand for removing the link.
  return typed::Exec(*db_, ctx, Sql("SetRulesetTokenOptimizerPolicy"), policyId, rulesetId);
}

}  // namespace corvd::db
