#pragma once
// Owned entries: entries of client and project MCP files that this system wrote and may
// replace or strip again — a gateway URL, the shim, or the tools server.
#include <boost/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvd::configwriter {

// Plain, case-sensitive text tests: "command" ends with "corvd-shim"; or "command" ends with
// "corvd" and the first argument is "tools-serve" or "shim"; or the command is a shim command of
// ShimEntryServerID. A "url" never makes an entry ours: a user's own local server may answer at
// http://127.0.0.1:N/mcp/ too.
bool IsOwnedEntry(const boost::json::object& entry);
// An owned entry, or one that stands in for a server by its "env" (CORVD_SERVER_ID): what a
// protection wrote, never the client's own entry.
bool IsGatewayEntry(const boost::json::object& entry);
// The same tests over a discovered server's members (the url is not looked at).
bool IsOwnedServer(std::string_view url, std::string_view command, const std::vector<std::string>& args);

// The last path segment of a loopback "http://127.0.0.1:N/mcp/<id>[/]" (or localhost) address;
// nullopt for any other. Such an entry calls the gateway only when the store knows <id>.
std::optional<std::string> GatewayURLServerID(std::string_view url);

// The server a shim command launches, for every form of shim command the daemon writes or
// wrote: "<folder>/corvd-shim" --server ID; "<folder>/corvd" shim --server ID; and "npx"
// [-y] corvd-shim --server ID (what older versions wrote). The id is "" when the command has
// no "--server"; nullopt when the command is not a shim command.
std::optional<std::string> ShimEntryServerID(std::string_view command, const std::vector<std::string>& args);
// The same over an entry's "command" and "args" members.
std::optional<std::string> ShimEntryServerID(const boost::json::object& entry);
// The entry starts the shim for serverID with exactly want's command and arguments; an older form
// (another folder, a package runner) is not current.
bool IsCurrentShimEntry(const boost::json::object& have, const boost::json::object& want, const std::string& serverID);

}  // namespace corvd::configwriter
