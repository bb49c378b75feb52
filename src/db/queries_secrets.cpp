#include "db/queries.hpp"
#include "db/statements.hpp"

namespace corvd::db {

using typed::Exec;
using typed::MaybeMany;
using typed::One;

base::Status Queries::InsertSecret(const Ctx& ctx, sv id, sv name, const Bytes& ciphertext, const Bytes& nonce) {
  return Exec(*db_, ctx, Sql("InsertSecret"), id, name, ciphertext, nonce);
}

base::Result<Secret> Queries::GetSecretByName(const Ctx& ctx, sv name) {
  return One<Secret>(*db_, ctx, Sql("GetSecretByName"), name);
}

base::Result<OptionalList<ListSecretsRow>> Queries::ListSecrets(const Ctx& ctx) {
  return MaybeMany<ListSecretsRow>(*db_, ctx, Sql("ListSecrets"));
}

base::Status Queries::UpdateSecret(const Ctx& ctx, const Bytes& ciphertext, const Bytes& nonce, sv name) {
  return Exec(*db_, ctx, Sql("UpdateSecret"), ciphertext, nonce, name);
}

base::Result<int64_t> Queries::SecretExists(const Ctx& ctx, sv name) {
  return One<int64_t>(*db_, ctx, Sql("SecretExists"), name);
}

base::Status Queries::DeleteSecret(const Ctx& ctx, sv name) {
  return Exec(*db_, ctx, Sql("DeleteSecret"), name);
}

base::Status Queries::MoveSecretToVault(const Ctx& ctx, sv vaultId, sv secretId) {
  return Exec(*db_, ctx, Sql("MoveSecretToVault"), vaultId, secretId);
}

}  // namespace corvd::db
