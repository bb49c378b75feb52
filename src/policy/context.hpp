#pragma once
// The ruleset of an MCP session travels in each request's context under RulesetIDKey.
#include <string>

#include "base/context.hpp"

namespace corvd::policy {

// The key type of the request-context value that holds the session's ruleset id.
struct RulesetIDKey {};
inline constexpr RulesetIDKey kRulesetIDKey{};

// ctx with the ruleset id stored under RulesetIDKey.
base::Context WithRulesetID(const base::Context& ctx, std::string rulesetId);

// The ruleset id stored under RulesetIDKey; empty when there is none or the value is not a string.
std::string RulesetIDFromContext(const base::Context& ctx);

}  // namespace corvd::policy
