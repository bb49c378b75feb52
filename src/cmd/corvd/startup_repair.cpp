/*
 * Compares what the database says about protected servers with what the clients' files really
 * hold, and corrects whichever side is out of step. One pass changes the database, marking a
 * server direct when its entry bypasses the gateway; another changes the files, putting the shim
 * entry back. The last hands the ruleset servers to the config writer. Failures in the first two
 * passes are logged per server, so one bad entry does not stop the rest.
 */
#include "cmd/corvd/startup_repair.hpp"

#include <set>

#include "base/log.hpp"
#include "base/strings.hpp"
#include "configwriter/client_entries.hpp"
#include "configwriter/owned.hpp"
#include "configwriter/ruleset_injection.hpp"
#include "configwriter/shim_entry.hpp"
#include "configwriter/writer.hpp"
#include "db/queries_client_entries.hpp"
#include "db/queries_servers.hpp"
#include "discovery/descriptor_registry.hpp"
#include "discovery/discovery.hpp"

namespace corvd::cmd {
namespace {

// The view points into o, so it must not outlive that object. A missing member and one that is not
// a string both read as empty.
std::string_view TextMember(const boost::json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string_view(v->get_string()) : std::string_view();
}

bool IsInstalled(const std::string& state) {
  return state != discovery::kStateNotInstalled;
}

// The global file of an installed client whose files are written (a display-only client's
// never are); "" for any other client.
std::string WrittenGlobalFile(const std::string& client, const std::string& state) {
  // The order matters for what is ruled out: clients that are not installed, then those with a
  // descriptor that forbids writing. A client without a descriptor passes the second test and gets
  // whatever path discovery reports.
  if (!IsInstalled(state)) return {};
  if (auto d = discovery::GetDescriptor(client); d && !d->IsWritable()) return {};
  return discovery::GlobalConfigPath(client);
}

}  // namespace

// Joins the stored rows with the entries discovery found, by server name and client. A proxied row
// without a matching entry keeps its status, since nothing shows that it bypasses the gateway.
void demoteUnroutedServers(const base::Context& ctx, db::DB& database,
                           const std::vector<discovery::DiscoveredServer>& found) {
  auto rows = db::ServerQueries(database.Read()).ListServers(ctx);
  if (!rows) {
    base::log::Printf("corvd: route check: list servers (non-fatal): {}", rows.error().Message());
    return;
  }
  for (const auto& row : *rows) {
    // Rows without a config path came from no client file, so there is no entry to hold against
    // them.
    if (row.route_status != db::kRouteProxied || row.config_path.empty()) continue;
    for (const auto& e : found) {
      if (e.Name != row.name || e.Client != row.client) continue;
      // An entry that is already ours does not settle the row: the search goes on, because another
      // entry with the same name and client may still call the server directly.
      if (configwriter::IsOwnedServer(e.URL, e.Command, e.Args.value_or(std::vector<std::string>{}))) continue;
      if (auto st = db::ServerQueries(database.Write()).UpdateRouteStatus(ctx, db::kRouteDirect, row.id); !st) {
        base::log::Printf("corvd: route check: mark {} direct (non-fatal): {}", base::Quote(row.name),
                          st.error().Message());
      } else {
        base::log::Printf("corvd: route check: {} in {} reaches its server directly; marked unprotected",
                          base::Quote(row.name), row.client);
      }
      // One direct entry is enough, so the row is written and logged at most once.
      break;
    }
  }
}

// Works from the recorded client entries, narrowed to servers the database lists as shimmed. Each
// entry is read again from its file before a decision, so the file's present content counts and
// not the record. The shim is written back in two cases: an outdated gateway entry for the same
// server, or the client's original program standing there again.
void ensureProtectedServersShimmed(const base::Context& ctx, db::DB& database,
                                   const std::map<std::string, std::string>& clientStates) {
  auto shimmed = db::ServerQueries(database.Read()).ListShimmedServers(ctx);
  if (!shimmed) {
    base::log::Printf("corvd: protection guarantee: list shimmed servers (non-fatal): {}", shimmed.error().Message());
    return;
  }
  if (!*shimmed) return;
  auto places = db::ClientEntryQueries(database.Read()).ListClientEntries(ctx);
  if (!places) {
    base::log::Printf("corvd: protection guarantee: list shimmed servers (non-fatal): {}", places.error().Message());
    return;
  }
  // A set of ids, so that each recorded place is checked by lookup instead of a scan over the
  // servers.
  std::set<std::string> ids;
  for (const auto& s : **shimmed) ids.insert(s.id);
  db::ServerQueries read(database.Read());
  for (const auto& place : *places) {
    // Only an entry the protection rewired and that still stands in its file.
    if (!place.IsRouted() || place.IsMoved() || !ids.contains(place.server_id)) continue;
    // The global path serves here purely as a test that the client may be written; the repair
    // itself goes to place.config_path.
    auto state = clientStates.find(place.client);
    // A display-only client is never written, so it holds no shim entry to restore.
    if (state == clientStates.end() || WrittenGlobalFile(place.client, state->second).empty()) continue;
    auto row = read.GetServer(ctx, place.server_id);
    if (!row) continue;
    auto have = configwriter::ReadServerEntry(place.config_path, place.name, place.client);
    if (!have || !*have) continue;  // a deleted entry stays deleted
    const boost::json::object shim = configwriter::ReducedShimEntry(row->id);
    // An entry that names no server id is taken as this server's through value_or, so an old form
    // without an id is still renewed. With row id "a", an entry for "b" is left alone, and one for
    // "a" is rewritten only when its command differs from the shim's.
    if (configwriter::IsGatewayEntry(**have)) {
      // The command decides: any older form (a package runner, another folder) is rewritten.
      if (TextMember(**have, "command") == TextMember(shim, "command") ||
          configwriter::ShimEntryServerID(**have).value_or(row->id) != row->id)
        continue;
    } else if (configwriter::ProgramOf(**have) != row->ClientProgram()) {
      continue;  // another server under the name: the user's, never overwritten
    }
    if (auto st = configwriter::InjectServer(place.config_path, place.name, place.client, shim); !st) {
      base::log::Printf("corvd: protection guarantee: restore shim for {} in {} (non-fatal): {}",
                        base::Quote(place.name), place.client, st.error().Message());
    } else {
      base::log::Printf("corvd: protection guarantee: restored shim for {} in {}", base::Quote(place.name),
                        place.client);
    }
  }
}

void ensureRulesetServersAvailable(const base::Context& ctx, db::DB& database,
                                   const std::map<std::string, std::string>& clientStates, int port) {
  configwriter::RulesetInjection(database).Run(ctx, clientStates, true, port);
}

}  // namespace corvd::cmd
