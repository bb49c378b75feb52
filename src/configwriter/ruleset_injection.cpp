#include "configwriter/ruleset_injection.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/strings.hpp"
#include "configwriter/client_entries.hpp"
#include "configwriter/config_file.hpp"
#include "configwriter/document.hpp"
#include "configwriter/entry_edits.hpp"
#include "configwriter/owned.hpp"
#include "configwriter/place_edits.hpp"
#include "configwriter/project_files_lock.hpp"
#include "configwriter/project_sync.hpp"
#include "configwriter/shim_entry.hpp"
#include "configwriter/writer.hpp"
#include "db/queries_client_entries.hpp"
#include "db/queries_projects.hpp"
#include "db/queries_rulesets.hpp"
#include "db/queries_servers.hpp"
#include "db/queries_settings.hpp"
#include "discovery/client_json.hpp"
#include "discovery/descriptor_registry.hpp"
#include "discovery/discovery.hpp"

namespace corvd::configwriter {
namespace {

namespace json = boost::json;

constexpr const char* kControlPlaneEntry = "Corvendal";
constexpr const char* kControlPlaneClient = "claude-code";

void Logf(fmt::format_string<std::string, std::string> f, std::string a, std::string b) {
  base::log::Printf("corvd: ruleset injection: {}", fmt::format(f, std::move(a), std::move(b)));
}

bool IsFolder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

using PlaceKey = std::tuple<std::string, std::string, std::string>;  // client, file, name
PlaceKey KeyOf(const db::ClientEntry& e) {
  return {e.client, e.config_path, e.name};
}

struct WantedEntry {
  std::string serverID;
  std::string client;
};

// What the bound rulesets ask for now.
struct Plan {
  std::map<std::pair<std::string, std::string>, WantedEntry> entries;  // (project file, name)
  std::map<PlaceKey, std::vector<std::string>> moves;                  // place -> project files it may move to
};

// The servers (ids) a ruleset has a mode for; empty when it cannot be read.
std::set<std::string> ServersOf(const base::Context& ctx, db::DBTX& read, const std::string& rulesetID) {
  std::set<std::string> out;
  if (rulesetID.empty()) return out;
  if (auto rows = db::RulesetQueries(read).ListServersByRuleset(ctx, rulesetID); rows && *rows)
    for (const auto& r : **rows) out.insert(r.id);
  return out;
}

bool Installed(const std::map<std::string, std::string>& states, const std::string& client) {
  auto it = states.find(client);
  return it != states.end() && it->second != discovery::kStateNotInstalled;
}

Plan MakePlan(const base::Context& ctx, db::DB& database, const std::vector<db::ClientEntry>& places,
              const std::map<std::string, std::string>& states) {
  Plan plan;
  db::DBTX& read = database.Read();
  db::ProjectQueries projectQ(read);
  auto projects = projectQ.ListProjectPaths(ctx);
  if (!projects) {
    base::log::Printf("corvd: ruleset injection: list project paths (non-fatal): {}", projects.error().Message());
    return plan;
  }
  if (!*projects) return plan;
  std::set<std::string> globalDefault;
  if (auto def = db::RulesetQueries(read).GetDefaultRuleset(ctx)) globalDefault = ServersOf(ctx, read, def->id);
  std::map<std::string, std::vector<const db::ClientEntry*>> byServer;
  for (const auto& p : places)
    if (p.IsRouted()) byServer[p.server_id].push_back(&p);

  for (const auto& project : **projects) {
    // Only a folder the user confirmed, as it is: never a draft, never a folder made anew.
    if (project.path.empty() || project.status != "active" || !IsFolder(project.path)) continue;
    auto servers = projectQ.ListProjectRulesetServers(ctx, project.id);
    if (!servers) {
      base::log::Printf("corvd: ruleset injection: list servers for project {} (non-fatal): {}",
                        base::Quote(project.path), servers.error().Message());
      continue;
    }
    if (!*servers) continue;
    bool claudeFile = false;
    for (const auto& s : **servers) {
      if (s.id == kControlPlaneServerID) continue;
      for (const db::ClientEntry* place : byServer[s.id]) {
        auto d = discovery::GetDescriptor(place->client);
        // Where the client reads no project file, its global entry stays.
        if (!d || d->projectLocalPath.empty() || !d->IsWritable()) continue;
        const std::string file = ProjectConfigFile(project.path, d->projectLocalPath).path;
        if (IsClientGlobalFile(file)) continue;  // a project at the home folder
        plan.entries.emplace(std::make_pair(file, place->name), WantedEntry{s.id, place->client});
        claudeFile = claudeFile || d->projectLocalPath == kInjectedFile;
        if (!globalDefault.contains(s.id) && Installed(states, place->client) &&
            IsGlobalFileOf(place->client, place->config_path))
          plan.moves[KeyOf(*place)].push_back(file);
      }
    }
    if (claudeFile) {
      const std::string file = ProjectConfigFile(project.path, kInjectedFile).path;
      plan.entries.emplace(std::make_pair(file, std::string(kControlPlaneEntry)),
                           WantedEntry{kControlPlaneServerID, kControlPlaneClient});
    }
  }
  return plan;
}

// Whether the client's file holds a shim entry for serverID, under any name.
bool HoldsShimFor(const std::string& file, const std::string& client, const std::string& serverID) {
  auto data = ReadConfigFile(ClassifyConfigFile(file));
  if (!data || !*data) return false;
  auto doc = DecodeDocument(**data);
  if (!doc) return false;
  const auto* servers = doc->if_contains(serversKeyForClient(client));
  if (servers == nullptr || !servers->is_object()) return false;
  for (const auto& kv : servers->get_object())
    if (kv.value().is_object() && ShimEntryServerID(kv.value().get_object()) == serverID) return true;
  return false;
}

void Commit(const base::Context& ctx, db::DB& database, PlaceEdits& edits,
            const std::function<base::Status(db::DBTX&)>& statements, const std::string& what) {
  if (auto st = CommitWithFiles(ctx, database, edits, statements); !st)
    base::log::Printf("corvd: ruleset injection: {} (non-fatal): {}", what, st.error().Message());
}

// Writes the wanted shim entries into each project file, one file at a time.
void WriteProjectEntries(const base::Context& ctx, db::DB& database, const Plan& plan,
                         const std::vector<db::InjectedEntry>& recorded) {
  std::map<std::string, std::vector<std::pair<std::string, WantedEntry>>> byFile;
  for (const auto& [key, want] : plan.entries) byFile[key.first].emplace_back(key.second, want);
  std::set<std::pair<std::string, std::string>> known;
  for (const auto& r : recorded) known.emplace(r.project_file, r.name);

  for (auto& [file, wanted] : byFile) {
    PlaceEdits edits;
    std::vector<std::pair<std::string, WantedEntry>> record;
    std::vector<std::string> updated;
    bool readable = true;
    // A file made here goes again once nothing of ours is left in it.
    auto existing = ReadConfigFile(ClassifyConfigFile(file));
    const bool made = existing && !*existing;
    // The control plane's entry goes in beside servers of ours only, never beside the user's alone.
    std::stable_partition(wanted.begin(), wanted.end(),
                          [](const auto& w) { return w.second.serverID != kControlPlaneServerID; });
    bool anyServer = false;
    for (const auto& [name, want] : wanted) {
      if (want.serverID == kControlPlaneServerID && !anyServer) continue;
      auto have = ReadServerEntry(file, name, want.client);
      if (!have) {
        base::log::Printf("corvd: ruleset injection: write {} (non-fatal): {}", file, have.error().Message());
        readable = false;
        break;
      }
      const json::object shim = ReducedShimEntry(want.serverID);
      if (*have && !IsGatewayEntry(**have)) {
        // The user's own server under that name: theirs, and this server is not written there.
        Logf("{} in {} is the user's own entry; left as it is", base::Quote(name), file);
        continue;
      }
      anyServer = true;
      if (!*have || !IsCurrentShimEntry(**have, shim, want.serverID)) {
        // Only over what was read: an entry the user saves there meanwhile stays theirs.
        edits.SetOver(want.client, file, name, shim, *have);
        updated.push_back(name);
      } else if (known.contains({file, name})) {
        continue;  // in place and recorded
      }
      record.emplace_back(name, want);
    }
    if (!readable || record.empty()) continue;
    Commit(
        ctx, database, edits,
        [&](db::DBTX& tx) -> base::Status {
          db::ClientEntryQueries q(tx);
          for (const auto& [name, want] : record)
            if (auto st = q.UpsertInjectedEntry(ctx, file, name, want.serverID, want.client, made); !st) return st;
          return {};
        },
        "inject into " + file);
    for (const auto& name : updated) Logf("wrote {} into {}", base::Quote(name), file);
  }
}

std::string RebuiltEntry(const db::Server& row, const std::string& client, int port) {
  ShimEntryInput in;
  in.serverID = row.id;
  in.serverName = row.name;
  in.origCommand = row.LaunchCommand();
  in.origArgs = row.LaunchArgs();
  in.clientID = client;
  in.port = port > 0 ? port : kDefaultGatewayPort;
  return base::json::Marshal(ShimEntry(in));
}

// The entry of an unprotected server as its client wrote it; nullopt when it would carry vault
// references, which its client cannot resolve.
std::optional<json::value> DirectLaunchEntry(const db::Server& row) {
  json::object entry;
  if (!row.command.String.empty()) {
    entry["command"] = row.command.String;
    json::array args;
    for (const auto& a : row.ArgList()) args.emplace_back(a);
    entry["args"] = std::move(args);
    if (const auto env = row.EnvMap(); !env.empty()) {
      json::object e;
      for (const auto& [k, v] : env) e[k] = v;
      entry["env"] = std::move(e);
    }
  } else if (!row.url.String.empty()) {
    entry["url"] = row.url.String;
  } else {
    return std::nullopt;
  }
  const std::string text = base::json::Marshal(entry);
  if (text.find("$CORVD_SECRET:") != std::string::npos || text.find("$QUILLMERE_SECRET:") != std::string::npos)
    return std::nullopt;
  return json::value(std::move(entry));
}

// How an entry stands in its file: its text as written and the member it follows.
struct Standing {
  std::string text;
  std::optional<std::string> after;
  std::optional<std::string> colon;  // between its name and its value
};
// nullopt when the file, its servers object or the entry is missing; an error when unreadable.
base::Result<std::optional<Standing>> ReadStanding(const db::ClientEntry& place) {
  auto data = ReadConfigFile(ClassifyConfigFile(place.config_path));
  if (!data) return std::unexpected(data.error());
  if (!*data) return std::optional<Standing>();
  auto doc = Document::Parse(**data, CommentsAllowed(place.client));
  if (!doc) return base::WrapFail("configwriter: unmarshal config", doc.error());
  const std::vector<std::string> path = ServersPath(place.client);
  auto text = doc->RawAt(path, place.name);
  auto previous = doc->PrecedingMember(path, place.name);
  if (!text || !previous) return std::optional<Standing>();
  Standing out{std::move(*text), std::nullopt, doc->ColonAt(path, place.name)};
  if (!previous->empty()) out.after = std::move(*previous);
  return std::optional<Standing>(std::move(out));
}

// Takes out of its global file each routed place that a project file its client reads now holds.
// earlier: the first start of this version, when a routed entry missing from its global file was
// taken out by an earlier version.
void MoveOut(const base::Context& ctx, db::DB& database, const Plan& plan, const std::vector<db::ClientEntry>& places,
             const std::map<std::string, db::Server>& rows, int port, bool earlier) {
  for (const auto& place : places) {
    if (place.IsMoved()) continue;
    auto reason = plan.moves.find(KeyOf(place));
    auto row = rows.find(place.server_id);
    if (reason == plan.moves.end() || row == rows.end()) continue;
    std::vector<std::string> holding;
    for (const auto& file : reason->second)
      if (HoldsShimFor(file, place.client, place.server_id)) holding.push_back(file);
    if (holding.empty()) continue;
    auto standing = ReadStanding(place);
    if (!standing) continue;
    Standing kept;
    PlaceEdits edits;
    if (!*standing) {
      if (!earlier) continue;
      // Taken out by an earlier version: what stood there is the server's shim entry.
      kept.text = RebuiltEntry(row->second, place.client, port);
    } else {
      // As its client reads it: a VS Code entry may hold trailing commas.
      auto entry = discovery::ParseClientJSON((*standing)->text, CommentsAllowed(place.client));
      if (!entry || !entry->is_object() || !IsGatewayEntry(entry->get_object()) ||
          ShimEntryServerID(entry->get_object()).value_or(place.server_id) != place.server_id)
        continue;  // the user changed it: theirs
      kept = std::move(**standing);
      edits.Remove(place.client, place.config_path, place.name);
    }
    bool done = false;
    Commit(
        ctx, database, edits,
        [&](db::DBTX& tx) -> base::Status {
          if (auto st = db::ClientEntryQueries(tx).SetClientEntryMoved(
                  ctx, db::NullString::Of(kept.text),
                  kept.after ? db::NullString::Of(*kept.after) : db::NullString::Null(),
                  kept.colon ? db::NullString::Of(*kept.colon) : db::NullString::Null(), place.client,
                  place.config_path, place.name);
              !st)
            return st;
          done = true;
          return {};
        },
        "move " + base::Quote(place.name) + " out of " + place.config_path);
    if (done)
      base::log::Printf("corvd: ruleset injection: moved {} from {} to {}", base::Quote(place.name), place.config_path,
                        base::Join(holding, ", "));
  }
}

// Puts back every moved entry that no project gives a reason for any more, where it stood.
void PutBack(const base::Context& ctx, db::DB& database, const Plan& plan, const std::vector<db::ClientEntry>& places) {
  for (const auto& place : places) {
    if (!place.IsMoved() || plan.moves.contains(KeyOf(place))) continue;
    auto have = ReadServerEntry(place.config_path, place.name, place.client);
    if (!have) {
      base::log::Printf("corvd: ruleset injection: put back {} in {} (non-fatal): {}", base::Quote(place.name),
                        place.config_path, have.error().Message());
      continue;
    }
    PlaceEdits edits;
    auto kept = discovery::ParseClientJSON(place.moved_entry.String, CommentsAllowed(place.client));
    const bool free = !*have;
    if (free && kept)
      edits.PutBack(place.client, place.config_path, place.name, std::move(*kept),
                    place.moved_after.Valid ? std::optional(place.moved_after.String) : std::nullopt,
                    place.moved_entry.String,
                    place.moved_colon.Valid ? std::optional(place.moved_colon.String) : std::nullopt);
    Commit(
        ctx, database, edits,
        [&](db::DBTX& tx) {
          return db::ClientEntryQueries(tx).SetClientEntryMoved(ctx, db::NullString::Null(), db::NullString::Null(),
                                                                db::NullString::Null(), place.client, place.config_path,
                                                                place.name);
        },
        "put back " + base::Quote(place.name) + " in " + place.config_path);
    if (free) {
      Logf("put back {} in {}", base::Quote(place.name), place.config_path);
    } else {
      Logf("{} in {} holds an entry of that name again; the one kept is dropped", base::Quote(place.name),
           place.config_path);
    }
  }
}

// Takes out of project files the entries written earlier that no bound ruleset asks for now.
void RemoveStale(const base::Context& ctx, db::DB& database, const Plan& plan,
                 const std::vector<db::InjectedEntry>& recorded) {
  std::map<std::string, std::vector<const db::InjectedEntry*>> byFile;
  std::set<std::string> made, kept;  // files the injection made; files that keep a wanted entry
  // A file the project sync made goes as well once nothing of ours is left in it.
  if (auto synced = db::ClientEntryQueries(database.Read()).ListSyncedEntries(ctx))
    for (const auto& r : *synced)
      if (r.made_file != 0) made.insert(r.project_file);
  for (const auto& r : recorded) {
    if (r.made_file != 0) made.insert(r.project_file);
    if (!plan.entries.contains({r.project_file, r.name})) {
      byFile[r.project_file].push_back(&r);
    } else {
      kept.insert(r.project_file);
    }
  }
  for (const auto& [file, stale] : byFile) {
    PlaceEdits edits;
    std::vector<std::string> removed;
    for (const db::InjectedEntry* r : stale) {
      auto have = ReadServerEntry(file, r->name, r->client);
      if (have && *have && ShimEntryServerID(**have) == r->server_id) {
        edits.Remove(r->client, file, r->name);
        removed.push_back(r->name);
      }
    }
    if (!removed.empty() && made.contains(file) && !kept.contains(file))
      edits.DropWhenEmpty(stale.front()->client, file);
    Commit(
        ctx, database, edits,
        [&](db::DBTX& tx) -> base::Status {
          db::ClientEntryQueries q(tx);
          for (const db::InjectedEntry* r : stale) {
            if (auto st = q.DeleteInjectedEntry(ctx, file, r->name); !st) return st;
            // The sync's record of the same entry, which it left to this, ends with it.
            if (std::find(removed.begin(), removed.end(), r->name) != removed.end())
              if (auto st = q.DeleteSyncedEntry(ctx, file, r->name); !st) return st;
          }
          return {};
        },
        "remove stale entries from " + file);
    for (const auto& name : removed) Logf("removed stale {} from {}", base::Quote(name), file);
  }
}

// The first start of this version: routed entries an earlier version took out of their global
// files for a reason that has ended (or into a file their client never reads) go back, and what it
// wrote into the .mcp.json of draft projects goes again.
void TakeBackEarlierMoves(const base::Context& ctx, db::DB& database, const Plan& plan,
                          const std::vector<db::ClientEntry>& places, const std::map<std::string, db::Server>& rows,
                          int port) {
  // An earlier version took the servers of any ruleset out of every client's global file, by name.
  std::set<std::string> earlierNames;
  if (auto listed = db::RulesetQueries(database.Read()).ListRulesetServers(ctx); listed && *listed)
    for (const auto& r : **listed) earlierNames.insert(r.name);
  for (const auto& place : places) {
    auto row = rows.find(place.server_id);
    if (place.IsMoved() || plan.moves.contains(KeyOf(place)) || row == rows.end() ||
        !earlierNames.contains(place.name) || !IsGlobalFileOf(place.client, place.config_path))
      continue;
    auto have = ReadServerEntry(place.config_path, place.name, place.client);
    if (!have || *have) continue;
    std::optional<json::value> entry;
    if (!place.IsRouted()) {
      entry = DirectLaunchEntry(row->second);
    } else if (auto rebuilt = base::json::Parse(RebuiltEntry(row->second, place.client, port))) {
      entry = std::move(*rebuilt);
    }
    if (!entry || !entry->is_object()) {
      Logf("{} was taken out of {} by an earlier version and cannot be rebuilt here; add it again by hand",
           base::Quote(place.name), place.config_path);
      continue;
    }
    PlaceEdits edits;
    edits.Set(place.client, place.config_path, place.name, entry->get_object());
    if (auto st = edits.Apply(); !st) {
      base::log::Printf("corvd: ruleset injection: put back {} in {} (non-fatal): {}", base::Quote(place.name),
                        place.config_path, st.error().Message());
      continue;
    }
    Logf("put back {} in {}: an earlier version had moved it out", base::Quote(place.name), place.config_path);
  }

  auto projects = db::ProjectQueries(database.Read()).ListProjectPaths(ctx);
  if (!projects || !*projects) return;
  for (const auto& project : **projects) {
    if (project.path.empty() || project.status == "active") continue;
    const std::string file = ProjectConfigFile(project.path, kInjectedFile).path;
    auto data = ReadConfigFile(ClassifyConfigFile(file));
    if (!data || !*data || IsClientGlobalFile(file)) continue;
    auto doc = DecodeDocument(**data);
    const auto* servers = doc ? doc->if_contains("mcpServers") : nullptr;
    if (servers == nullptr || !servers->is_object()) continue;
    PlaceEdits edits;
    std::vector<std::string> removed;
    for (const auto& kv : servers->get_object()) {
      if (!kv.value().is_object()) continue;
      auto id = ShimEntryServerID(kv.value().get_object());
      if (!id || (!rows.contains(*id) && *id != kControlPlaneServerID)) continue;
      edits.Remove(kControlPlaneClient, file, std::string(kv.key()));
      removed.emplace_back(kv.key());
    }
    if (removed.empty()) continue;
    edits.DropWhenEmpty(kControlPlaneClient, file);
    if (auto st = edits.Apply(); !st) {
      base::log::Printf("corvd: ruleset injection: clean draft project {} (non-fatal): {}", project.path,
                        st.error().Message());
      continue;
    }
    Logf("took {} out of {}: an earlier version wrote it into a draft project", base::Join(removed, ", "), file);
  }
}

// The first start of this version: the shim entries an earlier version wrote into projects'
// ".mcp.json" files without keeping a record of them (it wrote exactly the reduced shim entry,
// naming a server id) are recorded now as this injection's, so that they go again, like its own,
// once no bound ruleset asks for them, also after the project is deleted.
void AdoptEarlierProjectEntries(const base::Context& ctx, db::DB& database) {
  auto projects = db::ProjectQueries(database.Read()).ListProjectPaths(ctx);
  if (!projects || !*projects) return;
  db::ClientEntryQueries write(database.Write());
  for (const auto& project : **projects) {
    if (project.path.empty()) continue;
    const std::string file = ProjectConfigFile(project.path, kInjectedFile).path;
    if (IsClientGlobalFile(file)) continue;
    auto data = ReadConfigFile(ClassifyConfigFile(file));
    if (!data || !*data) continue;
    auto doc = DecodeDocument(**data);
    const auto* servers = doc ? doc->if_contains("mcpServers") : nullptr;
    if (servers == nullptr || !servers->is_object()) continue;
    for (const auto& kv : servers->get_object()) {
      if (!kv.value().is_object()) continue;
      auto id = ShimEntryServerID(kv.value().get_object());
      if (!id || id->empty()) continue;
      if (auto st = write.UpsertInjectedEntry(ctx, file, std::string(kv.key()), *id, kControlPlaneClient, false); !st)
        base::log::Printf("corvd: ruleset injection: record {} in {} (non-fatal): {}", base::Quote(kv.key()), file,
                          st.error().Message());
    }
  }
}

}  // namespace

void RulesetInjection::Run(const base::Context& ctx, const std::map<std::string, std::string>& clientStates,
                           bool moveOut, int port) {
  // Runs at start and after changes made at run time, which may overlap, and beside the sync.
  std::lock_guard lk(ProjectFilesLock());
  db::ClientEntryQueries read(db_->Read());
  auto places = read.ListClientEntries(ctx);
  auto recorded = read.ListInjectedEntries(ctx);
  auto rows = db::ServerQueries(db_->Read()).ListServers(ctx);
  if (!places || !recorded || !rows) {
    // A start that is being stopped has nothing to say here: its own failure is the news.
    if (ctx.Err()) return;
    base::log::Printf("corvd: ruleset injection: list servers (non-fatal): {}", (!places     ? places.error()
                                                                                 : !recorded ? recorded.error()
                                                                                             : rows.error())
                                                                                    .Message());
    return;
  }
  std::map<std::string, db::Server> byID;
  for (auto& r : *rows) byID.emplace(r.id, std::move(r));

  db::SettingsQueries settings(db_->Read());
  const bool earlier = moveOut && settings.GetSetting(ctx, kEarlierMovesSetting).value_or("") != "done";

  const bool adopt = moveOut && settings.GetSetting(ctx, kAdoptedEntriesSetting).value_or("") != "done";
  if (adopt) {
    AdoptEarlierProjectEntries(ctx, *db_);
    recorded = read.ListInjectedEntries(ctx);
    if (!recorded) return;
  }
  const Plan plan = MakePlan(ctx, *db_, *places, clientStates);
  // Written before anything is taken out, put back before anything it stood in for goes.
  WriteProjectEntries(ctx, *db_, plan, *recorded);
  if (moveOut) MoveOut(ctx, *db_, plan, *places, byID, port, earlier);
  PutBack(ctx, *db_, plan, *places);
  if (earlier) {
    TakeBackEarlierMoves(ctx, *db_, plan, *places, byID, port);
    if (auto st = db::SettingsQueries(db_->Write()).SetSetting(ctx, kEarlierMovesSetting, "done"); !st)
      base::log::Printf("corvd: ruleset injection: mark the earlier moves taken back (non-fatal): {}",
                        st.error().Message());
  }
  RemoveStale(ctx, *db_, plan, *recorded);
  if (adopt)
    if (auto st = db::SettingsQueries(db_->Write()).SetSetting(ctx, kAdoptedEntriesSetting, "done"); !st)
      base::log::Printf("corvd: ruleset injection: mark the earlier entries recorded (non-fatal): {}",
                        st.error().Message());
}

}  // namespace corvd::configwriter
