#pragma once
// Discovery: reads every supported client's MCP files (as its descriptor says) and reports
// the servers found, each client's state and warnings for the user. It never writes a file.
#include <map>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "discovery/descriptor_registry.hpp"
#include "discovery/logger.hpp"
#include "discovery/reader.hpp"

namespace corvd::discovery {

inline constexpr const char* kStateInstalledWithServers = "installed_with_servers";
inline constexpr const char* kStateInstalledEmpty = "installed_empty";
inline constexpr const char* kStateNotInstalled = "not_installed";

struct DiscoveryResult {
  std::vector<DiscoveredServer> Servers;  // clients in registry order, files in candidate order
  std::vector<std::string> Warnings;
  std::map<std::string, std::string> ClientStates;  // client id -> state
};

// Reads every client of a freshly loaded registry. Never fails: unreadable files count as
// absent and parse errors become warnings.
base::Result<DiscoveryResult> RunDiscovery(const Logger& log);
// The same over a given registry (tests).
DiscoveryResult RunDiscoveryWith(const DescriptorRegistry& reg, const Logger& log);

// The state a client's read files give it: servers listed, a file without servers or one that
// cannot be read (the client is installed), or no file.
std::string ClientStateOf(const ParseOutcome& o);
// The file a client's card names: the one read, else the first that could not be read; "" for none.
std::string ShownConfigPath(const ParseOutcome& o);

// The file discovery would read for a client (the first qualifying candidate, or the file
// that failed); "" for an unknown client or when none qualifies.
std::string ClientConfigPath(const std::string& clientID, const Logger& log);

struct GlobalConfigEntry {
  std::string Path;  // absolute, its folder's symbolic links resolved
  std::string Dir;
  std::string Base;
  ClientDescriptor Descriptor;
};

// Every client's candidate files, first occurrence of each path kept (for the watcher).
std::vector<GlobalConfigEntry> ResolveGlobalConfigPaths(const Logger& log);
std::pair<std::vector<std::string>, std::map<std::string, std::vector<GlobalConfigEntry>>> ResolveGlobalConfigDirs(
    const Logger& log);
bool IsGlobalConfigDir(const std::string& path);

// The servers in the project files of one project folder, each with Client "project-local".
// Unreadable or invalid files are skipped. reg null: the shared registry.
base::Result<std::vector<DiscoveredServer>> ScanProjectLocalConfigs(const std::string& projectDir,
                                                                    const DescriptorRegistry* reg = nullptr);

// Which client owns a project file ("" when none): ".mcp.json" -> claude-code,
// ".cursor/mcp.json" -> cursor, ".vscode/mcp.json" -> vscode.
std::string ClientIDForProjectConfig(const std::string& path);

}  // namespace corvd::discovery
