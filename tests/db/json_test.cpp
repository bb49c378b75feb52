// The JSON form of the row types, as the REST API and the control-plane tools hand it on.
#include <gtest/gtest.h>

#include "db/test_store.hpp"

namespace corvd::db {
namespace {

using corvd::testing::StoreTest;

// Shortens the calls below and adds nothing to the shared helper's output.
template <typename T>
std::string Json(const T& v) {
  return corvd::testing::ToJson(v);
}

// A nullable value is never written as a bare null: it becomes an object with the value and a
// Valid flag, and an absent one carries the zero value of its type. Readers must look at Valid,
// since 0 or "" alone doesn't tell absent from present.
TEST(RowJson, NullableValuesAreObjects) {
  EXPECT_EQ(Json(NullString::Of("x")), R"({"String":"x","Valid":true})");
  EXPECT_EQ(Json(NullString{}), R"({"String":"","Valid":false})");
  EXPECT_EQ(Json(NullInt64::Of(7)), R"({"Int64":7,"Valid":true})");
  EXPECT_EQ(Json(NullInt64{}), R"({"Int64":0,"Valid":false})");
  EXPECT_EQ(Json(NullFloat64::Of(2.5)), R"({"Float64":2.5,"Valid":true})");
  EXPECT_EQ(Json(NullFloat64{}), R"({"Float64":0,"Valid":false})");
  // Bytes are written as padded base64. 0, 255, 10 split into the 6-bit groups 0, 15, 60, 10,
  // which are A, P, 8, K; a single byte fills two characters and takes "==" as padding.
  EXPECT_EQ(Json(Bytes{0, 255, 10}), R"("AP8K")");
  EXPECT_EQ(Json(Bytes{1}), R"("AQ==")");
}

// The two list types differ when there is nothing to show: an OptionalList without a value is
// null, while an empty vector is [].
TEST(RowJson, AbsentAndPresentEmptyLists) {
  EXPECT_EQ(Json(OptionalList<Ruleset>()), "null");
  EXPECT_EQ(Json(std::vector<Ruleset>()), "[]");
  EXPECT_EQ(Json(OptionalList<std::string>(std::vector<std::string>{"git"})), R"(["git"])");
}

TEST(RowJson, RowTypesUseTheColumnNamesInColumnOrder) {
  struct Case {
    std::string name, got, want;
  };
  // The rows are filled by position, so a field added or moved in a struct shifts the values after
  // it. Here {} leaves the description and the destructive hint absent, while the input schema is
  // present and holds the text "{}".
  Tool tool{"t", "s", "read_file", {}, NullString::Of("{}"), "read", "heuristic", NullInt64::Of(1), {}, "c", "u"};
  // is_default is an integer column and is written as 0, not as false.
  Ruleset ruleset{"r", "work", 0, "c", "u", "local", {}, NullString::Of("p")};
  // The bytes 1, 2, 3 become "AQID"; an empty nonce becomes an empty string rather than null.
  Secret secret{"id", "API_KEY", Bytes{1, 2, 3}, Bytes{}, "c", "u"};
  VaultWithCounts vault{"vault_default", "Default", "default", "local", "", {}, "c", "u", 2, 0};
  // A present but empty ruleset_id next to an absent expires_at: both have "" as String and differ
  // only in Valid.
  VaultOAuthRow vaultToken{"i", "s", "srv", NullString::Of(""), {}, "https://a"};
  CredentialBindingRow binding{"b", "s", {}, "API_KEY", "$CORVD_SECRET:k", "c", "u"};
  ClientState state{"claude", 1, "t"};
  ListProfileServerModesByProfileRow mode{"m", "r", "s", "read-only", "u", "srv"};
  ServerRegistryInfoRow registry{"s", NullString::Of("io.x/y"), {}};
  NativePathFilter path{"p", "r", "/tmp", "c"};

  // The expected texts are raw literals that the compiler joins without a separator, so each piece
  // must bring its own commas. The comparison is exact and therefore also fixes the order of the
  // fields.
  std::vector<Case> cases = {
      {"Tool", Json(tool),
       R"({"id":"t","server_id":"s","name":"read_file","description":{"String":"","Valid":false},)"
       R"("input_schema":{"String":"{}","Valid":true},"classification":"read","class_source":"heuristic",)"
       R"("readonly_hint":{"Int64":1,"Valid":true},"destructive_hint":{"Int64":0,"Valid":false},)"
       R"("created_at":"c","updated_at":"u"})"},
      {"Ruleset", Json(ruleset),
       R"({"id":"r","name":"work","is_default":0,"created_at":"c","updated_at":"u","source":"local",)"
       R"("migrated_from":{"String":"","Valid":false},"token_optimizer_policy_id":{"String":"p","Valid":true}})"},
      {"Secret", Json(secret),
       R"({"id":"id","name":"API_KEY","ciphertext":"AQID","nonce":"","created_at":"c","updated_at":"u"})"},
      {"VaultWithCounts", Json(vault),
       R"({"id":"vault_default","name":"Default","type":"default","source":"local","description":"",)"
       R"("org_id":{"String":"","Valid":false},"created_at":"c","updated_at":"u","secret_count":2,"oauth_count":0})"},
      {"VaultOAuthRow", Json(vaultToken),
       R"({"id":"i","server_id":"s","server_name":"srv","ruleset_id":{"String":"","Valid":true},)"
       R"("expires_at":{"String":"","Valid":false},"auth_endpoint":"https://a"})"},
      {"CredentialBindingRow", Json(binding),
       R"({"id":"b","server_id":"s","ruleset_id":{"String":"","Valid":false},"env_var":"API_KEY",)"
       R"("secret_ref":"$CORVD_SECRET:k","created_at":"c","updated_at":"u"})"},
      {"ClientState", Json(state), R"({"client":"claude","restart_required":1,"updated_at":"t"})"},
      {"ListProfileServerModesByProfileRow", Json(mode),
       R"({"id":"m","ruleset_id":"r","server_id":"s","access_mode":"read-only","updated_at":"u","server_name":"srv"})"},
      {"ServerRegistryInfoRow", Json(registry),
       R"({"id":"s","registry_id":{"String":"io.x/y","Valid":true},"installed_version":{"String":"","Valid":false}})"},
      {"NativePathFilter", Json(path), R"({"id":"p","ruleset_id":"r","path":"/tmp","created_at":"c"})"},
  };
  // EXPECT_EQ lets the loop go on, so one run lists each row type that differs.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

// A suite of its own, because GoogleTest doesn't allow TEST and TEST_F in one suite and the tests
// above need no store.
class StoredRowJsonTest : public StoreTest {};

TEST_F(StoredRowJsonTest, ServerAndTokenRowsAsRead) {
  // The test inserts no such server; the row is already in the store after set-up. Its timestamps
  // are pinned because the whole text is compared.
  Exec("UPDATE servers SET created_at = 'c', updated_at = 'u' WHERE id = 'corvendal'");
  auto s = R<db::ServerQueries>().GetServer(ctx_, "corvendal");
  ASSERT_TRUE(s);
  // The row mixes two kinds of emptiness: client, config_path and headers are plain strings and
  // appear as "", while command, url and the probe fields are nullable and appear as objects with
  // Valid false.
  EXPECT_EQ(
      Json(*s),
      R"({"id":"corvendal","name":"Corvendal Control Plane","client":"","config_path":"","transport":"stdio",)"
      R"("command":{"String":"","Valid":false},"args":{"String":"","Valid":false},"env":{"String":"","Valid":false},)"
      R"("url":{"String":"","Valid":false},"conn_status":"healthy","route_status":"proxied",)"
      R"("last_seen_at":{"String":"","Valid":false},"created_at":"c","updated_at":"u","access_mode":"full-access",)"
      R"("auth_status":"configured","registry_id":{"String":"","Valid":false},)"
      R"("installed_version":{"String":"","Valid":false},"headers":"","orig_command":{"String":"","Valid":false},)"
      R"("orig_args":{"String":"","Valid":false},"orig_env":{"String":"","Valid":false},"activation_status":"active",)"
      R"("probe_status":{"String":"","Valid":false},"probe_error_raw":{"String":"","Valid":false},)"
      R"("probe_diagnosis":{"String":"","Valid":false},"probe_missing_secrets":{"String":"","Valid":false},)"
      R"("probe_at":{"String":"","Valid":false}})");

  auto vaultQ = W<db::VaultQueries>();
  auto tokenQ = W<db::OAuthTokenQueries>();
  auto policyQ = W<db::TokenOptimizerPolicyQueries>();
  ASSERT_TRUE(vaultQ.EnsureDefaultVault(ctx_));
  // The refresh fields and expires_at are left out on purpose. They must read back as empty
  // strings and as an absent value, which the expected text below spells out.
  ASSERT_TRUE(tokenQ.InsertOAuthToken(ctx_, {.id = "t",
                                             .server_id = "s",
                                             .ruleset_id = "",
                                             .server_name = "srv",
                                             .issuer = "i",
                                             .scope = "",
                                             .token_type = "Bearer",
                                             .client_id = "c",
                                             .token_endpoint = "te",
                                             .auth_endpoint = "ae",
                                             .access_ciphertext = Bytes{1},
                                             .access_nonce = Bytes{2}}));
  Exec("UPDATE oauth_tokens SET created_at = 'c', updated_at = 'u'");
  // The empty ruleset is an ordinary value here, stored as "" and found again by "".
  auto t = R<db::OAuthTokenQueries>().GetOAuthTokenByServerAndRuleset(ctx_, "s", "");
  ASSERT_TRUE(t);
  // ruleset_id is a plain string in this row, unlike the nullable object in VaultOAuthRow, so the
  // two can't be parsed alike. The access bytes 1 and 2 appear as "AQ==" and "Ag==".
  EXPECT_EQ(
      Json(*t),
      R"({"id":"t","server_id":"s","ruleset_id":"","server_name":"srv","issuer":"i","scope":"","token_type":"Bearer",)"
      R"("client_id":"c","token_endpoint":"te","auth_endpoint":"ae","access_ciphertext":"AQ==","access_nonce":"Ag==",)"
      R"("refresh_ciphertext":"","refresh_nonce":"","expires_at":{"String":"","Valid":false},"created_at":"c",)"
      R"("updated_at":"u"})");

  // Only id and name are given, so the remaining settings in the expected text are defaults: each
  // switch is 0, while limits and lifetimes already have usable values, such as 3600 seconds for
  // the schema cache.
  ASSERT_TRUE(policyQ.InsertTokenOptimizerPolicy(ctx_, {.id = "p", .name = "lean"}));
  Exec("UPDATE token_optimizer_policies SET created_at = 'c', updated_at = 'u'");
  auto policies = R<db::TokenOptimizerPolicyQueries>().ListTokenOptimizerPolicies(ctx_);
  ASSERT_TRUE(policies);
  // Comparing the whole array also shows that the list holds no policy besides this one.
  EXPECT_EQ(Json(*policies),
            R"([{"id":"p","name":"lean","is_builtin":0,"schema_cache_enabled":0,"schema_cache_ttl_seconds":3600,)"
            R"("lazy_loading_enabled":0,"lazy_tool_threshold":20,"session_dedup_enabled":0,"budget_enabled":0,)"
            R"("budget_tokens":8000,"null_strip_enabled":0,"null_strip_threshold_tokens":1000,"desc_limit_enabled":0,)"
            R"("desc_limit_chars":200,"result_cache_enabled":0,"result_cache_ttl_seconds":300,"toon_enabled":0,)"
            R"("created_at":"c","updated_at":"u"}])");
}

}  // namespace
}  // namespace corvd::db
