#pragma once
// What the server route files share: their rows, the usual failures, the project sync and
// running a package manager.
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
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
