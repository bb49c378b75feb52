// Projects: the working folders of the AI clients with their attached rulesets, one of them
// the default. Listed, created, confirmed, rejected and deleted here, their attachments added,
// removed and chosen as default. The store changes first, the resolver second; a new default
// also rewrites the project's MCP files in the background.
#include <sys/stat.h>

#include <map>

#include "db/queries_projects.hpp"
#include "gateway/agent_handler.hpp"
#include "gateway/gateway.hpp"
#include "policy/resolver.hpp"
#include "server/api/groups.hpp"
#include "server/api/rules_shared.hpp"
#include "server/helpers.hpp"
#include "server/server.hpp"

namespace corvd::server {

namespace {

using base::ErrorKind;
namespace json = boost::json;

// The delete and reject handlers compare the id from the route with this text and refuse before
// they ask for the store, so this row can be neither removed nor hidden through them.
constexpr std::string_view kGlobalProject = "00000000-0000-0000-0000-000000000001";

// Both fields are required; handleCreateProject refuses an empty one with its own message.
struct CreateProjectRequest {
  std::string path;
  std::string ruleset_id;
};
BOOST_DESCRIBE_STRUCT(CreateProjectRequest, (), (path, ruleset_id))

struct RulesetIDRequest {
  // Read in two ways: a PUT on the project makes this ruleset the default and needs it attached
  // already, while a POST to the project's rulesets attaches it.
  std::string ruleset_id;
};
BOOST_DESCRIBE_STRUCT(RulesetIDRequest, (), (ruleset_id))

struct ProjectRulesetReply {
  std::string id;
  std::string ruleset_id;
  bool is_default = false;
  // Empty in replies built straight after an insert, because the row is not read back for its
  // time.
  std::string added_at;
};
BOOST_DESCRIBE_STRUCT(ProjectRulesetReply, (), (id, ruleset_id, is_default, added_at))

struct ProjectReply {
  std::string id;
  std::string path;
  // An empty list can also mean that the attachments could not be read: the list handler and
  // Attachments both carry on without them.
  std::vector<ProjectRulesetReply> rulesets;
  std::string status;
  std::string last_seen_at;
  std::string created_at;
  std::string detected_by_client;
  std::string detected_by_server_id;
};
BOOST_DESCRIBE_STRUCT(ProjectReply, (),
                      (id, path, rulesets, status, last_seen_at, created_at, detected_by_client, detected_by_server_id))

struct SetDefaultReply {
  std::string default_ruleset_id;
  std::string project_id;
};
BOOST_DESCRIBE_STRUCT(SetDefaultReply, (), (default_ruleset_id, project_id))

Failure Err(ErrorKind kind, std::string_view message) {
  // Callers pass the bare message; the {"error":...} wrapping and the quoting happen in
  // rules::ErrorText, so a message wrapped beforehand would be wrapped twice.
  return rules::ErrorText(kind, message);
}

Failure BadJSON() {
  return Err(ErrorKind::InvalidArgument, "invalid JSON body");
}

// The store keeps the flag as a number and the reply as a bool; only the value 1 counts as
// default.
ProjectRulesetReply AttachmentOf(const db::ProjectRuleset& a) {
  return {a.id, a.ruleset_id, a.is_default == 1, a.added_at};
}

// The values are matched to ProjectReply by position. Nearly all the fields are strings, so a
// changed order in the struct would still compile and put values under the wrong names.
ProjectReply ProjectOf(const db::ProjectPath& p, std::vector<ProjectRulesetReply> rulesets) {
  return {p.id,           p.path,       std::move(rulesets),  p.status,
          p.last_seen_at, p.created_at, p.detected_by_client, p.detected_by_server_id};
}

// The project's attachments in the store's order; a failed read gives none.
std::vector<ProjectRulesetReply> Attachments(const Ctx& c, db::DB& d, std::string_view projectId) {
  std::vector<ProjectRulesetReply> out;
  // Two tests, because the call can fail and a successful result holds a pointer that may be null;
  // only then is the list itself read.
  if (auto rows = db::ProjectQueries(d.Read()).ListProjectRulesetsByPath(c.Context(), projectId); rows && *rows)
    for (const auto& a : **rows) out.push_back(AttachmentOf(a));
  return out;
}

// The first store access of the handlers that need an existing project: update, confirm, add a
// ruleset and set the default. They return its failure as it stands, before anything is written.
Result<db::ProjectPath> ReadProject(const Ctx& c, db::DB& d, std::string_view id) {
  auto row = db::ProjectQueries(d.Read()).GetProjectPath(c.Context(), id);
  if (!row) return std::unexpected(Err(ErrorKind::NotFound, "project not found"));
  return std::move(*row);
}

Result<Reply> handleListProjects(const Ctx& c, NoBody) {
  db::DB* d = c.server.Database();
  if (!d) return std::unexpected(rules::NoStore());
  db::ProjectQueries q(d->Read());
  auto rows = q.ListProjectPaths(c.Context());
  if (!rows) return std::unexpected(Err(ErrorKind::Internal, "failed to list projects").Because(rows.error()));
  // All attachments are fetched with one query and grouped by project id here, which spares a
  // query for each project in the list.
  std::map<std::string, std::vector<ProjectRulesetReply>> byProject;
  // A failed read leaves the map empty, and the projects are still listed, each with no rulesets.
  // Only a failure to read the projects themselves fails the request.
  if (auto all = q.ListAllProjectRulesets(c.Context()); all && *all)
    for (const auto& a : **all) byProject[a.project_path_id].push_back(AttachmentOf(a));
  // Stays an empty list when the store gives no rows, so the reply is a list in that case too.
  std::vector<ProjectReply> out;
  if (*rows) {
    for (const auto& p : **rows) {
      // Rejecting a project keeps its row and only changes the status, so the rejected ones have
      // to be left out here.
      if (p.status == "rejected") continue;
      // A lookup with find adds no entry for a project without attachments, as the [] operator
      // would.
      auto it = byProject.find(p.id);
      out.push_back(ProjectOf(p, it == byProject.end() ? std::vector<ProjectRulesetReply>{} : it->second));
    }
  }
  return Reply::JSON(out);
}

Result<Reply> handleCreateProject(const Ctx& c, CreateProjectRequest body) {
  // The checks run from cheap to costly: the text of the body, then the disk, then the store. A
  // bad request therefore leaves no trace.
  if (body.path.empty()) return std::unexpected(Err(ErrorKind::InvalidArgument, "path is required"));
  if (!body.path.starts_with('/')) return std::unexpected(Err(ErrorKind::InvalidArgument, "path must be absolute"));
  if (body.ruleset_id.empty()) return std::unexpected(Err(ErrorKind::InvalidArgument, "ruleset_id is required"));
  // Cleaned once, before first use, so that the disk check, the stored row, the resolver and the
  // folder scan all work with the same spelling of the path.
  const std::string path = policy::CleanPath(body.path);
  struct stat st {};
  // stat follows symbolic links, so a link whose target is gone is refused too. Any other failure,
  // such as a parent folder that may not be searched, gets the same message.
  if (::stat(path.c_str(), &st) != 0)
    return std::unexpected(Err(ErrorKind::InvalidArgument, "path does not exist on disk"));
  db::DB* d = c.server.Database();
  if (!d) return std::unexpected(rules::NoStore());
  // The id is made here and not by the store, because the attachment, the resolver and the reply
  // need the same value.
  const std::string id = newUUID();
  db::ProjectQueries write(d->Write());
  // The store's unique constraint decides about duplicates. A read beforehand could miss a second
  // request that inserts the same path in between.
  if (auto ins = write.InsertProjectPath(c.Context(), id, path, body.ruleset_id, "active"); !ins) {
    if (isUniqueConstraintError(ins.error()))
      return std::unexpected(Err(ErrorKind::AlreadyExists, "a project mapping already exists for this path"));
    return std::unexpected(Err(ErrorKind::Internal, "failed to create project").Because(ins.error()));
  }
  // The first ruleset of a new project goes in with the flag 1, as its default;
  // handleAddProjectRuleset attaches later ones with 0.
  const std::string attachmentId = newUUID();
  (void)write.InsertProjectRuleset(c.Context(), attachmentId, id, body.ruleset_id, 1);
  // Comes after the insert, so the resolver does not learn of a path the store refused. Without a
  // resolver the project is stored all the same.
  if (auto* resolver = rules::Resolver(c)) resolver->AddProjectPath(id, path, body.ruleset_id);
  if (auto* gw = c.server.Gateway()) gw->Projects().ScanProjectFolder(path);
  // Built from the values at hand, with is_default true and the time left empty, and used by both
  // forms of the reply below.
  std::vector<ProjectRulesetReply> rulesets{{attachmentId, body.ruleset_id, true, ""}};
  // The row is read back for the fields this handler does not set itself, such as created_at.
  if (auto row = db::ProjectQueries(d->Read()).GetProjectPath(c.Context(), id))
    return Reply::JSON(ToJSON(ProjectOf(*row, std::move(rulesets))), 201);
  // The project exists by now, so a failed read back must not turn the reply into an error. The
  // known fields are filled in, the others stay empty, and the status is still 201.
  ProjectReply fallback;
  fallback.id = id;
  fallback.path = path;
  fallback.rulesets = std::move(rulesets);
  fallback.status = "active";
  return Reply::JSON(ToJSON(fallback), 201);
}

// Changes the default much as handleSetProjectDefault does, but takes the ruleset from the body
// and replies with the whole project instead of the two ids.
Result<Reply> handleUpdateProject(const Ctx& c, const RulesetIDRequest& body) {
  if (body.ruleset_id.empty()) return std::unexpected(Err(ErrorKind::InvalidArgument, "ruleset_id is required"));
  const std::string id(c.Param("id"));
  db::DB* d = c.server.Database();
  if (!d) return std::unexpected(rules::NoStore());
  auto project = ReadProject(c, *d, id);
  if (!project) return std::unexpected(project.error());
  // Making a ruleset the default that is not attached would leave the project without one:
  // refused before anything is written.
  auto attached = db::ProjectQueries(d->Read()).ListProjectRulesetsByPath(c.Context(), id);
  if (!attached)
    return std::unexpected(Err(ErrorKind::Internal, "failed to update project default").Because(attached.error()));
  // Stays false for a project without attachments, so such a project is answered as not assigned
  // whatever ruleset is asked for.
  bool found = false;
  if (*attached)
    for (const auto& a : **attached) found = found || a.ruleset_id == body.ruleset_id;
  if (!found) return std::unexpected(Err(ErrorKind::NotFound, "profile is not assigned to this project"));
  if (auto st = db::SetProjectDefault(c.Context(), d->Write(), id, body.ruleset_id); !st)
    return std::unexpected(Err(ErrorKind::Internal, "failed to update project default").Because(st.error()));
  // The resolver keeps its own copy of the default; without this call it would go on using the
  // former ruleset although the store has the new one.
  if (auto* resolver = rules::Resolver(c)) resolver->UpdateProjectPathRuleset(id, body.ruleset_id);
  auto fresh = db::ProjectQueries(d->Read()).GetProjectPath(c.Context(), id);
  if (!fresh) return std::unexpected(Err(ErrorKind::Internal, "failed to read updated project").Because(fresh.error()));
  // Read after the write, so the is_default flags in the reply show the new default; the list
  // fetched for the check above still has the old ones.
  auto rulesets = Attachments(c, *d, id);
  // Handed over as strings of its own, since the task may still run when this request and its rows
  // are gone.
  rules::StartProjectSync(c.server, fresh->path, body.ruleset_id);
  return Reply::JSON(ProjectOf(*fresh, std::move(rulesets)));
}

Result<Reply> handleDeleteProject(const Ctx& c, NoBody) {
  const std::string id(c.Param("id"));
  // Checked before the store is asked for, so the refusal is the same with and without a database.
  if (id == kGlobalProject)
    return std::unexpected(Err(ErrorKind::InvalidArgument, "cannot delete Global Default project"));
  db::DB* d = c.server.Database();
  if (!d) return std::unexpected(rules::NoStore());
  if (auto st = db::ProjectQueries(d->Write()).DeleteProjectPath(c.Context(), id); !st)
    return std::unexpected(Err(ErrorKind::Internal, "failed to delete project").Because(st.error()));
  // Follows the delete: had the store failed, the project would still exist and the resolver must
  // keep its path.
  if (auto* resolver = rules::Resolver(c)) resolver->RemoveProjectPath(id);
  // With the project gone, something injected for it may have no other project asking for it; the
  // background task sorts that out.
  rules::StartInjectionReconcile(c.server);
  return Reply::Status(204);
}

// Turns a project of any other status active, a rejected one included, because only "active" is
// tested for. It then catches up on the steps that creation does at once: the resolver entry and
// the folder scan.
Result<Reply> handleConfirmProject(const Ctx& c, NoBody) {
  const std::string id(c.Param("id"));
  db::DB* d = c.server.Database();
  if (!d) return std::unexpected(rules::NoStore());
  auto project = ReadProject(c, *d, id);
  if (!project) return std::unexpected(project.error());
  // Read once for both replies below; confirming changes the status and not the attachments.
  auto rulesets = Attachments(c, *d, id);
  // Repeating a confirm is harmless: an active project is answered as it is, with no write, sync
  // or scan.
  if (project->status == "active") return Reply::JSON(ProjectOf(*project, std::move(rulesets)));
  if (auto st = db::ProjectQueries(d->Write()).UpdateProjectPathStatus(c.Context(), "active", id); !st)
    return std::unexpected(Err(ErrorKind::Internal, "failed to confirm project").Because(st.error()));
  db::ProjectQueries read(d->Read());
  // Prepared in case the second read fails: the row from before the write, with its status set by
  // hand, so the reply says "active" either way.
  db::ProjectPath row = *project;
  row.status = "active";
  if (auto fresh = read.GetProjectPath(c.Context(), id)) row = std::move(*fresh);
  // Confirmed, the folder steers its sessions from the next call on.
  auto def = read.GetProjectDefaultRuleset(c.Context(), id);
  if (auto* resolver = rules::Resolver(c))
    resolver->AddProjectPath(id, row.path, def ? def->ruleset_id : std::string());
  // Without a default there is no ruleset to write files for, so no sync starts; the resolver got
  // an empty ruleset id in that case.
  if (def) rules::StartProjectSync(c.server, row.path, def->ruleset_id);
  if (auto* gw = c.server.Gateway()) gw->Projects().ScanProjectFolder(row.path);
  return Reply::JSON(ProjectOf(row, std::move(rulesets)));
}

// Keeps the row with the status "rejected", where a delete removes it. The list handler hides such
// rows, and a confirm can make the project active again.
Result<Reply> handleRejectProject(const Ctx& c, NoBody) {
  const std::string id(c.Param("id"));
  if (id == kGlobalProject)
    return std::unexpected(Err(ErrorKind::InvalidArgument, "cannot reject Global Default project"));
  db::DB* d = c.server.Database();
  if (!d) return std::unexpected(rules::NoStore());
  if (auto st = db::ProjectQueries(d->Write()).UpdateProjectPathStatus(c.Context(), "rejected", id); !st)
    return std::unexpected(Err(ErrorKind::Internal, "failed to reject project").Because(st.error()));
  // A rejected folder must no longer steer its sessions, so the resolver drops it just as after a
  // delete, although the row is still stored.
  if (auto* resolver = rules::Resolver(c)) resolver->RemoveProjectPath(id);
  rules::StartInjectionReconcile(c.server);
  return Reply::Status(204);
}

// Answers from the gateway's live state and not from the store, so it works without a database.
Result<Reply> handleListProjectSessions(const Ctx& c, NoBody) {
  auto* gw = c.server.Gateway();
  // No gateway means no sessions, which is a normal answer: the same empty array a running gateway
  // without sessions would give.
  if (!gw) return Reply::Bytes(200, "application/json", "[]");
  json::array out;
  for (const auto& s : gw->Agents().ListActiveSessions()) out.push_back(gateway::ToJson(s));
  return Reply::JSON(std::move(out));
}

// Attaches without making the ruleset the default. The default stays what it was, so neither the
// resolver nor the project's files need a change.
Result<Reply> handleAddProjectRuleset(const Ctx& c, const RulesetIDRequest& body) {
  if (body.ruleset_id.empty()) return std::unexpected(Err(ErrorKind::InvalidArgument, "ruleset_id is required"));
  const std::string id(c.Param("id"));
  db::DB* d = c.server.Database();
  if (!d) return std::unexpected(rules::NoStore());
  auto project = ReadProject(c, *d, id);
  if (!project) return std::unexpected(project.error());
  const std::string attachmentId = newUUID();
  if (auto st = db::ProjectQueries(d->Write()).InsertProjectRuleset(c.Context(), attachmentId, id, body.ruleset_id, 0);
      !st) {
    // The store's constraint catches a ruleset attached twice. Other failures are reported as
    // internal, with their cause.
    if (isUniqueConstraintError(st.error()))
      return std::unexpected(Err(ErrorKind::AlreadyExists, "profile is already assigned to this project"));
    return std::unexpected(Err(ErrorKind::Internal, "failed to add profile to project").Because(st.error()));
  }
  return Reply::JSON(ToJSON(ProjectRulesetReply{attachmentId, body.ruleset_id, false, ""}), 201);
}

// The database function does the whole removal and reports the step at which it stopped; this
// handler turns that step into an answer.
Result<Reply> handleRemoveProjectRuleset(const Ctx& c, NoBody) {
  const std::string id(c.Param("id")), rulesetId(c.Param("ruleset_id"));
  db::DB* d = c.server.Database();
  if (!d) return std::unexpected(rules::NoStore());
  using Step = db::ProjectRulesetRemoval::Step;
  auto removal = db::RemoveProjectRuleset(c.Context(), d->Write(), id, rulesetId);
  // Captures removal by reference, so it has to be called while removal is in scope. The cause is
  // attached only if one was recorded.
  auto failed = [&](const std::string& message) {
    Failure f = Err(ErrorKind::Internal, message);
    if (removal.error) f = std::move(f).Because(*removal.error);
    return std::unexpected(std::move(f));
  };
  // There is no default label, so a compiler that checks enum switches can point out a step added
  // later without an answer.
  switch (removal.failed) {
    case Step::None:
      break;
    case Step::Count:
      return failed("failed to check profile count");
    // The only refusal that is the caller's doing: a project keeps at least one ruleset. It is
    // answered as an invalid argument and without a cause.
    case Step::TooFew:
      return std::unexpected(Err(ErrorKind::InvalidArgument, "cannot remove the only profile from a project"));
    case Step::List:
      return failed("failed to list project profiles");
    case Step::Reassign:
      return failed("failed to reassign default profile");
    case Step::Delete:
      return failed("failed to remove profile from project");
  }
  // Set when another ruleset took over as default. Empty means the default did not move, and the
  // resolver is left alone.
  if (!removal.newDefaultRulesetId.empty())
    if (auto* resolver = rules::Resolver(c)) resolver->UpdateProjectPathRuleset(id, removal.newDefaultRulesetId);
  rules::StartInjectionReconcile(c.server);
  return Reply::Status(204);
}

Result<Reply> handleSetProjectDefault(const Ctx& c, NoBody) {
  // Both ids come from the route, which is why this PUT has no body and its row gives Typed no
  // failure.
  const std::string id(c.Param("id")), rulesetId(c.Param("ruleset_id"));
  db::DB* d = c.server.Database();
  if (!d) return std::unexpected(rules::NoStore());
  // Read for two reasons: an unknown project is refused here, and the sync further down needs the
  // path.
  auto project = ReadProject(c, *d, id);
  if (!project) return std::unexpected(project.error());
  auto attached = db::ProjectQueries(d->Read()).ListProjectRulesetsByPath(c.Context(), id);
  if (!attached)
    return std::unexpected(Err(ErrorKind::Internal, "failed to list project profiles").Because(attached.error()));
  bool found = false;
  if (*attached)
    for (const auto& a : **attached) found = found || a.ruleset_id == rulesetId;
  // Refused before the write, for the same reason as in handleUpdateProject: a default that is not
  // attached would leave the project without one.
  if (!found) return std::unexpected(Err(ErrorKind::NotFound, "profile is not assigned to this project"));
  if (auto st = db::SetProjectDefault(c.Context(), d->Write(), id, rulesetId); !st)
    return std::unexpected(Err(ErrorKind::Internal, "failed to set default profile").Because(st.error()));
  if (auto* resolver = rules::Resolver(c)) resolver->UpdateProjectPathRuleset(id, rulesetId);
  // Comes last, once the store and the resolver agree on the default, so the files are written for
  // a choice that is already stored.
  rules::StartProjectSync(c.server, project->path, rulesetId);
  return Reply::JSON(SetDefaultReply{rulesetId, id});
}

}  // namespace

// The names in braces must match the text the handlers give to c.Param, here id and ruleset_id,
// letter for letter.
std::vector<Row> ProjectRows() {
  return {
      {"GET", "/api/projects", "handleListProjects", Typed(handleListProjects)},
      {"POST", "/api/projects", "handleCreateProject", Typed(handleCreateProject, BadJSON())},
      {"GET", "/api/projects/sessions", "handleListProjectSessions", Typed(handleListProjectSessions)},
      {"PUT", "/api/projects/{id}", "handleUpdateProject", Typed(handleUpdateProject, BadJSON())},
      {"DELETE", "/api/projects/{id}", "handleDeleteProject", Typed(handleDeleteProject)},
      {"POST", "/api/projects/{id}/confirm", "handleConfirmProject", Typed(handleConfirmProject)},
      {"POST", "/api/projects/{id}/reject", "handleRejectProject", Typed(handleRejectProject)},
      {"POST", "/api/projects/{id}/rulesets", "handleAddProjectRuleset", Typed(handleAddProjectRuleset, BadJSON())},
      {"DELETE", "/api/projects/{id}/rulesets/{ruleset_id}", "handleRemoveProjectRuleset",
       Typed(handleRemoveProjectRuleset)},
      {"PUT", "/api/projects/{id}/rulesets/{ruleset_id}/set-default", "handleSetProjectDefault",
       Typed(handleSetProjectDefault)},
  };
}

}  // namespace corvd::server
