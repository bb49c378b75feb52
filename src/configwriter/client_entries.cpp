#include "configwriter/client_entries.hpp"

#include <boost/json.hpp>
#include <filesystem>

#include "base/strings.hpp"
#include "configwriter/owned.hpp"
#include "configwriter/writer.hpp"
#include "db/queries_client_entries.hpp"
#include "db/queries_servers.hpp"
#include "discovery/descriptor_registry.hpp"

namespace fs = std::filesystem;

namespace corvd::configwriter {

db::Program ProgramOf(const discovery::DiscoveredServer& entry) {
  return {entry.Command, entry.Args.value_or(std::vector<std::string>{}), entry.URL};
}

db::Program ProgramOf(const boost::json::object& entry) {
  auto text = [&entry](std::string_view key) {
    const auto* v = entry.if_contains(key);
    return v && v->is_string() ? std::string(v->get_string()) : std::string();
  };
  db::Program p{text("command"), {}, text("url")};
  if (const auto* a = entry.if_contains("args"); a && a->is_array())
    for (const auto& v : a->get_array()) p.args.push_back(v.is_string() ? std::string(v.get_string()) : "");
  return p;
}

namespace {

bool IsVaultReference(const std::string& value) {
  return value.find("$CORVD_SECRET:") != std::string::npos || value.find("$QUILLMERE_SECRET:") != std::string::npos;
}

// Environment or headers: the same keys with the same values. A reference the row holds stands for
// the credential it was made from, which another client's file may still hold in clear: that
// value, and no other, is the same; two references are compared as they are written.
bool SameValues(const std::map<std::string, std::string>& row, const std::map<std::string, std::string>& entry,
                bool headers, const ResolveRef& resolve) {
  if (row.size() != entry.size()) return false;
  for (const auto& [key, value] : row) {
    auto it = entry.find(key);
    if (it == entry.end()) return false;
    if (value == it->second) continue;
    if (resolve && IsVaultReference(value) && !IsVaultReference(it->second)) {
      auto clear = resolve(headers, value);
      if (clear && *clear == it->second) continue;
    }
    return false;
  }
  return true;
}

}  // namespace

bool SameServer(const db::Server& row, const discovery::DiscoveredServer& entry, const ResolveRef& resolve) {
  return row.ClientProgram() == ProgramOf(entry) &&
         SameValues(row.LaunchEnv(), entry.Env.value_or(std::map<std::string, std::string>{}), false, resolve) &&
         SameValues(row.HeaderMap(), entry.Headers.value_or(std::map<std::string, std::string>{}), true, resolve);
}

bool IsGlobalFileOf(const std::string& client, const std::string& path) {
  auto d = discovery::GetDescriptor(client);
  if (!d) return false;
  const fs::path p = fs::path(path).lexically_normal();
  for (const auto& cand : discovery::expandPaths(discovery::platformPaths(*d)))
    if (fs::path(cand).lexically_normal() == p) return true;
  return false;
}

namespace {

bool NameTaken(const base::Context& ctx, db::DBTX& read, const std::string& name) {
  auto row = db::ServerQueries(read).GetServerByName(ctx, name);
  return row.has_value() || !row.error().Is(base::ErrorKind::NotFound);
}

std::string ClientLabel(const std::string& client) {
  if (auto d = discovery::GetDescriptor(client); d && !d->name.empty()) return d->name;
  return client;
}

}  // namespace

std::string UniqueServerName(const base::Context& ctx, db::DBTX& read, const std::string& name,
                             const std::string& client) {
  if (!NameTaken(ctx, read, name)) return name;
  const std::string base = name + " (" + ClientLabel(client) + ")";
  std::string candidate = base;
  for (int n = 2; NameTaken(ctx, read, candidate); ++n) candidate = base + " " + std::to_string(n);
  return candidate;
}

base::Result<PlaceMatch> MatchFoundEntry(const base::Context& ctx, db::DBTX& read,
                                         const discovery::DiscoveredServer& entry, const ResolveRef& resolve) {
  db::ServerQueries servers(read);
  auto place = db::ClientEntryQueries(read).GetClientEntry(ctx, entry.Client, entry.ConfigPath, entry.Name);
  if (!place && !place.error().Is(base::ErrorKind::NotFound)) return std::unexpected(place.error());
  if (place) {
    auto row = servers.GetServer(ctx, place->server_id);
    if (!row && !row.error().Is(base::ErrorKind::NotFound)) return std::unexpected(row.error());
    if (row) {
      if (SameServer(*row, entry, resolve)) return PlaceMatch{std::move(*row), false, ""};
      // An unprotected server listed only here: the user edited its entry.
      if (!row->IsProtected() && !place->IsRouted()) {
        auto places = db::ClientEntryQueries(read).ListClientEntriesByServer(ctx, row->id);
        if (!places) return std::unexpected(places.error());
        if (places->size() == 1) return PlaceMatch{std::move(*row), true, ""};
      }
    }
  }
  // Another file lists the same server under the same name.
  auto named = servers.GetServerByName(ctx, entry.Name);
  if (named && SameServer(*named, entry, resolve)) return PlaceMatch{std::move(*named), false, ""};
  if (!named && !named.error().Is(base::ErrorKind::NotFound)) return std::unexpected(named.error());
  return PlaceMatch{std::nullopt, false, UniqueServerName(ctx, read, entry.Name, entry.Client)};
}

base::Status LinkPlace(const base::Context& ctx, db::DBTX& write, const discovery::DiscoveredServer& entry,
                       const std::string& serverID, bool routed) {
  db::ClientEntryQueries q(write);
  auto place = q.GetClientEntry(ctx, entry.Client, entry.ConfigPath, entry.Name);
  if (!place && !place.error().Is(base::ErrorKind::NotFound)) return std::unexpected(place.error());
  if (!place) {
    if (auto st = q.InsertClientEntry(ctx, entry.Client, entry.ConfigPath, entry.Name, serverID); !st) return st;
  } else if (place->server_id != serverID) {
    if (auto st = q.AssignClientEntry(ctx, serverID, entry.Client, entry.ConfigPath, entry.Name); !st) return st;
  }
  if (routed && !(place && place->server_id == serverID && place->IsRouted()))
    return q.MarkClientEntryProtected(ctx, db::NullString::Null(), entry.Client, entry.ConfigPath, entry.Name);
  return {};
}

namespace {

// Whether the entry starts the shim for serverID (by its arguments, else its CORVD_SERVER_ID).
bool StartsShimFor(const boost::json::object& entry, const std::string& serverID) {
  auto id = ShimEntryServerID(entry);
  if (!id) return false;
  if (id->empty()) {
    const auto* env = entry.if_contains("env");
    const auto* named = env && env->is_object() ? env->get_object().if_contains("CORVD_SERVER_ID") : nullptr;
    return named && named->is_string() && named->get_string() == serverID;
  }
  return *id == serverID;
}

}  // namespace

base::Status FollowShimPlace(const base::Context& ctx, db::DB& database, const discovery::DiscoveredServer& entry,
                             const std::string& serverID) {
  // Recorded already, as nearly every scan finds it: nothing to write.
  if (auto known =
          db::ClientEntryQueries(database.Read()).GetClientEntry(ctx, entry.Client, entry.ConfigPath, entry.Name);
      known && known->server_id == serverID && known->IsRouted())
    return {};
  // Read and decided once the writers before are done (a protect or a Restore writes its files
  // inside its transaction): the file is read again here, so an entry that is ours no more by
  // then is left to what comes next.
  auto tx = database.Write().BeginTx(ctx);
  if (!tx) return std::unexpected(tx.error());
  db::ClientEntryQueries q(**tx);
  auto now = ReadServerEntry(entry.ConfigPath, entry.Name, entry.Client);
  if (!now) return std::unexpected(now.error());
  if (!*now || !StartsShimFor(**now, serverID)) return {};
  auto place = q.GetClientEntry(ctx, entry.Client, entry.ConfigPath, entry.Name);
  if (!place && !place.error().Is(base::ErrorKind::NotFound)) return std::unexpected(place.error());
  if (place && place->server_id == serverID) {
    if (place->IsRouted()) return {};
    if (auto st = q.MarkClientEntryProtected(ctx, db::NullString::Null(), entry.Client, entry.ConfigPath, entry.Name);
        !st)
      return st;
    return (*tx)->Commit();
  }
  auto others = q.ListClientEntriesByServer(ctx, serverID);
  if (!others) return std::unexpected(others.error());
  // The server's place in this file whose own name holds its entry no more: the one renamed.
  std::optional<db::ClientEntry> renamed;
  std::optional<std::string> kept;
  for (const auto& p : *others) {
    if (!kept && p.original.Valid) kept = p.original.String;
    if (renamed || !p.IsRouted() || p.IsMoved() || p.client != entry.Client || p.config_path != entry.ConfigPath)
      continue;
    auto have = ReadServerEntry(p.config_path, p.name, p.client);
    if (!have) return std::unexpected(have.error());
    if (!*have || !StartsShimFor(**have, serverID)) renamed = p;
  }
  // What the record said of the name before (another server's place) ends: the file says ours.
  if (place)
    if (auto st = q.DeleteClientEntry(ctx, entry.Client, entry.ConfigPath, entry.Name); !st) return st;
  if (renamed) {
    if (auto st = q.RenameClientEntry(ctx, entry.Name, entry.Client, entry.ConfigPath, renamed->name); !st) return st;
  } else {
    if (auto st = q.InsertClientEntry(ctx, entry.Client, entry.ConfigPath, entry.Name, serverID); !st) return st;
    if (auto st = q.MarkClientEntryProtected(ctx, kept ? db::NullString::Of(*kept) : db::NullString::Null(),
                                             entry.Client, entry.ConfigPath, entry.Name);
        !st)
      return st;
  }
  return (*tx)->Commit();
}

}  // namespace corvd::configwriter
