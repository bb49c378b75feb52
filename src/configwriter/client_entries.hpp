#pragma once
// The places servers are listed: an entry, by its name, in one client file. A found entry is the
// server its place already lists when it is the same server (SameServer); else another server of
// that name that is the same; else a server of its own, stored under a name no other server holds.
// Nothing here writes a file.
#include <boost/json/object.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "db/dbtx.hpp"
#include "db/rows_servers.hpp"
#include "discovery/reader.hpp"

namespace corvd::configwriter {

// How the entry starts (command and arguments) or reaches (url) its server.
db::Program ProgramOf(const discovery::DiscoveredServer& entry);
// The same over an entry of a file ("command", "args", "url").
db::Program ProgramOf(const boost::json::object& entry);

// Whether the entry is the row's server: the same command, arguments and URL (how its clients
// start or reach it), the same environment and the same headers. Entries that differ in any of
// them behave differently and are different servers.
bool SameServer(const db::Server& row, const discovery::DiscoveredServer& entry);

struct PlaceMatch {
  // The server the entry is; nullopt: a server of its own, to be stored under newName.
  std::optional<db::Server> server;
  // The place's own unprotected server, listed nowhere else, whose entry the user edited: its row
  // follows the entry.
  bool edited = false;
  std::string newName;
};

// What the client's own entry (not one of ours) found in a file is to the store.
base::Result<PlaceMatch> MatchFoundEntry(const base::Context& ctx, db::DBTX& read,
                                         const discovery::DiscoveredServer& entry);

// Records that the entry's place lists serverID (a new place, or one that listed another server,
// which loses what was kept for it there); routed marks the entry there as one of ours.
base::Status LinkPlace(const base::Context& ctx, db::DBTX& write, const discovery::DiscoveredServer& entry,
                       const std::string& serverID, bool routed);

// Whether path is one of the client's own global files (its descriptor's candidates for this
// system, expanded): Claude Code has two, the VS Code family one per editor build.
bool IsGlobalFileOf(const std::string& client, const std::string& path);

// A name no server holds: name itself, else "name (Client)", then "name (Client) 2", ...
std::string UniqueServerName(const base::Context& ctx, db::DBTX& read, const std::string& name,
                             const std::string& client);

}  // namespace corvd::configwriter
