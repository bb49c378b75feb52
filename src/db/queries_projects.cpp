/*
 * Reads and writes projects and their ruleset attachments in the database. A ProjectQueries method
 * finds its statement by name through Sql and passes it, with its arguments, to a typed helper
 * that runs it on the DBTX the object was built with. That lets RemoveProjectRuleset reuse the
 * same methods inside a transaction. The two free functions take a Pool instead, because each
 * opens its own transaction to make several changes as one step.
 */
#include "db/queries_projects.hpp"

#include "db/pool.hpp"
#include "db/statements.hpp"
#include "db/tx.hpp"

namespace corvd::db {

base::Result<OptionalList<ProjectPath>> ProjectQueries::ListProjectPaths(const base::Context& ctx) {
  return typed::MaybeMany<ProjectPath>(*db_, ctx, Sql("ListProjectPaths"));
}

base::Result<ProjectPath> ProjectQueries::GetProjectPath(const base::Context& ctx, std::string_view id) {
  return typed::One<ProjectPath>(*db_, ctx, Sql("GetProjectPath"), id);
}

base::Status ProjectQueries::InsertProjectPath(const base::Context& ctx, std::string_view id, std::string_view path,
                                               std::string_view rulesetId, std::string_view status) {
  return typed::Exec(*db_, ctx, Sql("InsertProjectPath"), id, path, rulesetId, status);
}

base::Status ProjectQueries::UpdateProjectPathProvenance(const base::Context& ctx, const NullString& detectedByClient,
                                                         const NullString& detectedByServerId, std::string_view id) {
  return typed::Exec(*db_, ctx, Sql("UpdateProjectPathProvenance"), detectedByClient, detectedByServerId, id);
}

base::Status ProjectQueries::UpdateProjectPathStatus(const base::Context& ctx, std::string_view status,
                                                     std::string_view id) {
  return typed::Exec(*db_, ctx, Sql("UpdateProjectPathStatus"), status, id);
}

base::Status ProjectQueries::UpdateProjectPathLastSeen(const base::Context& ctx, std::string_view path) {
  return typed::Exec(*db_, ctx, Sql("UpdateProjectPathLastSeen"), path);
}

base::Status ProjectQueries::SweepExpiredDrafts(const base::Context& ctx) {
  return typed::Exec(*db_, ctx, Sql("SweepExpiredDrafts"));
}

base::Status ProjectQueries::DeleteProjectPath(const base::Context& ctx, std::string_view id) {
  return typed::Exec(*db_, ctx, Sql("DeleteProjectPath"), id);
}

base::Result<OptionalList<ProjectRuleset>> ProjectQueries::ListProjectRulesetsByPath(const base::Context& ctx,
                                                                                     std::string_view projectPathId) {
  return typed::MaybeMany<ProjectRuleset>(*db_, ctx, Sql("ListProjectRulesetsByPath"), projectPathId);
}

base::Result<OptionalList<ProjectRuleset>> ProjectQueries::ListAllProjectRulesets(const base::Context& ctx) {
  return typed::MaybeMany<ProjectRuleset>(*db_, ctx, Sql("ListAllProjectRulesets"));
}

// isDefault is 1 for the default attachment, the value RemoveProjectRuleset tests for. No clearing
// statement runs here, so moving the default to another ruleset is left to SetProjectDefault.
base::Status ProjectQueries::InsertProjectRuleset(const base::Context& ctx, std::string_view id,
                                                  std::string_view projectPathId, std::string_view rulesetId,
                                                  int64_t isDefault) {
  return typed::Exec(*db_, ctx, Sql("InsertProjectRuleset"), id, projectPathId, rulesetId, isDefault);
}

base::Result<int64_t> ProjectQueries::CountProjectRulesets(const base::Context& ctx, std::string_view projectPathId) {
  return typed::One<int64_t>(*db_, ctx, Sql("CountProjectRulesets"), projectPathId);
}

// A project without a default comes back as an error, so a caller has to tell the no-rows error
// from a real failure.
base::Result<ProjectRuleset> ProjectQueries::GetProjectDefaultRuleset(const base::Context& ctx,
                                                                      std::string_view projectPathId) {
  return typed::One<ProjectRuleset>(*db_, ctx, Sql("GetProjectDefaultRuleset"), projectPathId);
}

// Checks neither how many attachments remain nor whether this one is the default;
// RemoveProjectRuleset does both before calling it.
base::Status ProjectQueries::DeleteProjectRuleset(const base::Context& ctx, std::string_view projectPathId,
                                                  std::string_view rulesetId) {
  return typed::Exec(*db_, ctx, Sql("DeleteProjectRuleset"), projectPathId, rulesetId);
}

base::Result<OptionalList<ListProjectRulesetServersRow>> ProjectQueries::ListProjectRulesetServers(
    const base::Context& ctx, std::string_view projectPathId) {
  return typed::MaybeMany<ListProjectRulesetServersRow>(*db_, ctx, Sql("ListProjectRulesetServers"), projectPathId);
}

base::Result<std::vector<ServerProjectPathRow>> ProjectQueries::ListServerProjectPaths(const base::Context& ctx) {
  return typed::Many<ServerProjectPathRow>(*db_, ctx, Sql("ListServerProjectPaths"));
}

base::Result<std::vector<ProjectPathDefaultRow>> ProjectQueries::ListProjectPathDefaults(const base::Context& ctx) {
  return typed::Many<ProjectPathDefaultRow>(*db_, ctx, Sql("ListProjectPathDefaults"));
}

base::Status SetProjectDefault(const base::Context& ctx, Pool& pool, std::string_view projectPathId,
                               std::string_view rulesetId) {
  auto tx = pool.BeginTx(ctx);
  if (!tx) return std::unexpected(tx.error());
  // Clearing goes first because it is bound to the project alone: run second, it would also clear
  // the default just set. On failure the rollback's own status is dropped, so the caller gets the
  // statement's error.
  if (auto r = typed::Exec(**tx, ctx, Sql("ClearProjectRulesetDefaults"), projectPathId); !r) {
    (void)(*tx)->Rollback();
    return std::unexpected(r.error());
  }
  if (auto r = typed::Exec(**tx, ctx, Sql("SetProjectRulesetDefault"), projectPathId, rulesetId); !r) {
    (void)(*tx)->Rollback();
    return std::unexpected(r.error());
  }
  return (*tx)->Commit();
}

base::Result<std::vector<ProjectPathDefaultRow>> ProjectQueries::ListProjectsDefaultingToRuleset(
    const base::Context& ctx, std::string_view rulesetId) {
  return typed::Many<ProjectPathDefaultRow>(*db_, ctx, Sql("ListProjectsDefaultingToRuleset"), rulesetId);
}

ProjectRulesetRemoval RemoveProjectRuleset(const base::Context& ctx, Pool& pool, std::string_view projectPathId,
                                           std::string_view rulesetId) {
  using Step = ProjectRulesetRemoval::Step;
  ProjectRulesetRemoval out;
  // Records the step and returns a copy of out. The new default is wiped because a failed delete
  // or commit can follow a reassignment already noted in out, and the caller must not be told of a
  // move that was not committed.
  auto fail = [&](Step step, base::Error err) {
    out.failed = step;
    out.error = std::move(err);
    out.newDefaultRulesetId.clear();
    return out;
  };
  auto tx = pool.BeginTx(ctx);
  // Step has no value for the transaction itself: a failed start is reported as Count and, at the
  // end, a failed commit as Delete.
  if (!tx) return fail(Step::Count, tx.error());
  ProjectQueries q(**tx);
  auto count = q.CountProjectRulesets(ctx, projectPathId);
  if (!count) return fail(Step::Count, count.error());
  // The last attachment stays: a count of 1 stops here, a count of 2 goes on and leaves 1. The
  // refusal sets no error, so callers must look at failed as well.
  if (*count < 2) {
    out.failed = Step::TooFew;
    return out;
  }
  auto list = q.ListProjectRulesetsByPath(ctx, projectPathId);
  if (!list) return fail(Step::List, list.error());
  bool removingDefault = false;
  // Points into list, which must stay alive and unchanged until replacement is last used.
  const ProjectRuleset* replacement = nullptr;
  if (*list) {
    // The list has the default first and the others oldest first, and each other attachment
    // overwrites replacement, so the newest wins. For A (default), B, C, removing A picks C.
    // Removing B also ends with C, but removingDefault stays false and nothing is reassigned.
    for (const auto& a : **list) {
      if (a.ruleset_id == rulesetId)
        removingDefault = removingDefault || a.is_default == 1;
      else
        replacement = &a;
    }
  }
  if (removingDefault && replacement) {
    if (auto st = typed::Exec(**tx, ctx, Sql("ClearProjectRulesetDefaults"), projectPathId); !st)
      return fail(Step::Reassign, st.error());
    if (auto st = typed::Exec(**tx, ctx, Sql("SetProjectRulesetDefault"), projectPathId, replacement->ruleset_id); !st)
      return fail(Step::Reassign, st.error());
    out.newDefaultRulesetId = replacement->ruleset_id;
  }
  if (auto st = q.DeleteProjectRuleset(ctx, projectPathId, rulesetId); !st) return fail(Step::Delete, st.error());
  if (auto st = (*tx)->Commit(); !st) return fail(Step::Delete, st.error());
  return out;
}

}  // namespace corvd::db
