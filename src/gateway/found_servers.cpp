#include "gateway/found_servers.hpp"

#include <boost/json.hpp>
#include <set>

#include "base/json.hpp"
#include "base/strings.hpp"
#include "base/uuid.hpp"
#include "db/queries_clients.hpp"
#include "db/queries_servers.hpp"
#include "db/queries_watched_servers.hpp"
#include "gateway/gateway.hpp"

namespace corvd::gateway {

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool IsRemote(std::string_view transport) {
  return transport == "sse" || transport == "http" || transport == "streamable_http";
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

}  // namespace

bool IsOwnedEntry(const discovery::DiscoveredServer& e) {
  if (e.URL.find("127.0.0.1") != std::string::npos && e.URL.find("/mcp/") != std::string::npos) return true;
  if (e.Command.ends_with("corvd-shim")) return true;
  return e.Command.ends_with("corvd") && e.Args && !e.Args->empty() && e.Args->front() == "tools-serve";
}

int RegisterFoundServers(const base::Context& ctx, db::DB& database,
                         const std::vector<discovery::DiscoveredServer>& entries,
                         const std::vector<db::Server>& existing, const FoundServerRules& rules) {
  std::set<std::string> known;
  for (const auto& s : existing) {
    known.insert(Lower(s.name));
    known.insert(Lower(s.id));
  }
  int count = 0;
  for (const auto& e : entries) {
    if (known.contains(Lower(e.Name)) || IsOwnedEntry(e)) continue;
    db::InsertServerParams row;
    row.id = base::NewUUIDv4();
    row.name = e.Name;
    row.client = rules.client.empty() ? e.Client : rules.client;
    row.config_path = e.ConfigPath;
    row.transport = e.Transport;
    row.command = db::NullString::FromNonEmpty(e.Command);
    row.args = ArgsColumn(e);
    row.env = EnvColumn(e);
    row.url = db::NullString::FromNonEmpty(e.URL);
    row.conn_status = "unknown";
    row.route_status = rules.proxiedWhenRemote && IsRemote(e.Transport) ? "proxied" : "direct";
    auto inserted = db::FoundServerQueries(database.Write()).InsertFoundServer(ctx, row, rules.activationStatus);
    // A failed insert, or a row another scan stored first: nothing to record for this entry.
    if (!inserted || !*inserted) continue;
    // Two entries of one name in one pass are stored once.
    known.insert(Lower(e.Name));
    if (!e.ConfigPath.empty())
      (void)db::ClientQueries(database.Write()).UpsertServerClient(ctx, row.id, row.client, e.ConfigPath);
    ++count;
  }
  return count;
}

bool Gateway::isPendingActivation(const base::Context& ctx, std::string_view serverId) const {
  if (!database_) return false;
  auto row = db::ServerQueries(database_->Read()).GetServer(ctx, serverId);
  return row && row->activation_status == kActivationPending;
}

}  // namespace corvd::gateway
