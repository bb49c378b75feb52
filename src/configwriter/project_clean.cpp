// Taking our entries out of project files again: when a client is ejected, when a client has
// no servers left, and the one-time cleaning of Claude Code's global file.
#include <unistd.h>

#include <cerrno>
#include <map>
#include <set>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/strings.hpp"
#include "configwriter/atomic_write.hpp"
#include "configwriter/document.hpp"
#include "configwriter/file_batch.hpp"
#include "configwriter/owned.hpp"
#include "configwriter/project_files_lock.hpp"
#include "configwriter/project_sync.hpp"
#include "configwriter/shim_entry.hpp"
#include "db/queries_client_entries.hpp"
#include "db/queries_projects.hpp"
#include "db/queries_servers.hpp"
#include "db/queries_settings.hpp"
#include "discovery/discovery.hpp"

namespace corvd::configwriter {
namespace {

// The servers' original entries for a client's project files.
std::map<std::string, boost::json::object> OriginalEntries(const std::vector<db::Server>& servers,
                                                           const std::string& clientID, bool includeEnv) {
  std::map<std::string, boost::json::object> out;
  for (const auto& s : servers) {
    if (s.client != clientID || !s.orig_command.Valid || s.orig_command.String.empty()) continue;
    boost::json::object entry;
    entry["command"] = s.orig_command.String;
    boost::json::value args = nullptr;
    if (s.orig_args.Valid) {
      if (auto v = base::json::Parse(s.orig_args.String); v && v->is_array()) {
        bool allText = true;
        for (const auto& a : v->get_array()) allText = allText && a.is_string();
        if (allText) args = std::move(*v);
      }
    }
    entry["args"] = std::move(args);
    if (includeEnv && s.orig_env.Valid && !s.orig_env.String.empty() && s.orig_env.String != "{}") {
      if (auto v = base::json::Parse(s.orig_env.String); v && v->is_object()) entry["env"] = std::move(*v);
    }
    out[s.name] = std::move(entry);
  }
  return out;
}

// Strips from one project file the entries corvd wrote there (recorded: name -> the server its
// shim starts) that still start that server; deletes the file when nothing else is left in it.
// An entry that only looks like ours is the user's. A file that cannot be decoded, or whose
// servers member is no object, is left alone.
FileEdit StripEdit(std::string key, std::map<std::string, std::string> recorded, bool commentsAllowed) {
  return [key = std::move(key), recorded = std::move(recorded), commentsAllowed](StagedFile& staged) -> base::Status {
    if (!staged.bytes) return {};
    auto doc = Document::Parse(*staged.bytes, commentsAllowed);
    if (!doc) return {};
    const boost::json::object* servers = doc->ObjectAt({key});
    if (servers == nullptr) return {};
    std::vector<std::string> owned;
    for (const auto& kv : *servers) {
      auto r = recorded.find(std::string(kv.key()));
      if (r == recorded.end() || !kv.value().is_object() || ShimEntryServerID(kv.value().get_object()) != r->second)
        continue;
      owned.emplace_back(kv.key());
    }
    if (owned.empty()) return {};
    for (const auto& name : owned)
      if (auto gone = doc->Remove({key}, name); !gone) return std::unexpected(gone.error());
    if (doc->ObjectAt({key})->empty() && doc->Root().size() == 1) {
      staged.bytes.reset();
      staged.dropEmptyFolder = true;
    } else {
      staged.bytes = doc->Text();
    }
    return {};
  };
}

}  // namespace

void ProjectSync::cleanProjectFilesForClient(const base::Context& ctx, const std::string& clientID, bool keepServers,
                                             bool includeEnv, bool keepInjected) {
  std::lock_guard lk(ProjectFilesLock());
  db::ProjectQueries projectQ(db_->Read());
  db::ServerQueries serverQ(db_->Read());
  auto projects = projectQ.ListProjectPaths(ctx);
  if (!projects) {
    base::log::Printf("cleanProjectFilesForClient {}: list projects: {}", base::Quote(clientID),
                      projects.error().Message());
    return;
  }
  std::map<std::string, boost::json::object> originals;
  if (keepServers) {
    auto servers = serverQ.ListServers(ctx);
    if (!servers) {
      base::log::Printf("cleanProjectFilesForClient {}: list servers: {}", base::Quote(clientID),
                        servers.error().Message());
      return;
    }
    originals = OriginalEntries(*servers, clientID, includeEnv);
  }
  const ProjectClient* client = nullptr;
  auto clients = ProjectCapableClients();
  for (const auto& c : clients)
    if (c.id == clientID) client = &c;
  if (client == nullptr || !*projects) return;

  // What corvd wrote in each file, by its record: the sync's entries and the ruleset injection's
  // (these stay when asked to keep them). Nothing else there is taken out.
  auto synced = db::ClientEntryQueries(db_->Read()).ListSyncedEntries(ctx);
  auto injected = db::ClientEntryQueries(db_->Read()).ListInjectedEntries(ctx);
  if (!synced || !injected) {
    base::log::Printf("cleanProjectFilesForClient {}: read the record: {}", base::Quote(clientID),
                      (!synced ? synced.error() : injected.error()).Message());
    return;
  }
  std::map<std::string, std::map<std::string, std::string>> recorded;  // file -> name -> server id
  for (const auto& r : *synced) recorded[r.project_file].emplace(r.name, r.server_id);
  if (!keepInjected)
    for (const auto& r : *injected) recorded[r.project_file].emplace(r.name, r.server_id);

  // Every project's file in one change; one that cannot be written is left out and named.
  FileBatch batch(FileBatch::Settle::Before, FileBatch::OnEditFailure::SkipFile);
  for (const auto& p : **projects) {
    if (p.path.empty() || p.status != "active") continue;
    ConfigFile file = ProjectConfigFile(p.path, client->localPath);
    auto mine = recorded[file.path];
    if (keepServers) {
      batch.Edit(file, SyncServersEdit(client->key, originals, client->commentsAllowed, std::move(mine)), true);
    } else {
      if (mine.empty()) continue;
      batch.Edit(file, StripEdit(client->key, std::move(mine), client->commentsAllowed), false);
    }
  }
  (void)batch.Commit();
  std::set<std::string> failed;
  for (const auto& f : batch.Failures()) {
    failed.insert(f.path);
    base::log::Printf("cleanProjectFilesForClient {} {}: {}", base::Quote(clientID), f.path, f.message);
  }
  if (keepServers) return;
  // What the sync recorded there is gone with the file's other entries of ours.
  db::ClientEntryQueries records(db_->Write());
  for (const auto& r : *synced)
    if (r.client == clientID && !failed.contains(r.project_file))
      (void)records.DeleteSyncedEntry(ctx, r.project_file, r.name);
}

void ProjectSync::sweepOrphanedProjectFiles(const base::Context& ctx) {
  auto servers = db::ServerQueries(db_->Read()).ListServers(ctx);
  if (!servers) {
    base::log::Printf("sweepOrphanedProjectFiles: list servers: {}", servers.error().Message());
    return;
  }
  std::map<std::string, int> perClient;
  for (const auto& s : *servers) ++perClient[s.client];
  for (const auto& c : ProjectCapableClients()) {
    if (perClient[c.id] > 0) continue;
    base::log::Printf("sweepOrphanedProjectFiles: sweeping {} (0 servers)", c.id);
    // The ruleset injection's entries serve servers of any client: a client without servers of
    // its own does not take them away.
    cleanProjectFilesForClient(ctx, c.id, false, false, true);
  }
}

void ProjectSync::migrateClaudeGlobalConfig(const base::Context& ctx) {
  if (auto v = db::SettingsQueries(db_->Read()).GetSetting(ctx, kClaudeGlobalMigrationSetting); v && *v == "done")
    return;
  auto markDone = [&] {
    (void)db::SettingsQueries(db_->Write()).SetSetting(ctx, kClaudeGlobalMigrationSetting, "done");
  };

  std::string path = discovery::ClientConfigPath("claude-code", discovery::StandardLogger());
  if (path.empty()) {
    markDone();
    return;
  }
  auto data = base::ReadFile(path);
  if (!data) return;
  auto doc = DecodeDocument(*data);
  if (!doc) return;  // tried again at the next start
  auto* slot = doc->if_contains("mcpServers");
  if (slot == nullptr || !slot->is_object()) {
    markDone();
    return;
  }
  auto& servers = slot->get_object();
  std::vector<std::string> stale;
  for (const auto& kv : servers) {
    if (!kv.value().is_object()) continue;
    const auto& entry = kv.value().get_object();
    const auto* cmd = entry.if_contains("command");
    if (cmd == nullptr || !cmd->is_string()) continue;
    std::string_view command = cmd->get_string();
    if (!base::HasSuffix(command, "corvd-shim") && !base::HasSuffix(command, "corvd") &&
        !ShimEntryServerID(entry).has_value())
      continue;
    const auto* env = entry.if_contains("env");
    if (env == nullptr || !env->is_object()) continue;
    const auto* id = env->get_object().if_contains("CORVD_SERVER_ID");
    if (id == nullptr || !id->is_string() || id->get_string().empty() || id->get_string() == "corvendal") continue;
    // Only the old global form goes. The entry that protecting a server writes now carries
    // what it stands in for; it stays, also when the store no longer knows its server (a lost
    // store makes this run again), so that the server can be found again from it.
    if (OriginalLaunchOf(entry)) continue;
    stale.emplace_back(kv.key());
  }
  if (!stale.empty()) {
    FileBatch batch;
    for (const auto& name : stale) batch.RemoveServer(path, name, "claude-code");
    if (auto st = batch.Commit(); !st) {
      base::log::Printf("migrateClaudeGlobalConfig: write failed: {}", st.error().Message());
      return;
    }
    base::log::Printf("migrateClaudeGlobalConfig: removed {} stale shim entries from {}", stale.size(), path);
  }
  markDone();
}

}  // namespace corvd::configwriter
