/*
 * Holds the steps that lead from a catalogue entry to a server that clients can reach: read the
 * cached entry, register the row, build the shim entry, write it into client files and record
 * where it landed. The results of WriteClientEntries are what EntryRecord and RecordEntryPlaces
 * work from, and both ignore targets that were not written. The helpers keep no state of their
 * own; rows, inventory and background work belong to the Server passed in. Recording and
 * quarantine log their failures and carry on, while lookup and credential extraction return
 * theirs.
 */
#include "server/api/catalogue_common.hpp"

#include <algorithm>

#include "base/log.hpp"
#include "base/strings.hpp"
#include "configwriter/project_sync.hpp"
#include "configwriter/shim_entry.hpp"
#include "db/queries_client_entries.hpp"
#include "db/queries_integrity.hpp"
#include "db/queries_integrity_review.hpp"
#include "db/queries_rulesets.hpp"
#include "db/queries_servers.hpp"
#include "mcpregistry/store.hpp"
#include "server/helpers.hpp"
#include "server/ops/probe.hpp"
#include "server/ops/protect.hpp"
#include "server/ops/restart_flag.hpp"
#include "server/server.hpp"

namespace corvd::server {

Failure NotInitialized() {
  return Plain(base::ErrorKind::Unavailable, "registry not initialized");
}

Result<db::RegistryCacheEntry> CatalogueEntry(const mcpregistry::RegistryStore& store, const base::Context& ctx,
                                              const std::string& id, bool withId) {
  // The answer has two layers: an outer error means the cache could not be read (500), an empty
  // value inside means it has no such entry (404).
  auto row = store.cache().Get(ctx, id);
  if (!row)
    return std::unexpected(Plain(base::ErrorKind::Internal, "registry lookup failed: " + row.error().Message()));
  if (!*row)
    return std::unexpected(
        Plain(base::ErrorKind::NotFound, withId ? "registry entry not found: " + id : "registry entry not found"));
  return std::move(**row);
}

std::vector<configwriter::InjectTarget> ToInjectTargets(const std::vector<TargetClient>& targets) {
  std::vector<configwriter::InjectTarget> out;
  out.reserve(targets.size());
  for (const auto& t : targets) out.push_back({t.client, t.config_path});
  return out;
}

boost::json::value ResultsJSON(const std::optional<std::vector<configwriter::InjectServerResult>>& results) {
  // Null and an empty list differ: nullopt says that no write was attempted, while an empty vector
  // gives [].
  if (!results) return nullptr;
  boost::json::array a;
  for (const auto& r : *results) a.push_back(configwriter::ToJson(r));
  return a;
}

boost::json::object CatalogueShimEntry(const Server& s, const std::string& serverID, const std::string& serverName,
                                       const std::string& origCommand, const std::vector<std::string>& origArgs) {
  configwriter::ShimEntryInput in;
  in.serverID = serverID;
  in.serverName = serverName;
  in.origCommand = origCommand;
  in.origArgs = origArgs;
  // The shim needs the port on which this daemon listens, so it is taken from the configured
  // address. Entries already written keep the port they were given.
  in.port = configwriter::PortOfListenAddr(s.cfg().Addr);
  auto entry = configwriter::ShimEntry(in);
  // Each target's own client id is added as the entry is written.
  if (auto* env = entry["env"].if_object()) env->erase("CORVD_CLIENT");
  return entry;
}

// Makes two passes so that "claude-code" wins wherever it stands: with "cursor" first and
// "claude-code" second, both written, the second is returned. The pointer leads into results and
// is valid only while that vector lives unchanged.
const configwriter::InjectServerResult* EntryRecord(const std::vector<configwriter::InjectServerResult>& results) {
  for (const auto& r : results)
    if (r.Success && !r.ConfigPath.empty() && r.Client == "claude-code") return &r;
  for (const auto& r : results)
    if (r.Success && !r.ConfigPath.empty()) return &r;
  return nullptr;
}

// Holds the tools of a server under the default ruleset. Names come from two places, the server's
// tool list and its integrity rows, so a tool known to just one of them is held as well; a name in
// both is held twice. Nothing is returned, so a caller cannot tell from this whether the holds
// succeeded.
void quarantineInstalledServer(const Server& s, const base::Context& ctx, const std::string& serverID) {
  db::DB* database = s.Database();
  if (!database) return;
  auto def = db::RulesetQueries(database->Read()).GetDefaultRuleset(ctx);
  // The holds are stored against the default ruleset's id, so without that ruleset there is
  // nothing to attach them to.
  if (!def) {
    base::log::Printf("quarantineInstalledServer: get default ruleset: {}", def.error().Message());
    return;
  }
  auto tools = db::ServerQueries(database->Read()).ListToolsByServer(ctx, serverID);
  if (!tools) {
    base::log::Printf("quarantineInstalledServer: list tools for {}: {}", base::Quote(serverID),
                      tools.error().Message());
    return;
  }
  // Sorted by name so that the writes and their log lines come in a stable order.
  std::sort(tools->begin(), tools->end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  // Held for the review: an approval lifts exactly this and gives back what stood before.
  db::IntegrityReviewQueries write(database->Write());
  // Each tool is held on its own: a failure is logged and the remaining tools are still tried.
  for (const auto& t : *tools) {
    if (auto st = write.HoldToolForReview(ctx, newUUID(), def->id, serverID, t.name, "disabled"); !st)
      base::log::Printf("quarantineInstalledServer: upsert override {}/{}: {}", base::Quote(serverID),
                        base::Quote(t.name), st.error().Message());
  }
  auto integrity = db::IntegrityQueries(database->Read()).ListToolIntegrityByServer(ctx, serverID);
  // The holds from the tool list are already written at this point and stay in place when the
  // integrity rows cannot be read.
  if (!integrity) return;
  std::sort(integrity->begin(), integrity->end(),
            [](const auto& a, const auto& b) { return a.tool_name < b.tool_name; });
  for (const auto& row : *integrity) {
    if (auto st = write.HoldToolForReview(ctx, newUUID(), def->id, serverID, row.tool_name, "disabled"); !st)
      base::log::Printf("quarantineInstalledServer: upsert integrity override {}/{}: {}", base::Quote(serverID),
                        base::Quote(row.tool_name), st.error().Message());
  }
}

std::vector<configwriter::InjectServerResult> WriteClientEntries(Server& s, const base::Context& ctx,
                                                                 const std::vector<configwriter::InjectTarget>& targets,
                                                                 const std::string& name,
                                                                 const boost::json::object& entry) {
  // Targets succeed or fail separately, so the results can be mixed. The restart flag is set just
  // for clients whose file was written, as the others still run with what they had.
  auto results = configwriter::InjectServerMulti(targets, name, entry);
  for (const auto& r : results)
    if (r.Success) setClientRestartFlag(s, ctx, r.Client);
  return results;
}

void RecordEntryPlaces(Server& s, const base::Context& ctx, const std::string& serverID, const std::string& name,
                       const std::vector<configwriter::InjectServerResult>& results, bool routed) {
  db::DB* database = s.Database();
  // An empty id comes from a registration that left no row, and a place must not be recorded
  // without its server.
  if (!database || serverID.empty()) return;
  db::ClientEntryQueries q(database->Write());
  for (const auto& r : results) {
    if (!r.Success || r.ConfigPath.empty()) continue;
    auto st = q.InsertClientEntry(ctx, r.Client, r.ConfigPath, name, serverID);
    // The mark applies to the entry inserted just above, so it is tried after a successful insert.
    // st then holds whichever step failed, and one log line serves both.
    if (st && routed) st = q.MarkClientEntryProtected(ctx, db::NullString::Null(), r.Client, r.ConfigPath, name);
    if (!st)
      base::log::Printf("catalogue: record {} in {} (non-fatal): {}", base::Quote(name), r.ConfigPath,
                        st.error().Message());
  }
}

std::vector<configwriter::InjectTarget> DefaultTargets(Server& s, const base::Context& ctx) {
  return connectedClientTargets(s, ctx);
}

// Registers a server and reports the id its name has afterwards. serverID and error may both be
// set, as when the name was already taken, so callers should judge by serverID whether there is a
// row. Without an inventory both stay empty.
Registered RegisterCatalogueServer(Server& s, const base::Context& ctx, const registry::RegisterServerRequest& r,
                                   std::string_view logPrefix) {
  Registered out;
  auto* inventory = s.Inventory();
  if (!inventory) return out;
  if (auto st = inventory->RegisterServer(ctx, r); !st) {
    out.error = st.error().Message();
    base::log::Printf("{}: register server {} (non-fatal): {}", logPrefix, base::Quote(r.name), out.error);
  }
  // Looked up even after a failed registration, because a name that was already taken still has a
  // row whose id is wanted.
  if (auto ids = inventory->GetServerIDMap(ctx); ids) {
    if (auto it = ids->find(r.name); it != ids->end()) out.serverID = it->second;
  } else if (out.error.empty()) {
    out.error = ids.error().Message();
  }
  return out;
}

Failure RegisterFailure(const Registered& reg, const std::string& serverName) {
  // Without a recorded error the reason is that the name had no row, and the message then says so
  // with the quoted name.
  std::string why =
      reg.error.empty() ? "no server named " + base::Quote(serverName) + " after registration" : reg.error;
  return Plain(base::ErrorKind::Internal, "failed to register server: " + why);
}

void StartProbe(Server& s, const std::string& serverID) {
  probeServerAsync(s, serverID);
}

base::Status ExtractCredsOnProtect(Server& s, const base::Context& ctx, const std::string& serverID,
                                   const std::string& serverName, const std::string& argsJSON,
                                   const std::string& envJSON, const std::string& headers) {
  db::DB* database = s.Database();
  // Fails instead of passing silently, so a caller does not go on as if the credentials had been
  // moved.
  if (database == nullptr) return base::Fail("store: no database");
  return extractCredsToVaultOnProtect(ctx, s, database->Write(), serverID, serverName, argsJSON, envJSON, headers);
}

void StartProjectSync(Server& s) {
  auto* sync = s.ProjectFiles();
  if (!sync) return;
  // The task captures the sync object alone, which must therefore outlive the server's background
  // work. It runs under a background context, so the end of the request that started it does not
  // stop the rewrite.
  s.Background().Go([sync] { sync->syncAllActiveProjects(base::Context::Background()); });
}

}  // namespace corvd::server
