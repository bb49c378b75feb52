#pragma once
// Named secrets, sealed values only (queries/secrets.sql).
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

class SecretQueries {
 public:
  using Ctx = base::Context;
  template <typename T>
  using Result = base::Result<T>;
  using Status = base::Status;
  using sv = std::string_view;

  explicit SecretQueries(DBTX& db) : db_(&db) {}

  // Files the secret under the first vault of type "default" (none when there is none).
  Status InsertSecret(const Ctx& ctx, sv id, sv name, const Bytes& ciphertext, const Bytes& nonce);
  Result<Secret> GetSecretByName(const Ctx& ctx, sv name);
  Result<OptionalList<ListSecretsRow>> ListSecrets(const Ctx& ctx);
  Status UpdateSecret(const Ctx& ctx, const Bytes& ciphertext, const Bytes& nonce, sv name);
  // 1 when a secret of that name exists, else 0.
  Result<int64_t> SecretExists(const Ctx& ctx, sv name);
  Status DeleteSecret(const Ctx& ctx, sv name);
  Status MoveSecretToVault(const Ctx& ctx, sv vaultId, sv secretId);
  // The number of secrets renamed: 0 when none had the old name.
  Result<int64_t> RenameSecret(const Ctx& ctx, sv newName, sv oldName);

 private:
  DBTX* db_;
};

}  // namespace corvd::db
