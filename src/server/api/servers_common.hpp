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
std::optional<boost::json::object> DirectEntry(const base::Context& ctx, Server& s, const db::Server& row);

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
