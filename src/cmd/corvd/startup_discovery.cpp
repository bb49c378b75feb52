#include "cmd/corvd/startup_discovery.hpp"

#include <set>
#include <tuple>

#include "base/log.hpp"
#include "base/strings.hpp"
#include "cmd/corvd/protect_reconcile.hpp"
#include "cmd/corvd/startup_repair.hpp"
#include "configwriter/earlier_moves.hpp"
#include "configwriter/owned.hpp"
#include "configwriter/place_edits.hpp"
#include "configwriter/project_sync.hpp"
#include "db/queries_client_entries.hpp"
#include "db/queries_servers.hpp"
#include "secrets/resolve.hpp"
#include "secrets/store.hpp"

namespace corvd::cmd {

std::vector<probe::ServerProbeInput> buildProbeInputs(
    const std::vector<discovery::DiscoveredServer>& servers,
    const std::function<std::string(const discovery::DiscoveredServer&)>& idOf, const std::string& executable) {
  std::vector<probe::ServerProbeInput> inputs;
  // A server listed by several clients has one row: it is probed once, with the entry that
  // was seen first (the one its row was made from), so another client's entry cannot
  // overwrite its outcome.
  std::set<std::string> probed;
  for (const auto& s : servers) {
    if (s.Transport != "stdio" || s.Command.empty()) continue;
    // An entry that runs our own shim (by any path) reaches the gateway, which is the thing
    // being started: its state comes from the gateway's own upstream connection instead.
    const auto args = s.Args.value_or(std::vector<std::string>{});
    if (configwriter::IsOwnedServer("", s.Command, args) || s.Command == "corvd" || s.Command == "quillmere-agent")
      continue;
    const std::string id = idOf(s);
    if (id.empty() || !probed.insert(id).second) continue;
    auto env = s.Env.value_or(std::map<std::string, std::string>{});
    // A probe starts the entry as written, and nothing is started with a reference's text.
    if (!secrets::LaunchRefs(env, args, {}).empty()) {
      base::log::Printf("corvd: probe of {} skipped: its entry holds a vault reference", base::Quote(s.Name));
      continue;
    }
    inputs.push_back({id, s.Command, args, std::move(env)});
  }
  if (!executable.empty()) inputs.push_back({"corvendal", executable, {"mcp"}, {}});
  return inputs;
}

namespace {

// A kept entry with the vault references protect put in it resolved, as its client wrote it.
configwriter::KeptAsWritten KeptAsWrittenFrom(const base::Context& ctx, secrets::SecretStore* vault) {
  if (vault == nullptr) return {};
  return [&ctx, vault](const boost::json::object& kept) -> std::optional<boost::json::object> {
    boost::json::object out = kept;
    bool any = false, resolved = true;
    auto resolve = [&](secrets::RefPlace place, boost::json::value& v) {
      if (!v.is_string()) return;
      const std::string text(v.get_string());
      auto spot = secrets::FindRef(place, text);
      if (!spot) return;
      any = true;
      auto secret = vault->Get(ctx, spot->name);
      if (!secret) {
        resolved = false;
        return;
      }
      v = secrets::WithValue(text, *spot, secret->Value);
    };
    if (auto* args = out.if_contains("args"); args && args->is_array())
      for (auto& a : args->get_array()) resolve(secrets::RefPlace::Argument, a);
    for (const auto& [member, place] :
         {std::pair{"env", secrets::RefPlace::Value}, std::pair{"headers", secrets::RefPlace::Header}})
      if (auto* o = out.if_contains(member); o && o->is_object())
        for (auto& m : o->get_object()) resolve(place, m.value());
    if (!any || !resolved) return std::nullopt;
    return out;
  };
}

}  // namespace

void repairFound(const base::Context& ctx, db::DB& database, registry::Registry& inventory,
                 const discovery::DiscoveryResult& result, int port) {
  if (auto st = inventory.SaveDiscoveredServers(ctx, result.Servers); !st)
    base::log::Printf("corvd: save discovered servers (non-fatal): {}", st.error().Message());
  // 17. The clients' and projects' files; first, protects cut short by a kill are settled.
  reconcileProtection(ctx, database, result.Servers);
  demoteUnroutedServers(ctx, database, result.Servers);
  ensureProtectedServersShimmed(ctx, database, result.ClientStates);
  ensureRulesetServersAvailable(ctx, database, result.ClientStates, port);
}

StartupDiscovery discoverAndRepair(const base::Context& ctx, db::DB& database, registry::Registry& inventory,
                                   const std::string& executable, int port, secrets::SecretStore* vault) {
  // Client files an operation cut short by a kill left half-way are settled before they are read,
  // and the temporary files of killed writes removed.
  configwriter::SettleInterruptedBatches(ctx, database, configwriter::ProjectFileFolders(ctx, database));
  // Entries an earlier version moved between a client's own files go back before they are read.
  configwriter::ReturnEarlierClientMoves(ctx, database, KeptAsWrittenFrom(ctx, vault), secrets::ResolverOf(ctx, vault));

  // 13-16. Discovery writes its lines to standard error only.
  StartupDiscovery out;
  discovery::DiscoveryResult& result = out.result;
  if (auto r = discovery::RunDiscovery(discovery::StandardLogger()); !r) {
    base::log::Printf("corvd: discovery error (non-fatal): {}", r.error().Message());
    result.Warnings.push_back("discovery error: " + r.error().Message());
  } else {
    result = std::move(*r);
  }
  for (const auto& w : result.Warnings) base::log::Printf("corvd: discovery warning: {}", w);
  repairFound(ctx, database, inventory, result, port);

  // What the probes will check once the daemon listens; until then the rows say so. Each entry is
  // the server its place lists: two servers of one name in two files are probed each as itself.
  std::map<std::tuple<std::string, std::string, std::string>, std::string> byPlace;
  if (auto places = db::ClientEntryQueries(database.Read()).ListClientEntries(ctx); !places) {
    base::log::Printf("corvd: fetch server IDs (non-fatal): {}", places.error().Message());
  } else {
    for (const auto& p : *places) byPlace.emplace(std::make_tuple(p.client, p.config_path, p.name), p.server_id);
  }
  out.probes = buildProbeInputs(
      result.Servers,
      [&](const discovery::DiscoveredServer& s) {
        auto it = byPlace.find({s.Client, s.ConfigPath, s.Name});
        return it == byPlace.end() ? std::string() : it->second;
      },
      executable);
  db::ServerQueries w(database.Write());
  for (const auto& in : out.probes) (void)w.MarkServerChecking(ctx, in.ID);
  std::set<std::string> clients;
  for (const auto& s : result.Servers) clients.insert(s.Client);
  out.serverCount = result.Servers.size();
  out.clientCount = clients.size();
  return out;
}

void probeDiscovered(const base::Context& ctx, registry::Registry& inventory, const StartupDiscovery& found,
                     const std::function<void(const base::Context&, const std::string&)>& awaitSetUp) {
  // 18-20. Bounded in parallel, each result saved as it comes, so the dashboard and the
  // shims see each server leave "checking" on its own.
  int connected = 0;
  if (!found.probes.empty()) {
    base::log::Printf("corvd: probing {} MCP server(s)...", found.probes.size());
    std::function<void(const probe::ServerProbeInput&)> before;
    if (awaitSetUp) before = [&](const probe::ServerProbeInput& in) { awaitSetUp(ctx, in.ID); };
    probe::ProbeEach(
        ctx, found.probes, kStartupProbeTimeout, kStartupProbeParallel,
        [&](probe::ProbeOutput o) {
          connected += o.Connected ? 1 : 0;
          if (auto st = inventory.SaveProbeResults(ctx, {std::move(o)}); !st)
            base::log::Printf("corvd: save probe results (non-fatal): {}", st.error().Message());
        },
        before);
  }
  // 21.
  base::log::Printf("corvd: discovered {} server(s) from {} client config(s), {} connected", found.serverCount,
                    found.clientCount, connected);
}

}  // namespace corvd::cmd
