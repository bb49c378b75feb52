#pragma once
// Start-up repair of the AI clients' files: the shim goes back into a client's global file
// when a protected server's entry there no longer starts it, and the servers of rulesets move
// from the global files into the .mcp.json of every project that uses them. Both only log
// their failures.
#include <map>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "db/db.hpp"
#include "discovery/reader.hpp"

namespace corvd::cmd {

// A server marked "proxied" whose client entry (as discovery just read it) still calls the
// upstream on its own is not protected: it is marked "direct" again. Earlier versions stored
// every remote server found in a client file as "proxied".
void demoteUnroutedServers(const base::Context& ctx, db::DB& database,
                           const std::vector<discovery::DiscoveredServer>& found);

// clientStates: discovery's client id -> state; clients "not_installed" are never touched.
void ensureProtectedServersShimmed(const base::Context& ctx, db::DB& database,
                                   const std::map<std::string, std::string>& clientStates);

// port: the port given on the command line (the listener is not bound yet).
void ensureRulesetServersAvailable(const base::Context& ctx, db::DB& database,
                                   const std::map<std::string, std::string>& clientStates, int port);

}  // namespace corvd::cmd
