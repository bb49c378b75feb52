// Team synchronisation: the snapshots a team upstream's responses carry, as stored (or not)
// in the organisation's caches; the version policy that reads them; the identity helpers.
#include "team/team_sync.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "base/encoding.hpp"
#include "base/log.hpp"
#include "db/queries_team.hpp"
#include "db/test_store.hpp"
#include "identity/cgp_keys.hpp"
#include "team/team_org.hpp"
#include "team/version_policy.hpp"
#include "team/zaza_identity.hpp"
#include "team/zaza_tokens.hpp"

using namespace corvd;
using namespace corvd::team;

namespace {

// A store per test plus a capture of the log. The sync functions are called here without looking
// at a result, so what they did is read from the cache tables and from the captured lines.
class TeamSyncTest : public corvd::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    base::log::SetSink([this](const std::string& line) {
      std::lock_guard lk(mu_);
      log_ += line + "\n";
    });
  }
  void TearDown() override {
    // The sink captures this fixture, so it has to be taken down before the fixture goes; a line
    // logged later would write into a destroyed string.
    base::log::SetSink(nullptr);
    StoreTest::TearDown();
  }
  std::string Log() {
    std::lock_guard lk(mu_);
    return log_;
  }
  // Builds the headers of an upstream's response. An empty snapshot leaves its header out
  // altogether, which is the case of a response that carries only a version.
  http::Headers Reply(std::string version, std::string snapshot, bool catalog = false) {
    http::Headers h;
    h.Set(std::string(catalog ? kCatalogVersionHeader : kRulesetVersionHeader), std::move(version));
    if (!snapshot.empty()) h.Set(std::string(catalog ? kCatalogSnapshotHeader : kRulesetSnapshotHeader), snapshot);
    return h;
  }
  // The table name goes into the SQL as it stands, so pass only fixed names.
  int64_t Rows(std::string_view table) { return Int("SELECT COUNT(*) FROM " + std::string(table)); }

  std::mutex mu_;
  std::string log_;
};

// One draft and one published ruleset. Their own versions, 9 and 2, differ from the header's 7
// used below, so the stored number shows where it came from. The key "extra" and the order of the
// override's keys test what is kept of an override.
const std::string kTwoRulesets = base::Base64Encode(
    R"([{"id":"rs-draft","name":"Draft","version":9,"status":"draft","overrides":[]},)"
    R"({"id":"rs-pub","name":"Published","version":2,"status":"published","locked":true,"published_version":"2",)"
    R"("overrides":[{"mode":"disabled","tool_name":"wipe","catalog_entry_id":"c1","extra":1}]}])");

TEST_F(TeamSyncTest, APublishedRulesetIsStoredUnderTheResponseVersionAndADraftIsSkipped) {
  ParseRulesetSyncHeader("acme", Reply("7", kTwoRulesets), db_->Write());
  EXPECT_EQ(Rows("team_rulesets_cache"), 1);
  // The row carries version 7 from the header, not 2 from the snapshot. The policy, absent in the
  // snapshot, becomes "flexible", and the override is written anew with its three known keys in a
  // fixed order, without "extra".
  EXPECT_EQ(Text("SELECT ruleset_id || '|' || version || '|' || version_policy || '|' || status || '|' || locked || "
                 "'|' || overrides_json FROM team_rulesets_cache"),
            R"(rs-pub|7|flexible|published|1|[{"catalog_entry_id":"c1","tool_name":"wipe","mode":"disabled"}])");
  EXPECT_EQ(*db::GetTeamRulesetCacheMaxVersion(ctx_, db_->Write(), "acme"), 7);

  // The same version again changes nothing, even with another snapshot; a lower one is stored.
  const std::string other = base::Base64Encode(R"([{"id":"rs-other","status":"published"}])");
  ParseRulesetSyncHeader("acme", Reply("7", other), db_->Write());
  EXPECT_EQ(Rows("team_rulesets_cache"), 1);
  ParseRulesetSyncHeader("acme", Reply("5", other), db_->Write());
  EXPECT_EQ(Int("SELECT version FROM team_rulesets_cache WHERE ruleset_id = 'rs-other'"), 5);
}

// Each unreadable snapshot leaves the cache empty and, where a text is given, a line in the log.
// The word "oversized" in place of a snapshot is a marker with a message of its own, not a
// decoding failure.
TEST_F(TeamSyncTest, SnapshotsThatCannotBeReadStoreNothing) {
  struct Case {
    std::string name, version, snapshot, logged;
  };
  // The bad version comes with a good snapshot, so only the version can be the reason that nothing
  // is stored. An empty last field means that no log line is looked for.
  const std::vector<Case> cases = {
      {"oversized", "8", "oversized",
       R"("msg":"[ruleset-sync] oversized snapshot — skipping update; will retry on next call","org":"acme","worker_version":8)"},
      {"bad base64", "8", "%%%not-base64", "[ruleset-sync] failed to base64-decode snapshot"},
      {"not an array", "8", base::Base64Encode(R"({"id":"x"})"), "[ruleset-sync] failed to unmarshal snapshot JSON"},
      {"bad version", "seven", kTwoRulesets, "[ruleset-sync] invalid X-CORVD-Ruleset-Version header"},
      {"no snapshot", "8", "", ""},
  };
  for (const auto& c : cases) {
    ParseRulesetSyncHeader("acme", Reply(c.version, c.snapshot), db_->Write());
    EXPECT_EQ(Rows("team_rulesets_cache"), 0) << c.name;
    if (!c.logged.empty()) {
      // The log grows over all cases and is not emptied between them, so each case needs a text
      // that no earlier case has logged.
      EXPECT_NE(Log().find(c.logged), std::string::npos) << c.name << "\n" << Log();
    }
  }
  ParseCatalogSyncHeader("acme", Reply("3", "oversized", true), db_->Write());
  EXPECT_EQ(Rows("team_catalog_cache"), 0);
  EXPECT_NE(Log().find("[catalog-sync] oversized snapshot"), std::string::npos);
}

// A newer snapshot is the whole catalogue: a server it leaves out is removed. Version 1 holds a
// and b, version 2 only a, so b must go and a must take its new name.
TEST_F(TeamSyncTest, ACatalogueSnapshotReplacesTheOrganisationsServers) {
  ParseCatalogSyncHeader(
      "acme", Reply("1", base::Base64Encode(R"([{"server_id":"a","name":"A"},{"server_id":"b","name":"B"}])"), true),
      db_->Write());
  // The same server id in a second organisation, to show below that replacing one catalogue leaves
  // the other's rows alone.
  ParseCatalogSyncHeader("other", Reply("1", base::Base64Encode(R"([{"server_id":"a","name":"A"}])"), true),
                         db_->Write());
  EXPECT_TRUE(*db::IsServerInCatalog(ctx_, db_->Write(), "acme", "b"));
  ParseCatalogSyncHeader("acme", Reply("2", base::Base64Encode(R"([{"server_id":"a","name":"A2"}])"), true),
                         db_->Write());
  EXPECT_FALSE(*db::IsServerInCatalog(ctx_, db_->Write(), "acme", "b"));
  EXPECT_EQ(Text("SELECT name || '|' || version FROM team_catalog_cache WHERE org_subdomain = 'acme'"), "A2|2");
  EXPECT_TRUE(*db::IsServerInCatalog(ctx_, db_->Write(), "other", "a"));
}

// Both rulesets are cached at version 3, and each case pins a version against them. A mismatch is
// an error only under the strict policy; a loose ruleset, one not in the cache or a pin that is no
// number passes with a log line.
TEST_F(TeamSyncTest, VersionPolicy) {
  // Neither entry has a status, yet both are found below: only a ruleset marked as draft was seen
  // to be skipped, and a missing mark does not count as one.
  ParseRulesetSyncHeader(
      "acme", Reply("3", base::Base64Encode(R"([{"id":"strict","version_policy":"strict"},{"id":"loose"}])")),
      db_->Write());
  struct Case {
    std::string ruleset, pinned, error, logged;
  };
  // "3.0" and "3 beta" both pass against the cached 3, while "v4", which does not begin with a
  // digit, skips the check even under the strict policy.
  const std::vector<Case> cases = {
      {"strict", "3", "", ""},
      {"strict", "4",
       "corvd: ruleset version \"4\" not available (cached version is 3) and version_policy is strict — update the "
       "ruleset_version in your .corvd file or run `corvd project load` to re-bind",
       ""},
      {"strict", "3.0", "", ""},
      {"strict", "3 beta", "", ""},
      {"loose", "4", "", "[version-policy] ruleset version mismatch, falling back to cached version"},
      {"strict", "v4", "", "[version-policy] non-numeric ruleset_version in binding, skipping enforcement"},
      {"missing", "4", "", "[version-policy] ruleset not in cache, skipping version check"},
  };
  for (const auto& c : cases) {
    auto st = CheckVersionPolicy(ctx_, db_->Write(), "acme", c.ruleset, c.pinned);
    // Success is turned into empty text, so one comparison covers both the cases that pass and the
    // exact wording of the refusal.
    EXPECT_EQ(st ? std::string() : st.error().Message(), c.error) << c.ruleset << " " << c.pinned;
    if (!c.logged.empty()) {
      EXPECT_NE(Log().find(c.logged), std::string::npos) << c.logged;
    }
  }
  // A server of no team, or no pin: nothing to check.
  EXPECT_TRUE(CheckVersionPolicy(ctx_, db_->Write(), "", "strict", "4"));
  EXPECT_TRUE(CheckVersionPolicy(ctx_, db_->Write(), "acme", "strict", ""));
}

// Loopback, private and link-local ranges count as private in both address families, and an IPv4
// address mapped into IPv6 is judged by the IPv4 part.
TEST(ZAZAIdentity, PrivateAddressesAndCapability) {
  for (const char* a : {"127.0.0.1", "10.1.2.3", "172.16.0.1", "192.168.1.1", "169.254.1.1", "::1", "fe80::1",
                        "fd00::1", "::ffff:10.0.0.1"})
    EXPECT_TRUE(isPrivateIP(a)) << a;
  for (const char* a : {"0.0.0.0", "100.64.0.1", "8.8.8.8", "172.32.0.1", "2001:db8::1", "::"})
    EXPECT_FALSE(isPrivateIP(a)) << a;
  EXPECT_FALSE(isPrivateHost("http://0.0.0.0:9/mcp"));
  EXPECT_TRUE(isPrivateHost("http://127.0.0.1:9/mcp"));
  EXPECT_TRUE(isPrivateHost("http://[::1]:9/mcp"));
  // A host that yields no address is taken as private, the same answer as for a name that does not
  // resolve.
  EXPECT_TRUE(isPrivateHost("not a url"));
  EXPECT_TRUE(isPrivateHost("http://name.invalid/mcp"));  // does not resolve
  EXPECT_EQ(HostOf("https://team.example.com:8443/mcp"), "team.example.com");

  // An empty object is enough to announce the capability, but null is not, and a result that is an
  // array or a missing body must give false rather than fail.
  EXPECT_TRUE(hasZAZACapability(R"({"jsonrpc":"2.0","id":1,"result":{"_zaza":{}}})"));
  EXPECT_FALSE(hasZAZACapability(R"({"jsonrpc":"2.0","id":1,"result":{"_zaza":null}})"));
  EXPECT_FALSE(hasZAZACapability(R"({"jsonrpc":"2.0","id":1,"result":[]})"));
  EXPECT_FALSE(hasZAZACapability(std::nullopt));
  EXPECT_EQ(computeArgsHash(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// Takes the key the way a receiver would, from its published JWK fields, and checks the signatures
// with that, so signing and publishing are tested against each other.
TEST(ZAZAIdentity, AssertionsVerifyWithThePublishedKeyAndAreNeverReused) {
  corvd::testing::TempDir dir;
  auto keys = identity::NewCGPKeyStore(dir.Path() + "/cgp.pem");
  ASSERT_TRUE(keys) << keys.error().Message();
  auto jwk = (*keys)->PublicJWK();
  auto pub = zazaJWKToECDSA(jwk.Kty, jwk.Crv, jwk.X, jwk.Y);
  ASSERT_TRUE(pub) << pub.error().Message();
  // Two assertions from the same key for the same audience, most likely within one second, so
  // their times cannot be relied on to differ; the jti has to.
  auto a = buildIdentityJWT(**keys, "team.example.com");
  auto b = buildIdentityJWT(**keys, "team.example.com");
  ASSERT_TRUE(a && b);
  auto ca = VerifyES256Signature(**pub, *a);
  auto cb = VerifyES256Signature(**pub, *b);
  ASSERT_TRUE(ca && cb) << (ca ? cb.error().Message() : ca.error().Message());
  EXPECT_NE(ca->at("jti"), cb->at("jti"));
  // The audience is an array even with a single entry.
  EXPECT_EQ(ca->at("aud"), (boost::json::array{"team.example.com"}));
  EXPECT_EQ(ca->at("gate_identity").as_string(), "corvd-gate/" + (*keys)->Fingerprint());
  // Each assertion lives for 300 seconds, five minutes, from its issue.
  EXPECT_EQ(ca->at("exp").as_int64() - ca->at("iat").as_int64(), 300);
  EXPECT_FALSE(ca->contains("iss"));
  // A changed payload does not verify.
  std::string forged = *a;
  // Flips the lowest bit of the payload's second character. Header and signature stay as they
  // were, so the check must fail on the payload alone.
  forged[forged.find('.') + 2] ^= 1;
  EXPECT_FALSE(VerifyES256Signature(**pub, forged));
  // The coordinates are the good ones from above; only the curve's name differs, so it is the name
  // that gets refused.
  auto p384 = zazaJWKToECDSA("EC", "P-384", jwk.X, jwk.Y);
  ASSERT_FALSE(p384);
  EXPECT_EQ(p384.error().Message(), "zaza_token: JWK crv must be P-256, got \"P-384\"");
}

// The host must be exactly one label in front of the configured domain. The setting is read at
// each call: the same URL names "acme" while the variable is set and nothing once it is unset.
TEST(TeamOrganisation, AURLOnAnOrganisationsHostNamesIt) {
  ::setenv("CORVD_TEAM_SERVICE_DOMAIN", "team.example", 1);
  EXPECT_EQ(OrganisationOfURL("https://acme.team.example/mcp"), "acme");
  // Upper case and an explicit port make no difference, and the name comes back in lower case.
  EXPECT_EQ(OrganisationOfURL("https://ACME.Team.Example:443/mcp"), "acme");
  EXPECT_EQ(OrganisationOfURL("https://a.b.team.example/mcp"), "");
  EXPECT_EQ(OrganisationOfURL("https://team.example/mcp"), "");
  // The domain has to end the host; finding it in the middle is not enough.
  EXPECT_EQ(OrganisationOfURL("https://acme.team.example.evil/mcp"), "");
  ::unsetenv("CORVD_TEAM_SERVICE_DOMAIN");
  EXPECT_EQ(OrganisationOfURL("https://acme.team.example/mcp"), "");
}

}  // namespace
