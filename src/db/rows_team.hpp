#pragma once
// Row and parameter types of team memberships, the team caches and the capability token cache.
#include <boost/describe.hpp>
#include <cstdint>
#include <string>

namespace corvd::db {

// added_at comes before the two local settings, unlike in the table.
struct TeamToken {
  std::string org_subdomain;
  std::string jwt;
  std::string role;
  std::string plan;
  int64_t member_count = 0;
  std::string display_name;
  std::string email;
  std::string added_at;
  int64_t whitelist_enforcement = 0;
  std::string ruleset_override_policy;
};
BOOST_DESCRIBE_STRUCT(TeamToken, (),
                      (org_subdomain, jwt, role, plan, member_count, display_name, email, added_at,
                       whitelist_enforcement, ruleset_override_policy))

struct TeamCatalogCache {
  std::string id;
  std::string org_subdomain;
  std::string server_id;
  std::string name;
  std::string transport;
  std::string oauth_type;  // "none", "service" or "personal"
  int64_t version = 0;
  std::string synced_at;
};
BOOST_DESCRIBE_STRUCT(TeamCatalogCache, (),
                      (id, org_subdomain, server_id, name, transport, oauth_type, version, synced_at))

// Carries no JSON keys of its own; its members keep their own names.
struct ZAZATokenCacheRow {
  std::string ID;  // org, member e-mail and ruleset id joined with "|"
  std::string OrgSubdomain;
  std::string MemberEmail;
  std::string RulesetID;
  std::string ZAZAToken;
  std::string ExpiresAt;  // RFC 3339; "" for a token without an expiry
  std::string CachedAt;
  std::string JWKSFingerprint;
};
BOOST_DESCRIBE_STRUCT(ZAZATokenCacheRow, (),
                      (ID, OrgSubdomain, MemberEmail, RulesetID, ZAZAToken, ExpiresAt, CachedAt, JWKSFingerprint))

struct UpsertTeamTokenParams {
  std::string org_subdomain;
  std::string jwt;
  std::string role;
  std::string plan;
  int64_t member_count = 0;
  std::string display_name;
  std::string email;
  int64_t whitelist_enforcement = 0;
  std::string ruleset_override_policy;
};

struct UpsertTeamRulesetCacheParams {
  std::string id;
  std::string org_subdomain;
  std::string ruleset_id;
  std::string ruleset_name;
  int64_t version = 0;
  std::string overrides_json;
  std::string version_policy;  // "" is stored as "flexible"
  std::string status;          // "" is stored as "published"
  int64_t locked = 0;
  std::string published_version;
};

struct UpsertTeamCatalogCacheParams {
  std::string id;
  std::string org_subdomain;
  std::string server_id;
  std::string name;
  std::string transport;
  std::string oauth_type;
  int64_t version = 0;
};

struct UpsertZAZATokenCacheParams {
  std::string id;
  std::string org_subdomain;
  std::string member_email;
  std::string ruleset_id;
  std::string zaza_token;
  std::string expires_at;
  std::string jwks_fingerprint;
};

}  // namespace corvd::db
