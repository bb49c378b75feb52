/*
 * Works out the shim entries each project file should hold from the store, compares them with the
 * file and applies the difference; a record of what was written decides what may be taken out
 * again. Control runs from StartupSync or a syncAll call through ForEachActiveProject to
 * syncProjectConfig, then to ReconcileInjection, which ends in dropLeftoverEntries for projects no
 * longer served. File edits are gathered in PlaceEdits and handed to CommitWithFiles together with
 * the record's changes. The methods that read and then write take ProjectFilesLock themselves, so
 * their callers must not hold it: the mutex is not recursive.
 */
#include "configwriter/project_sync.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <set>

#include "base/files.hpp"
#include "base/log.hpp"
#include "base/strings.hpp"
#include "configwriter/atomic_write.hpp"
#include "configwriter/document.hpp"
#include "configwriter/entry_edits.hpp"
#include "configwriter/file_batch.hpp"
#include "configwriter/owned.hpp"
#include "configwriter/place_edits.hpp"
#include "configwriter/project_files_lock.hpp"
#include "configwriter/shim_entry.hpp"
#include "configwriter/writer.hpp"
#include "db/conn.hpp"
#include "db/queries_client_entries.hpp"
#include "db/queries_projects.hpp"
#include "db/queries_rulesets.hpp"
#include "db/queries_servers.hpp"
#include "db/queries_settings.hpp"
#include "discovery/discovery.hpp"

namespace fs = std::filesystem;

namespace corvd::configwriter {

// The list is worked out anew at every call, so a client can join or leave it between two runs of
// the sync.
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

// The edit owns copies of its arguments, so it can run after the caller's maps are gone. With
// recorded {"a": "s1"} and no entries, a shim "a" that starts s1 is removed, while one that starts
// s2, or any unrecorded name, stays.
FileEdit SyncServersEdit(std::string key, std::map<std::string, boost::json::object> entries, bool commentsAllowed,
                         std::map<std::string, std::string> recorded) {
  return [key = std::move(key), entries = std::move(entries), commentsAllowed,
          recorded = std::move(recorded)](StagedFile& staged) -> base::Status {
    std::string text = staged.bytes.value_or("");
    // A missing file and one of nothing but white space both start as an empty object, which gives
    // the parser something valid to read.
    if (text.find_first_not_of(" \t\r\n") == std::string::npos) text = "{}";
    auto doc = Document::Parse(std::move(text), commentsAllowed);
    if (!doc) return std::unexpected(doc.error());
    // A missing servers member, or one that is not an object, becomes an empty object here; the
    // ObjectAt calls below are dereferenced without a check and rely on it.
    if (const auto* slot = doc->Root().if_contains(key); slot == nullptr || !slot->is_object()) {
      if (auto st = doc->Set({}, key, boost::json::object()); !st) return st;
    }
    // Ours: recorded there and still starting the server it was written for.
    auto ours = [&](const std::string& name, const boost::json::value& v) {
      // An entry that is no shim yields no server id, which compares unequal to the recorded one,
      // so it is not ours.
      auto r = recorded.find(name);
      return r != recorded.end() && v.is_object() && ShimEntryServerID(v.get_object()) == r->second;
    };
    // Names are collected first and removed afterwards, since removing members during the walk
    // would change the object being iterated.
    std::vector<std::string> owned;
    for (const auto& kv : *doc->ObjectAt({key})) {
      if (!ours(std::string(kv.key()), kv.value())) continue;
      // The control plane's shim entry, which the start-up seeds into every project with
      // ruleset servers, stays while the project has any.
      if (!entries.empty() && ShimEntryServerID(kv.value().get_object()) == kControlPlaneServerID) continue;
      // One that is set again is replaced in its place.
      if (entries.contains(std::string(kv.key()))) continue;
      owned.emplace_back(kv.key());
    }
    for (const auto& name : owned)
      if (auto gone = doc->Remove({key}, name); !gone) return std::unexpected(gone.error());
    // The servers object is looked up again for every name because the Set before it has changed
    // the document.
    for (const auto& [name, entry] : entries) {
      // An entry of the user's under that name stays theirs.
      if (const auto* have = doc->ObjectAt({key})->if_contains(name); have != nullptr && !ours(name, *have)) continue;
      if (auto st = doc->Set({key}, name, entry); !st) return st;
    }
    staged.bytes = doc->Text();
    return {};
  };
}

// With a ruleset these are its servers; with an empty id they are all the protected servers in the
// inventory. A failed list query gives an empty result, not an error, so the caller cannot tell it
// from a ruleset without servers.
std::vector<std::pair<std::string, std::string>> ProjectSync::rulesetServers(const base::Context& ctx,
                                                                             const std::string& rulesetID) {
  db::RulesetQueries rulesetQ(db_->Read());
  db::ServerQueries serverQ(db_->Read());
  std::set<std::string> disabled;
  std::vector<std::pair<std::string, std::string>> servers;  // id, name
  if (!rulesetID.empty()) {
    if (auto overrides = rulesetQ.ListToolOverridesByRuleset(ctx, rulesetID)) {
      // An override with an empty tool_name speaks for the whole server. A disabled single tool
      // leaves its server in the list.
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
  std::erase_if(servers, [&](const auto& s) { return disabled.contains(s.first); });
  return servers;
}

// Entries are keyed by server name, so if two servers share a name the later one in the list wins.
std::map<std::string, boost::json::object> ProjectSync::buildRulesetServerEntries(const base::Context& ctx,
                                                                                  const std::string& rulesetID) {
  std::map<std::string, boost::json::object> entries;
  for (const auto& [id, name] : rulesetServers(ctx, rulesetID)) entries[name] = ReducedShimEntry(id);
  return entries;
}

// The entries are rebuilt from the recorded server ids, not read from the file, so they show what
// the record says and not what the user may have changed there since.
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
  // Only the folder is resolved: the file itself need not exist yet, and a file that is a link
  // keeps its own name. If the folder cannot be resolved, the path is merely tidied as text,
  // without following links.
  fs::path dir = fs::canonical(p.parent_path(), ec);
  return ec ? p.lexically_normal().string() : (dir / p.filename()).string();
}

}  // namespace

// Projects of any status count here, not just active ones, and so do clients that the sync would
// not write to. A folder can appear more than once, as two clients may keep their files in the
// same one.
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

namespace {

// Null covers three cases: no servers object, no such name, and a value that is not an object.
// syncProjectConfig tells the last one apart with RawAt. The pointer leads into doc and must not
// outlive it.
const boost::json::object* EntryIn(const Document& doc, const std::string& key, const std::string& name) {
  const boost::json::object* servers = doc.ObjectAt({key});
  if (servers == nullptr) return nullptr;
  const auto* v = servers->if_contains(name);
  return v != nullptr && v->is_object() ? &v->get_object() : nullptr;
}

}  // namespace

base::Status ProjectSync::syncProjectConfig(const base::Context& ctx, const std::string& projectPath,
                                            const std::string& rulesetID) {
  if (projectPath.empty()) return {};
  struct stat folder {};
  // stat follows links, so a link to a folder counts as a folder, while a plain file at that path
  // counts as gone.
  if (::stat(projectPath.c_str(), &folder) != 0 || !S_ISDIR(folder.st_mode)) {
    base::log::Printf("syncProjectConfig: {}: the folder is gone; left as it is", projectPath);
    return {};
  }
  // Held from reading the record until after the commit, so that the edits and record changes
  // worked out below still fit what the other writers left.
  std::lock_guard lk(ProjectFilesLock());
  db::ClientEntryQueries records(db_->Read());
  auto places = records.ListClientEntries(ctx);
  auto synced = records.ListSyncedEntries(ctx);
  if (!places || !synced)
    return base::WrapFail("syncProjectConfig: read the record", !places ? places.error() : synced.error());
  // A client's project file gets only the servers that client lists.
  std::set<std::pair<std::string, std::string>> listed;  // client, server id
  for (const auto& p : *places) listed.emplace(p.client, p.server_id);
  const auto servers = rulesetServers(ctx, rulesetID);

  PlaceEdits edits;
  std::vector<db::InjectedEntry> write, forget;
  // One client's unreadable file does not stop the others: the loop goes on and the first error is
  // returned at the end.
  std::optional<base::Error> first;
  for (const auto& c : ProjectCapableClients()) {
    ConfigFile file = ProjectConfigFile(projectPath, c.localPath);
    // A project at the home folder names a client's own global file (Cursor's
    // ~/.cursor/mcp.json): that file is the global writer's, never rewritten as a project's.
    if (IsClientGlobalFile(file.path)) {
      base::log::Printf("syncProjectConfig: {} ({}): a client's global file; left to the global writer", c.id,
                        file.path);
      continue;
    }
    // What this file should hold: the ruleset's servers cut down to those this client lists. If
    // the ruleset has s1 and s2 and the client lists only s2, only s2 is wanted.
    std::map<std::string, std::string> wanted;  // name -> server id
    for (const auto& [id, name] : servers)
      if (listed.contains({c.id, id})) wanted[name] = id;
    // What the record says the sync wrote to this file. The pointers lead into synced, which stays
    // unchanged for the whole run.
    std::map<std::string, const db::InjectedEntry*> mine;
    for (const auto& r : *synced)
      if (r.project_file == file.path) mine[r.name] = &r;
    if (wanted.empty() && mine.empty()) continue;  // nothing to write, nothing to take out

    auto data = ReadConfigFile(file);
    if (!data) {
      base::log::Printf("syncProjectConfig: {} ({}): {}", c.id, file.path, data.error().Message());
      if (!first) first = data.error();
      continue;
    }
    // No content means there is no file yet. The comparison then runs against an empty object, and
    // new rows note that the file was made here.
    const bool made = !*data;
    auto doc = Document::Parse(made ? std::string("{}") : **data, c.commentsAllowed);
    if (!doc) {
      base::log::Printf("syncProjectConfig: {} ({}): {}", c.id, file.path, doc.error().Message());
      if (!first) first = doc.error();
      continue;
    }
    const auto injected = injectedEntries(ctx, file.path);
    bool madeByUs = false;
    for (const auto& [name, r] : mine) {
      madeByUs = madeByUs || r->made_file != 0;
      auto w = wanted.find(name);
      // A name that is still wanted but now for another server does not pass this test: its old
      // row is forgotten here and a new one is written in the loop below.
      if (w != wanted.end() && w->second == r->server_id) continue;
      // The ruleset injection holds it now: it takes it out, and the file that was made here goes
      // with it then (the record stays until then).
      if (injected.contains(name)) continue;
      // Taken out only while it still is what was written there.
      const auto* have = EntryIn(*doc, c.key, name);
      // If the user has pointed the entry at something else, the file is left alone, but the row
      // is still forgotten, so later runs no longer treat the name as the sync's.
      if (have != nullptr && ShimEntryServerID(*have) == r->server_id) edits.Remove(c.id, file.path, name);
      forget.push_back(*r);
    }
    for (const auto& [name, id] : wanted) {
      if (injected.contains(name)) continue;  // the ruleset injection's own entry
      const boost::json::object shim = ReducedShimEntry(id);
      const auto* have = EntryIn(*doc, c.key, name);
      auto recorded = mine.find(name);
      // A recorded name counts as ours whatever it holds now. An unrecorded one counts only if it
      // already starts the wanted server, and it is then added to the record below.
      const bool ours = recorded != mine.end() || (have != nullptr && ShimEntryServerID(*have) == id);
      if (have != nullptr && !ours) {
        base::log::Printf("syncProjectConfig: {} in {} is the user's own entry; left as it is", base::Quote(name),
                          file.path);
        continue;
      }
      if (have == nullptr && doc->RawAt({c.key}, name)) continue;  // a value of the user's that is no entry
      // Only over what was read: an entry the user saves there meanwhile stays theirs.
      if (have == nullptr || !IsCurrentShimEntry(*have, shim, id))
        edits.SetOver(c.id, file.path, name, shim, have ? std::optional(*have) : std::nullopt);
      // A row is queued only if it is new or names another server, so an unchanged entry keeps its
      // row and the made_file mark in it.
      if (recorded == mine.end() || recorded->second->server_id != id)
        write.push_back({file.path, name, id, c.id, made ? 1 : 0, ""});
      madeByUs = madeByUs || made;
    }
    // One row with the mark is enough, even if other entries came later, since the mark tells who
    // made the file and not who filled it.
    if (madeByUs) edits.DropWhenEmpty(c.id, file.path);
  }
  // With nothing to change there is no commit, but a client file that could not be read or parsed
  // is still reported to the caller.
  if (edits.Empty() && write.empty() && forget.empty()) {
    if (first) return std::unexpected(*first);
    return {};
  }
  auto st = CommitWithFiles(ctx, *db_, edits, [&](db::DBTX& tx) -> base::Status {
    db::ClientEntryQueries q(tx);
    // Deletions go first. When a name moves from s1 to s2, the same file and name stand in both
    // lists, and the other order would delete the row just written.
    for (const auto& r : forget)
      if (auto st = q.DeleteSyncedEntry(ctx, r.project_file, r.name); !st) return st;
    for (const auto& r : write)
      if (auto st = q.UpsertSyncedEntry(ctx, r.project_file, r.name, r.server_id, r.client, r.made_file != 0); !st)
        return st;
    return {};
  });
  if (!st) {
    base::log::Printf("syncProjectConfig: {}: {}", projectPath, st.error().Message());
    return st;
  }
  if (first) return std::unexpected(*first);
  return {};
}

void ProjectSync::dropLeftoverEntries(const base::Context& ctx) {
  std::lock_guard lk(ProjectFilesLock());
  auto synced = db::ClientEntryQueries(db_->Read()).ListSyncedEntries(ctx);
  db::ProjectQueries projectQ(db_->Read());
  auto projects = projectQ.ListProjectPaths(ctx);
  // Without both lists nothing can be judged as left over; an empty project list would make every
  // recorded entry look stale.
  if (!synced || !projects || synced->empty()) return;
  // The files of the projects the sync serves now.
  std::set<std::string> live;
  if (*projects)
    for (const auto& p : **projects) {
      if (p.path.empty() || p.status != "active") continue;
      // A project without a default ruleset is not served, so its files stay out of live and its
      // recorded entries are taken out below.
      if (auto def = projectQ.GetProjectDefaultRuleset(ctx, p.id); !def) {
        if (db::IsNoRows(def.error())) continue;
        // A read that failed says nothing about the project: its entries stay until one succeeds.
        base::log::Printf("syncProjectConfig: whether {} keeps its default ruleset: {}", p.path, def.error().Message());
        return;
      }
      // Only clients capable at this moment count, so the recorded entries of a client that has
      // dropped out of the list are taken out even in an active project.
      for (const auto& c : ProjectCapableClients()) live.insert(ProjectConfigFile(p.path, c.localPath).path);
    }
  // Grouped by file, so that each file is read once and its entries and rows go in one commit. A
  // failure is logged and the next file still gets its turn.
  std::map<std::string, std::vector<const db::InjectedEntry*>> byFile;
  for (const auto& r : *synced)
    if (!live.contains(r.project_file)) byFile[r.project_file].push_back(&r);
  for (const auto& [path, stale] : byFile) {
    const std::string& client = stale.front()->client;
    ConfigFile file = ClassifyConfigFile(path);
    PlaceEdits edits;
    // Stays empty when the file is gone. There is then nothing to edit, but the rows are still
    // deleted, as they describe entries that no longer exist.
    std::optional<Document> doc;
    if (auto data = ReadConfigFile(file); data && *data)
      if (auto parsed = Document::Parse(**data, CommentsAllowed(client))) doc = std::move(*parsed);
    bool made = false;
    for (const db::InjectedEntry* r : stale) {
      made = made || r->made_file != 0;
      const boost::json::object* have = doc ? doc->ObjectAt(ServersPath(client)) : nullptr;
      const auto* entry = have ? have->if_contains(r->name) : nullptr;
      // The same test as in the sync: an entry that no longer starts the recorded server is left
      // in the file.
      if (entry != nullptr && entry->is_object() && ShimEntryServerID(entry->get_object()) == r->server_id)
        edits.Remove(client, path, r->name);
    }
    if (made && !edits.Empty()) edits.DropWhenEmpty(client, path);
    auto st = CommitWithFiles(ctx, *db_, edits, [&](db::DBTX& tx) -> base::Status {
      db::ClientEntryQueries q(tx);
      for (const db::InjectedEntry* r : stale)
        if (auto st = q.DeleteSyncedEntry(ctx, r->project_file, r->name); !st) return st;
      return {};
    });
    if (!st) base::log::Printf("syncProjectConfig: take our entries out of {}: {}", path, st.error().Message());
  }
}

// A null onlyRuleset means no filter. Projects whose default ruleset is missing or cannot be read
// are passed over, and a project that fails is logged without stopping the rest.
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

// The reconciling runs even if no project has this ruleset as its default, because a change may
// have ended the need for something written earlier.
void ProjectSync::syncAllProjectsWithRuleset(const base::Context& ctx, const std::string& rulesetID) {
  ForEachActiveProject(ctx, "syncAllProjectsWithRuleset", &rulesetID);
  ReconcileInjection(ctx);
}

// Until this is called, ReconcileInjection runs with no client states and the default gateway
// port.
void ProjectSync::SetInjectionContext(std::map<std::string, std::string> clientStates, std::function<int()> port) {
  std::lock_guard lk(injectionMu_);
  clientStates_ = std::move(clientStates);
  port_ = std::move(port);
}

void ProjectSync::ReconcileInjection(const base::Context& ctx) {
  std::map<std::string, std::string> states;
  int port = kDefaultGatewayPort;
  {
    // The states are copied so that the lock is free again before the injection runs. port_ is
    // called with the lock held, so it must not call SetInjectionContext or ReconcileInjection
    // itself.
    std::lock_guard lk(injectionMu_);
    states = clientStates_;
    if (port_) port = port_();
  }
  injection_.Run(ctx, states, false, port);
  // A project deleted, unbound or no longer active keeps nothing the sync wrote.
  dropLeftoverEntries(ctx);
}

void ProjectSync::WatchProjectFolders(const base::Context& ctx, std::chrono::milliseconds every) {
  std::map<std::string, bool> seen;  // project folder -> it was there
  // The folders are looked at often, the store's list of them seldom: a read at every look
  // would keep the store's connections from ever closing while the daemon is idle.
  constexpr auto kListEvery = std::chrono::seconds(30);
  std::vector<std::string> folders;
  // The clock's zero point stands for "not listed yet". It needs its own test, because a steady
  // clock may have started less than 30 seconds ago, and the first listing would then be put off.
  auto listed = std::chrono::steady_clock::time_point{};
  do {
    // At the default of 500 ms between looks, the store is read about once in 60 looks. A new
    // project can therefore take up to half a minute to be watched.
    if (const auto at = std::chrono::steady_clock::now();
        listed == std::chrono::steady_clock::time_point{} || at - listed >= kListEvery) {
      listed = at;
      folders.clear();
      auto projects = db::ProjectQueries(db_->Read()).ListProjectPaths(ctx);
      // In a do-while loop, continue goes to the condition, so the wait still takes place and a
      // failing store does not make the loop spin.
      if (!projects || !*projects) continue;
      for (const auto& p : **projects)
        if (!p.path.empty() && p.status == "active") folders.push_back(p.path);
    }
    std::map<std::string, bool> now;
    for (const auto& path : folders) {
      struct stat st {};
      now[path] = ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    bool changed = false;
    // Only a folder seen at the look before can have changed. The first look and newly listed
    // projects just set the starting point, so they trigger nothing.
    for (const auto& [path, there] : now)
      if (auto was = seen.find(path); was != seen.end() && was->second != there) changed = true;
    seen = std::move(now);
    if (changed) {
      base::log::Printf("syncProjectConfig: a project folder went or came back; the moved entries follow");
      ReconcileInjection(ctx);
    }
  } while (!ctx.WaitFor(every));
}

void ProjectSync::adoptEarlierEntries(const base::Context& ctx) {
  std::lock_guard lk(ProjectFilesLock());
  db::SettingsQueries settings(db_->Read());
  // A setting that cannot be read counts as not done, so the work is done again rather than
  // skipped.
  if (settings.GetSetting(ctx, kSyncedEntriesSetting).value_or("") == "done") return;
  auto projects = db::ProjectQueries(db_->Read()).ListProjectPaths(ctx);
  auto injected = db::ClientEntryQueries(db_->Read()).ListInjectedEntries(ctx);
  if (!projects || !injected) return;  // tried again at the next start
  // Names the ruleset injection has on record are its own. Recording them for the sync as well
  // would give one entry two owners.
  std::set<std::pair<std::string, std::string>> theirs;
  for (const auto& r : *injected) theirs.emplace(r.project_file, r.name);
  db::ClientEntryQueries write(db_->Write());
  auto reg = discovery::SharedRegistry();
  // A null list counts as no projects: nothing is recorded, and the setting is still marked done.
  for (const auto& p : *projects ? **projects : std::vector<db::ProjectPath>{}) {
    if (p.path.empty()) continue;
    for (const auto& d : reg->ordered) {
      // Clients are not tested for being writable or set up here, so entries in the file of a
      // client that is no longer in use are recorded too.
      if (d.projectLocalPath.empty()) continue;
      ConfigFile file = ProjectConfigFile(p.path, d.projectLocalPath);
      if (IsClientGlobalFile(file.path)) continue;
      auto data = ReadConfigFile(file);
      if (!data || !*data) continue;
      auto doc = Document::Parse(**data, d.commentsAllowed);
      if (!doc) continue;
      const boost::json::object* servers = doc->ObjectAt({d.ProjectServersKey()});
      if (servers == nullptr) continue;
      std::vector<std::pair<std::string, std::string>> shims;  // name, server id
      for (const auto& kv : *servers) {
        if (!kv.value().is_object() || theirs.contains({file.path, std::string(kv.key())})) continue;
        auto id = ShimEntryServerID(kv.value().get_object());
        if (id && !id->empty() && *id != kControlPlaneServerID) shims.emplace_back(kv.key(), *id);
      }
      // Earlier versions made the file when it held nothing else.
      const bool made = doc->Root().size() == 1 && shims.size() == servers->size();
      for (const auto& [name, id] : shims) (void)write.UpsertSyncedEntry(ctx, file.path, name, id, d.id, made);
    }
  }
  (void)db::SettingsQueries(db_->Write()).SetSetting(ctx, kSyncedEntriesSetting, "done");
}

// The order matters: adoptEarlierEntries comes before the sync because dropLeftoverEntries, at the
// sync's end, removes only recorded entries. The other way round, shims in projects no longer
// served would outlast this start.
void ProjectSync::StartupSync(const base::Context& ctx) {
  migrateClaudeGlobalConfig(ctx);
  adoptEarlierEntries(ctx);
  syncAllActiveProjects(ctx);
  sweepOrphanedProjectFiles(ctx);
}

}  // namespace corvd::configwriter
