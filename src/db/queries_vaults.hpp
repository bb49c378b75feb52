#pragma once
// Vaults and what they hold (queries/vaults.sql).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "db/dbtx.hpp"
#include "db/rows_secrets.hpp"
#include "db/typed.hpp"
#include "db/types.hpp"

namespace corvd::db {

class VaultQueries {
 public:
  using Ctx = base::Context;
  template <typename T>
  using Result = base::Result<T>;
  using Status = base::Status;
  using sv = std::string_view;

  explicit VaultQueries(DBTX& db) : db_(&db) {}

  // Makes sure of the default vault "vault_default"; run before the first secret or token is
  // stored in a process that stores them.
  Status EnsureDefaultVault(const Ctx& ctx);
  Status InsertVault(const Ctx& ctx, sv id, sv name, sv type, sv source, sv description, const NullString& orgId);
  Result<Vault> GetVault(const Ctx& ctx, sv id);
  Result<OptionalList<VaultWithCounts>> ListVaultsWithCounts(const Ctx& ctx);
  Status UpdateVault(const Ctx& ctx, sv id, sv name, sv description);
  Status DeleteVault(const Ctx& ctx, sv id);
  Result<OptionalList<VaultSecretRow>> ListSecretsByVault(const Ctx& ctx, sv vaultId);
  Result<OptionalList<VaultOAuthRow>> ListOAuthTokensByVault(const Ctx& ctx, sv vaultId);
  Result<int64_t> CountSecretsInVault(const Ctx& ctx, sv vaultId);
  Result<int64_t> CountOAuthTokensInVault(const Ctx& ctx, sv vaultId);
  Status MoveOAuthTokenToVault(const Ctx& ctx, sv vaultId, sv serverId);

 private:
  DBTX* db_;
};

}  // namespace corvd::db
