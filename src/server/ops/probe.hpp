#pragma once
// Probing a server: what it is launched or reached with, the diagnosis stored on its row, and
// the background probe that install, connect, activation and OAuth sign-in start once they
// have answered.
#include <map>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "db/db.hpp"
#include "db/rows_servers.hpp"
#include "mcp/types.hpp"
#include "probe/diagnosis.hpp"

namespace corvd::server {

class Server;

// How a stdio server is started. A protected server (orig_command set) is launched with what
// it had before protection, never with the shim.
struct LaunchTriple {
  std::string command;
  std::vector<std::string> args;
  std::vector<std::string> env;  // "NAME=value" entries
};
LaunchTriple chooseLaunchTriple(const db::Server& row);

// base with "Authorization" set from the server's own OAuth token (server-wide, no ruleset),
// when the daemon holds a refresher for it that yields a non-empty access token.
std::map<std::string, std::string> withOAuthHeader(Server& s, const std::string& serverId,
                                                   std::map<std::string, std::string> base = {});

// Writes the diagnosis into the server's five probe columns (all replaced; probe_at in UTC,
// seconds, "Z"). A failure is logged, not reported.
void persistProbeResult(const base::Context& ctx, db::DB& database, const std::string& serverId,
                        const probe::DiagnosisResult& result);

// Replaces the stored tools of a server when no gateway is running: every row deleted, then
// one row per tool ("unknown", "heuristic"). A failing insert is skipped; only a failed
// delete is reported (and then nothing is inserted).
base::Status persistToolsToDB(const base::Context& ctx, db::DB& database, const std::string& serverId,
                              const std::vector<mcp::Tool>& tools);

// Waits (within ctx, at most one set-up's bound) while the running gateway sets the server up,
// so that a probe never starts its program beside the gateway's own first start (a package
// runner's download would run twice at once).
void awaitGatewaySetUp(Server& s, const base::Context& ctx, const std::string& serverId);

// Diagnoses the server in the server's background task group and stores the result; never
// lists tools. Once the gateway's own set-up of it has ended: 15 s for reading the row and the
// diagnosis, a fresh 5 s for storing it. Reports only to the log; an unknown id logs one line.
void probeServerAsync(Server& s, const std::string& serverId);

}  // namespace corvd::server
