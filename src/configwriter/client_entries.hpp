#pragma once
// The places servers are listed: an entry, by its name, in one client file. A found entry is the
// server its place already lists when it is the same server (SameServer); else another server of
// that name that is the same; else a server of its own, stored under a name no other server holds.
// Nothing here writes a file.
#include <boost/json/object.hpp>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "db/db.hpp"
#include "db/dbtx.hpp"
#include "db/rows_servers.hpp"
#include "discovery/reader.hpp"

namespace corvd::configwriter {

// How the entry starts (command and arguments) or reaches (url) its server.
db::Program ProgramOf(const discovery::DiscoveredServer& entry);
// The same over an entry of a file ("command", "args", "url").
db::Program ProgramOf(const boost::json::object& entry);

// What a row's environment or header value that holds a vault reference stands for: the value
// with its reference replaced by the secret's; nullopt when it cannot be resolved (no vault, no
// such secret).
using ResolveRef = std::function<std::optional<std::string>(bool header, const std::string& value)>;

// Whether the entry is the row's server: the same command, arguments and URL (how its clients
// start or reach it), the same environment and the same headers. Entries that differ in any of
// them behave differently and are different servers. A reference the row holds stands for its
// own value only: the entry's clear value is the same when it is the value resolve gives for it
// (without resolve, or unresolved, it is another value); two references are the same only when
// they are written the same.
bool SameServer(const db::Server& row, const discovery::DiscoveredServer& entry, const ResolveRef& resolve = {});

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
                                         const discovery::DiscoveredServer& entry, const ResolveRef& resolve = {});

// Records that the entry's place lists serverID (a new place, or one that listed another server,
// which loses what was kept for it there); routed marks the entry there as one of ours.
base::Status LinkPlace(const base::Context& ctx, db::DBTX& write, const discovery::DiscoveredServer& entry,
                       const std::string& serverID, bool routed);

// An entry of ours found in a client's own global file while the daemon runs, starting the shim
// for serverID: the record follows the file as a start does. A place already recorded for it
// stays; a new one is recorded as routed. A place of the server in the same file whose name no
// longer holds its entry was renamed to this one: its record, with the client's own entry kept
// there at protection, goes to the new name. Else the entry is a copy, recorded with a copy of
// that kept entry (of the server's first place that has one), so that a Restore gives back
// every entry under the name it has now. Nothing here writes a file.
base::Status FollowShimPlace(const base::Context& ctx, db::DB& database, const discovery::DiscoveredServer& entry,
                             const std::string& serverID);

// Whether path is one of the client's own global files (its descriptor's candidates for this
// system, expanded): Claude Code has two, the VS Code family one per editor build.
bool IsGlobalFileOf(const std::string& client, const std::string& path);

// A name no server holds: name itself, else "name (Client)", then "name (Client) 2", ...
std::string UniqueServerName(const base::Context& ctx, db::DBTX& read, const std::string& name,
                             const std::string& client);

}  // namespace corvd::configwriter
