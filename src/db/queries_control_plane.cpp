/*
 * Two single-statement writes for the control plane, over a borrowed DBTX.
 */
#include "db/queries_control_plane.hpp"

#include "db/statements.hpp"
#include "db/typed.hpp"

namespace corvd::db {

base::Status ControlPlaneQueries::CreateMCPRuleset(const Ctx& ctx, sv id, sv name) {
  return typed::Exec(*db_, ctx, Sql("CreateMCPRuleset"), id, name);
}

// The caller supplies the id of the new row; when the row for that tool already exists, its mode
// stays and the id goes unused.
base::Status ControlPlaneQueries::InsertToolOverrideIfMissing(const Ctx& ctx, sv id, sv rulesetId, sv serverId,
                                                              sv toolName, sv mode) {
  return typed::Exec(*db_, ctx, Sql("InsertToolOverrideIfMissing"), id, rulesetId, serverId, toolName, mode);
}

}  // namespace corvd::db
