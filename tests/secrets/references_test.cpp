// Vault references in environments, headers and arguments, and the start-up check.
#include <gtest/gtest.h>

#include "base/strings.hpp"
#include "secrets/derived_name.hpp"
#include "secrets/store_fixture.hpp"

using namespace corvd;
using secrets::EnvMap;

namespace {

class ReferencesTest : public corvd::testing::CredentialStoreTest {};

TEST_F(ReferencesTest, EnrichEnvResolvesBothPrefixesAndWarnsForTheLegacyOne) {
  ASSERT_TRUE(store_->Set(ctx_, "gh", "ghp_value"));
  ASSERT_TRUE(store_->Set(ctx_, "old", "legacy_value"));
  EnvMap env = {{"PLAIN", "hello"},
                {"TOKEN", "$CORVD_SECRET:gh"},
                {"LEGACY", "$QUILLMERE_SECRET:old"},
                {"LATER", "x$CORVD_SECRET:gh"}};
  ::testing::internal::CaptureStderr();
  auto out = store_->EnrichEnv(ctx_, env);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(
      out.env,
      (EnvMap{{"PLAIN", "hello"}, {"TOKEN", "ghp_value"}, {"LEGACY", "legacy_value"}, {"LATER", "x$CORVD_SECRET:gh"}}));
  EXPECT_TRUE(out.unresolved.empty());
  EXPECT_EQ(err,
            "corvd: DEPRECATION: vault ref uses legacy $QUILLMERE_SECRET: prefix; update to $CORVD_SECRET: for "
            "\"LEGACY\"\n");
}

TEST_F(ReferencesTest, UnresolvedReferencesBecomeEmptyAndAreReported) {
  ASSERT_TRUE(store_->Set(ctx_, "sealed", "v"));
  secrets::SecretStore wrongKey(db_->Write(), corvd::testing::KeyOf(0x77));
  auto out = wrongKey.EnrichEnv(
      ctx_, {{"A", "$CORVD_SECRET:missing"}, {"B", "$CORVD_SECRET:"}, {"C", "$CORVD_SECRET:sealed"}});
  EXPECT_EQ(out.env, (EnvMap{{"A", ""}, {"B", ""}, {"C", ""}}));
  EXPECT_EQ(out.unresolved, (std::vector<std::string>{"missing", "", "sealed"}));
}

TEST_F(ReferencesTest, ValidateEnvMapsWarnsOncePerName) {
  ASSERT_TRUE(store_->Set(ctx_, "present", "v"));
  std::vector<EnvMap> maps = {
      {{"A", "$CORVD_SECRET:gone"}, {"B", "$CORVD_SECRET:present"}},
      {{"C", "$QUILLMERE_SECRET:gone"}, {"Authorization", "$CORVD_SECRET:other"}, {"D", "plain"}}};
  ::testing::internal::CaptureStderr();
  auto warnings = store_->ValidateEnvMaps(ctx_, maps);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(warnings);
  EXPECT_EQ(*warnings, (std::vector<std::string>{"vault secret referenced but not found: gone",
                                                 "vault secret referenced but not found: other"}));
}

TEST_F(ReferencesTest, ArgumentReferences) {
  ASSERT_TRUE(store_->Set(ctx_, "api", "k-123"));
  struct Case {
    std::string arg;
    std::optional<std::string> resolved;  // nullopt: resolution fails
  } cases[] = {
      {"$CORVD_SECRET:api", "k-123"},
      {"--api-key=$CORVD_SECRET:api", "--api-key=k-123"},
      {"--api-key=prefix$CORVD_SECRET:api", "--api-key=prefix$CORVD_SECRET:api"},
      {"-k=$CORVD_SECRET:api", "-k=$CORVD_SECRET:api"},    // flag form needs two dashes
      {"$QUILLMERE_SECRET:api", "$QUILLMERE_SECRET:api"},  // the old prefix is not read in arguments
      {"--token=$CORVD_SECRET:missing", std::nullopt},
      {"plain", "plain"},
  };
  for (const auto& c : cases) {
    auto r = secrets::ResolveArg(ctx_, *store_, c.arg);
    if (c.resolved) {
      ASSERT_TRUE(r) << c.arg;
      EXPECT_EQ(*r, *c.resolved) << c.arg;
    } else {
      EXPECT_FALSE(r) << c.arg;
    }
  }
}

TEST(ServerReferenceMapsTest, FollowsWhatTheGatewayLaunches) {
  auto server = [](std::string name) {
    db::Server s;
    s.id = name;
    s.name = name;
    s.headers = "";
    return s;
  };
  db::Server shimmed = server("shimmed");
  shimmed.command = db::NullString::Of("corvd-shim");
  shimmed.env = db::NullString::Of(R"({"CORVD_SERVER_ID":"x"})");
  shimmed.orig_command = db::NullString::Of("npx");
  shimmed.orig_env = db::NullString::Of(R"({"TOKEN":"$CORVD_SECRET:a"})");
  db::Server remote = server("remote");
  remote.url = db::NullString::Of("https://example.test/mcp");
  remote.headers = R"({"Authorization":"$CORVD_SECRET:b"})";
  db::Server emptyOrig = server("emptyOrig");
  emptyOrig.command = db::NullString::Of("node");
  emptyOrig.env = db::NullString::Of(R"({"K":"$CORVD_SECRET:c"})");
  emptyOrig.orig_command = db::NullString::Of("");
  emptyOrig.orig_env = db::NullString::Of(R"({"K":"$CORVD_SECRET:ignored"})");
  db::Server nothing = server("nothing");
  nothing.env = db::NullString::Of(R"({"K":"$CORVD_SECRET:left-out"})");

  auto maps = secrets::ServerReferenceMaps({shimmed, remote, emptyOrig, nothing});
  ASSERT_EQ(maps.size(), 4u);
  EXPECT_EQ(maps[0], (EnvMap{{"TOKEN", "$CORVD_SECRET:a"}}));
  EXPECT_EQ(maps[1], EnvMap{});
  EXPECT_EQ(maps[2], (EnvMap{{"Authorization", "$CORVD_SECRET:b"}}));
  EXPECT_EQ(maps[3], (EnvMap{{"K", "$CORVD_SECRET:c"}}));
}

}  // namespace

namespace {

TEST(IsValueRef, OnlyAValueThatBeginsWithAPrefix) {
  struct Case {
    std::string value;
    bool want;
  } cases[] = {
      {"$CORVD_SECRET:gh", true},         {"$QUILLMERE_SECRET:old", true},
      {"$CORVD_SECRET:", true},           {"x$CORVD_SECRET:gh", false},
      {"Bearer $CORVD_SECRET:gh", false}, {"sk-$QUILLMERE_SECRET:a", false},
      {"$corvd_secret:gh", false},        {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(secrets::IsValueRef(c.value), c.want) << c.value;
}

TEST(SecretNames, OneRuleForTheServerPart) {
  EXPECT_EQ(secrets::ServerVariableSecretName("my.server", "API_TOKEN"), "my_server_API_TOKEN");
  EXPECT_EQ(secrets::ServerVariableSecretName("My Server", "API_KEY"), "My_Server_API_KEY");
  EXPECT_EQ(secrets::ServerVariableSecretName("a.b", "K"), secrets::ServerVariableSecretName("a_b", "K"));
}

class StoreCredential : public corvd::testing::CredentialStoreTest {};

TEST_F(StoreCredential, ClaimsANameNoOtherValueHolds) {
  auto first = secrets::StoreServerCredential(ctx_, *store_, "a_b_API_KEY", "a.b", "one");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->name, "a_b_API_KEY");
  EXPECT_EQ(first->reference, "$CORVD_SECRET:a_b_API_KEY");
  // Another server whose name sanitises alike, with another value: a variant.
  auto second = secrets::StoreServerCredential(ctx_, *store_, "a_b_API_KEY", "a_b", "two");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->name, "a_b_API_KEY_a_b");
  // The same value reuses its name and writes nothing.
  auto again = secrets::StoreServerCredential(ctx_, *store_, "a_b_API_KEY", "a_b", "two");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->name, "a_b_API_KEY_a_b");
  EXPECT_EQ(store_->Get(ctx_, "a_b_API_KEY")->Value, "one");
  EXPECT_EQ(store_->Get(ctx_, "a_b_API_KEY_a_b")->Value, "two");
}

TEST_F(StoreCredential, AWriteThatFailsIsAnError) {
  secrets::SecretStore readOnly(db_->Read(), corvd::testing::KeyOf(0x42));
  auto stored = secrets::StoreServerCredential(ctx_, readOnly, "srv_TOKEN", "srv", "v");
  ASSERT_FALSE(stored);
  EXPECT_TRUE(stored.error().Message().starts_with("vault: store \"srv_TOKEN\": ")) << stored.error().Message();
  EXPECT_FALSE(store_->Get(ctx_, "srv_TOKEN"));

  for (int i = 0; i < secrets::kMaxSecretNameVariants; ++i) {
    std::string name = "k";
    if (i > 0) name += "_srv";
    if (i > 1) name += "_" + std::to_string(i);
    ASSERT_TRUE(store_->Set(ctx_, name, "other-" + std::to_string(i)));
  }
  auto full = secrets::StoreServerCredential(ctx_, *store_, "k", "srv", "mine");
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().Message(), "vault: store \"k\": every name variant holds another value");
}

}  // namespace
