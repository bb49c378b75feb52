#include "gateway/found_servers.hpp"

#include <boost/json.hpp>
#include <set>
#include <tuple>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/strings.hpp"
#include "base/uuid.hpp"
#include "configwriter/client_entries.hpp"
#include "configwriter/owned.hpp"
#include "db/queries_servers.hpp"
#include "db/queries_watched_servers.hpp"

namespace corvd::gateway {

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

db::NullString ArgsColumn(const discovery::DiscoveredServer& e) {
  if (!e.Args || e.Args->empty()) return db::NullString::Null();
  boost::json::array a;
  for (const auto& s : *e.Args) a.emplace_back(s);
  return db::NullString::Of(base::json::Marshal(a));
}

db::NullString EnvColumn(const discovery::DiscoveredServer& e) {
  if (!e.Env || e.Env->empty()) return db::NullString::Null();
  boost::json::object o;
  for (const auto& [k, v] : *e.Env) o[k] = v;
  return db::NullString::Of(base::json::Marshal(o));
}

// The server a shim entry starts: its "--server" argument, else its CORVD_SERVER_ID.
std::optional<std::string> ShimServerOf(const discovery::DiscoveredServer& e) {
  auto id = configwriter::ShimEntryServerID(e.Command, e.Args.value_or(std::vector<std::string>{}));
  if (id && id->empty() && e.Env)
    if (auto it = e.Env->find("CORVD_SERVER_ID"); it != e.Env->end()) *id = it->second;
  if (!id || id->empty()) return std::nullopt;
  return id;
}

}  // namespace

bool LaunchChanged(const discovery::DiscoveredServer& e, const db::Server& row) {
  const db::NullString args = ArgsColumn(e);
  const std::string rowArgs = row.args.Valid ? row.args.String : "";
  const std::string entryArgs = args.Valid ? args.String : "";
  // "[]" and no arguments at all are the same command line.
  auto same = [](const std::string& a, const std::string& b) { return a == b || (a + b == "[]"); };
  return e.URL != (row.url.Valid ? row.url.String : "") || e.Command != (row.command.Valid ? row.command.String : "") ||
         !same(rowArgs, entryArgs);
}

bool IsOwnedEntry(const discovery::DiscoveredServer& e) {
  return configwriter::IsOwnedServer(e.URL, e.Command, e.Args ? *e.Args : std::vector<std::string>{});
}

int RegisterFoundServers(const base::Context& ctx, db::DB& database,
                         const std::vector<discovery::DiscoveredServer>& entries,
                         const std::vector<db::Server>& existing, const FoundServerRules& rules,
                         std::vector<std::string>* updated, std::vector<std::string>* added) {
  std::set<std::string> byID;
  for (const auto& s : existing) byID.insert(Lower(s.id));
  int count = 0;
  std::set<std::tuple<std::string, std::string, std::string>> seen;  // one pass records a place once
  for (discovery::DiscoveredServer e : entries) {
    if (IsOwnedEntry(e)) {
      // Our entry renamed or copied by the user in a client's own file: the record follows it.
      if (!rules.client.empty()) e.Client = rules.client;
      if (auto id = ShimServerOf(e);
          id && byID.contains(Lower(*id)) && configwriter::IsGlobalFileOf(e.Client, e.ConfigPath))
        if (auto st = configwriter::FollowShimPlace(ctx, database, e, *id); !st)
          base::log::Printf("global_scan: record {} in {}: {}", base::Quote(e.Name), e.ConfigPath,
                            st.error().Message());
      continue;
    }
    // An address that calls the gateway for a server it serves is no server of its own.
    if (auto id = configwriter::GatewayURLServerID(e.URL); id && byID.contains(Lower(*id))) continue;
    if (!rules.client.empty()) e.Client = rules.client;
    if (!seen.emplace(e.Client, e.ConfigPath, e.Name).second) continue;
    // An entry named after a server's id is that server's, written by an older version.
    if (byID.contains(Lower(e.Name))) continue;
    auto match = configwriter::MatchFoundEntry(ctx, database.Read(), e, rules.resolve);
    if (!match) continue;
    if (match->server) {
      // A protected row's launch data is what the shim stands in for; it changes through the
      // dashboard, not through the entry the gateway wrote.
      if (match->edited && LaunchChanged(e, *match->server)) {
        if (db::FoundServerQueries(database.Write())
                .UpdateFoundServerLaunch(ctx, e.Transport, db::NullString::FromNonEmpty(e.Command), ArgsColumn(e),
                                         db::NullString::FromNonEmpty(e.URL), match->server->id) &&
            updated)
          updated->push_back(match->server->id);
      }
      // Its environment too: what differs there is what the user changed.
      if (match->edited && EnvColumn(e).String != match->server->env.String)
        (void)db::ServerQueries(database.Write()).UpdateServerEnv(ctx, EnvColumn(e), match->server->id);
      if (!e.ConfigPath.empty()) (void)configwriter::LinkPlace(ctx, database.Write(), e, match->server->id, false);
      continue;
    }
    db::InsertServerParams row;
    row.id = base::NewUUIDv4();
    row.name = match->newName;
    row.client = e.Client;
    row.config_path = e.ConfigPath;
    row.transport = e.Transport;
    row.command = db::NullString::FromNonEmpty(e.Command);
    row.args = ArgsColumn(e);
    row.env = EnvColumn(e);
    row.url = db::NullString::FromNonEmpty(e.URL);
    row.conn_status = "unknown";
    // Found in a client's file, the entry still reaches the server on its own: not protected.
    row.route_status = std::string(db::kRouteDirect);
    // The row, its place and its headers are stored together: no reader and no kill sees a
    // server that no place names.
    auto tx = database.Write().BeginTx(ctx);
    if (!tx) continue;
    auto inserted = db::FoundServerQueries(**tx).InsertFoundServer(ctx, row, rules.activationStatus);
    // A failed insert, or a row another scan stored first: nothing to record for this entry.
    if (!inserted || !*inserted) continue;
    if (!e.ConfigPath.empty() && !configwriter::LinkPlace(ctx, **tx, e, row.id, false)) continue;
    // A remote entry's headers are part of its launch data.
    if (e.Headers && !e.Headers->empty()) {
      boost::json::object o;
      for (const auto& [k, v] : *e.Headers) o[k] = v;
      if (!db::ServerQueries(**tx).UpdateServerHeaders(ctx, base::json::Marshal(o), row.id)) continue;
    }
    if (!(*tx)->Commit()) continue;
    if (added) added->push_back(row.id);
    ++count;
  }
  return count;
}

}  // namespace corvd::gateway
