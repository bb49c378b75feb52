/*
 * Creates, reads, changes and deletes vaults, and lists, counts or moves what is stored in them.
 * Each method runs one statement on the borrowed connection and checks none of its arguments, so
 * errors reach the caller as they come. A missing vault is an error when fetched by id, while an
 * empty listing is a success with an absent list.
 */
#include "db/queries_vaults.hpp"

#include "db/statements.hpp"

namespace corvd::db {

using typed::Exec;
using typed::MaybeMany;
using typed::One;

base::Status VaultQueries::EnsureDefaultVault(const Ctx& ctx) {
  return Exec(*db_, ctx, Sql("EnsureDefaultVault"));
}

base::Status VaultQueries::InsertVault(const Ctx& ctx, sv id, sv name, sv type, sv source, sv description,
                                       const NullString& orgId) {
  // Only orgId can be null; the other values go in as text, even when they are empty.
  return Exec(*db_, ctx, Sql("InsertVault"), id, name, type, source, description, orgId);
}

base::Result<Vault> VaultQueries::GetVault(const Ctx& ctx, sv id) {
  return One<Vault>(*db_, ctx, Sql("GetVault"), id);
}

base::Result<OptionalList<VaultWithCounts>> VaultQueries::ListVaultsWithCounts(const Ctx& ctx) {
  return MaybeMany<VaultWithCounts>(*db_, ctx, Sql("ListVaultsWithCounts"));
}

base::Status VaultQueries::UpdateVault(const Ctx& ctx, sv id, sv name, sv description) {
  // The id comes first in the signature but last in the statement, after the values to set; all
  // three are text, so a wrong order would still compile.
  return Exec(*db_, ctx, Sql("UpdateVault"), name, description, id);
}

base::Status VaultQueries::DeleteVault(const Ctx& ctx, sv id) {
  return Exec(*db_, ctx, Sql("DeleteVault"), id);
}

base::Result<OptionalList<VaultSecretRow>> VaultQueries::ListSecretsByVault(const Ctx& ctx, sv vaultId) {
  return MaybeMany<VaultSecretRow>(*db_, ctx, Sql("ListSecretsByVault"), vaultId);
}

base::Result<OptionalList<VaultOAuthRow>> VaultQueries::ListOAuthTokensByVault(const Ctx& ctx, sv vaultId) {
  return MaybeMany<VaultOAuthRow>(*db_, ctx, Sql("ListOAuthTokensByVault"), vaultId);
}

base::Result<int64_t> VaultQueries::CountSecretsInVault(const Ctx& ctx, sv vaultId) {
  return One<int64_t>(*db_, ctx, Sql("CountSecretsInVault"), vaultId);
}

base::Result<int64_t> VaultQueries::CountOAuthTokensInVault(const Ctx& ctx, sv vaultId) {
  return One<int64_t>(*db_, ctx, Sql("CountOAuthTokensInVault"), vaultId);
}

base::Status VaultQueries::MoveOAuthTokenToVault(const Ctx& ctx, sv vaultId, sv serverId) {
  // The target vault goes first, then the server whose token moves; both are plain text, so the
  // compiler cannot catch a swap.
  return Exec(*db_, ctx, Sql("MoveOAuthTokenToVault"), vaultId, serverId);
}

}  // namespace corvd::db
