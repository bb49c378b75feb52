#pragma once
// The cached team ruleset a version pin is checked against (queries/team_sync.sql).
#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "db/dbtx.hpp"

namespace corvd::db {

struct TeamRulesetVersion {
  int64_t version = 0;
  std::string version_policy;  // "flexible" when the row holds none
};

// The no-rows error when the organisation's cache lacks the ruleset.
base::Result<TeamRulesetVersion> GetTeamRulesetCacheVersion(const base::Context& ctx, DBTX& pool,
                                                            std::string_view orgSubdomain, std::string_view rulesetId);

}  // namespace corvd::db
