// The secret store over a migrated database.
#include <gtest/gtest.h>

#include "base/strings.hpp"
#include "base/uuid.hpp"
#include "secrets/store_fixture.hpp"

using namespace corvd;
using corvd::testing::KeyOf;

namespace {

class SecretStoreTest : public corvd::testing::CredentialStoreTest {};

TEST_F(SecretStoreTest, SetGetAndReplaceKeepTheRow) {
  ASSERT_TRUE(store_->Set(ctx_, "GITHUB_TOKEN", "ghp_one"));
  auto first = store_->Get(ctx_, "GITHUB_TOKEN");
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->Value, "ghp_one");
  EXPECT_EQ(first->name, "GITHUB_TOKEN");
  EXPECT_TRUE(base::IsUUID(first->id));
  EXPECT_EQ(Text("SELECT vault_id FROM secrets WHERE name = 'GITHUB_TOKEN'"), "vault_default");
  // The nonce is raw bytes, so it is compared as hex text.
  const std::string oldNonce = Text("SELECT hex(nonce) FROM secrets");
  // Sets the time far back, so the check below does not depend on the clock moving on between two
  // quick writes.
  Exec("UPDATE secrets SET updated_at = '2000-01-01 00:00:00'");

  ASSERT_TRUE(store_->Set(ctx_, "GITHUB_TOKEN", "ghp_two"));
  auto second = store_->Get(ctx_, "GITHUB_TOKEN");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Value, "ghp_two");
  // Setting an existing name updates its row: the id and the vault stay, and the count remains 1.
  EXPECT_EQ(second->id, first->id);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM secrets"), 1);
  EXPECT_EQ(Text("SELECT vault_id FROM secrets"), "vault_default");
  // Each write needs a new nonce, as using one twice under the same key breaks the protection GCM
  // gives.
  EXPECT_NE(Text("SELECT hex(nonce) FROM secrets"), oldNonce);
  EXPECT_NE(Text("SELECT updated_at FROM secrets"), "2000-01-01 00:00:00");
  // The stored bytes are not the value.
  EXPECT_EQ(Int("SELECT instr(ciphertext, 'ghp_two') FROM secrets"), 0);
}

TEST_F(SecretStoreTest, MissingNamesAndWrongKeys) {
  auto missing = store_->Get(ctx_, "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message().rfind("secrets: get \"nope\": ", 0), 0u) << missing.error().Message();
  EXPECT_TRUE(missing.error().Is(base::ErrorKind::NotFound));
  // Deleting a name that does not exist succeeds, while reading one gives NotFound.
  EXPECT_TRUE(store_->Delete(ctx_, "nope"));

  ASSERT_TRUE(store_->Set(ctx_, "k", "v"));
  // Same database, other master key: the row is found and only the opening fails. The message
  // therefore carries two prefixes, the outer one with the secret's name and the inner one from
  // the decryption.
  secrets::SecretStore other(db_->Write(), KeyOf(0x99));
  auto wrong = other.Get(ctx_, "k");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Message().rfind(
                "secrets: decrypt \"k\": secrets: decrypt failed (wrong key or corrupted data): ", 0),
            0u)
      << wrong.error().Message();
}

TEST_F(SecretStoreTest, ListIsOrderedByNameWithoutValues) {
  auto empty = store_->List(ctx_);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // Stored in reverse order, so the result shows sorting by name and not by insertion.
  ASSERT_TRUE(store_->Set(ctx_, "zeta", "1"));
  ASSERT_TRUE(store_->Set(ctx_, "alpha", "2"));
  auto list = store_->List(ctx_);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].name, "alpha");
  EXPECT_EQ((*list)[1].name, "zeta");
  // The list leaves Value empty; a caller that needs the value has to ask for that secret with
  // Get.
  EXPECT_TRUE((*list)[0].Value.empty());
  EXPECT_FALSE((*list)[0].created_at.empty());
  ASSERT_TRUE(store_->Delete(ctx_, "alpha"));
  EXPECT_EQ(store_->List(ctx_)->size(), 1u);
}

TEST_F(SecretStoreTest, RenameKeepsTheKeyOfTheRow) {
  ASSERT_TRUE(store_->Set(ctx_, "old", "value"));
  ASSERT_TRUE(store_->Set(ctx_, "taken", "x"));
  const std::string id = store_->Get(ctx_, "old")->id;
  ASSERT_TRUE(store_->Rename(ctx_, "old", "new"));
  auto got = store_->Get(ctx_, "new");
  ASSERT_TRUE(got) << got.error().Message();
  // The value must still open under the new name, in the same row as before.
  EXPECT_EQ(got->Value, "value");
  EXPECT_EQ(got->id, id);
  EXPECT_FALSE(store_->Get(ctx_, "old"));

  // Unlike a delete, renaming a missing name is an error.
  auto missing = store_->Rename(ctx_, "ghost", "other");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(base::ErrorKind::NotFound));
  // A name in use is refused by the database's unique constraint, so a rename cannot replace
  // another secret.
  auto clash = store_->Rename(ctx_, "new", "taken");
  ASSERT_FALSE(clash);
  EXPECT_TRUE(base::Contains(clash.error().Message(), "UNIQUE")) << clash.error().Message();
}

TEST_F(SecretStoreTest, VaultItemsAreSealedUnderTheirOwnNames) {
  auto sealed = store_->EncryptValue("quillmere-secret-row-access", "tok");
  ASSERT_TRUE(sealed);
  EXPECT_EQ(store_->DecryptValue("quillmere-secret-row-access", sealed->ciphertext, sealed->nonce).value(), "tok");
  // The name is part of the key derivation, so the right ciphertext and nonce under another name
  // do not open.
  EXPECT_FALSE(store_->DecryptValue("row-access", sealed->ciphertext, sealed->nonce));
  // The derivation adds its prefix even to a name that already carries it.
  auto key = secrets::deriveSecretKey(KeyOf(0x11), "quillmere-secret-row-access").value();
  // KeyOf(0x11) is the fixture's master key, so the key derived by hand must open what the store
  // sealed.
  EXPECT_EQ(secrets::decrypt(key, sealed->ciphertext, sealed->nonce).value(), "tok");
}

}  // namespace
