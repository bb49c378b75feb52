/*
 * Stores and finds the ruleset id by the address of kRulesetIDKey, which is inline and so has one
 * address program-wide.
 */
#include "policy/context.hpp"

namespace corvd::policy {

base::Context WithRulesetID(const base::Context& ctx, std::string rulesetId) {
  return ctx.WithValue(&kRulesetIDKey, std::move(rulesetId));
}

std::string RulesetIDFromContext(const base::Context& ctx) {
  if (const auto* id = ctx.Value<std::string>(&kRulesetIDKey)) return *id;
  return {};
}

}  // namespace corvd::policy
