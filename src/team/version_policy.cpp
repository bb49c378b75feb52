/*
 * Decides whether a session may start by comparing the ruleset version a project is pinned to with
 * the one in the local cache. The pin is text and is reduced to its leading number first. Each way
 * through returns Ok, with a warning where something was missing or differed, except a differing
 * number under a cached policy of exactly "strict".
 */
#include "team/version_policy.hpp"

#include <boost/json/value.hpp>
#include <cctype>
#include <charconv>
#include <optional>

#include "base/log.hpp"
#include "base/strings.hpp"
#include "db/conn.hpp"
#include "db/queries_team_sync.hpp"

namespace corvd::team {

namespace json = boost::json;
using base::log::Level;

namespace {

// The decimal number the text begins with (blanks skipped, an optional sign); what follows
// is ignored, so "4.0" and "4 beta" read as 4.
std::optional<int64_t> LeadingInt(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  std::size_t start = i;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::size_t digits = i;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
  // No digits at all, or a sign alone, is not a number.
  if (i == digits) return std::nullopt;
  std::string text(s.substr(start, i - start));
  // std::from_chars takes a minus but no plus, so the plus goes first: " +12x" is cut to "+12",
  // then "12", and reads as 12.
  if (text.front() == '+') text.erase(0, 1);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // A number too large for int64_t ends here as well, and the caller then treats the pin as
  // non-numeric.
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return v;
}

}  // namespace

std::string VersionPolicyViolation::Error() const {
  return fmt::format(
      "corvd: ruleset version {} not available (cached version is {}) and version_policy is strict \u2014 update the "
      "ruleset_version in your .corvd file or run `corvd project load` to re-bind",
      base::Quote(RequestedVersion), AvailableVersion);
}

base::Status CheckVersionPolicy(const base::Context& ctx, db::DBTX& dbWrite, std::string_view org,
                                std::string_view rulesetId, std::string_view pinnedVersion) {
  if (org.empty() || pinnedVersion.empty()) return base::Ok();
  auto cached = db::GetTeamRulesetCacheVersion(ctx, dbWrite, org, rulesetId);
  if (!cached) {
    // A missing row and a failed query differ only in the warning; both let the session proceed.
    if (db::IsNoRows(cached.error())) {
      base::log::Record(Level::Warn, "[version-policy] ruleset not in cache, skipping version check",
                        {{"org", json::value(org)},
                         {"ruleset_id", json::value(rulesetId)},
                         {"pinned_version", json::value(pinnedVersion)}});
    } else {
      base::log::Record(Level::Warn, "[version-policy] failed to query team_rulesets_cache",
                        {{"org", json::value(org)},
                         {"ruleset_id", json::value(rulesetId)},
                         {"err", json::value(cached.error().Message())}});
    }
    return base::Ok();
  }
  auto pinned = LeadingInt(pinnedVersion);
  if (!pinned) {
    base::log::Record(Level::Warn, "[version-policy] non-numeric ruleset_version in binding, skipping enforcement",
                      {{"pinned_version", json::value(pinnedVersion)}, {"org", json::value(org)}});
    return base::Ok();
  }
  // Only equality counts, not order: a pin of 3 against a cached 5 is as much a mismatch as 5
  // against 3.
  if (*pinned == cached->version) return base::Ok();
  // The policy comes from the cached row, and whatever text is not "strict" takes the flexible
  // path below.
  if (cached->version_policy == "strict") {
    VersionPolicyViolation v{std::string(rulesetId), std::string(pinnedVersion), cached->version};
    return base::Fail(v.Error());
  }
  base::log::Record(Level::Warn, "[version-policy] ruleset version mismatch, falling back to cached version",
                    {{"org", json::value(org)},
                     {"ruleset_id", json::value(rulesetId)},
                     {"requested_version", json::value(*pinned)},
                     {"cached_version", json::value(cached->version)},
                     {"policy", json::value("flexible")}});
  return base::Ok();
}

}  // namespace corvd::team
