// The OAuth token store over a migrated database and a secret store as its vault.
#include "oauth/store.hpp"

#include <gtest/gtest.h>

#include "db/typed.hpp"
#include "secrets/store_fixture.hpp"

using namespace corvd;
using namespace std::chrono_literals;

namespace {

// Runs the token store against a real database and checks both what it returns and the rows it
// leaves behind. The base fixture sets up the database and the secret store first, and the token
// store is then built on the two. Tests save a record made by Rec together with a token, then look
// at the oauth_tokens table through SQL helpers or come back through Load and List. Some change a
// column by SQL in between, to reach a state or a timestamp that a plain save would not give.
class OAuthStoreTest : public corvd::testing::CredentialStoreTest {
 protected:
  void SetUp() override {
    CredentialStoreTest::SetUp();
    tokens_ = std::make_unique<oauth::OAuthStore>(db_->Write(), *store_);
  }
  void TearDown() override {
    // The token store was handed the database writer and the secret store, so it goes before the
    // base fixture takes those down.
    tokens_.reset();
    CredentialStoreTest::TearDown();
  }
  // The arguments are not in the order of the record's fields: the ruleset comes before the name,
  // so that a test can give a ruleset and keep the default name. An empty ruleset stands for the
  // server-wide token.
  static oauth::TokenRecord Rec(std::string server, std::string ruleset = "", std::string name = "srv") {
    return {std::move(server), std::move(name), std::move(ruleset), "https://issuer",
            "read write",      "client-1",      "https://as/token", "https://as/authorize"};
  }
  std::unique_ptr<oauth::OAuthStore> tokens_;
};

TEST_F(OAuthStoreTest, SecondSaveUpdatesTheRowInPlace) {
  auto expiry = base::ParseRFC3339("2030-01-02T03:04:05Z").value();
  ASSERT_TRUE(tokens_->Save(ctx_, Rec("s1"), {"access-1", "", "refresh-1", expiry}));
  const std::string id = Text("SELECT id FROM oauth_tokens");
  const std::string created = Text("SELECT created_at FROM oauth_tokens");
  EXPECT_EQ(Text("SELECT token_type FROM oauth_tokens"), "Bearer");
  EXPECT_EQ(Text("SELECT vault_id FROM oauth_tokens"), "vault_default");
  // The column holds whole seconds, and both saves can fall in the same one. An old fixed time
  // makes the second save's update visible without waiting.
  Exec("UPDATE oauth_tokens SET updated_at = '2000-01-01 00:00:00'");

  // Shows which columns an update writes. Name, issuer and scope are changed here but keep their
  // first values below, while the client ID, the token endpoint, both tokens and the expiry take
  // the new ones.
  auto rec2 = Rec("s1", "", "renamed");
  rec2.issuer = "other-issuer";
  rec2.scope = "x";
  rec2.clientID = "client-2";
  rec2.tokenEndpoint = "https://as2/token";
  auto expiry2 = base::ParseRFC3339("2031-01-01T00:00:00Z").value();
  ASSERT_TRUE(tokens_->Save(ctx_, rec2, {"access-2", "mac", "refresh-2", expiry2}));
  EXPECT_EQ(Int("SELECT COUNT(*) FROM oauth_tokens"), 1);
  EXPECT_EQ(Text("SELECT id FROM oauth_tokens"), id);
  EXPECT_EQ(Text("SELECT created_at FROM oauth_tokens"), created);
  EXPECT_NE(Text("SELECT updated_at FROM oauth_tokens"), "2000-01-01 00:00:00");

  auto loaded = tokens_->Load(ctx_, "s1", "");
  ASSERT_TRUE(loaded) << loaded.error().Message();
  auto& [t, meta] = *loaded;
  EXPECT_EQ(t.AccessToken, "access-2");
  EXPECT_EQ(t.RefreshToken, "refresh-2");
  EXPECT_EQ(t.TokenType, "Bearer");  // the type of the first save stays
  EXPECT_EQ(*t.Expiry, expiry2);
  EXPECT_EQ(meta.ServerName, "srv");
  EXPECT_EQ(meta.Issuer, "https://issuer");
  EXPECT_EQ(meta.Scope, "read write");
  EXPECT_EQ(meta.ClientID, "client-2");
  EXPECT_EQ(meta.TokenEndpoint, "https://as2/token");
  EXPECT_EQ(meta.ExpiresAt, "2031-01-01T00:00:00Z");
  // The stored bytes are not the token.
  EXPECT_EQ(Int("SELECT instr(access_ciphertext, 'access-2') FROM oauth_tokens"), 0);
}

TEST_F(OAuthStoreTest, ItemNamesCarryTheRowID) {
  ASSERT_TRUE(tokens_->Save(ctx_, Rec("s1"), {"tok", "", "ref", std::nullopt}));
  const std::string id = Text("SELECT id FROM oauth_tokens");
  using Sealed = std::tuple<std::string, std::string>;
  auto access = db::typed::One<Sealed>(db_->Write(), ctx_, "SELECT access_ciphertext, access_nonce FROM oauth_tokens");
  ASSERT_TRUE(access);
  auto [ct, nonce] = *access;
  // Goes past the token store to the secret store and spells the item name out: fixed prefix, row
  // ID, then which of the two tokens it is. Ciphertext and nonce sit in separate columns and have
  // to be read as a pair.
  EXPECT_EQ(store_->DecryptValue("quillmere-secret-" + id + "-access", ct, nonce).value(), "tok");
  auto refresh =
      db::typed::One<Sealed>(db_->Write(), ctx_, "SELECT refresh_ciphertext, refresh_nonce FROM oauth_tokens");
  ASSERT_TRUE(refresh);
  EXPECT_EQ(
      store_->DecryptValue("quillmere-secret-" + id + "-refresh", std::get<0>(*refresh), std::get<1>(*refresh)).value(),
      "ref");
}

TEST_F(OAuthStoreTest, NoRefreshTokenAndNoExpiry) {
  ASSERT_TRUE(tokens_->Save(ctx_, Rec("s1"), {"only-access", "", "", std::nullopt}));
  // SQLite gives 1 for a true condition, so one integer covers three columns. An empty refresh
  // token is stored as NULL, not as an encrypted empty string.
  EXPECT_EQ(Int("SELECT refresh_ciphertext IS NULL AND refresh_nonce IS NULL AND expires_at IS NULL FROM oauth_tokens"),
            1);
  auto loaded = tokens_->Load(ctx_, "s1", "");
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->first.RefreshToken, "");
  EXPECT_FALSE(loaded->first.Expiry);
  auto list = tokens_->List(ctx_);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  // List reports the missing expiry as an empty string, where the loaded token has an empty
  // optional.
  EXPECT_EQ((*list)[0].ExpiresAt, "");

  // A stored expiry that does not parse leaves the token without one.
  Exec("UPDATE oauth_tokens SET expires_at = 'soon'");
  EXPECT_FALSE(tokens_->Load(ctx_, "s1", "")->first.Expiry);
}

TEST_F(OAuthStoreTest, ExpiryIsStoredInUTCWithWholeSeconds) {
  // At an offset of +05:30 this is 21:34:05.678 UTC on the day before, so the date changes along
  // with the time. The .678 is cut off, not rounded up to the next second.
  auto expiry = base::ParseRFC3339("2030-01-02T03:04:05.678+05:30").value();
  ASSERT_TRUE(tokens_->Save(ctx_, Rec("s1"), {"a", "", "", expiry}));
  EXPECT_EQ(Text("SELECT expires_at FROM oauth_tokens"), "2030-01-01T21:34:05Z");
}

TEST_F(OAuthStoreTest, ServerWideTokenOfARegisteredAgainServerIsReplaced) {
  ASSERT_TRUE(tokens_->Save(ctx_, Rec("old-id", "", "github"), {"a", "", "", std::nullopt}));
  ASSERT_TRUE(tokens_->Save(ctx_, Rec("old-id", "r1", "github"), {"b", "", "", std::nullopt}));
  // Same name and empty ruleset as the first row, but a new server ID: this save removes the first
  // row. The row for r1 stays, although it belongs to the old ID too.
  ASSERT_TRUE(tokens_->Save(ctx_, Rec("new-id", "", "github"), {"c", "", "", std::nullopt}));
  EXPECT_EQ(Int("SELECT COUNT(*) FROM oauth_tokens WHERE server_id = 'old-id' AND ruleset_id = ''"), 0);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM oauth_tokens WHERE server_id = 'old-id' AND ruleset_id = 'r1'"), 1);
  EXPECT_EQ(tokens_->Load(ctx_, "new-id", "")->first.AccessToken, "c");
}

TEST_F(OAuthStoreTest, LoadFailures) {
  auto missing = tokens_->Load(ctx_, "nope", "r");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Message().starts_with("oauth: load token for \"nope\" ruleset=\"r\": "))
      << missing.error().Message();
  // The kind survives the added prefix, so a caller can tell a token that was never saved from
  // other failures.
  EXPECT_TRUE(missing.error().Is(base::ErrorKind::NotFound));

  ASSERT_TRUE(tokens_->Save(ctx_, Rec("s1"), {"a", "", "", std::nullopt}));
  // Same database, different key: the row is found, and Load fails only when it decrypts. The
  // message names the step first and the secret store's own error after it.
  secrets::SecretStore otherKey(db_->Write(), corvd::testing::KeyOf(0x55));
  oauth::OAuthStore other(db_->Write(), otherKey);
  auto wrong = other.Load(ctx_, "s1", "");
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().Message().starts_with("oauth: decrypt access token: secrets: decrypt failed"))
      << wrong.error().Message();
}

TEST_F(OAuthStoreTest, DeleteAndDeleteByServer) {
  ASSERT_TRUE(tokens_->Save(ctx_, Rec("s1"), {"a", "", "", std::nullopt}));
  ASSERT_TRUE(tokens_->Save(ctx_, Rec("s1", "r1"), {"b", "", "", std::nullopt}));
  // The name must differ from srv here. A server-wide save under the same name with another server
  // ID would already remove the first s1 row, and DeleteByServer would have less to prove.
  ASSERT_TRUE(tokens_->Save(ctx_, Rec("s2", "", "other"), {"c", "", "", std::nullopt}));
  // Deleting a pair that has no row succeeds, so callers need not look first.
  ASSERT_TRUE(tokens_->Delete(ctx_, "nothing", ""));
  // Takes both s1 rows, the server-wide one and the one for r1, whereas Delete names a single
  // server and ruleset.
  ASSERT_TRUE(tokens_->DeleteByServer(ctx_, "s1"));
  auto list = tokens_->List(ctx_);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].ServerID, "s2");
  ASSERT_TRUE(tokens_->Delete(ctx_, "s2", ""));
  EXPECT_TRUE(tokens_->List(ctx_)->empty());
}

}  // namespace
