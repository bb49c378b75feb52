#pragma once
// Probing a server: what it is launched or reached with, the diagnosis stored on its row, and
// the background probe that install, connect, activation and OAuth sign-in start once they
// have answered.
#include <chrono>
#include <map>
#include <optional>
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

// What one probe of a server found.
struct ProbeRun {
  probe::DiagnosisResult result;
  // Answered by the running gateway's set-up of the server (joined, or begun for a server whose
  // set-up had failed); its tools were recorded there.
  bool fromSetUp = false;
  // The set-up it joined still ran when it stopped waiting: the verdict is no verdict, and is
  // not stored.
  bool stillStarting = false;
  // Listed by the probe's own start, when asked for and the diagnosis was healthy.
  std::optional<std::vector<mcp::Tool>> tools;
};

// Probes the server by its one start, whoever else asks for it: with a running gateway the
// probe joins its set-up of the server (or sets up a failed one again) and reports that; when
// no set-up answers, the probe starts the server itself, with the launch data every start runs
// with (vault references resolved), while no set-up of it may begin. Without a gateway it
// starts it with the row's launch data. A set-up is waited for at most joinWait; the diagnosis
// runs within diagnosisWindow, the listing (listTools, after a healthy diagnosis of a stdio
// server) within listingWindow. nullopt when the row names nothing to start or reach, or ctx
// ended while it waited.
std::optional<ProbeRun> probeOnce(Server& s, const base::Context& ctx, const db::Server& row,
                                  std::chrono::nanoseconds diagnosisWindow, bool listTools,
                                  std::chrono::nanoseconds listingWindow, std::chrono::nanoseconds joinWait);

// Diagnoses the server in the server's background task group (probeOnce: it joins the
// gateway's set-up of it) and stores the result; never lists tools. 15 s for reading the row
// and a diagnosis of its own, a fresh 5 s for storing it. Reports only to the log; an unknown
// id logs one line.
void probeServerAsync(Server& s, const std::string& serverId);

}  // namespace corvd::server
