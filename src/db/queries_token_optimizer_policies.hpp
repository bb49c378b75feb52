#pragma once
// Token optimizer policies (queries/token_optimizer_policies.sql).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "db/dbtx.hpp"
#include "db/rows_policies.hpp"
#include "db/typed.hpp"
#include "db/types.hpp"

namespace corvd::db {

class TokenOptimizerPolicyQueries {
 public:
  using Ctx = base::Context;
  template <typename T>
  using Result = base::Result<T>;
  using Status = base::Status;
  using sv = std::string_view;

  explicit TokenOptimizerPolicyQueries(DBTX& db) : db_(&db) {}

  Result<OptionalList<TokenOptimizerPolicyRow>> ListTokenOptimizerPolicies(const Ctx& ctx);
  Result<TokenOptimizerPolicyRow> GetTokenOptimizerPolicyForRuleset(const Ctx& ctx, sv rulesetId);
  // Always stores is_builtin 0.
  Result<TokenOptimizerPolicyRow> InsertTokenOptimizerPolicy(const Ctx& ctx, const InsertTokenOptimizerPolicyParams& p);
  // Leaves built-in policies unchanged.
  Status UpdateTokenOptimizerPolicy(const Ctx& ctx, const UpdateTokenOptimizerPolicyParams& p);
  // Leaves built-in policies; the rulesets that linked the policy lose the link.
  Status DeleteTokenOptimizerPolicy(const Ctx& ctx, sv id);
  // A null policy id removes the link; an id that names no policy fails on the foreign key.
  Status SetRulesetTokenOptimizerPolicy(const Ctx& ctx, const NullString& policyId, sv rulesetId);

 private:
  DBTX* db_;
};

}  // namespace corvd::db
