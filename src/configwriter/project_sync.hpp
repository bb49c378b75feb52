#pragma once
// Project configuration sync: every active project folder gets, in the MCP file of each
// project-capable client (".mcp.json", ".cursor/mcp.json", ".vscode/mcp.json"), one shim entry
// per server of the project's default ruleset. The database is the source of truth; every run
// recomputes the files from it, keeping the user's own entries. The REST server holds one of
// these and calls it after it changed projects, rulesets, servers or clients.
#include <boost/json.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "configwriter/config_file.hpp"
#include "configwriter/file_batch.hpp"
#include "configwriter/ruleset_injection.hpp"
#include "db/db.hpp"

namespace corvd::configwriter {

inline constexpr const char* kClaudeGlobalMigrationSetting = "migration.claude_global_v80";
// Set once the shim entries earlier versions' syncs wrote into project files are recorded.
inline constexpr const char* kSyncedEntriesSetting = "migration.synced_entries_recorded";
// The server id of the gateway's own control plane.
inline constexpr const char* kControlPlaneServerID = "corvendal";
// Claude Code's project file, relative to the project folder: the ruleset injection puts the
// control plane's entry there beside the servers it writes.
inline constexpr const char* kInjectedFile = ".mcp.json";

// A client that reads a per-project MCP file and may be written.
struct ProjectClient {
  std::string id;
  std::string localPath;  // relative to the project folder, '/'-separated
  std::string key;        // the servers member of the project file
  bool commentsAllowed = false;
};
// The project-capable clients in registry order; Cursor only while its global file is found.
std::vector<ProjectClient> ProjectCapableClients();

// The edit of a client's project file that gives its entries back (a client's Restore that
// keeps the servers): the entries corvd wrote there (recorded: name -> the server its shim
// starts) that still start that server are replaced by entries (their names the servers'),
// and an entry of entries goes in where the file holds none of that name; every other member
// and byte stays. An entry that only looks like ours (a shim, the tools server) is the user's
// unless the record names it.
FileEdit SyncServersEdit(std::string key, std::map<std::string, boost::json::object> entries, bool commentsAllowed,
                         std::map<std::string, std::string> recorded);

// The folders of every project's client files (the project folder, ".cursor", ".vscode"), where
// a killed write may have left a temporary file.
std::vector<std::string> ProjectFileFolders(const base::Context& ctx, db::DB& database);

// True when path is one of the clients' own global configuration files (folder links resolved).
bool IsClientGlobalFile(const std::string& path);

class ProjectSync {
 public:
  explicit ProjectSync(db::DB& database) : db_(&database), injection_(database) {}

  // What the ruleset injection runs with while the daemon runs: the clients' states from the
  // start's discovery and the daemon's port (asked when it runs).
  void SetInjectionContext(std::map<std::string, std::string> clientStates, std::function<int()> port);
  // Gives back what the ruleset injection keeps out of clients' files and no project asks for any
  // more, and takes out of project files what it wrote there that is no longer wanted. Run after
  // every change of rulesets, projects and protections.
  void ReconcileInjection(const base::Context& ctx);

  // The ruleset's entries into the project files of one project folder that exists (a folder the
  // user deleted is not made again): each client's file gets the servers that client lists, never
  // in place of an entry of the user's, and a file is made only to hold something. What it wrote
  // is recorded, and only that is taken out again. The first failure (every failure is logged).
  base::Status syncProjectConfig(const base::Context& ctx, const std::string& projectPath,
                                 const std::string& rulesetID);
  void syncAllActiveProjects(const base::Context& ctx);
  void syncAllProjectsWithRuleset(const base::Context& ctx, const std::string& rulesetID);
  // Writes the client's servers' original entries back into its project files (keep), or
  // strips our entries from them.
  // keepInjected keeps the ruleset injection's entries (injectedEntries) in the files it strips.
  void cleanProjectFilesForClient(const base::Context& ctx, const std::string& clientID, bool keepServers,
                                  bool includeEnv, bool keepInjected = false);
  // Strips our entries from the project files of clients with no server in the inventory.
  void sweepOrphanedProjectFiles(const base::Context& ctx);
  // Once per data folder: removes stale shim entries from Claude Code's global file.
  void migrateClaudeGlobalConfig(const base::Context& ctx);
  // The daemon's one run at start: migration, all active projects, sweep.
  void StartupSync(const base::Context& ctx);
  // Until ctx ends: a project folder deleted or renamed (or back again) while the daemon runs
  // puts back at once what was moved out of the clients' files for it.
  void WatchProjectFolders(const base::Context& ctx, std::chrono::milliseconds every = std::chrono::milliseconds(500));

  // Server name -> reduced shim entry for the ruleset (no ruleset: every proxied or shimmed
  // server); servers the ruleset disables as a whole are left out.
  std::map<std::string, boost::json::object> buildRulesetServerEntries(const base::Context& ctx,
                                                                       const std::string& rulesetID);
  // The same servers as (id, name).
  std::vector<std::pair<std::string, std::string>> rulesetServers(const base::Context& ctx,
                                                                  const std::string& rulesetID);

  // The shim entries the ruleset injection wrote into one project file (by their names there):
  // neither the sync nor the sweep takes them out, since the injection may have taken a server out
  // of a client's global file for them. Empty when there are none or the store fails.
  std::map<std::string, boost::json::object> injectedEntries(const base::Context& ctx, const std::string& file);

 private:
  // Active projects with a path and a default ruleset: (path, ruleset id).
  void ForEachActiveProject(const base::Context& ctx, std::string_view who, const std::string* onlyRuleset);
  db::DB* db_;
  RulesetInjection injection_;
  std::mutex injectionMu_;  // guards the two below
  std::map<std::string, std::string> clientStates_;
  std::function<int()> port_;
  // Takes what the sync wrote out of the files of projects it no longer serves (deleted, unbound,
  // no longer active), by its record.
  void dropLeftoverEntries(const base::Context& ctx);
  // The first start of this version: the shim entries an earlier version's sync wrote into
  // project files, which it kept no record of, are recorded as the sync's own.
  void adoptEarlierEntries(const base::Context& ctx);
};

}  // namespace corvd::configwriter
