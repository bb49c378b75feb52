#pragma once
// The team version policy: a project pinned to a version of its organisation's ruleset may
// only start a session under "strict" when that version is the one cached here; under
// "flexible" (the default) the cached version is used and the difference logged.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "db/dbtx.hpp"

namespace corvd::team {

struct VersionPolicyViolation {
  std::string RulesetID;
  std::string RequestedVersion;
  int64_t AvailableVersion = 0;
  std::string Error() const;
};

// Nothing when the session may proceed; every missing or unreadable input lets it proceed
// with a warning. Only a strict mismatch refuses, with the violation's text.
base::Status CheckVersionPolicy(const base::Context& ctx, db::DBTX& dbWrite, std::string_view org,
                                std::string_view rulesetId, std::string_view pinnedVersion);

}  // namespace corvd::team
