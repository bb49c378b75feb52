#pragma once
// The server inventory: the servers, tools and client_entries rows as the rest of the daemon
// sees them. The start-up records discovered servers and probe outcomes here; the REST API
// lists servers with their derived state, lists tools, changes access modes and registers
// servers by hand. Beyond its two handles it keeps only what the last start-up's discovery
// found and could not record: shim entries of servers the store does not know.
#include <boost/json.hpp>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "db/db.hpp"
#include "db/rows_servers.hpp"
#include "discovery/reader.hpp"
#include "probe/probe.hpp"

namespace corvd::secrets {
class SecretStore;
}

namespace corvd::registry {

// One place a server is listed: its entry, by name, in a client's file.
struct PlaceResponse {
  std::string client, config_path, name;
  bool routed = false;  // the entry there starts the shim (or calls the gateway)
  bool moved = false;   // the ruleset injection keeps it in project files for now
};

// One server in the REST server list; optional members are left out of its JSON when empty.
struct ServerResponse {
  std::string id, name, client, config_path, transport, conn_status, route_status;
  std::string last_seen_at;  // omitted when absent
  int64_t tool_count = 0;    // always present
  std::string access_mode, auth_status;
  std::string activation_status, registry_id, installed_version, source_url, command;
  std::vector<std::string> args;
  std::string url, probe_status, probe_diagnosis;
  std::vector<std::string> probe_missing_secrets;
  std::string probe_at;
  int64_t integrity_pending_count = 0;
  std::string server_type, guard_endpoint_url;
  // The project files the ruleset injection wrote the server into: where it is reachable besides
  // its clients' own files.
  std::vector<std::string> project_files;
  // Every file that lists it, with what it holds there.
  std::vector<PlaceResponse> places;
  bool hasLastSeenAt = false, hasRegistryID = false, hasInstalledVersion = false, hasProbeAt = false;
};
boost::json::object ToJson(const ServerResponse& s);

struct ToolResponse {
  std::string id, name;
  std::optional<std::string> description;  // omitted when NULL
  std::string classification, class_source;
};
boost::json::object ToJson(const ToolResponse& t);

struct RegisterServerRequest {
  std::string name;       // required
  std::string transport;  // "" means "stdio"
  std::string command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::string url;
};
// From a request body; unknown members are ignored, members of the wrong kind are an error.
base::Result<RegisterServerRequest> ParseRegisterServerRequest(const boost::json::value& body);

// "proxied" for "http", "sse" and "streamable_http"; "direct" otherwise.
std::string RouteStatusForTransport(std::string_view transport);

// "" for an empty list or map (stored as NULL), else the compact JSON text.
base::Result<std::string> marshalStringSlice(const std::vector<std::string>& list);
base::Result<std::string> marshalStringMap(const std::map<std::string, std::string>& map);

// A client's entry that launches the shim for a server the store does not know (the store was
// lost or reset) and that carries no original command to find the server again from.
struct UnknownShimEntry {
  std::string name;  // the entry's key
  std::string client;
  std::string config_path;
  std::string server_id;  // the id the entry hands the shim
};

// The setting that lists (as a JSON list of ids) the servers found again from their shim entry
// after the store was lost: their environment was not in the entry, so they may start without a
// variable they need until the user gives it back.
inline constexpr std::string_view kFoundWithoutEnvSetting = "registry.found_without_env_ids";

class Registry {
 public:
  Registry(db::DB& database, secrets::SecretStore* secretStore) : database_(&database), secretStore_(secretStore) {}

  // Records discovered servers: each entry's place (client, file, name) lists the server its place
  // listed when it starts the same program, else the server of that name started the same way,
  // else a new server (configwriter/client_entries.hpp). Per-entry failures are logged; never
  // fails as a whole.
  // A shim entry is not a server of its own: it links its client to the server it launches;
  // when the store does not know that server, the server is recorded again (protected) from
  // the entry's original command, or, without one, the entry is kept among UnknownShimEntries.
  base::Status SaveDiscoveredServers(const base::Context& ctx, const std::vector<discovery::DiscoveredServer>& found);
  // The shim entries of the last SaveDiscoveredServers whose server is still unknown.
  std::vector<UnknownShimEntry> UnknownShimEntries(const base::Context& ctx);
  // The servers found again from their shim entry (kFoundWithoutEnvSetting) that still have no
  // environment of their own and no credential binding; gone ones are dropped from the list.
  std::vector<db::Server> FoundWithoutEnvironment(const base::Context& ctx);
  // Records start-up probe outcomes: connection state, and the tools of connected servers.
  base::Status SaveProbeResults(const base::Context& ctx, const std::vector<probe::ProbeOutput>& outputs);

  base::Result<std::vector<ServerResponse>> ListServers(const base::Context& ctx);
  base::Result<std::vector<ToolResponse>> GetServerTools(const base::Context& ctx, const std::string& serverID);
  base::Status SetAccessMode(const base::Context& ctx, const std::string& serverID, const std::string& accessMode);
  base::Result<std::map<std::string, std::string>> GetServerIDMap(const base::Context& ctx);
  base::Result<std::vector<db::Server>> ListServersRaw(const base::Context& ctx);
  // Registers a server by hand; "registry: server name is required" for an empty name. An
  // existing name is left unchanged and the call succeeds. Plaintext credentials move into the
  // vault first (scanner/vault_move.hpp); a move that fails, or credentials without a vault,
  // refuse the registration, since the row would hold them in clear or name missing secrets.
  base::Status RegisterServer(const base::Context& ctx, const RegisterServerRequest& req);

 private:
  using Launch = std::pair<std::vector<std::string>, std::map<std::string, std::string>>;
  // The arguments and environment with references in place of plaintext credentials.
  base::Result<Launch> sanitizeServerCreds(const base::Context& ctx, const std::string& serverName,
                                           const std::vector<std::string>& args,
                                           const std::map<std::string, std::string>& env);
  // Records a discovered shim entry; false when s is not one (it is then a server of its own).
  bool saveShimEntry(const base::Context& ctx, const discovery::DiscoveredServer& s);
  // Adds id to kFoundWithoutEnvSetting.
  void rememberFoundWithoutEnv(const base::Context& ctx, const std::string& id);

  db::DB* database_;
  secrets::SecretStore* secretStore_;
  std::mutex unknownMu_;
  std::vector<UnknownShimEntry> unknown_;
};

}  // namespace corvd::registry
