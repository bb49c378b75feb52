#pragma once
// Statements of projects and their attached rulesets (queries/projects.sql), and
// SetProjectDefault, which runs its two updates in a transaction on a pool.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "db/dbtx.hpp"
#include "db/rows_projects.hpp"
#include "db/typed.hpp"
#include "db/types.hpp"

namespace corvd::db {

class Pool;

class ProjectQueries {
 public:
  explicit ProjectQueries(DBTX& db) : db_(&db) {}

  // Projects that are not rejected, the longest path first, so that the first one matching a
  // working folder is the most specific. Empty is absent.
  base::Result<OptionalList<ProjectPath>> ListProjectPaths(const base::Context& ctx);
  // Whatever its status.
  base::Result<ProjectPath> GetProjectPath(const base::Context& ctx, std::string_view id);
  // A second project for one path fails on the unique key.
  base::Status InsertProjectPath(const base::Context& ctx, std::string_view id, std::string_view path,
                                 std::string_view rulesetId, std::string_view status);
  base::Status UpdateProjectPathProvenance(const base::Context& ctx, const NullString& detectedByClient,
                                           const NullString& detectedByServerId, std::string_view id);
  base::Status UpdateProjectPathStatus(const base::Context& ctx, std::string_view status, std::string_view id);
  // By path: an agent session opened in the folder.
  base::Status UpdateProjectPathLastSeen(const base::Context& ctx, std::string_view path);
  // Removes drafts not seen for a day.
  base::Status SweepExpiredDrafts(const base::Context& ctx);
  // The global default project (empty path) is never deleted.
  base::Status DeleteProjectPath(const base::Context& ctx, std::string_view id);

  // The project's attachments, the default first, then oldest first. Empty is absent.
  base::Result<OptionalList<ProjectRuleset>> ListProjectRulesetsByPath(const base::Context& ctx,
                                                                       std::string_view projectPathId);
  base::Result<OptionalList<ProjectRuleset>> ListAllProjectRulesets(const base::Context& ctx);
  // Attaching a ruleset twice fails on the unique index.
  base::Status InsertProjectRuleset(const base::Context& ctx, std::string_view id, std::string_view projectPathId,
                                    std::string_view rulesetId, int64_t isDefault);
  base::Result<int64_t> CountProjectRulesets(const base::Context& ctx, std::string_view projectPathId);
  // The no-rows error when the project has no default.
  base::Result<ProjectRuleset> GetProjectDefaultRuleset(const base::Context& ctx, std::string_view projectPathId);
  base::Status DeleteProjectRuleset(const base::Context& ctx, std::string_view projectPathId,
                                    std::string_view rulesetId);
  // Proxied or shimmed servers that any attached ruleset gives an access mode, by name.
  // Empty is absent.
  // The projects (any status) whose default attachment is the ruleset, by path.
  base::Result<std::vector<ProjectPathDefaultRow>> ListProjectsDefaultingToRuleset(const base::Context& ctx,
                                                                                   std::string_view rulesetId);
  // Every active project path with the ruleset of its default attachment, the longest path
  // first: drafts wait for the user and rejected folders steer nothing.
  base::Result<std::vector<ProjectPathDefaultRow>> ListProjectPathDefaults(const base::Context& ctx);
  base::Result<OptionalList<ListProjectRulesetServersRow>> ListProjectRulesetServers(const base::Context& ctx,
                                                                                     std::string_view projectPathId);
  // Every (server, project folder) where a ruleset bound to the folder gives the server a mode;
  // folders with a path only (not the default project), none rejected.
  base::Result<std::vector<ServerProjectPathRow>> ListServerProjectPaths(const base::Context& ctx);

 private:
  DBTX* db_;
};

// Makes the attachment the project's only default, in one transaction on pool (the write
// pool), so readers never see two defaults. It does not check the attachment: for a ruleset
// that is not attached the project is left without a default, so callers check first.
base::Status SetProjectDefault(const base::Context& ctx, Pool& pool, std::string_view projectPathId,
                               std::string_view rulesetId);

// A removal of one attachment, run as one transaction on the write pool: the count, the choice
// of a new default when the removed one was the default (the attachment added last among the
// others), the reassignment and the delete. Two removals at once cannot leave a project
// without attachments.
struct ProjectRulesetRemoval {
  enum class Step { None, Count, TooFew, List, Reassign, Delete };
  Step failed = Step::None;
  std::optional<base::Error> error;
  std::string newDefaultRulesetId;  // set when the default moved
};
ProjectRulesetRemoval RemoveProjectRuleset(const base::Context& ctx, Pool& pool, std::string_view projectPathId,
                                           std::string_view rulesetId);

}  // namespace corvd::db
