// Secrets, vaults and OAuth tokens.
#include <gtest/gtest.h>

#include "db/test_store.hpp"

namespace corvd::db {
namespace {

// Checks how secrets and OAuth tokens are stored, moved between vaults, updated and deleted, and
// what happens to them when their vault is absent or removed. The fixture adds a builder for a
// complete token, so that tests name just the fields that matter to them. A test that inserts
// tokens and expects success must call EnsureDefaultVault first, because the token insert refers
// to that vault; a secret can be stored without it. Ciphertexts and nonces here are arbitrary
// bytes that are compared as stored, with no encryption taking place.
class CredentialsTest : public corvd::testing::StoreTest {
 protected:
  // An empty ruleset means that the token belongs to no ruleset. The four byte fields differ from
  // one another, so a query that mixed up two columns would show in the comparisons.
  InsertOAuthTokenParams Token(const std::string& id, const std::string& server, const std::string& ruleset = "",
                               const std::string& serverName = "srv") {
    return {.id = id,
            .server_id = server,
            .ruleset_id = ruleset,
            .server_name = serverName,
            .issuer = "https://auth",
            .scope = "read",
            .token_type = "Bearer",
            .client_id = "cid",
            .token_endpoint = "https://auth/token",
            .auth_endpoint = "https://auth/authorize",
            .access_ciphertext = Bytes{1, 2, 3},
            .access_nonce = Bytes{4},
            .refresh_ciphertext = Bytes{5, 6},
            .refresh_nonce = Bytes{7},
            .expires_at = NullString::Of("2030-01-01T00:00:00Z")};
  }
};

TEST_F(CredentialsTest, NewSecretAndTokenLandInTheDefaultVault) {
  auto vaultQ = W<db::VaultQueries>();
  auto secretQ = W<db::SecretQueries>();
  auto tokenQ = W<db::OAuthTokenQueries>();
  // This has to come before the inserts below, which name no vault and land in the default one.
  ASSERT_TRUE(vaultQ.EnsureDefaultVault(ctx_));
  ASSERT_TRUE(secretQ.InsertSecret(ctx_, "sec1", "API_KEY", Bytes{9, 9}, Bytes{1}));
  ASSERT_TRUE(tokenQ.InsertOAuthToken(ctx_, Token("t1", "s1")));
  // Inserted out of order on purpose: b before a, and the org vault last with a name that sorts
  // after both.
  ASSERT_TRUE(vaultQ.InsertVault(ctx_, "vault_b", "b-personal", "personal", "local", "", {}));
  ASSERT_TRUE(vaultQ.InsertVault(ctx_, "vault_a", "a-personal", "personal", "local", "", {}));
  ASSERT_TRUE(vaultQ.InsertVault(ctx_, "vault_o", "z-org", "org", "team", "", NullString::Of("org-1")));
  auto vaults = R<db::VaultQueries>().ListVaultsWithCounts(ctx_);
  ASSERT_TRUE(vaults && *vaults);
  std::vector<std::string> order;
  for (auto& v : **vaults) order.push_back(v.id);
  // The default vault leads, then the org vault although it is called "z-org", then the personal
  // ones by name. The type therefore outranks the name.
  EXPECT_EQ(order, (std::vector<std::string>{"vault_default", "vault_o", "vault_a", "vault_b"}));
  EXPECT_EQ((**vaults)[0].type, "default");
  EXPECT_EQ((**vaults)[0].secret_count, 1);
  EXPECT_EQ((**vaults)[0].oauth_count, 1);
  EXPECT_EQ((**vaults)[1].org_id, NullString::Of("org-1"));
  // Vaults without items still appear, with a count of zero.
  EXPECT_EQ((**vaults)[2].secret_count, 0);
  EXPECT_EQ(R<db::VaultQueries>().CountSecretsInVault(ctx_, "vault_default").value(), 1);
  EXPECT_EQ(R<db::VaultQueries>().CountOAuthTokensInVault(ctx_, "vault_default").value(), 1);
}

TEST_F(CredentialsTest, EnsureDefaultVaultTwiceKeepsOneUnchanged) {
  auto q = W<db::VaultQueries>();
  ASSERT_TRUE(q.EnsureDefaultVault(ctx_));
  // Renaming the vault gives the second EnsureDefaultVault something it could wrongly overwrite.
  // The call must find the vault by its id, since its name is now "Mine".
  ASSERT_TRUE(q.UpdateVault(ctx_, "vault_default", "Mine", "renamed"));
  ASSERT_TRUE(q.EnsureDefaultVault(ctx_));
  EXPECT_EQ(Int("SELECT COUNT(*) FROM vaults"), 1);
  auto v = R<db::VaultQueries>().GetVault(ctx_, "vault_default");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->name, "Mine");
  EXPECT_EQ(v->description, "renamed");
  EXPECT_EQ(v->updated_at.size(), 20u);  // 2025-01-01T00:00:00Z
  EXPECT_EQ(v->updated_at.back(), 'Z');
}

TEST_F(CredentialsTest, WithoutADefaultVault) {
  auto secretQ = W<db::SecretQueries>();
  auto tokenQ = W<db::OAuthTokenQueries>();
  ASSERT_TRUE(secretQ.InsertSecret(ctx_, "sec1", "API_KEY", Bytes{1}, Bytes{2}));
  // The secret is accepted with a NULL vault.
  EXPECT_EQ(Int("SELECT vault_id IS NULL FROM secrets"), 1);
  // A token is refused in the same situation, so the two inserts treat an absent default vault
  // differently.
  auto tok = tokenQ.InsertOAuthToken(ctx_, Token("t1", "s1"));
  ASSERT_FALSE(tok);
  EXPECT_EQ(tok.error().Message(), "FOREIGN KEY constraint failed");
}

TEST_F(CredentialsTest, DeletingAVaultLeavesItsItemsWithoutOne) {
  auto vaultQ = W<db::VaultQueries>();
  auto secretQ = W<db::SecretQueries>();
  ASSERT_TRUE(vaultQ.EnsureDefaultVault(ctx_));
  ASSERT_TRUE(vaultQ.InsertVault(ctx_, "vault_p", "p", "personal", "local", "", {}));
  ASSERT_TRUE(secretQ.InsertSecret(ctx_, "sec1", "API_KEY", Bytes{1}, Bytes{2}));
  // The target vault comes first, then the secret's id.
  ASSERT_TRUE(secretQ.MoveSecretToVault(ctx_, "vault_p", "sec1"));
  auto inP = R<db::VaultQueries>().ListSecretsByVault(ctx_, "vault_p");
  ASSERT_TRUE(inP && *inP);
  EXPECT_EQ((**inP)[0].name, "API_KEY");
  ASSERT_TRUE(vaultQ.DeleteVault(ctx_, "vault_p"));
  // The secret outlives its vault and its vault_id becomes NULL.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM secrets WHERE vault_id IS NULL"), 1);
  auto vaults = R<db::VaultQueries>().ListVaultsWithCounts(ctx_);
  ASSERT_TRUE(vaults && *vaults);
  ASSERT_EQ((*vaults)->size(), 1u);
  // The orphaned secret is not handed to the default vault, whose count stays at zero.
  EXPECT_EQ((**vaults)[0].secret_count, 0);
}

TEST_F(CredentialsTest, SecretStatements) {
  auto q = W<db::SecretQueries>();
  ASSERT_TRUE(q.InsertSecret(ctx_, "2", "b_key", Bytes{1}, Bytes{2}));
  // The zero byte in front would cut the value short if it were handled as C text, and 255 is not
  // valid UTF-8, so this row proves that blobs are stored and read byte for byte.
  ASSERT_TRUE(q.InsertSecret(ctx_, "1", "a_key", Bytes{0, 255, 10}, Bytes{3, 4}));
  // The name must be unique; the id "3" is still free.
  auto dup = q.InsertSecret(ctx_, "3", "a_key", Bytes{1}, Bytes{1});
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().Message(), "UNIQUE constraint failed: secrets.name");

  auto s = R<db::SecretQueries>().GetSecretByName(ctx_, "a_key");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->ciphertext, (Bytes{0, 255, 10}));
  EXPECT_EQ(s->nonce, (Bytes{3, 4}));
  // The answer is a number, 1 or 0, so an absent name is not an error here as it is for
  // GetSecretByName.
  EXPECT_EQ(R<db::SecretQueries>().SecretExists(ctx_, "a_key").value(), 1);
  EXPECT_EQ(R<db::SecretQueries>().SecretExists(ctx_, "zzz").value(), 0);

  // Backdated so that the update below must visibly move updated_at, however fast the test runs.
  Exec("UPDATE secrets SET updated_at = '2000-01-01 00:00:00'");
  // The new bytes come first and the name that selects the row comes last. The row keeps its id
  // "1".
  ASSERT_TRUE(q.UpdateSecret(ctx_, Bytes{7}, Bytes{8}, "a_key"));
  s = R<db::SecretQueries>().GetSecretByName(ctx_, "a_key");
  EXPECT_EQ(s->ciphertext, (Bytes{7}));
  EXPECT_EQ(s->id, "1");
  EXPECT_NE(s->updated_at, "2000-01-01 00:00:00");

  auto list = R<db::SecretQueries>().ListSecrets(ctx_);
  ASSERT_TRUE(list && *list);
  // Sorted by name: b_key was inserted first but comes second.
  EXPECT_EQ((**list)[0].name, "a_key");
  EXPECT_EQ((**list)[1].name, "b_key");

  ASSERT_TRUE(q.DeleteSecret(ctx_, "a_key"));
  ASSERT_TRUE(q.DeleteSecret(ctx_, "a_key"));  // nothing left to delete: still fine
  EXPECT_TRUE(IsNoRows(R<db::SecretQueries>().GetSecretByName(ctx_, "a_key").error()));
  ASSERT_TRUE(q.DeleteSecret(ctx_, "b_key"));
  // With both secrets deleted the list is an empty optional, not an empty vector.
  EXPECT_FALSE(R<db::SecretQueries>().ListSecrets(ctx_)->has_value());
}

TEST_F(CredentialsTest, VaultNamesAreUnique) {
  auto q = W<db::VaultQueries>();
  ASSERT_TRUE(q.InsertVault(ctx_, "v1", "same", "personal", "local", "", {}));
  // Only the id differs from the first vault, so the clash can come from nothing but the name.
  auto dup = q.InsertVault(ctx_, "v2", "same", "personal", "local", "", {});
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().Message(), "UNIQUE constraint failed: vaults.name");
}

TEST_F(CredentialsTest, TokenStatements) {
  auto vaultQ = W<db::VaultQueries>();
  auto tokenQ = W<db::OAuthTokenQueries>();
  ASSERT_TRUE(vaultQ.EnsureDefaultVault(ctx_));
  EXPECT_EQ(Json(R<db::OAuthTokenQueries>().ListOAuthTokens(ctx_).value()), "[]");
  ASSERT_TRUE(tokenQ.InsertOAuthToken(ctx_, Token("t1", "s1")));
  ASSERT_TRUE(tokenQ.InsertOAuthToken(ctx_, Token("t2", "s1", "r1")));
  ASSERT_TRUE(tokenQ.InsertOAuthToken(ctx_, Token("t3", "s2", "", "another")));
  // Uniqueness covers the pair of server and ruleset: t1 and t2 share "s1" without trouble, while
  // t4 repeats t2's pair and fails despite its new id.
  auto dup = tokenQ.InsertOAuthToken(ctx_, Token("t4", "s1", "r1"));
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().Message(), "UNIQUE constraint failed: oauth_tokens.server_id, oauth_tokens.ruleset_id");

  auto t = R<db::OAuthTokenQueries>().GetOAuthTokenByServerAndRuleset(ctx_, "s1", "r1");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->id, "t2");
  EXPECT_EQ(t->refresh_ciphertext, (Bytes{5, 6}));
  EXPECT_EQ(t->expires_at, NullString::Of("2030-01-01T00:00:00Z"));
  // By server name: only the token that belongs to no ruleset.
  Exec("DELETE FROM oauth_tokens WHERE id = 't1'");
  // t2 also has the server name "srv" but belongs to r1, so with t1 deleted the lookup by name
  // finds nothing.
  EXPECT_TRUE(IsNoRows(R<db::OAuthTokenQueries>().GetOAuthTokenByServerName(ctx_, "srv").error()));
  ASSERT_TRUE(tokenQ.InsertOAuthToken(ctx_, Token("t1", "s1")));
  EXPECT_EQ(R<db::OAuthTokenQueries>().GetOAuthTokenByServerName(ctx_, "srv")->id, "t1");

  // An update without a refresh token clears it; the other columns stay.
  Exec("UPDATE oauth_tokens SET updated_at = '2000-01-01 00:00:00'");
  // The refresh fields and the expiry are left out here and so are written as NULL. A caller that
  // wants to keep the old refresh token has to pass it again.
  ASSERT_TRUE(tokenQ.UpdateOAuthToken(ctx_, {.client_id = "cid2",
                                             .token_endpoint = "te",
                                             .auth_endpoint = "ae",
                                             .access_ciphertext = Bytes{42},
                                             .access_nonce = Bytes{43},
                                             .server_id = "s1",
                                             .ruleset_id = "r1"}));
  t = R<db::OAuthTokenQueries>().GetOAuthTokenByServerAndRuleset(ctx_, "s1", "r1");
  EXPECT_TRUE(t->refresh_ciphertext.empty());
  // The columns are checked in SQL because the empty bytes read above would not tell NULL from an
  // empty blob.
  EXPECT_EQ(Int("SELECT refresh_ciphertext IS NULL AND refresh_nonce IS NULL AND expires_at IS NULL FROM oauth_tokens "
                "WHERE id='t2'"),
            1);
  EXPECT_EQ(t->client_id, "cid2");
  EXPECT_EQ(t->access_ciphertext, (Bytes{42}));
  // Issuer and scope are not part of the update and keep the values from the insert.
  EXPECT_EQ(t->issuer, "https://auth");
  EXPECT_EQ(t->scope, "read");
  EXPECT_NE(t->updated_at, "2000-01-01 00:00:00");

  auto list = R<db::OAuthTokenQueries>().ListOAuthTokens(ctx_);
  ASSERT_TRUE(list);
  std::vector<std::string> order;
  for (auto& r : *list) order.push_back(r.id);
  // "another" sorts before "srv", and within "srv" the empty ruleset of t1 comes before "r1".
  EXPECT_EQ(order, (std::vector<std::string>{"t3", "t1", "t2"}));  // by server name, then ruleset
  EXPECT_EQ(R<db::OAuthTokenQueries>().CountOAuthTokens(ctx_).value(), 3);

  // Moving a server's tokens moves those of every ruleset.
  ASSERT_TRUE(vaultQ.InsertVault(ctx_, "vault_p", "p", "personal", "local", "", {}));
  ASSERT_TRUE(vaultQ.MoveOAuthTokenToVault(ctx_, "vault_p", "s1"));
  auto inP = R<db::VaultQueries>().ListOAuthTokensByVault(ctx_, "vault_p");
  ASSERT_TRUE(inP && *inP);
  ASSERT_EQ((*inP)->size(), 2u);
  // A token without a ruleset stores an empty string, not NULL. This matters for the unique pair,
  // since SQL treats NULLs as distinct and would allow several such tokens for one server.
  EXPECT_EQ((**inP)[0].ruleset_id, NullString::Of(""));
  EXPECT_EQ((**inP)[1].ruleset_id, NullString::Of("r1"));
  EXPECT_EQ(R<db::VaultQueries>().CountOAuthTokensInVault(ctx_, "vault_p").value(), 2);

  // Removes t2 alone, taking the count from three to two.
  ASSERT_TRUE(tokenQ.DeleteOAuthToken(ctx_, "s1", "r1"));
  EXPECT_EQ(R<db::OAuthTokenQueries>().CountOAuthTokens(ctx_).value(), 2);
  // Removes what is left of s1, here t1, and leaves t3 of the other server.
  ASSERT_TRUE(tokenQ.DeleteOAuthTokensByServer(ctx_, "s1"));
  EXPECT_EQ(R<db::OAuthTokenQueries>().CountOAuthTokens(ctx_).value(), 1);
}

}  // namespace
}  // namespace corvd::db
