#pragma once
// What the server route files share: their rows, the usual failures, the direct client entry
// of a server, the project sync and running a package manager.
#include <boost/json/object.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "db/rows_servers.hpp"
#include "server/handler.hpp"

namespace corvd::configwriter {
class FileBatch;
}

namespace corvd::server {

class Server;

namespace servers {

std::vector<Row> InventoryRows();  // servers.cpp: list, registration and details
std::vector<Row> ProbeRows();      // servers_probe.cpp
std::vector<Row> ProtectRows();    // servers_protect.cpp
std::vector<Row> RemovalRows();    // servers_remove.cpp
std::vector<Row> ProxyRows();      // servers_proxy.cpp

inline constexpr std::string_view kControlPlaneID = "corvendal";

Failure MissingServerID();
Failure ServerNotFound();

// The direct entry a client launches the server with again, from the row's saved launch
// data (orig_ columns; else a shim entry's CORVD_ORIG_ members in env; else the row's own
// command), vault references resolved to their values: the client starts it itself and
// cannot resolve them. nullopt when there is no command.
// An environment that would be empty is left out: the entry gets no "env" it did not have.
std::optional<boost::json::object> DirectEntry(const base::Context& ctx, Server& s, const db::Server& row);

// Puts the server's own entry back into its client file (row.config_path, row.client) as it was
// before the protection: the entry kept in the store when it was protected (its references
// resolved), else the ".bak" copy's entry when that is the server's own (not one of our shim
// entries), else the entry DirectEntry builds, a remote server's address entry included.
// withSecrets false leaves the saved environment out (no plain credentials written back). Fails
// with a message that says why when there is nothing to put back or the file cannot be written.
// Whether the row's client file holds one of our entries (shim or gateway) for the server;
// nullopt when the file cannot be read or decoded.
std::optional<bool> HoldsOurEntry(const db::Server& row);

base::Status RestoreClientEntry(const base::Context& ctx, Server& s, const db::Server& row, bool withSecrets = true);
// RestoreClientEntry's entry staged in batch, to be written with the operation's other files;
// true when it is the entry kept in the store, which the caller forgets (ForgetKeptEntry) once
// the batch is written.
base::Result<bool> StageClientEntry(const base::Context& ctx, Server& s, const db::Server& row,
                                    configwriter::FileBatch& batch, bool withSecrets = true);
void ForgetKeptEntry(const base::Context& ctx, Server& s, const db::Server& row);

// Rewrites the project files of active projects for their rulesets' servers (nothing
// without a project sync).
void syncAllActiveProjects(Server& s, const base::Context& ctx);
// The same on a background task of its own, without a time-out.
void syncAllActiveProjectsAsync(Server& s);

// Runs a program found on PATH under ctx and returns its standard output; the error on a
// failed start or a non-zero exit. combined gets standard output and error together.
base::Result<std::string> RunProgram(const base::Context& ctx, const std::vector<std::string>& argv,
                                     std::string* combined = nullptr);

// The package of a launch: the first argument that is empty or does not begin with "-"
// ("npx -y pkg" gives "pkg"); "" when none.
std::string PackageOf(const std::vector<std::string>& args);

}  // namespace servers
}  // namespace corvd::server
