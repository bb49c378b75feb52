// Moving a server's plaintext credentials into the vault, over a real store and vault.
#include "scanner/vault_move.hpp"

#include <gtest/gtest.h>

#include "db/queries_vaults.hpp"
#include "secrets/derived_name.hpp"
#include "secrets/store.hpp"
#include "support/store.hpp"

namespace corvd::scanner {
namespace {

class VaultMove : public corvd::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    key_.fill(0x42);
    vault_ = std::make_unique<secrets::SecretStore>(db_->Write(), key_);
    ASSERT_TRUE(W<db::VaultQueries>().EnsureDefaultVault(ctx_));
  }
  void TearDown() override {
    vault_.reset();
    StoreTest::TearDown();
  }
  // The name the one credential of env {"API_KEY": value} of the server went under.
  std::string MoveOne(const std::string& server, const std::string& value) {
    auto moved = MoveCredentialsToVault(ctx_, *vault_, server, {}, {{"API_KEY", value}});
    EXPECT_TRUE(moved);
    if (!moved || moved->moved.size() != 1) return "";
    EXPECT_EQ(moved->env.at("API_KEY"), "$CORVD_SECRET:" + moved->moved[0].name);
    return moved->moved[0].name;
  }

  secrets::Key key_;
  std::unique_ptr<secrets::SecretStore> vault_;
};

TEST_F(VaultMove, ReferencesTakeThePlaceOfCredentials) {
  auto moved = MoveCredentialsToVault(ctx_, *vault_, "gh", {"--api-key=sk-abcdefghijklmnopqrstuvwx", "--verbose"},
                                      {{"GITHUB_TOKEN", "ghp_aaaaaaaaaaaaaaaaaaaa"}, {"MODE", "fast"}});
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->args, (std::vector<std::string>{"--api-key=$CORVD_SECRET:api_key", "--verbose"}));
  EXPECT_EQ(moved->env,
            (std::map<std::string, std::string>{{"GITHUB_TOKEN", "$CORVD_SECRET:github_token"}, {"MODE", "fast"}}));
  EXPECT_EQ(moved->replaced, (std::map<std::string, std::string>{
                                 {"--api-key=sk-abcdefghijklmnopqrstuvwx", "--api-key=$CORVD_SECRET:api_key"},
                                 {"ghp_aaaaaaaaaaaaaaaaaaaa", "$CORVD_SECRET:github_token"}}));
  EXPECT_EQ(vault_->Get(ctx_, "api_key")->Value, "sk-abcdefghijklmnopqrstuvwx");
  EXPECT_EQ(vault_->Get(ctx_, "github_token")->Value, "ghp_aaaaaaaaaaaaaaaaaaaa");

  // Nothing left to move: the launch data comes back as given.
  auto again = MoveCredentialsToVault(ctx_, *vault_, "gh", moved->args, moved->env);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->moved.empty());
  EXPECT_EQ(again->args, moved->args);
  EXPECT_EQ(again->env, moved->env);
}

TEST_F(VaultMove, DerivedNameNeverOverwritesAnotherValue) {
  EXPECT_EQ(MoveOne("My Server", "one-aaaaaaaaaaaaaaaa"), "api_key");
  // The same value reuses the name.
  EXPECT_EQ(MoveOne("Other", "one-aaaaaaaaaaaaaaaa"), "api_key");
  // Another value takes the server variant, then the numbered ones.
  EXPECT_EQ(MoveOne("My Server", "two-aaaaaaaaaaaaaaaa"), "api_key_My_Server");
  EXPECT_EQ(MoveOne("My Server", "three-aaaaaaaaaaaaaa"), "api_key_My_Server_2");
  EXPECT_EQ(vault_->Get(ctx_, "api_key")->Value, "one-aaaaaaaaaaaaaaaa");
  EXPECT_EQ(vault_->Get(ctx_, "api_key_My_Server")->Value, "two-aaaaaaaaaaaaaaaa");
  EXPECT_EQ(vault_->Get(ctx_, "api_key_My_Server_2")->Value, "three-aaaaaaaaaaaaaa");
  // The server part follows the one rule for secret names: "a.b" and "a_b" alike.
  EXPECT_EQ(MoveOne("a.b", "four-aaaaaaaaaaaaaaa"), "api_key_a_b");
  EXPECT_EQ(MoveOne("a_b", "five-aaaaaaaaaaaaaaa"), "api_key_a_b_2");
}

// Two credentials of one server whose names derive alike: the second takes a variant, and its
// own reference follows it.
TEST_F(VaultMove, CredentialsOfOneServerWithOneDerivedName) {
  auto moved = MoveCredentialsToVault(ctx_, *vault_, "srv", {},
                                      {{"API-KEY", "first-aaaaaaaaaaaaaaaa"}, {"API_KEY", "second-aaaaaaaaaaaaaaa"}});
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->env, (std::map<std::string, std::string>{{"API-KEY", "$CORVD_SECRET:api_key"},
                                                            {"API_KEY", "$CORVD_SECRET:api_key_srv"}}));
  EXPECT_EQ(vault_->Get(ctx_, "api_key")->Value, "first-aaaaaaaaaaaaaaaa");
  EXPECT_EQ(vault_->Get(ctx_, "api_key_srv")->Value, "second-aaaaaaaaaaaaaaa");
}

TEST_F(VaultMove, TheFirstCredentialThatCannotBeStoredStopsTheMove) {
  // Every variant of the name taken by other values.
  ASSERT_TRUE(vault_->Set(ctx_, "api_key", "another-value-0"));
  ASSERT_TRUE(vault_->Set(ctx_, "api_key_srv", "another-value-1"));
  for (int i = 2; i < secrets::kMaxSecretNameVariants; ++i)
    ASSERT_TRUE(vault_->Set(ctx_, "api_key_srv_" + std::to_string(i), "another-value-" + std::to_string(i)));
  auto moved = MoveCredentialsToVault(ctx_, *vault_, "srv", {"--token=abcdefghijklmnop1234"},
                                      {{"API_KEY", "ghp_aaaaaaaaaaaaaaaaaaaa"}});
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().secretName, "api_key");
  EXPECT_EQ(moved.error().cause.Message(), "vault: store \"api_key\": every name variant holds another value");
  // The credential before it is stored and found again on the next move.
  EXPECT_EQ(vault_->Get(ctx_, "token")->Value, "abcdefghijklmnop1234");

  // A vault that cannot be written stops the move at its first credential.
  secrets::SecretStore readOnly(db_->Read(), key_);
  auto failed = MoveCredentialsToVault(ctx_, readOnly, "other", {}, {{"SECRET_TOKEN", "xyzxyzxyzxyzxyzxyz12"}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().secretName, "secret_token");
  EXPECT_FALSE(vault_->Get(ctx_, "secret_token"));
}

// Header credentials move after their scheme; plain headers and references stay.
TEST_F(VaultMove, HeaderCredentialsMoveAfterTheirScheme) {
  auto moved = MoveHeaderCredentialsToVault(ctx_, *vault_, "remote",
                                            {{"Authorization", "Bearer tok-123"},
                                             {"X-Api-Key", "k-456"},
                                             {"X-Trace", "on"},
                                             {"Proxy-Authorization", "Basic $CORVD_SECRET:kept"}});
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->headers, (std::map<std::string, std::string>{{"Authorization", "Bearer $CORVD_SECRET:authorization"},
                                                                {"X-Api-Key", "$CORVD_SECRET:x_api_key"},
                                                                {"X-Trace", "on"},
                                                                {"Proxy-Authorization", "Basic $CORVD_SECRET:kept"}}));
  EXPECT_EQ(moved->replaced,
            (std::map<std::string, std::string>{{"Bearer tok-123", "Bearer $CORVD_SECRET:authorization"},
                                                {"k-456", "$CORVD_SECRET:x_api_key"}}));
  EXPECT_EQ(vault_->Get(ctx_, "authorization")->Value, "tok-123");
  EXPECT_EQ(vault_->Get(ctx_, "x_api_key")->Value, "k-456");
  auto again = MoveHeaderCredentialsToVault(ctx_, *vault_, "remote", moved->headers);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->moved.empty());
  EXPECT_EQ(again->headers, moved->headers);
}

}  // namespace
}  // namespace corvd::scanner
