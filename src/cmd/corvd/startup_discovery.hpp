#pragma once
// The start-up's discovery steps: the AI clients' files are read, the servers found are saved,
// the clients' and projects' files are repaired, and the discovered stdio servers (with the
// built-in control-plane server) are probed at once and their results saved.
#include <string>

#include "base/context.hpp"
#include "db/db.hpp"
#include "discovery/discovery.hpp"
#include "probe/probe.hpp"
#include "registry/registry.hpp"

namespace corvd::cmd {

// How long each start-up probe may take.
inline constexpr std::chrono::seconds kStartupProbeTimeout{30};

// Runs discovery and everything that follows it at start; the result's warnings and client
// states go to the REST server. executable: the running program ("" when unknown); port: the
// port given on the command line.
discovery::DiscoveryResult discoverRepairAndProbe(const base::Context& ctx, db::DB& database,
                                                  registry::Registry& inventory, const std::string& executable,
                                                  int port);

// The probe inputs: each discovered stdio server with a command (not one that already runs
// through this system) whose name has a row, once per row, then the built-in server.
std::vector<probe::ServerProbeInput> buildProbeInputs(const std::vector<discovery::DiscoveredServer>& servers,
                                                      const std::map<std::string, std::string>& idByName,
                                                      const std::string& executable);

}  // namespace corvd::cmd
