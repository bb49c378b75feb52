// The inventory as the REST API reads it.
#include "base/json.hpp"
#include "base/strings.hpp"
#include "db/queries_client_entries.hpp"
#include "db/queries_guard.hpp"
#include "db/queries_integrity.hpp"
#include "db/queries_registry.hpp"
#include "db/queries_servers.hpp"
#include "registry/registry.hpp"

namespace corvd::registry {
namespace {

// A JSON list of texts from a column; NULL, empty, "null" or undecodable text gives none.
std::vector<std::string> DecodeList(const db::NullString& col) {
  // The flag is tested first so that a NULL column never reaches the decoder.
  if (!col.Valid) return {};
  // A decoding failure is swallowed here: callers get an empty list and can't tell it from a
  // column that held none.
  return db::DecodeTextList(col.String).value_or(std::vector<std::string>{});
}

// The server's type (NULL reads as "outbound").
std::string ServerType(const base::Context& ctx, db::DB& database, const std::string& id) {
  auto type = db::ServerQueries(database.Read()).GetServerType(ctx, id);
  // A failed lookup and an empty text fall back to "outbound" as well, so one unreadable row
  // doesn't stop the whole listing.
  if (!type || !type->Valid || type->String.empty()) return "outbound";
  return type->String;
}

// Gives nullopt when the lookup fails for whatever reason; the caller then leaves the endpoint
// address out.
std::optional<int64_t> GuardListenPort(const base::Context& ctx, db::DB& database, const std::string& id) {
  auto port = db::GuardQueries(database.Read()).GetGuardListenPort(ctx, id);
  if (!port) return std::nullopt;
  return *port;
}

}  // namespace

// Builds the list in two stages: the data that one query can fetch for all servers is first
// grouped by server id, then each server row is joined with its group and completed by lookups of
// its own. Only a failure to read the server rows fails the call; the other lookups are optional
// and leave their fields at the defaults.
base::Result<std::vector<ServerResponse>> Registry::ListServers(const base::Context& ctx) {
  db::ServerQueries serverQ(database_->Read());
  db::RegistryQueries registryQ(database_->Read());
  db::IntegrityQueries integrityQ(database_->Read());
  auto rows = serverQ.ListServers(ctx);
  if (!rows) return base::WrapFail("registry: list servers", rows.error());
  std::map<std::string, db::ServerRegistryInfoRow> info;
  // The query can succeed and still hold no list, so both levels are tested before the double
  // dereference.
  if (auto list = serverQ.ListServerRegistryInfo(ctx); list && *list) {
    for (auto& r : **list) info[r.id] = r;
  }
  // The project files the ruleset injection wrote each server into, and every place it is listed.
  std::map<std::string, std::vector<std::string>> projectFiles;
  // Both maps are keyed by server id and filled by one query each, which spares two queries per
  // server in the loop below. Servers without entries simply have no key.
  std::map<std::string, std::vector<PlaceResponse>> places;
  db::ClientEntryQueries entryQ(database_->Read());
  if (auto injected = entryQ.ListInjectedEntries(ctx))
    for (const auto& e : *injected) projectFiles[e.server_id].push_back(e.project_file);
  if (auto all = entryQ.ListClientEntries(ctx))
    for (const auto& e : *all)
      places[e.server_id].push_back({e.client, e.config_path, e.name, e.IsRouted(), e.IsMoved()});
  std::vector<ServerResponse> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) {
    ServerResponse s;
    s.id = row.id;
    s.name = row.name;
    s.client = row.client;
    s.config_path = row.config_path;
    s.transport = row.transport;
    s.conn_status = row.conn_status;
    s.route_status = row.route_status;
    // The flag keeps a NULL time distinct from a text, so the JSON can leave the member out.
    s.hasLastSeenAt = row.last_seen_at.Valid;
    s.last_seen_at = row.last_seen_at.String;
    // The count is the length of the fetched tool list. If that query fails, it stays 0, the same
    // as for a server without tools.
    if (auto tools = serverQ.ListToolsByServer(ctx, row.id)) s.tool_count = static_cast<int64_t>(tools->size());
    s.access_mode = row.access_mode;
    s.auth_status = row.auth_status;
    s.activation_status = row.activation_status;
    if (auto it = info.find(row.id); it != info.end()) {
      s.hasRegistryID = it->second.registry_id.Valid;
      s.registry_id = it->second.registry_id.String;
      s.hasInstalledVersion = it->second.installed_version.Valid;
      s.installed_version = it->second.installed_version.String;
    }
    // A registry id can be present yet empty, so both conditions are needed before the cache is
    // asked. A cache miss leaves source_url empty.
    if (s.hasRegistryID && !s.registry_id.empty()) {
      if (auto entry = registryQ.GetRegistryCacheEntry(ctx, s.registry_id)) s.source_url = entry->source_url;
    }
    s.command = row.command.String;
    s.args = row.ArgList();
    s.url = row.url.String;
    s.probe_status = row.probe_status.String;
    s.probe_diagnosis = row.probe_diagnosis.String;
    s.probe_missing_secrets = DecodeList(row.probe_missing_secrets);
    s.hasProbeAt = row.probe_at.Valid;
    s.probe_at = row.probe_at.String;
    if (auto n = integrityQ.GetToolIntegrityCountByStatus(ctx, row.id)) s.integrity_pending_count = *n;
    std::string type = ServerType(ctx, *database_, row.id);
    if (type != "outbound") {
      s.server_type = type;
      if (auto port = GuardListenPort(ctx, *database_, row.id))
        s.guard_endpoint_url = "http://localhost:" + std::to_string(*port);
    }
    if (auto it = projectFiles.find(row.id); it != projectFiles.end()) s.project_files = it->second;
    // The list is moved out, which empties the map's copy; this relies on each server id coming up
    // in one row only.
    if (auto it = places.find(row.id); it != places.end()) s.places = std::move(it->second);
    out.push_back(std::move(s));
  }
  return out;
}

// Looks the server up before its tools, so that an unknown id is reported as NotFound instead of
// looking like a server with an empty tool list.
base::Result<std::vector<ToolResponse>> Registry::GetServerTools(const base::Context& ctx,
                                                                 const std::string& serverID) {
  db::ServerQueries q(database_->Read());
  if (auto row = q.GetServer(ctx, serverID); !row) {
    // Only a missing row means NotFound; another database error keeps its own cause and is wrapped
    // with the server id.
    if (db::IsNoRows(row.error()))
      return base::FailKind(base::ErrorKind::NotFound, "registry: server {} not found", base::Quote(serverID));
    return base::WrapFail("registry: get server " + base::Quote(serverID), row.error());
  }
  auto tools = q.ListToolsByServer(ctx, serverID);
  if (!tools) return base::WrapFail("registry: list tools for " + base::Quote(serverID), tools.error());
  std::vector<ToolResponse> out;
  for (const auto& t : *tools) {
    // A NULL description becomes nullopt, while an empty text stays an empty text.
    out.push_back({t.id, t.name, t.description.Valid ? std::optional(t.description.String) : std::nullopt,
                   t.classification, t.class_source});
  }
  return out;
}

// Confirms through the read handle that the server exists, then updates it through the write
// handle. The two steps do not share a transaction here, so the check serves to give a clear
// NotFound and does not lock the row.
base::Status Registry::SetAccessMode(const base::Context& ctx, const std::string& serverID,
                                     const std::string& accessMode) {
  if (auto row = db::ServerQueries(database_->Read()).GetServer(ctx, serverID); !row) {
    if (db::IsNoRows(row.error()))
      return base::FailKind(base::ErrorKind::NotFound, "registry: server {} not found", base::Quote(serverID));
    return base::WrapFail("registry: get server " + base::Quote(serverID), row.error());
  }
  if (auto st = db::ServerQueries(database_->Write()).UpdateAccessMode(ctx, accessMode, serverID); !st)
    return base::WrapFail("registry: update access mode for " + base::Quote(serverID), st.error());
  return {};
}

base::Result<std::map<std::string, std::string>> Registry::GetServerIDMap(const base::Context& ctx) {
  auto rows = db::ServerQueries(database_->Read()).ListServers(ctx);
  if (!rows) return base::WrapFail("registry: list servers for id map", rows.error());
  std::map<std::string, std::string> out;
  // Names are the keys, so when two rows share one, the later row wins: "files" with id a and then
  // id b maps to b.
  for (const auto& r : *rows) out[r.name] = r.id;
  return out;
}

// Hands out the database rows as they are, without the derived fields and extra lookups of
// ListServers.
base::Result<std::vector<db::Server>> Registry::ListServersRaw(const base::Context& ctx) {
  auto rows = db::ServerQueries(database_->Read()).ListServers(ctx);
  if (!rows) return base::WrapFail("registry: list servers raw", rows.error());
  // rows is local, so its vector can be moved out instead of copying every row.
  return std::move(*rows);
}

}  // namespace corvd::registry
