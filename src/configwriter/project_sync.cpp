#include "configwriter/project_sync.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <set>

#include "base/files.hpp"
#include "base/log.hpp"
#include "configwriter/atomic_write.hpp"
#include "configwriter/document.hpp"
#include "configwriter/file_batch.hpp"
#include "configwriter/owned.hpp"
#include "configwriter/shim_entry.hpp"
#include "db/queries_client_entries.hpp"
#include "db/queries_projects.hpp"
#include "db/queries_rulesets.hpp"
#include "db/queries_servers.hpp"
#include "discovery/discovery.hpp"

namespace fs = std::filesystem;

namespace corvd::configwriter {

std::vector<ProjectClient> ProjectCapableClients() {
  std::vector<ProjectClient> out;
  auto reg = discovery::SharedRegistry();
  for (const auto& d : reg->ordered) {
    if (d.projectLocalPath.empty() || !d.IsWritable()) continue;
    // Cursor's project files only matter while Cursor itself is set up on this machine.
    if (d.id == "cursor" && discovery::ClientConfigPath("cursor", discovery::StandardLogger()).empty()) continue;
    out.push_back({d.id, d.projectLocalPath, d.ProjectServersKey(), d.commentsAllowed});
  }
  return out;
}

FileEdit SyncServersEdit(std::string key, std::map<std::string, boost::json::object> entries, bool commentsAllowed) {
  return [key = std::move(key), entries = std::move(entries), commentsAllowed](StagedFile& staged) -> base::Status {
    std::string text = staged.bytes.value_or("");
    if (text.find_first_not_of(" \t\r\n") == std::string::npos) text = "{}";
    auto doc = Document::Parse(std::move(text), commentsAllowed);
    if (!doc) return std::unexpected(doc.error());
    if (const auto* slot = doc->Root().if_contains(key); slot == nullptr || !slot->is_object()) {
      if (auto st = doc->Set({}, key, boost::json::object()); !st) return st;
    }
    std::vector<std::string> owned;
    for (const auto& kv : *doc->ObjectAt({key})) {
      if (!kv.value().is_object() || !IsOwnedEntry(kv.value().get_object())) continue;
      // The control plane's shim entry, which the start-up seeds into every project with
      // ruleset servers, stays while the project has any.
      if (!entries.empty() && ShimEntryServerID(kv.value().get_object()) == kControlPlaneServerID) continue;
      // One that is set again is replaced in its place.
      if (entries.contains(std::string(kv.key()))) continue;
      owned.emplace_back(kv.key());
    }
    for (const auto& name : owned)
      if (auto gone = doc->Remove({key}, name); !gone) return std::unexpected(gone.error());
    for (const auto& [name, entry] : entries)
      if (auto st = doc->Set({key}, name, entry); !st) return st;
    staged.bytes = doc->Text();
    return {};
  };
}

base::Status writeMCPJSONWithKey(const ConfigFile& file, const std::string& key,
                                 const std::map<std::string, boost::json::object>& entries, bool commentsAllowed) {
  FileBatch batch;
  // Missing folders (the project folder itself when it is gone) are made on the way.
  batch.Edit(file, SyncServersEdit(key, entries, commentsAllowed), true);
  return batch.Commit();
}

std::map<std::string, boost::json::object> ProjectSync::buildRulesetServerEntries(const base::Context& ctx,
                                                                                  const std::string& rulesetID) {
  db::RulesetQueries rulesetQ(db_->Read());
  db::ServerQueries serverQ(db_->Read());
  std::set<std::string> disabled;
  std::vector<std::pair<std::string, std::string>> servers;  // id, name
  if (!rulesetID.empty()) {
    if (auto overrides = rulesetQ.ListToolOverridesByRuleset(ctx, rulesetID)) {
      for (const auto& o : *overrides)
        if (o.tool_name.empty() && o.mode == "disabled") disabled.insert(o.server_id);
    }
    if (auto rows = rulesetQ.ListServersByRuleset(ctx, rulesetID); rows && *rows) {
      for (const auto& r : **rows) servers.emplace_back(r.id, r.name);
    }
  } else if (auto rows = serverQ.ListServers(ctx)) {
    for (const auto& r : *rows)
      if (r.IsProtected()) servers.emplace_back(r.id, r.name);
  }
  std::map<std::string, boost::json::object> entries;
  for (const auto& [id, name] : servers) {
    if (disabled.contains(id)) continue;
    entries[name] = ReducedShimEntry(id);
  }
  return entries;
}

std::map<std::string, boost::json::object> ProjectSync::injectedEntries(const base::Context& ctx,
                                                                        const std::string& file) {
  std::map<std::string, boost::json::object> entries;
  auto recorded = db::ClientEntryQueries(db_->Read()).ListInjectedEntries(ctx);
  if (!recorded) return entries;
  for (const auto& r : *recorded)
    if (r.project_file == file) entries[r.name] = ReducedShimEntry(r.server_id);
  return entries;
}

namespace {

// The path with its folder's links resolved, as the global paths are listed.
std::string ResolvedFilePath(const std::string& path) {
  std::error_code ec;
  fs::path p(path);
  fs::path dir = fs::canonical(p.parent_path(), ec);
  return ec ? p.lexically_normal().string() : (dir / p.filename()).string();
}

}  // namespace

std::vector<std::string> ProjectFileFolders(const base::Context& ctx, db::DB& database) {
  std::vector<std::string> out;
  auto projects = db::ProjectQueries(database.Read()).ListProjectPaths(ctx);
  if (!projects || !*projects) return out;
  auto reg = discovery::SharedRegistry();
  for (const auto& p : **projects) {
    if (p.path.empty()) continue;
    for (const auto& d : reg->ordered)
      if (!d.projectLocalPath.empty()) out.push_back(base::Dir(ProjectConfigFile(p.path, d.projectLocalPath).path));
  }
  return out;
}

bool IsClientGlobalFile(const std::string& path) {
  const std::string resolved = ResolvedFilePath(path);
  for (const auto& g : discovery::ResolveGlobalConfigPaths(discovery::StandardLogger()))
    if (g.Path == resolved) return true;
  return false;
}

base::Status ProjectSync::syncProjectConfig(const base::Context& ctx, const std::string& projectPath,
                                            const std::string& rulesetID) {
  if (projectPath.empty()) return {};
  struct stat folder {};
  if (::stat(projectPath.c_str(), &folder) != 0 || !S_ISDIR(folder.st_mode)) {
    base::log::Printf("syncProjectConfig: {}: the folder is gone; left as it is", projectPath);
    return {};
  }
  const auto entries = buildRulesetServerEntries(ctx, rulesetID);
  // The project's files change together; one that cannot be read is left out and named.
  FileBatch batch(FileBatch::Settle::Before, FileBatch::OnEditFailure::SkipFile);
  for (const auto& c : ProjectCapableClients()) {
    ConfigFile file = ProjectConfigFile(projectPath, c.localPath);
    // A project at the home folder names a client's own global file (Cursor's
    // ~/.cursor/mcp.json): that file is the global writer's, never rewritten as a project's.
    if (IsClientGlobalFile(file.path)) {
      base::log::Printf("syncProjectConfig: {} ({}): a client's global file; left to the global writer", c.id,
                        file.path);
      continue;
    }
    // The ruleset injection's entries in this file stay beside the default ruleset's.
    auto wanted = injectedEntries(ctx, file.path);
    for (const auto& [name, entry] : entries) wanted[name] = entry;
    batch.Edit(file, SyncServersEdit(c.key, wanted, c.commentsAllowed), true, c.id);
  }
  auto st = batch.Commit();
  for (const auto& f : batch.Failures())
    base::log::Printf("syncProjectConfig: {} ({}): {}", f.label, f.path, f.message);
  if (!st)
    return std::unexpected(batch.Failures().empty() ? st.error() : base::Error(batch.Failures().front().message));
  return {};
}

void ProjectSync::ForEachActiveProject(const base::Context& ctx, std::string_view who, const std::string* onlyRuleset) {
  db::ProjectQueries q(db_->Read());
  auto projects = q.ListProjectPaths(ctx);
  if (!projects) {
    base::log::Printf("{}: list: {}", who, projects.error().Message());
    return;
  }
  if (!*projects) return;
  for (const auto& p : **projects) {
    if (p.path.empty() || p.status != "active") continue;
    auto def = q.GetProjectDefaultRuleset(ctx, p.id);
    if (!def) continue;
    if (onlyRuleset && def->ruleset_id != *onlyRuleset) continue;
    if (auto st = syncProjectConfig(ctx, p.path, def->ruleset_id); !st)
      base::log::Printf("{}: {}: {}", who, p.path, st.error().Message());
  }
}

void ProjectSync::syncAllActiveProjects(const base::Context& ctx) {
  ForEachActiveProject(ctx, "syncAllActiveProjects", nullptr);
  ReconcileInjection(ctx);
}

void ProjectSync::syncAllProjectsWithRuleset(const base::Context& ctx, const std::string& rulesetID) {
  ForEachActiveProject(ctx, "syncAllProjectsWithRuleset", &rulesetID);
  ReconcileInjection(ctx);
}

void ProjectSync::SetInjectionContext(std::map<std::string, std::string> clientStates, std::function<int()> port) {
  std::lock_guard lk(injectionMu_);
  clientStates_ = std::move(clientStates);
  port_ = std::move(port);
}

void ProjectSync::ReconcileInjection(const base::Context& ctx) {
  std::map<std::string, std::string> states;
  int port = kDefaultGatewayPort;
  {
    std::lock_guard lk(injectionMu_);
    states = clientStates_;
    if (port_) port = port_();
  }
  injection_.Run(ctx, states, false, port);
}

void ProjectSync::StartupSync(const base::Context& ctx) {
  migrateClaudeGlobalConfig(ctx);
  syncAllActiveProjects(ctx);
  sweepOrphanedProjectFiles(ctx);
}

}  // namespace corvd::configwriter
