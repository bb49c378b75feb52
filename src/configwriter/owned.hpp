#pragma once
// Owned entries: entries of client and project MCP files that this system wrote and may
// replace or strip again — a gateway URL, the shim, or the tools server.
#include <boost/json.hpp>
#include <string_view>
#include <vector>

namespace corvd::configwriter {

// Plain, case-sensitive text tests: "url" contains "127.0.0.1" and "/mcp/"; or "command"
// ends with "corvd-shim"; or "command" ends with "corvd" and the first argument is
// "tools-serve".
bool IsOwnedEntry(const boost::json::object& entry);
// The same tests over a discovered server's members.
bool IsOwnedServer(std::string_view url, std::string_view command, const std::vector<std::string>& args);

}  // namespace corvd::configwriter
