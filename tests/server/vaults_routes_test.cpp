// Vaults over the REST routes, and the vault health report.
#include <gtest/gtest.h>

#include "base/timefmt.hpp"
#include "oauth/fake_auth_server.hpp"
#include "vault_fixture.hpp"

using namespace corvd;
using namespace std::chrono_literals;

namespace {

class Vaults : public corvd::testing::VaultRoutesTest {
 protected:
  // A token row for server in vault (empty: none) expiring at expires (empty: never).
  void AddToken(const std::string& id, const std::string& server, const std::string& ruleset,
                const std::string& expires, const std::string& vault = "") {
    // The name is "name-" plus the server id, which is the text the health alerts show.
    oauth::TokenRecord rec{server, "name-" + server, ruleset, "http://issuer", "", "cid", "http://t", "http://auth"};
    oauth::Token tok;
    tok.AccessToken = "access-" + id;
    // With an empty string, Expiry keeps its default, which stands for a token that does not
    // expire.
    if (!expires.empty()) tok.Expiry = *base::ParseRFC3339(expires);
    ASSERT_TRUE(tokens_->Save(ctx_, rec, tok));
    // Save is given no vault, so the column is set afterwards. Server and ruleset together pick
    // the row, as one server may have a token for each ruleset.
    if (!vault.empty())
      Exec("UPDATE oauth_tokens SET vault_id = ? WHERE server_id = ? AND ruleset_id = ?", vault, server, ruleset);
  }
  // A negative duration gives a time in the past, so In(-1h) makes a token that has already
  // expired.
  static std::string In(std::chrono::system_clock::duration d) {
    return base::FormatRFC3339(std::chrono::system_clock::now() + d, true);
  }
  std::string Create(const std::string& name) {
    // The name is pasted into the JSON unescaped, so it must not contain quotes or backslashes.
    auto r = Do("POST", "/api/vaults", R"({"name":")" + name + R"("})");
    EXPECT_EQ(r.status, 201) << r.body;
    return std::string(r.JSON().at("id").as_string());
  }
};

TEST_F(Vaults, ListDefaultThenOrgThenPersonal) {
  // Inserted by SQL because the POST route makes personal vaults.
  Exec("INSERT INTO vaults (id, name, type) VALUES ('o1', 'Acme', 'org')");
  // "zeta" is created before "alpha", so the expected order cannot come from the order of
  // creation.
  Create("zeta");
  Create("alpha");
  auto list = Do("GET", "/api/vaults").JSON().as_array();
  std::vector<std::string> names;
  for (const auto& v : list) names.emplace_back(v.at("name").as_string());
  EXPECT_EQ(names, (std::vector<std::string>{"Default", "Acme", "alpha", "zeta"}));
  // List entries describe the vault alone; its items appear only when a single vault is fetched.
  EXPECT_FALSE(list[0].as_object().contains("secrets"));
  EXPECT_TRUE(list[0].at("org_id").is_null());
}

TEST_F(Vaults, CreateGivesAPersonalVault) {
  auto r = Do("POST", "/api/vaults", R"({"name":"  Work  ","description":"d"})");
  ASSERT_EQ(r.status, 201);
  auto v = r.JSON().as_object();
  EXPECT_TRUE(std::string(v.at("id").as_string()).starts_with("vault_"));
  // 6 is the length of "vault_"; the generated part must be 36 characters long.
  EXPECT_EQ(v.at("id").as_string().size(), 6u + 36u);
  EXPECT_EQ(v.at("name").as_string(), "Work");
  EXPECT_EQ(v.at("type").as_string(), "personal");
  EXPECT_EQ(v.at("source").as_string(), "local");
  EXPECT_EQ(v.at("secret_count").as_int64(), 0);
  // For a vault without items the keys are left out altogether and not sent as empty arrays.
  EXPECT_FALSE(v.contains("secrets"));
  EXPECT_FALSE(v.contains("oauth_tokens"));

  // The first name was trimmed from "  Work  " before it was stored, so a plain "Work" now clashes
  // with it.
  auto taken = Do("POST", "/api/vaults", R"({"name":"Work"})");
  EXPECT_EQ(taken.status, 409);
  EXPECT_EQ(taken.body, "a vault with that name already exists\n");
  EXPECT_EQ(Do("POST", "/api/vaults", R"({"name":"   "})").body, "name is required\n");
  EXPECT_EQ(Do("POST", "/api/vaults", "x").body, "invalid request body\n");
}

TEST_F(Vaults, GetShowsItemsWithTheirServersAndColours) {
  const std::string id = Create("Work");
  SetSecret("shared", "v");
  SetSecret("direct_only", "v");
  SetSecret("by_arg", "v");
  // There is no WHERE clause, so all three secrets move into the new vault, which gives the count
  // of 3 below.
  Exec("UPDATE secrets SET vault_id = ?", id);
  AddServer("s1", "One", "shim");
  AddServer("s2", "Two", "proxied");
  AddServer("s3", "Three", "direct");
  // "shared" is used by s1 through env and by s2 through args, with a different prefix in each.
  // "by_arg" is used by s2 alone, and "direct_only" only by s3, the server of type "direct".
  SetEnv("s1", R"({"K":"$CORVD_SECRET:shared"})");
  Exec("UPDATE servers SET args = ? WHERE id = 's2'",
       std::string(R"(["--token=$QUILLMERE_SECRET:shared","$CORVD_SECRET:by_arg"])"));
  SetEnv("s3", R"({"K":"$CORVD_SECRET:direct_only"})");
  AddToken("t1", "srvA", "", In(-1h), id);
  AddToken("t2", "srvB", "", In(72h), id);
  AddToken("t3", "srvC", "", "", id);

  auto v = Do("GET", "/api/vaults/" + id).JSON().as_object();
  EXPECT_EQ(v.at("secret_count").as_int64(), 3);
  EXPECT_EQ(v.at("oauth_count").as_int64(), 3);
  std::map<std::string, std::string> bound;
  for (const auto& s : v.at("secrets").as_array())
    bound[std::string(s.at("name").as_string())] = std::string(s.at("bound_to").as_string());
  // With more than one server the field holds this fixed text and not a list of names.
  EXPECT_EQ(bound["shared"], "Multiple servers");
  EXPECT_EQ(bound["by_arg"], "Two");
  // A use by a "direct" server does not count in this view. The health report differs: there a
  // secret used by such a server is shown as bound to it.
  EXPECT_EQ(bound["direct_only"], "");
  std::vector<std::string> colours;
  for (const auto& t : v.at("oauth_tokens").as_array()) colours.emplace_back(t.at("status").as_string());
  // The tokens expired an hour ago, expire in 72 hours, and have no expiry, in that order. The
  // comparison also fixes the order in which the route lists them.
  EXPECT_EQ(colours, (std::vector<std::string>{"red", "yellow", "green"}));

  auto empty = Do("GET", "/api/vaults/" + Create("Empty")).JSON().as_object();
  EXPECT_EQ(empty.at("secret_count").as_int64(), 0);
  EXPECT_FALSE(empty.contains("secrets"));
  EXPECT_FALSE(empty.contains("oauth_tokens"));
  auto missing = Do("GET", "/api/vaults/nope");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "vault not found\n");
}

TEST_F(Vaults, OnlyPersonalVaultsChangeAndOnlyEmptyOnesGo) {
  Exec("INSERT INTO vaults (id, name, type) VALUES ('o1', 'Acme', 'org')");
  // The body sent with PUT is not JSON, yet the answer is 403 and not 400, so the vault's type is
  // checked before the body is read.
  for (const std::string id : {"vault_default", "o1"}) {
    auto rename = Do("PUT", "/api/vaults/" + id, "not even json");
    EXPECT_EQ(rename.status, 403);
    EXPECT_EQ(rename.body, "only personal vaults can be renamed\n");
    auto del = Do("DELETE", "/api/vaults/" + id);
    EXPECT_EQ(del.status, 403);
    EXPECT_EQ(del.body, "only personal vaults can be deleted\n");
  }
  const std::string work = Create("Work");
  Create("Home");
  // "Home" exists only to make this rename clash.
  EXPECT_EQ(Do("PUT", "/api/vaults/" + work, R"({"name":"Home"})").status, 409);
  EXPECT_EQ(Do("PUT", "/api/vaults/" + work, R"({"name":" "})").body, "name is required\n");
  EXPECT_EQ(Do("PUT", "/api/vaults/" + work, R"({"name":" Job "})").status, 204);
  EXPECT_EQ(Text("SELECT name FROM vaults WHERE id = ?", work), "Job");

  // A single token is enough to make the vault count as not empty.
  AddToken("t1", "srvA", "", "", work);
  auto full = Do("DELETE", "/api/vaults/" + work);
  EXPECT_EQ(full.status, 409);
  EXPECT_EQ(full.body, "vault is not empty — move items to another vault first\n");
  // The path names the target vault first, then the server whose tokens move. Once the token is in
  // the default vault, the same DELETE that gave 409 succeeds.
  EXPECT_EQ(Do("POST", "/api/vaults/vault_default/oauth/srvA/move").status, 204);
  EXPECT_EQ(Do("DELETE", "/api/vaults/" + work).status, 204);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM vaults WHERE id = ?", work), 0);
}

TEST_F(Vaults, MovesSetTheVaultOfSecretsAndEveryTokenOfAServer) {
  const std::string work = Create("Work");
  SetSecret("s", "v");
  const std::string secretId = Text("SELECT id FROM secrets WHERE name = 's'");
  // A new secret starts in the default vault, so the move below is a real change.
  EXPECT_EQ(Text("SELECT vault_id FROM secrets WHERE id = ?", secretId), "vault_default");
  EXPECT_EQ(Do("POST", "/api/vaults/" + work + "/secrets/" + secretId + "/move").status, 204);
  EXPECT_EQ(Text("SELECT vault_id FROM secrets WHERE id = ?", secretId), work);
  // Moving an unknown secret still gives 204, whereas an unknown target vault is refused at the
  // end of this test.
  EXPECT_EQ(Do("POST", "/api/vaults/" + work + "/secrets/unknown/move").status, 204);
  AddRuleset("rs1", "Project");
  AddToken("t1", "srvA", "", "");
  // This second token belongs to the same server under a ruleset. The move names only the server,
  // so both rows must follow, hence the count of 2.
  AddToken("t2", "srvA", "rs1", "");
  EXPECT_EQ(Do("POST", "/api/vaults/" + work + "/oauth/srvA/move").status, 204);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM oauth_tokens WHERE vault_id = ?", work), 2);
  EXPECT_EQ(Do("POST", "/api/vaults/nope/oauth/srvA/move").body, "vault not found\n");
}

TEST_F(Vaults, HealthWithoutAVaultIsEmpty) {
  Build(false);
  auto r = Do("GET", "/api/vault/health");
  EXPECT_EQ(r.status, 200);
  // Without a vault the report is still a 200 with every field present and empty, unlike the
  // secrets routes, which answer 503. A client can read it the same way in both cases.
  EXPECT_EQ(r.body, "{\"oauth_tokens\":[],\"secrets\":[],\"alert_count\":0,\"alerts\":[]}\n");
}

TEST_F(Vaults, HealthCountsExpiringTokensAndUnusedSecrets) {
  // The four expiries give each colour: an hour ago is red, 48 hours falls within the 7 days that
  // count as soon and is yellow, and 30 days or no expiry is green.
  AddToken("t1", "expired", "", In(-1h));
  AddToken("t2", "soon", "", In(48h));
  AddToken("t3", "later", "", In(24h * 30));
  AddToken("t4", "never", "", "");
  SetSecret("used", "v");
  SetSecret("by_arg_only", "v");
  SetSecret("loose", "v");
  AddServer("s1", "One", "direct");
  SetEnv("s1", R"({"K":"$CORVD_SECRET:used"})");
  // An argument counts as a use just as env does, so only "loose" is left without a server.
  Exec("UPDATE servers SET args = ? WHERE id = 's1'", std::string(R"(["$CORVD_SECRET:by_arg_only"])"));
  auto v = Do("GET", "/api/vault/health").JSON().as_object();
  std::map<std::string, std::string> colour;
  for (const auto& t : v.at("oauth_tokens").as_array())
    colour[std::string(t.at("server_id").as_string())] = std::string(t.at("status").as_string());
  EXPECT_EQ(colour["expired"], "red");
  EXPECT_EQ(colour["soon"], "yellow");
  EXPECT_EQ(colour["later"], "green");
  EXPECT_EQ(colour["never"], "green");
  std::map<std::string, std::string> bound;
  for (const auto& s : v.at("secrets").as_array())
    bound[std::string(s.at("name").as_string())] = std::string(s.at("bound_to").as_string());
  EXPECT_EQ(bound["used"], "One");
  EXPECT_EQ(bound["by_arg_only"], "One");
  EXPECT_EQ(bound["loose"], "");
  // One expired token, one expiring in two days, one secret no server names.
  EXPECT_EQ(v.at("alert_count").as_int64(), 3);
  // Each alert names what it concerns, why, and what clears it.
  std::vector<std::string> alerts;
  // Each alert is flattened into one line, so a mismatch prints as readable text and the number
  // and order of actions are compared too.
  for (const auto& a : v.at("alerts").as_array()) {
    std::string line = std::string(a.at("kind").as_string()) + " " + std::string(a.at("name").as_string()) + ": " +
                       std::string(a.at("reason").as_string()) + " ->";
    for (const auto& act : a.at("actions").as_array()) line += " [" + std::string(act.as_string()) + "]";
    alerts.push_back(line);
  }
  // Token alerts come before secret alerts. The two green tokens and the two bound secrets add no
  // line.
  EXPECT_EQ(alerts, (std::vector<std::string>{
                        "oauth_token name-expired: its token has expired -> [sign in again]",
                        "oauth_token name-soon: its token expires within 7 days -> [sign in again]",
                        "unused_secret loose: no server uses it -> [bind to a server] [remove]",
                    }));
}

// A secret handed to a server by a credential binding is in use: binding it clears its alert.
TEST_F(Vaults, HealthCountsBoundSecretsAsUsed) {
  SetSecret("bound_once", "v");
  SetSecret("bound_twice", "v");
  SetSecret("loose", "v");
  AddServer("s1", "One", "shim");
  AddServer("s2", "Two", "shim");
  // The servers get no env or args here, so the bindings are the only thing that can mark a secret
  // as used. b4 holds text that is no reference; it must be passed over without failing the report
  // or counting as a use.
  Exec(
      "INSERT INTO credential_bindings (id, server_id, env_var, secret_ref) VALUES "
      "('b1', 's1', 'A', '$CORVD_SECRET:bound_once'), ('b2', 's1', 'B', '$CORVD_SECRET:bound_twice'), "
      "('b3', 's2', 'B', '$CORVD_SECRET:bound_twice'), ('b4', 's2', 'C', 'not a reference')");
  auto v = Do("GET", "/api/vault/health").JSON().as_object();
  std::map<std::string, std::string> bound;
  for (const auto& s : v.at("secrets").as_array())
    bound[std::string(s.at("name").as_string())] = std::string(s.at("bound_to").as_string());
  EXPECT_EQ(bound["bound_once"], "One");
  // b2 and b3 bind the secret to two different servers, which gives the same fixed text as two
  // uses through env or args.
  EXPECT_EQ(bound["bound_twice"], "Multiple servers");
  EXPECT_EQ(bound["loose"], "");
  // Only "loose" raises an alert.
  EXPECT_EQ(v.at("alert_count").as_int64(), 1);
  ASSERT_EQ(v.at("alerts").as_array().size(), 1u);
  EXPECT_EQ(v.at("alerts").as_array()[0].at("name").as_string(), "loose");
}

TEST_F(Vaults, ATokenNeedingSignInAgainIsRedWhateverItsExpiry) {
  corvd::testing::FakeAuthServer fake;
  // Makes the fake server refuse the refresh, even though the refresh token is registered with it
  // on the next line.
  fake.Configure([](auto& k) { k.refreshInvalidGrant = true; });
  fake.AddRefreshToken("refresh-1", "cid");
  AddRuleset("rs1", "Project");
  oauth::TokenRecord rec{"srvX", "Remote", "", fake.BaseURL(), "", "cid", fake.BaseURL() + "/token", "http://auth"};
  oauth::Token expired;
  expired.AccessToken = "old";
  expired.RefreshToken = "refresh-1";
  // The token is already expired, so asking for it later has to go through a refresh.
  expired.Expiry = std::chrono::system_clock::now() - 1h;
  ASSERT_TRUE(tokens_->Save(ctx_, rec, expired));
  // A second token for the same server under a ruleset, with 30 days left. By its expiry alone it
  // would be green.
  AddToken("t2", "srvX", "rs1", In(24h * 30));
  manager_->StartRefreshers(ctx_, std::nullopt);
  // This call is what triggers the refused refresh, and the status checked next follows from it.
  // Without it the report would be judging the expiry alone.
  ASSERT_FALSE(manager_->GetRefresher("srvX", "")->Token());
  ASSERT_EQ(manager_->GetStatus("srvX", "").status, "needs_reauth");
  auto v = Do("GET", "/api/vault/health").JSON().as_object();
  const auto& list = v.at("oauth_tokens").as_array();
  ASSERT_EQ(list.size(), 2u);
  // Both rows must be red, including the one with 30 days left, and each adds an alert of its own.
  for (const auto& t : list) EXPECT_EQ(t.at("status").as_string(), "red") << t;
  EXPECT_EQ(v.at("alert_count").as_int64(), 2);
}

TEST_F(Vaults, KeyStatusShowsTheLastExport) {
  // Before the first export the field is present and empty, not missing.
  EXPECT_EQ(Do("GET", "/api/settings/vault-key-status").body, "{\"last_export\":\"\"}\n");
  // The time is written straight to the setting, and the route gives back that same text.
  ASSERT_TRUE(W<db::SettingsQueries>().SetSetting(ctx_, "vault_key_last_export", "2026-01-02T03:04:05Z"));
  EXPECT_EQ(Do("GET", "/api/settings/vault-key-status").body, "{\"last_export\":\"2026-01-02T03:04:05Z\"}\n");
}

}  // namespace
