// Team memberships, the team caches and the capability token cache.
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "db/test_store.hpp"

namespace corvd::db {
namespace {

// Checks the team queries against a real migrated store that the base fixture makes afresh for
// each test, so no test sees another's rows. The tests write through the upserts, use plain SQL
// where a timestamp or column needs a known value, and read back through the typed queries or as
// columns joined with '|' into one text. The upsert tests share one rule: a second store under the
// same key updates the row and adds none. Membership calls go through the W and R query families,
// while the cache calls take the write or read handle directly.
class TeamTest : public corvd::testing::StoreTest {
 protected:
  // Plan, count, name and email are fixed here and spelled out again in the JSON the membership
  // test expects, so a change here must be made there too.
  static UpsertTeamTokenParams Member(std::string org, std::string jwt, std::string role) {
    return {.org_subdomain = std::move(org),
            .jwt = std::move(jwt),
            .role = std::move(role),
            .plan = "team",
            .member_count = 3,
            .display_name = "Ada",
            .email = "ada@example.com",
            .whitelist_enforcement = 0,
            .ruleset_override_policy = "permissive"};
  }
  // Joins the organisations in the order the list query returns them, so one comparison such as
  // "acme,beta" checks both which rows exist and how they are sorted. A failed query is reported
  // by the EXPECT and then gives an empty string, as an empty list does.
  std::string Orgs() {
    auto rows = R<db::TeamQueries>().ListTeamTokens(ctx_);
    EXPECT_TRUE(rows);
    std::string out;
    // The result has two layers: whether the query succeeded, then whether it holds a list, since
    // a table without rows gives no value.
    if (rows && *rows)
      for (const auto& r : **rows) out += (out.empty() ? "" : ",") + r.org_subdomain;
    return out;
  }
};

TEST_F(TeamTest, MembershipStoreReplacesAndMovesToTheEnd) {
  ASSERT_TRUE(W<db::TeamQueries>().UpsertTeamToken(ctx_, Member("acme", "jwt-1", "member")));
  ASSERT_TRUE(W<db::TeamQueries>().UpsertTeamToken(ctx_, Member("beta", "jwt-2", "admin")));
  // The two rows are stored moments apart and their stamps could be equal to the second, so
  // distinct times are set to make the first order certain.
  Exec("UPDATE team_tokens SET added_at = '2025-01-01T00:00:00Z' WHERE org_subdomain = 'acme'");
  Exec("UPDATE team_tokens SET added_at = '2025-01-02T00:00:00Z' WHERE org_subdomain = 'beta'");
  EXPECT_EQ(Orgs(), "acme,beta");

  // Stored again, acme must take the new token, role and settings along with a fresh added_at.
  // That time is later than beta's 2025-01-02, so the order turns from acme,beta to beta,acme
  // while the count stays 2.
  auto again = Member("acme", "jwt-3", "owner");
  again.whitelist_enforcement = 1;
  again.ruleset_override_policy = "strict";
  ASSERT_TRUE(W<db::TeamQueries>().UpsertTeamToken(ctx_, again));
  EXPECT_EQ(R<db::TeamQueries>().CountTeamTokens(ctx_).value(), 2);
  EXPECT_EQ(Orgs(), "beta,acme");
  auto rows = R<db::TeamQueries>().ListTeamTokens(ctx_);
  ASSERT_TRUE(rows && *rows);
  const auto& acme = (*rows)->back();
  EXPECT_EQ(acme.jwt, "jwt-3");
  EXPECT_EQ(acme.role, "owner");
  EXPECT_EQ(acme.whitelist_enforcement, 1);
  EXPECT_EQ(acme.ruleset_override_policy, "strict");
  // The new time depends on the clock, so only its change and its length are checked: a stamp like
  // 2025-01-01T00:00:00Z has 20 characters.
  EXPECT_NE(acme.added_at, "2025-01-01T00:00:00Z");
  EXPECT_EQ(acme.added_at.size(), 20u);
  // added_at comes before the two settings in the row's JSON.
  EXPECT_EQ(base::json::MarshalValue(acme),
            R"({"org_subdomain":"acme","jwt":"jwt-3","role":"owner","plan":"team","member_count":3,)"
            R"("display_name":"Ada","email":"ada@example.com","added_at":")" +
                acme.added_at + R"(","whitelist_enforcement":1,"ruleset_override_policy":"strict"})");

  ASSERT_TRUE(W<db::TeamQueries>().DeleteTeamToken(ctx_, "acme"));
  EXPECT_EQ(Orgs(), "beta");
  ASSERT_TRUE(W<db::TeamQueries>().DeleteTeamToken(ctx_, "beta"));
  // With the last row gone the query still succeeds but holds no value, which callers must tell
  // apart from an empty list.
  auto empty = R<db::TeamQueries>().ListTeamTokens(ctx_);
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->has_value());
}

TEST_F(TeamTest, RulesetCacheDefaultsAndMaxVersion) {
  // An organisation with nothing cached reports -1 as a successful result, not an error.
  EXPECT_EQ(GetTeamRulesetCacheMaxVersion(ctx_, db_->Read(), "acme").value(), -1);
  struct Case {
    std::string ruleset, policy, status;
    int64_t version;
    std::string wantPolicy, wantStatus;
  };
  // Policy and status get their defaults independently: r3 leaves only the policy empty, so it
  // becomes flexible while archived is kept. The highest version, 7, sits in the middle row, so a
  // query that returned the last stored version would give 5 and fail below.
  const Case cases[] = {
      {"r1", "", "", 3, "flexible", "published"},
      {"r2", "strict", "draft", 7, "strict", "draft"},
      {"r3", "", "archived", 5, "flexible", "archived"},
  };
  for (const auto& c : cases) {
    UpsertTeamRulesetCacheParams p{.id = "id-" + c.ruleset,
                                   .org_subdomain = "acme",
                                   .ruleset_id = c.ruleset,
                                   .ruleset_name = "n",
                                   .version = c.version,
                                   .overrides_json = "[]",
                                   .version_policy = c.policy,
                                   .status = c.status,
                                   .locked = 0,
                                   .published_version = ""};
    ASSERT_TRUE(UpsertTeamRulesetCache(ctx_, db_->Write(), p));
    // Plain SQL shows what was really stored, which a default filled in while reading could hide.
    EXPECT_EQ(
        Text("SELECT version_policy || '|' || status FROM team_rulesets_cache WHERE ruleset_id = '" + c.ruleset + "'"),
        c.wantPolicy + "|" + c.wantStatus)
        << c.ruleset;
  }
  EXPECT_EQ(GetTeamRulesetCacheMaxVersion(ctx_, db_->Read(), "acme").value(), 7);
  EXPECT_EQ(GetTeamRulesetCacheMaxVersion(ctx_, db_->Read(), "other").value(), -1);

  // A second store of (org, ruleset) keeps the id and takes the rest.
  Exec("UPDATE team_rulesets_cache SET synced_at = '2000-01-01T00:00:00Z'");
  // The pair (acme, r1) already exists, so the row keeps id-r1 and new-id is dropped. The empty
  // status must read as published afterwards, and version 9 now passes r2's 7 as the
  // organisation's maximum.
  UpsertTeamRulesetCacheParams p{.id = "new-id",
                                 .org_subdomain = "acme",
                                 .ruleset_id = "r1",
                                 .ruleset_name = "renamed",
                                 .version = 9,
                                 .overrides_json = R"([{"tool":"x"}])",
                                 .version_policy = "strict",
                                 .status = "",
                                 .locked = 1,
                                 .published_version = "v9"};
  ASSERT_TRUE(UpsertTeamRulesetCache(ctx_, db_->Write(), p));
  // The last column compares synced_at with the year 2000 value set beforehand; its 1 proves that
  // this store renewed the time, which two stores within one second could not show.
  EXPECT_EQ(Text("SELECT id || '|' || ruleset_name || '|' || version || '|' || overrides_json || '|' || version_policy"
                 " || '|' || status || '|' || locked || '|' || published_version || '|' || (synced_at != "
                 "'2000-01-01T00:00:00Z')"
                 " FROM team_rulesets_cache WHERE ruleset_id = 'r1'"),
            R"(id-r1|renamed|9|[{"tool":"x"}]|strict|published|1|v9|1)");
  EXPECT_EQ(GetTeamRulesetCacheMaxVersion(ctx_, db_->Read(), "acme").value(), 9);
}

TEST_F(TeamTest, CatalogCache) {
  EXPECT_EQ(GetTeamCatalogCacheMaxVersion(ctx_, db_->Read(), "acme").value(), -1);
  // An ASSERT inside the lambda returns from the lambda alone, so a failed add is reported and the
  // test still goes on.
  auto add = [&](std::string id, std::string org, std::string server, std::string name, int64_t version) {
    auto st = UpsertTeamCatalogCache(ctx_, db_->Write(),
                                     {.id = std::move(id),
                                      .org_subdomain = std::move(org),
                                      .server_id = std::move(server),
                                      .name = std::move(name),
                                      .transport = "stdio",
                                      .oauth_type = "none",
                                      .version = version});
    ASSERT_TRUE(st) << st.error().Message();
  };
  // The highest version, 8, belongs to beta, so the maximum of 4 expected for acme holds only if
  // the query filters by organisation.
  add("c1", "acme", "github", "GitHub", 2);
  add("c2", "acme", "fetch", "Fetch", 4);
  add("c3", "beta", "slack", "Slack", 8);
  // Fills two of the columns that the upsert does not write and leaves github_url NULL, so the
  // next store is checked to preserve a value and a NULL alike.
  Exec("UPDATE team_catalog_cache SET install_command = 'x', description = 'd' WHERE id = 'c1'");
  EXPECT_TRUE(IsServerInCatalog(ctx_, db_->Read(), "acme", "github").value());
  EXPECT_FALSE(IsServerInCatalog(ctx_, db_->Read(), "acme", "slack").value());  // another organisation's
  EXPECT_EQ(GetTeamCatalogCacheMaxVersion(ctx_, db_->Read(), "acme").value(), 4);

  // A second store keeps the id and leaves the three unwritten columns as they are.
  auto st = UpsertTeamCatalogCache(ctx_, db_->Write(),
                                   {.id = "other",
                                    .org_subdomain = "acme",
                                    .server_id = "github",
                                    .name = "GH",
                                    .transport = "http",
                                    .oauth_type = "personal",
                                    .version = 5});
  ASSERT_TRUE(st);
  EXPECT_EQ(Text("SELECT id || '|' || name || '|' || transport || '|' || oauth_type || '|' || version || '|' ||"
                 " install_command || '|' || description || '|' || (github_url IS NULL)"
                 " FROM team_catalog_cache WHERE server_id = 'github'"),
            "c1|GH|http|personal|5|x|d|1");
  // Storing fetch again under c9 updates c2, so there are still three rows. All must keep their
  // NULLs, which shows that the upsert does not turn them into empty strings.
  Exec("UPDATE team_catalog_cache SET install_command = NULL, description = NULL");
  add("c9", "acme", "fetch", "Fetch", 6);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM team_catalog_cache WHERE install_command IS NULL AND github_url IS NULL"
                " AND description IS NULL"),
            3);

  auto list = ListTeamCatalogCache(ctx_, db_->Read(), "acme");
  ASSERT_TRUE(list && *list);
  ASSERT_EQ((*list)->size(), 2u);
  EXPECT_EQ((*list)->front().name, "Fetch");
  std::string json = base::json::MarshalValue((*list)->back());
  // Only the start of the JSON is compared, up to the opening quote of synced_at, because the time
  // after it differs from run to run.
  EXPECT_TRUE(
      json.starts_with(R"({"id":"c1","org_subdomain":"acme","server_id":"github","name":"GH","transport":"http",)"
                       R"("oauth_type":"personal","version":5,"synced_at":")"))
      << json;

  // The table itself refuses this row, and the upsert must pass on SQLite's constraint message and
  // not report success.
  auto bad = UpsertTeamCatalogCache(ctx_, db_->Write(),
                                    {.id = "c4", .org_subdomain = "acme", .server_id = "s", .oauth_type = "shared"});
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Message().find("CHECK constraint failed"), std::string::npos);

  // Deleting acme's rows brings its maximum back to -1 and must leave beta's slack entry in place.
  ASSERT_TRUE(DeleteTeamCatalogCacheForOrg(ctx_, db_->Write(), "acme"));
  EXPECT_EQ(GetTeamCatalogCacheMaxVersion(ctx_, db_->Read(), "acme").value(), -1);
  EXPECT_TRUE(IsServerInCatalog(ctx_, db_->Read(), "beta", "slack").value());
  auto empty = ListTeamCatalogCache(ctx_, db_->Read(), "acme");
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->has_value());
}

TEST_F(TeamTest, CapabilityTokenCache) {
  // A miss is a successful call without a value, so a caller can tell "not cached" from a failed
  // query.
  auto none = GetZAZATokenCache(ctx_, db_->Read(), "acme", "ada@example.com", "r1");
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_FALSE(none->has_value());

  std::string id = "acme|ada@example.com|r1";
  ASSERT_TRUE(UpsertZAZATokenCache(ctx_, db_->Write(),
                                   {.id = id,
                                    .org_subdomain = "acme",
                                    .member_email = "ada@example.com",
                                    .ruleset_id = "r1",
                                    .zaza_token = "tok-1",
                                    .expires_at = "2099-01-01T00:00:00Z",
                                    .jwks_fingerprint = "abc"}));
  // The same organisation, member and ruleset under another id must hit the first row: its id
  // stays, the token becomes tok-2, and the empty expiry and fingerprint overwrite the earlier
  // values instead of being skipped.
  ASSERT_TRUE(UpsertZAZATokenCache(ctx_, db_->Write(),
                                   {.id = "ignored",
                                    .org_subdomain = "acme",
                                    .member_email = "ada@example.com",
                                    .ruleset_id = "r1",
                                    .zaza_token = "tok-2",
                                    .expires_at = "",
                                    .jwks_fingerprint = ""}));
  EXPECT_EQ(Int("SELECT COUNT(*) FROM zaza_token_cache"), 1);
  auto got = GetZAZATokenCache(ctx_, db_->Read(), "acme", "ada@example.com", "r1");
  ASSERT_TRUE(got && *got);
  const auto& row = **got;
  EXPECT_EQ(row.ID, id);
  EXPECT_EQ(row.OrgSubdomain, "acme");
  EXPECT_EQ(row.MemberEmail, "ada@example.com");
  EXPECT_EQ(row.RulesetID, "r1");
  EXPECT_EQ(row.ZAZAToken, "tok-2");
  EXPECT_EQ(row.ExpiresAt, "");
  EXPECT_EQ(row.JWKSFingerprint, "");
  EXPECT_EQ(row.CachedAt.size(), 20u);
  // Another ruleset for the same member misses, so the ruleset is part of the lookup key.
  EXPECT_FALSE(GetZAZATokenCache(ctx_, db_->Read(), "acme", "ada@example.com", "r2")->has_value());
}

TEST_F(TeamTest, MemberAssignmentsTableHasItsKey) {
  Exec("INSERT INTO member_ruleset_assignments (org_subdomain, member_email, ruleset_id) VALUES ('a', 'm', 'r')");
  // Called on the handle directly because the fixture's Exec asserts success, and here the
  // repeated key has to fail.
  auto dup = db_->Write().ExecContext(
      ctx_, "INSERT INTO member_ruleset_assignments (org_subdomain, member_email, ruleset_id) VALUES ('a', 'm', 'r')");
  ASSERT_FALSE(dup);
  // The insert names no assigned_at, so the 20 characters come from the table filling in a full
  // timestamp.
  EXPECT_EQ(Int("SELECT length(assigned_at) FROM member_ruleset_assignments"), 20);
}

}  // namespace
}  // namespace corvd::db
