#pragma once
// Row and parameter types of the server inventory: servers, their client pairs, their tools,
// the clients' restart flags and configuration path overrides. Members are named after the
// columns, which are also their JSON keys.
#include <boost/describe.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/types.hpp"

namespace corvd::db {

// The route states of a server (servers.route_status).
inline constexpr std::string_view kRouteDirect = "direct";    // its clients start or call it themselves
inline constexpr std::string_view kRouteShim = "shim";        // its clients' entries start the shim
inline constexpr std::string_view kRouteProxied = "proxied";  // its clients call the gateway
// Whether a server in this route state is protected: its clients' calls pass the gateway.
inline bool IsProtectedRoute(std::string_view route) {
  return route == kRouteShim || route == kRouteProxied;
}

// The JSON texts of the rows' list and map columns: a list of texts, an object of texts.
// nullopt for an empty or invalid text and for any other shape.
std::optional<std::vector<std::string>> DecodeTextList(std::string_view text);
std::optional<std::map<std::string, std::string>> DecodeTextMap(std::string_view text);
// The compact JSON text of a list or an object of texts.
std::string EncodeTextList(const std::vector<std::string>& list);
std::string EncodeTextMap(const std::map<std::string, std::string>& map);

// How a client starts or reaches a server: what makes two entries of one name the same server.
struct Program {
  std::string command;
  std::vector<std::string> args;
  std::string url;
  bool Empty() const { return command.empty() && url.empty(); }
  friend bool operator==(const Program&, const Program&) = default;
};

// A servers row without routing_mode, org_subdomain, server_type and install_command.
struct Server {
  std::string id;
  std::string name;
  std::string client;
  std::string config_path;
  std::string transport;
  NullString command;
  NullString args;
  NullString env;
  NullString url;
  std::string conn_status;
  std::string route_status;
  NullString last_seen_at;
  std::string created_at;
  std::string updated_at;
  std::string access_mode;
  std::string auth_status;
  NullString registry_id;
  NullString installed_version;
  std::string headers;
  NullString orig_command;
  NullString orig_args;
  NullString orig_env;
  std::string activation_status;
  NullString probe_status;
  NullString probe_error_raw;
  NullString probe_diagnosis;
  NullString probe_missing_secrets;
  NullString probe_at;

  // Whether its clients' calls pass the gateway ("shim" or "proxied").
  bool IsProtected() const { return IsProtectedRoute(route_status); }
  bool IsShimmed() const { return route_status == kRouteShim; }
  // Whether it was rewired with its own launch saved (orig_command holds it).
  bool HasSavedLaunch() const { return orig_command.Valid && !orig_command.String.empty(); }

  // The JSON columns, decoded; an absent, empty or unreadable column reads as empty.
  std::vector<std::string> ArgList() const;
  std::map<std::string, std::string> EnvMap() const;
  std::vector<std::string> OrigArgList() const;
  std::map<std::string, std::string> OrigEnvMap() const;
  std::map<std::string, std::string> HeaderMap() const;
  // Where the launch the gateway starts is kept: the saved launch once rewired, else the row's own.
  std::string LaunchCommand() const { return HasSavedLaunch() ? orig_command.String : command.String; }
  std::vector<std::string> LaunchArgs() const { return HasSavedLaunch() ? OrigArgList() : ArgList(); }
  std::map<std::string, std::string> LaunchEnv() const { return HasSavedLaunch() ? OrigEnvMap() : EnvMap(); }
  // How its clients start it (LaunchCommand, LaunchArgs) or reach it (url).
  Program ClientProgram() const { return {LaunchCommand(), LaunchArgs(), url.String}; }
};
BOOST_DESCRIBE_STRUCT(Server, (),
                      (id, name, client, config_path, transport, command, args, env, url, conn_status, route_status,
                       last_seen_at, created_at, updated_at, access_mode, auth_status, registry_id, installed_version,
                       headers, orig_command, orig_args, orig_env, activation_status, probe_status, probe_error_raw,
                       probe_diagnosis, probe_missing_secrets, probe_at))

struct Tool {
  std::string id;
  std::string server_id;
  std::string name;
  NullString description;
  NullString input_schema;
  std::string classification;
  std::string class_source;
  NullInt64 readonly_hint;
  NullInt64 destructive_hint;
  std::string created_at;
  std::string updated_at;
};
BOOST_DESCRIBE_STRUCT(Tool, (),
                      (id, server_id, name, description, input_schema, classification, class_source, readonly_hint,
                       destructive_hint, created_at, updated_at))

// One place a server is listed: the entry `name` in the client file `config_path`.
struct ClientEntry {
  std::string client;
  std::string config_path;
  std::string name;
  std::string server_id;
  int64_t routed = 0;      // 1 while the entry there starts the shim (or calls the gateway)
  NullString original;     // the client's own entry before it was rewired (JSON text)
  NullString moved_entry;  // set while the ruleset injection keeps the entry out of the file (its text)
  NullString moved_after;  // the member it followed there (NULL: it came first)
  NullString moved_colon;  // what stood between its name and its value there (NULL: not known)
  std::string added_at;

  bool IsRouted() const { return routed != 0; }
  bool IsMoved() const { return moved_entry.Valid; }
  bool SamePlace(const ClientEntry& o) const {
    return client == o.client && config_path == o.config_path && name == o.name;
  }
};
BOOST_DESCRIBE_STRUCT(ClientEntry, (),
                      (client, config_path, name, server_id, routed, original, moved_entry, moved_after, moved_colon,
                       added_at))

// A shim entry the ruleset injection wrote into a project file.
struct InjectedEntry {
  std::string project_file;
  std::string name;
  std::string server_id;
  std::string client;
  int64_t made_file = 0;  // 1: the injection made the file
  std::string added_at;
};
BOOST_DESCRIBE_STRUCT(InjectedEntry, (), (project_file, name, server_id, client, made_file, added_at))

struct ClientState {
  std::string client;
  int64_t restart_required = 0;
  std::string updated_at;
};
BOOST_DESCRIBE_STRUCT(ClientState, (), (client, restart_required, updated_at))

struct ClientConfigOverride {
  std::string client;
  std::string config_path;
  std::string added_at;
};
BOOST_DESCRIBE_STRUCT(ClientConfigOverride, (), (client, config_path, added_at))

struct ListServersForClientsRow {
  std::string id;
  std::string config_path;
};
BOOST_DESCRIBE_STRUCT(ListServersForClientsRow, (), (id, config_path))

struct ListUnprotectedStdioServersRow {
  std::string id;
  std::string name;
  std::string client;
  std::string config_path;
};
BOOST_DESCRIBE_STRUCT(ListUnprotectedStdioServersRow, (), (id, name, client, config_path))

struct ListShimmedServersRow {
  std::string id;
  std::string name;
};
BOOST_DESCRIBE_STRUCT(ListShimmedServersRow, (), (id, name))

struct ServerRegistryInfoRow {
  std::string id;
  NullString registry_id;
  NullString installed_version;
};
BOOST_DESCRIBE_STRUCT(ServerRegistryInfoRow, (), (id, registry_id, installed_version))

// The result of GetServerRoutingMode.
struct ServerRouting {
  std::string routing_mode = "standard";
  std::string org_subdomain;
};
BOOST_DESCRIBE_STRUCT(ServerRouting, (), (routing_mode, org_subdomain))

struct InsertServerParams {
  std::string id;
  std::string name;
  std::string client;
  std::string config_path;
  std::string transport;
  NullString command;
  NullString args;
  NullString env;
  NullString url;
  std::string conn_status;
  std::string route_status;
};

struct UpdateServerConnStatusParams {
  std::string conn_status;
  NullString last_seen_at;
  std::string id;
};

struct UpdateServerArgsEnvParams {
  NullString args;
  NullString env;
  std::string headers;
  std::string id;
};

struct UpdateServerOrigConfigParams {
  NullString orig_command;
  NullString orig_args;
  NullString orig_env;
  std::string id;
};

struct UpdateServerProbeStatusParams {
  std::string id;
  NullString probe_status;
  NullString probe_error_raw;
  NullString probe_diagnosis;
  NullString probe_missing_secrets;
  NullString probe_at;
};

struct InsertToolParams {
  std::string id;
  std::string server_id;
  std::string name;
  NullString description;
  NullString input_schema;
  std::string classification;
  std::string class_source;
  NullInt64 readonly_hint;
  NullInt64 destructive_hint;
};

}  // namespace corvd::db
