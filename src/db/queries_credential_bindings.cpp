#include "db/queries.hpp"
#include "db/statements.hpp"

namespace corvd::db {

using typed::Exec;
using typed::MaybeMany;
using typed::One;

base::Status Queries::InsertCredentialBinding(const Ctx& ctx, sv id, sv serverId, const NullString& rulesetId,
                                              sv envVar, sv secretRef) {
  return Exec(*db_, ctx, Sql("InsertCredentialBinding"), id, serverId, rulesetId, envVar, secretRef);
}

base::Result<CredentialBindingRow> Queries::GetCredentialBinding(const Ctx& ctx, sv id) {
  return One<CredentialBindingRow>(*db_, ctx, Sql("GetCredentialBinding"), id);
}

base::Result<OptionalList<CredentialBindingRow>> Queries::ListCredentialBindingsByServer(const Ctx& ctx, sv serverId) {
  return MaybeMany<CredentialBindingRow>(*db_, ctx, Sql("ListCredentialBindingsByServer"), serverId);
}

base::Result<OptionalList<CredentialBindingRow>> Queries::ListBindingsForResolution(const Ctx& ctx, sv serverId,
                                                                                    const NullString& rulesetId) {
  return MaybeMany<CredentialBindingRow>(*db_, ctx, Sql("ListBindingsForResolution"), serverId, rulesetId);
}

base::Result<int64_t> Queries::CountBindingsForServer(const Ctx& ctx, sv serverId) {
  return One<int64_t>(*db_, ctx, Sql("CountBindingsForServer"), serverId);
}

base::Status Queries::UpdateCredentialBinding(const Ctx& ctx, sv secretRef, sv id) {
  return Exec(*db_, ctx, Sql("UpdateCredentialBinding"), secretRef, id);
}

base::Status Queries::DeleteCredentialBinding(const Ctx& ctx, sv id) {
  return Exec(*db_, ctx, Sql("DeleteCredentialBinding"), id);
}

}  // namespace corvd::db
