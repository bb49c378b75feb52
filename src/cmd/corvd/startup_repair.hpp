#pragma once
// Start-up repair of the AI clients' files: the shim goes back into a client's global file
// when a protected server's entry there no longer starts it, and the servers of rulesets move
// from the global files into the .mcp.json of every project that uses them (never out of a
// global file without a project file to hold them). Both only log their failures.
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

// Writes the servers of rulesets bound to project folders into those folders' .mcp.json. A
// server leaves a client's global file only once a project file holds it, and each move is
// logged with the server's name and both files; a server that only the default ruleset or
// rulesets bound to no folder use stays in its clients' files untouched.
// port: the port given on the command line (the listener is not bound yet).
void ensureRulesetServersAvailable(const base::Context& ctx, db::DB& database,
                                   const std::map<std::string, std::string>& clientStates, int port);

}  // namespace corvd::cmd
