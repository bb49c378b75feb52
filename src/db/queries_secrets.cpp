/*
 * Stores, reads, renames and moves named secrets, passing ciphertext and nonce through as bytes
 * without sealing or opening them. Most methods go through the typed helpers and differ only in
 * the statement and the order of the bound values; RenameSecret calls the DBTX directly because it
 * needs the row count.
 */
#include "db/queries_secrets.hpp"

#include "db/statements.hpp"

namespace corvd::db {

using typed::Exec;
using typed::MaybeMany;
using typed::One;

base::Status SecretQueries::InsertSecret(const Ctx& ctx, sv id, sv name, const Bytes& ciphertext, const Bytes& nonce) {
  return Exec(*db_, ctx, Sql("InsertSecret"), id, name, ciphertext, nonce);
}

base::Result<Secret> SecretQueries::GetSecretByName(const Ctx& ctx, sv name) {
  return One<Secret>(*db_, ctx, Sql("GetSecretByName"), name);
}

base::Result<OptionalList<ListSecretsRow>> SecretQueries::ListSecrets(const Ctx& ctx) {
  return MaybeMany<ListSecretsRow>(*db_, ctx, Sql("ListSecrets"));
}

// Ciphertext and nonce are replaced in one statement because a sealed value opens only with the
// nonce it was sealed with. Both have the same type, so keep their order.
base::Status SecretQueries::UpdateSecret(const Ctx& ctx, const Bytes& ciphertext, const Bytes& nonce, sv name) {
  return Exec(*db_, ctx, Sql("UpdateSecret"), ciphertext, nonce, name);
}

// A missing secret is a successful 0 here, whereas GetSecretByName reports it as an error.
base::Result<int64_t> SecretQueries::SecretExists(const Ctx& ctx, sv name) {
  return One<int64_t>(*db_, ctx, Sql("SecretExists"), name);
}

base::Status SecretQueries::DeleteSecret(const Ctx& ctx, sv name) {
  return Exec(*db_, ctx, Sql("DeleteSecret"), name);
}

base::Status SecretQueries::MoveSecretToVault(const Ctx& ctx, sv vaultId, sv secretId) {
  return Exec(*db_, ctx, Sql("MoveSecretToVault"), vaultId, secretId);
}

base::Result<int64_t> SecretQueries::RenameSecret(const Ctx& ctx, sv newName, sv oldName) {
  // Exec would return only a Status, which cannot tell a rename from a name that matched nothing.
  auto r = db_->ExecContext(ctx, Sql("RenameSecret"), newName, oldName);
  if (!r) return std::unexpected(r.error());
  return r->rowsAffected;
}

}  // namespace corvd::db
