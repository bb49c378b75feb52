#pragma once
// Credential bindings: which secret fills which environment variable of a server (queries/credential_bindings.sql).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "db/dbtx.hpp"
#include "db/rows_rulesets.hpp"
#include "db/typed.hpp"
#include "db/types.hpp"

namespace corvd::db {

class CredentialBindingQueries {
 public:
  using Ctx = base::Context;
  template <typename T>
  using Result = base::Result<T>;
  using Status = base::Status;
  using sv = std::string_view;

  explicit CredentialBindingQueries(DBTX& db) : db_(&db) {}

  Status InsertCredentialBinding(const Ctx& ctx, sv id, sv serverId, const NullString& rulesetId, sv envVar,
                                 sv secretRef);
  Result<CredentialBindingRow> GetCredentialBinding(const Ctx& ctx, sv id);
  Result<OptionalList<CredentialBindingRow>> ListCredentialBindingsByServer(const Ctx& ctx, sv serverId);
  // The ruleset's own bindings first, then those for every ruleset.
  Result<OptionalList<CredentialBindingRow>> ListBindingsForResolution(const Ctx& ctx, sv serverId,
                                                                       const NullString& rulesetId);
  Result<int64_t> CountBindingsForServer(const Ctx& ctx, sv serverId);
  Status UpdateCredentialBinding(const Ctx& ctx, sv secretRef, sv id);
  Status DeleteCredentialBinding(const Ctx& ctx, sv id);
  // Points every binding whose reference is exactly oldRef at newRef (a secret's rename).
  Status RepointCredentialBindings(const Ctx& ctx, sv newRef, sv oldRef);

 private:
  DBTX* db_;
};

}  // namespace corvd::db
