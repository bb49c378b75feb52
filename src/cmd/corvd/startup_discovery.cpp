#include "cmd/corvd/startup_discovery.hpp"

#include <set>

#include "base/log.hpp"
#include "cmd/corvd/startup_repair.hpp"

namespace corvd::cmd {

std::vector<probe::ServerProbeInput> buildProbeInputs(const std::vector<discovery::DiscoveredServer>& servers,
                                                      const std::map<std::string, std::string>& idByName,
                                                      const std::string& executable) {
  std::vector<probe::ServerProbeInput> inputs;
  // A server listed by several clients has one row: it is probed once, with the entry that
  // was seen first (the one its row was made from), so another client's entry cannot
  // overwrite its outcome.
  std::set<std::string> probed;
  for (const auto& s : servers) {
    if (s.Transport != "stdio" || s.Command.empty() || s.Command == "corvd" || s.Command == "quillmere-agent") continue;
    auto it = idByName.find(s.Name);
    if (it == idByName.end() || !probed.insert(it->second).second) continue;
    inputs.push_back({it->second, s.Command, s.Args.value_or(std::vector<std::string>{}),
                      s.Env.value_or(std::map<std::string, std::string>{})});
  }
  if (!executable.empty()) inputs.push_back({"corvendal", executable, {"mcp"}, {}});
  return inputs;
}

discovery::DiscoveryResult discoverRepairAndProbe(const base::Context& ctx, db::DB& database,
                                                  registry::Registry& inventory, const std::string& executable,
                                                  int port) {
  // 13-16. Discovery writes its lines to standard error only.
  discovery::DiscoveryResult result;
  if (auto r = discovery::RunDiscovery(discovery::StandardLogger()); !r) {
    base::log::Printf("corvd: discovery error (non-fatal): {}", r.error().Message());
    result.Warnings.push_back("discovery error: " + r.error().Message());
  } else {
    result = std::move(*r);
  }
  if (auto st = inventory.SaveDiscoveredServers(ctx, result.Servers); !st)
    base::log::Printf("corvd: save discovered servers (non-fatal): {}", st.error().Message());
  for (const auto& w : result.Warnings) base::log::Printf("corvd: discovery warning: {}", w);

  // 17. The clients' and projects' files.
  demoteUnroutedServers(ctx, database, result.Servers);
  ensureProtectedServersShimmed(ctx, database, result.ClientStates);
  ensureRulesetServersAvailable(ctx, database, result.ClientStates, port);

  // 18-20. Probes, all at once, each bounded.
  std::map<std::string, std::string> ids;
  if (auto m = inventory.GetServerIDMap(ctx); !m) {
    base::log::Printf("corvd: fetch server IDs (non-fatal): {}", m.error().Message());
  } else {
    ids = std::move(*m);
  }
  auto inputs = buildProbeInputs(result.Servers, ids, executable);
  int connected = 0;
  if (!inputs.empty()) {
    base::log::Printf("corvd: probing {} MCP server(s)...", inputs.size());
    auto outputs = probe::ProbeAll(ctx, inputs, kStartupProbeTimeout);
    if (auto st = inventory.SaveProbeResults(ctx, outputs); !st)
      base::log::Printf("corvd: save probe results (non-fatal): {}", st.error().Message());
    for (const auto& o : outputs) connected += o.Connected ? 1 : 0;
  }

  // 21.
  std::set<std::string> clients;
  for (const auto& s : result.Servers) clients.insert(s.Client);
  base::log::Printf("corvd: discovered {} server(s) from {} client config(s), {} connected", result.Servers.size(),
                    clients.size(), connected);
  return result;
}

}  // namespace corvd::cmd
