#pragma once
// The start-up's discovery steps: the AI clients' files are read, the servers found are saved,
// the clients' and projects' files are repaired; then, in the background, the discovered stdio
// servers (with the built-in control-plane server) are probed and their results saved.
#include <functional>
#include <string>

#include "base/context.hpp"
#include "db/db.hpp"
#include "discovery/discovery.hpp"
#include "probe/probe.hpp"
#include "registry/registry.hpp"

namespace corvd::cmd {

// How long each start-up probe may take.
inline constexpr std::chrono::seconds kStartupProbeTimeout{30};

// How many start-up probes run at once.
inline constexpr std::size_t kStartupProbeParallel = 8;

struct StartupDiscovery {
  discovery::DiscoveryResult result;  // its warnings and client states go to the REST server
  std::vector<probe::ServerProbeInput> probes;
  std::size_t serverCount = 0;
  std::size_t clientCount = 0;  // distinct clients among the servers found
};

// Runs discovery and the repairs that follow it at start, and marks the servers to probe as
// "checking". executable: the running program ("" when unknown); port: the port given on the
// command line; vault: the secret store, when open (nullptr: none).
StartupDiscovery discoverAndRepair(const base::Context& ctx, db::DB& database, registry::Registry& inventory,
                                   const std::string& executable, int port, secrets::SecretStore* vault = nullptr);

// What discoverAndRepair writes of what discovery found: the servers, the protection's and the
// shims' repairs and the ruleset servers; done again once the store takes writes when a start
// found it locked.
void repairFound(const base::Context& ctx, db::DB& database, registry::Registry& inventory,
                 const discovery::DiscoveryResult& result, int port);

// Probes what discoverAndRepair found, saving each result as it ends; runs once the daemon
// listens, so that no client waits on the slowest server. awaitSetUp, when given, waits for the
// gateway's own start of a server before it is probed: one start of a program at a time.
void probeDiscovered(const base::Context& ctx, registry::Registry& inventory, const StartupDiscovery& found,
                     const std::function<void(const base::Context&, const std::string&)>& awaitSetUp = {});

// The probe inputs: each discovered stdio server with a command (not one that already runs
// through this system) that is a stored server (idOf gives its id, "" for none), once per
// server, then the built-in server.
std::vector<probe::ServerProbeInput> buildProbeInputs(
    const std::vector<discovery::DiscoveredServer>& servers,
    const std::function<std::string(const discovery::DiscoveredServer&)>& idOf, const std::string& executable);

}  // namespace corvd::cmd
