#pragma once
// Row and parameter types of the server inventory: servers, their client pairs, their tools,
// the clients' restart flags and configuration path overrides. Members are named after the
// columns, which are also their JSON keys.
#include <boost/describe.hpp>
#include <cstdint>
#include <string>

#include "db/types.hpp"

namespace corvd::db {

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

struct ServerClient {
  std::string server_id;
  std::string client;
  std::string config_path;
  std::string added_at;
};
BOOST_DESCRIBE_STRUCT(ServerClient, (), (server_id, client, config_path, added_at))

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
