/*
 * Stores, finds, counts and changes the bindings between a server's environment variables and
 * secret references, one named statement per method over a borrowed DBTX. A binding is addressed
 * by its id for reading, updating and deleting, by server for listing and counting, and by its
 * reference when a secret is renamed.
 */
#include "db/queries_credential_bindings.hpp"

#include "db/statements.hpp"

namespace corvd::db {

using typed::Exec;
using typed::MaybeMany;
using typed::One;

base::Status CredentialBindingQueries::InsertCredentialBinding(const Ctx& ctx, sv id, sv serverId,
                                                               const NullString& rulesetId, sv envVar, sv secretRef) {
  return Exec(*db_, ctx, Sql("InsertCredentialBinding"), id, serverId, rulesetId, envVar, secretRef);
}

base::Result<CredentialBindingRow> CredentialBindingQueries::GetCredentialBinding(const Ctx& ctx, sv id) {
  return One<CredentialBindingRow>(*db_, ctx, Sql("GetCredentialBinding"), id);
}

base::Result<OptionalList<CredentialBindingRow>> CredentialBindingQueries::ListCredentialBindingsByServer(
    const Ctx& ctx, sv serverId) {
  return MaybeMany<CredentialBindingRow>(*db_, ctx, Sql("ListCredentialBindingsByServer"), serverId);
}

base::Result<OptionalList<CredentialBindingRow>> CredentialBindingQueries::ListBindingsForResolution(
    const Ctx& ctx, sv serverId, const NullString& rulesetId) {
  return MaybeMany<CredentialBindingRow>(*db_, ctx, Sql("ListBindingsForResolution"), serverId, rulesetId);
}

// Reads a bare number, so One is given int64_t where GetCredentialBinding gives it a row type.
base::Result<int64_t> CredentialBindingQueries::CountBindingsForServer(const Ctx& ctx, sv serverId) {
  return One<int64_t>(*db_, ctx, Sql("CountBindingsForServer"), serverId);
}

// Only the reference changes, and it comes before the id.
base::Status CredentialBindingQueries::UpdateCredentialBinding(const Ctx& ctx, sv secretRef, sv id) {
  return Exec(*db_, ctx, Sql("UpdateCredentialBinding"), secretRef, id);
}

base::Status CredentialBindingQueries::DeleteCredentialBinding(const Ctx& ctx, sv id) {
  return Exec(*db_, ctx, Sql("DeleteCredentialBinding"), id);
}

// The new reference comes first: with newRef "b" and oldRef "a", bindings to "a" become bindings
// to "b". Swapped arguments compile and rename the other way.
base::Status CredentialBindingQueries::RepointCredentialBindings(const Ctx& ctx, sv newRef, sv oldRef) {
  return Exec(*db_, ctx, Sql("RepointCredentialBindings"), newRef, oldRef);
}

}  // namespace corvd::db
