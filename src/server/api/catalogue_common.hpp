#pragma once
// What the catalogue's install, connect and activation routes share: their failures, the
// client files they write (shim entries and where the server's entry is recorded), and the
// quarantine of a freshly installed server's tools.
#include <boost/describe.hpp>
#include <boost/json/value.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "configwriter/writer.hpp"
#include "db/rows_registry.hpp"
#include "registry/registry.hpp"
#include "server/answer.hpp"

namespace corvd::mcpregistry {
class RegistryStore;
}

namespace corvd::server {

class Server;

// 503 "registry not initialized".
Failure NotInitialized();

// The catalogue's entry of id: 500 "registry lookup failed: ..." when it cannot be read, 404
// "registry entry not found" when there is none (": <id>" added when withId).
Result<db::RegistryCacheEntry> CatalogueEntry(const mcpregistry::RegistryStore& store, const base::Context& ctx,
                                              const std::string& id, bool withId);

// One client file to write, as the request names it.
struct TargetClient {
  std::string client;
  std::string config_path;
};
BOOST_DESCRIBE_STRUCT(TargetClient, (), (client, config_path))

std::vector<configwriter::InjectTarget> ToInjectTargets(const std::vector<TargetClient>& targets);
// The results as the replies carry them: a list, or null when there was no target.
boost::json::value ResultsJSON(const std::optional<std::vector<configwriter::InjectServerResult>>& results);

// The shim entry of a server: the shim command, and the gateway address, the server and its
// direct launch line in its environment.
boost::json::object CatalogueShimEntry(const Server& s, const std::string& serverID, const std::string& serverName,
                                       const std::string& origCommand, const std::vector<std::string>& origArgs);

// Writes entry under name into the targets and flags each written client for a restart.
std::vector<configwriter::InjectServerResult> WriteClientEntries(Server& s, const base::Context& ctx,
                                                                 const std::vector<configwriter::InjectTarget>& targets,
                                                                 const std::string& name,
                                                                 const boost::json::object& entry);

// Records each written target as a place of the server under name; routed: the entry written is
// ours (a shim entry). Failures are logged.
void RecordEntryPlaces(Server& s, const base::Context& ctx, const std::string& serverID, const std::string& name,
                       const std::vector<configwriter::InjectServerResult>& results, bool routed);

// The result whose file records where the server's entry lives: the first written one with a
// path whose client is "claude-code", else the first written one with a path; null when none.
const configwriter::InjectServerResult* EntryRecord(const std::vector<configwriter::InjectServerResult>& results);

// Every tool the store knows of the server disabled in the default ruleset.
void quarantineInstalledServer(const Server& s, const base::Context& ctx, const std::string& serverID);

// A catalogue server's inventory row: its id ("" when none), and why registering failed.
struct Registered {
  std::string serverID;
  std::string error;
};
// Registers the row (a name already taken keeps its row; the failure is logged as non-fatal
// under logPrefix) and looks up the id the name has afterwards.
Registered RegisterCatalogueServer(Server& s, const base::Context& ctx, const registry::RegisterServerRequest& r,
                                   std::string_view logPrefix);
// 500 "failed to register server: ..." for a registration that left no row.
Failure RegisterFailure(const Registered& reg, const std::string& serverName);
// Every client with a configuration file, but "claude-code".
std::vector<configwriter::InjectTarget> DefaultTargets(Server& s, const base::Context& ctx);
// Plaintext credentials in a protected server's arguments moved into the vault and the row
// given references in their place; fails with the vault's or the store's error, the row then
// unchanged.
base::Status ExtractCredsOnProtect(Server& s, const base::Context& ctx, const std::string& serverID,
                                   const std::string& serverName, const std::string& argsJSON,
                                   const std::string& envJSON, const std::string& headers);
// The first probe of a new server, in the background.
void StartProbe(Server& s, const std::string& serverID);
// The project files of the active projects, rewritten in the background.
void StartProjectSync(Server& s);

}  // namespace corvd::server
