// Vault references in environments, headers and arguments, and the start-up check.
#include <gtest/gtest.h>

#include "base/strings.hpp"
#include "secrets/derived_name.hpp"
#include "secrets/store_fixture.hpp"

using namespace corvd;
using secrets::EnvMap;

namespace {

class ReferencesTest : public corvd::testing::CredentialStoreTest {};

// The name \"gone\" stands in two maps, once under each prefix, and is warned about once: both
// prefixes lead to the same vault name. \"present\" is in the vault and \"plain\" is no reference,
// so neither gives a warning.
TEST_F(ReferencesTest, ValidateEnvMapsWarnsOncePerName) {
  ASSERT_TRUE(store_->Set(ctx_, "present", "v"));
  std::vector<EnvMap> maps = {
      {{"A", "$CORVD_SECRET:gone"}, {"B", "$CORVD_SECRET:present"}},
      {{"C", "$QUILLMERE_SECRET:gone"}, {"Authorization", "$CORVD_SECRET:other"}, {"D", "plain"}}};
  ::testing::internal::CaptureStderr();
  auto warnings = store_->ValidateEnvMaps(ctx_, maps);
  // The warnings are handed back for the caller to show; the store itself prints nothing.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(warnings);
  EXPECT_EQ(*warnings, (std::vector<std::string>{"vault secret referenced but not found: gone",
                                                 "vault secret referenced but not found: other"}));
}

// The one reading of where a reference stands: the part of the text it takes, by place.
TEST(FindRef, WhereAReferenceStandsByPlace) {
  using Place = secrets::RefPlace;
  // A Value must begin with the reference. An Argument may also carry it right after an equals
  // sign: \"--api-key=\" is 10 characters, so the reference is at 10, and \"--a=b=\" puts it at 6.
  // A Header may carry it after one word and exactly one space, so two spaces give no match. The
  // name runs to the end of the text, with any spaces or equals signs in it, and may be empty.
  struct Case {
    Place place;
    std::string text;
    std::optional<std::size_t> at;  // nullopt: no reference
    std::string name = "";
    // True for the $QUILLMERE_SECRET: prefix, false for $CORVD_SECRET:.
    bool legacy = false;
  } cases[] = {
      {Place::Value, "$CORVD_SECRET:gh", 0, "gh"},
      {Place::Value, "$QUILLMERE_SECRET:gh", 0, "gh", true},
      {Place::Value, "$CORVD_SECRET:", 0, ""},
      {Place::Value, "x$CORVD_SECRET:gh", std::nullopt},
      {Place::Value, "--k=$CORVD_SECRET:gh", std::nullopt},
      {Place::Value, "Bearer $CORVD_SECRET:gh", std::nullopt},
      {Place::Argument, "$QUILLMERE_SECRET:gh", 0, "gh", true},
      {Place::Argument, "--api-key=$CORVD_SECRET:gh", 10, "gh"},
      {Place::Argument, "-k=$QUILLMERE_SECRET:gh", 3, "gh", true},
      {Place::Argument, "--a=b=$CORVD_SECRET:gh", 6, "gh"},
      {Place::Argument, "--a=$CORVD_SECRET:x=y", 4, "x=y"},
      {Place::Argument, "--api-key=prefix$CORVD_SECRET:gh", std::nullopt},
      {Place::Argument, "Bearer $CORVD_SECRET:gh", std::nullopt},
      {Place::Header, "Bearer $CORVD_SECRET:gh", 7, "gh"},
      {Place::Header, "Token $QUILLMERE_SECRET:gh", 6, "gh", true},
      {Place::Header, "$CORVD_SECRET:a b", 0, "a b"},
      {Place::Header, "Bearer  $CORVD_SECRET:gh", std::nullopt},
      {Place::Header, "k=$CORVD_SECRET:gh", std::nullopt},
      {Place::Header, "", std::nullopt},
  };
  for (const auto& c : cases) {
    auto spot = secrets::FindRef(c.place, c.text);
    ASSERT_EQ(spot.has_value(), c.at.has_value()) << c.text;
    // Both sides agree that there is no reference, so there is nothing to dereference.
    if (!spot) continue;
    EXPECT_EQ(spot->at, *c.at) << c.text;
    EXPECT_EQ(spot->name, c.name) << c.text;
    EXPECT_EQ(spot->legacy, c.legacy) << c.text;
    // The text before the reference is kept and everything from it on is replaced: \"Bearer
    // $CORVD_SECRET:gh\" becomes \"Bearer V\".
    EXPECT_EQ(secrets::WithValue(c.text, *spot, "V"), c.text.substr(0, *c.at) + "V") << c.text;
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
  // Its command is the shim, so the references come from the orig_ fields, and the shim's own
  // environment adds no entry.
  db::Server shimmed = server("shimmed");
  shimmed.command = db::NullString::Of("corvd-shim");
  shimmed.env = db::NullString::Of(R"({"CORVD_SERVER_ID":"x"})");
  shimmed.orig_command = db::NullString::Of("npx");
  shimmed.orig_env = db::NullString::Of(R"({"TOKEN":"$CORVD_SECRET:a"})");
  shimmed.orig_args = db::NullString::Of(R"(["-y","--key=$QUILLMERE_SECRET:d"])");
  db::Server remote = server("remote");
  remote.url = db::NullString::Of("https://example.test/mcp");
  remote.headers = R"({"Authorization":"Bearer $CORVD_SECRET:b"})";
  // An empty orig_command counts as none, so env is read and orig_env is ignored, although it
  // holds a reference.
  db::Server emptyOrig = server("emptyOrig");
  emptyOrig.command = db::NullString::Of("node");
  emptyOrig.env = db::NullString::Of(R"({"K":"$CORVD_SECRET:c"})");
  emptyOrig.orig_command = db::NullString::Of("");
  emptyOrig.orig_env = db::NullString::Of(R"({"K":"$CORVD_SECRET:ignored"})");
  // Neither a command nor a URL: there is nothing to launch or connect to, so its reference is
  // left out.
  db::Server nothing = server("nothing");
  nothing.env = db::NullString::Of(R"({"K":"$CORVD_SECRET:left-out"})");

  auto maps = secrets::ServerReferenceMaps({shimmed, remote, emptyOrig, nothing});
  // Four servers give three maps. The size is asserted because the lines below index into the
  // result.
  ASSERT_EQ(maps.size(), 3u);
  // Arguments are keyed by position: \"-y\" is 0 and has no reference, so the key option is
  // args:1. The value is the bare reference, with \"--key=\" cut off, as \"Bearer \" is for the
  // header below.
  EXPECT_EQ(maps[0], (EnvMap{{"env:TOKEN", "$CORVD_SECRET:a"}, {"args:1", "$QUILLMERE_SECRET:d"}}));
  EXPECT_EQ(maps[1], (EnvMap{{"header:Authorization", "$CORVD_SECRET:b"}}));
  EXPECT_EQ(maps[2], (EnvMap{{"env:K", "$CORVD_SECRET:c"}}));
}

}  // namespace

namespace {

TEST(IsValueRef, OnlyAValueThatBeginsWithAPrefix) {
  // The prefix is matched by case and only at the very start. An empty name after it still counts
  // as a reference.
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
  // The dot and the space become underscores and the case is kept. Different servers can therefore
  // end up with the same name, as \"a.b\" and \"a_b\" do below, and storing has to cope with that.
  EXPECT_EQ(secrets::ServerVariableSecretName("my.server", "API_TOKEN"), "my_server_API_TOKEN");
  EXPECT_EQ(secrets::ServerVariableSecretName("My Server", "API_KEY"), "My_Server_API_KEY");
  EXPECT_EQ(secrets::ServerVariableSecretName("a.b", "K"), secrets::ServerVariableSecretName("a_b", "K"));
}

class StoreCredential : public corvd::testing::CredentialStoreTest {};

TEST_F(StoreCredential, ClaimsANameNoOtherValueHolds) {
  // The third argument is the wanted name. The fourth is the server, which is used to build a
  // variant when another value already holds that name.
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
  // The first server's value must survive the second server's claim on the same name.
  EXPECT_EQ(store_->Get(ctx_, "a_b_API_KEY")->Value, "one");
  EXPECT_EQ(store_->Get(ctx_, "a_b_API_KEY_a_b")->Value, "two");
}

TEST_F(StoreCredential, AWriteThatFailsIsAnError) {
  // Over the read handle the write fails, and the error names the secret that was to be stored.
  secrets::SecretStore readOnly(db_->Read(), corvd::testing::KeyOf(0x42));
  auto stored = secrets::StoreServerCredential(ctx_, readOnly, "srv_TOKEN", "srv", "v");
  ASSERT_FALSE(stored);
  EXPECT_TRUE(stored.error().Message().starts_with("vault: store \"srv_TOKEN\": ")) << stored.error().Message();
  EXPECT_FALSE(store_->Get(ctx_, "srv_TOKEN"));

  // Takes the names in the order the variants are tried: k, k_srv, k_srv_2 and so on. There is no
  // k_srv_1, and the plain name counts towards the limit, so the last number is the limit less
  // one.
  for (int i = 0; i < secrets::kMaxSecretNameVariants; ++i) {
    std::string name = "k";
    if (i > 0) name += "_srv";
    if (i > 1) name += "_" + std::to_string(i);
    ASSERT_TRUE(store_->Set(ctx_, name, "other-" + std::to_string(i)));
  }
  // The value differs from all those stored, so no name can be reused and the search has to end in
  // an error.
  auto full = secrets::StoreServerCredential(ctx_, *store_, "k", "srv", "mine");
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().Message(), "vault: store \"k\": every name variant holds another value");
}

}  // namespace
