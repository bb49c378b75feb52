/*
 * Keeps named secrets in the database as ciphertext and nonce, and seals or opens items for
 * callers that store the result elsewhere. Sealing and opening first derive a key from the master
 * key and an item name. For a named secret the item is its row id, so Set must seal under the very
 * id that Get later reads from the row. That is also why a rename needs no new sealing.
 */
#include "secrets/store.hpp"

#include "base/strings.hpp"
#include "base/uuid.hpp"
#include "db/queries_secrets.hpp"
#include "db/queries_vaults.hpp"

namespace corvd::secrets {
namespace {

std::string Q(std::string_view s) {
  return base::Quote(s);
}

}  // namespace

void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const Secret& s) {
  boost::json::object o;
  o["id"] = s.id;
  o["name"] = s.name;
  o["created_at"] = s.created_at;
  jv = std::move(o);
}

base::Result<Sealed> SecretStore::SealFor(std::string_view item, std::string_view plain) const {
  auto key = deriveSecretKey(masterKey_, item);
  if (!key) return std::unexpected(key.error());
  ScopedKey k(*key);
  // k is the key in use from here on; the copy left in the result is cleared at once rather than
  // at the end of the scope.
  Wipe(*key);
  return encrypt(k.Get(), plain);
}

base::Result<Sealed> SecretStore::EncryptValue(std::string_view item, std::string_view plain) const {
  return SealFor(item, plain);
}

base::Result<std::string> SecretStore::DecryptValue(std::string_view item, std::string_view ciphertext,
                                                    std::string_view nonce) const {
  auto key = deriveSecretKey(masterKey_, item);
  if (!key) return std::unexpected(key.error());
  ScopedKey k(*key);
  Wipe(*key);
  return decrypt(k.Get(), ciphertext, nonce);
}

base::Status SecretStore::Set(const base::Context& ctx, std::string_view name, std::string_view value) {
  db::SecretQueries secretQ(*db_);
  db::VaultQueries vaultQ(*db_);
  auto exists = secretQ.SecretExists(ctx, name);
  if (!exists) return base::WrapFail("secrets: check exists " + Q(name), exists.error());
  if (*exists == 0) {
    // The id is made here, before sealing, because the key is derived from it; the same id must go
    // into the inserted row.
    std::string id = base::NewUUIDv4();
    auto sealed = SealFor(id, value);
    // Sealing comes before the first write, so a failure here leaves the database unchanged.
    if (!sealed) return std::unexpected(sealed.error());
    // New secrets are filed under the default vault, which must exist first.
    if (auto st = vaultQ.EnsureDefaultVault(ctx); !st) return st;
    return secretQ.InsertSecret(ctx, id, name, db::Bytes(sealed->ciphertext), db::Bytes(sealed->nonce));
  }
  auto row = secretQ.GetSecretByName(ctx, name);
  if (!row) return base::WrapFail("secrets: get existing " + Q(name), row.error());
  // Sealed under the stored row's id, not a fresh one: Get derives its key from that id and could
  // not open the value otherwise.
  auto sealed = SealFor(row->id, value);
  if (!sealed) return std::unexpected(sealed.error());
  return secretQ.UpdateSecret(ctx, db::Bytes(sealed->ciphertext), db::Bytes(sealed->nonce), name);
}

base::Result<Secret> SecretStore::Get(const base::Context& ctx, std::string_view name) {
  auto row = db::SecretQueries(*db_).GetSecretByName(ctx, name);
  if (!row) return base::WrapFail("secrets: get " + Q(name), row.error());
  // The same derivation as in SealFor, with the id taken from the row.
  auto key = deriveSecretKey(masterKey_, row->id);
  if (!key) return std::unexpected(key.error());
  ScopedKey k(*key);
  Wipe(*key);
  auto plain = decrypt(k.Get(), row->ciphertext.View(), row->nonce.View());
  // ImportKey relies on this failure: its trial store holds the new key, and an error here makes
  // it keep the old file.
  if (!plain) return base::WrapFail("secrets: decrypt " + Q(name), plain.error());
  return Secret{.id = row->id, .name = row->name, .created_at = row->created_at, .Value = std::move(*plain)};
}

base::Status SecretStore::Delete(const base::Context& ctx, std::string_view name) {
  if (auto st = db::SecretQueries(*db_).DeleteSecret(ctx, name); !st)
    return base::WrapFail("secrets: delete " + Q(name), st.error());
  return base::Ok();
}

base::Result<std::vector<Secret>> SecretStore::List(const base::Context& ctx) {
  auto rows = db::SecretQueries(*db_).ListSecrets(ctx);
  if (!rows) return base::WrapFail("secrets: list", rows.error());
  std::vector<Secret> out;
  // The result may hold no list at all, which comes out the same as a list without rows.
  if (*rows) {
    out.reserve((*rows)->size());
    // Nothing is decrypted, so listing works whatever the master key is; ImportKey takes the names
    // from here and then opens each one with Get.
    for (auto& r : **rows) out.push_back(Secret{.id = r.id, .name = r.name, .created_at = r.created_at, .Value = {}});
  }
  return out;
}

base::Status SecretStore::Rename(const base::Context& ctx, std::string_view oldName, std::string_view newName) {
  // The query takes the new name first, the reverse of this method's own order.
  auto res = db::SecretQueries(*db_).RenameSecret(ctx, newName, oldName);
  if (!res) return base::WrapFail("secrets: rename " + Q(oldName), res.error());
  // An update that matches no row is no database error, so the count of changed rows is what shows
  // that oldName is missing.
  if (*res == 0) return base::FailKind(base::ErrorKind::NotFound, "secrets: rename {}: secret not found", Q(oldName));
  return base::Ok();
}

}  // namespace corvd::secrets
