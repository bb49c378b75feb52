/*
 * Reads and writes servers and their tools, one named statement per method. Wide writes take a
 * parameter struct and narrow ones take plain values, but both are bound by position, so the
 * argument order in each call has to follow the SQL and not the struct or the signature. Writes
 * return a Status without a row count. Among the lists, ListServers and ListToolsByServer give a
 * plain vector, while the others turn an empty result into an absent list.
 */
#include "db/queries_servers.hpp"

#include "db/statements.hpp"

namespace corvd::db {

using typed::Exec;
using typed::Many;
using typed::MaybeMany;
using typed::One;

base::Result<Server> ServerQueries::GetServer(const Ctx& ctx, sv id) {
  return One<Server>(*db_, ctx, Sql("GetServer"), id);
}

base::Result<Server> ServerQueries::GetServerByName(const Ctx& ctx, sv name) {
  return One<Server>(*db_, ctx, Sql("GetServerByName"), name);
}

base::Result<std::vector<Server>> ServerQueries::ListServers(const Ctx& ctx) {
  return Many<Server>(*db_, ctx, Sql("ListServers"));
}

// A duplicate id or name is ignored by the statement, and the Status does not tell that apart from
// a new row. Callers that need to know must read the server back.
base::Status ServerQueries::InsertServer(const Ctx& ctx, const InsertServerParams& p) {
  return Exec(*db_, ctx, Sql("InsertServer"), p.id, p.name, p.client, p.config_path, p.transport, p.command, p.args,
              p.env, p.url, p.conn_status, p.route_status);
}

base::Status ServerQueries::DeleteServer(const Ctx& ctx, sv id) {
  return Exec(*db_, ctx, Sql("DeleteServer"), id);
}

// The id is bound last, after the values to store, though it is a field like the others.
base::Status ServerQueries::UpdateServerConnStatus(const Ctx& ctx, const UpdateServerConnStatusParams& p) {
  return Exec(*db_, ctx, Sql("UpdateServerConnStatus"), p.conn_status, p.last_seen_at, p.id);
}

// Passes nothing but the id, so the state to store is fixed in the statement.
base::Status ServerQueries::MarkServerChecking(const Ctx& ctx, sv id) {
  return Exec(*db_, ctx, Sql("MarkServerChecking"), id);
}

// Writes args, env and headers together, despite the name. Fill in all three: a caller that wants
// to change one of them has UpdateServerEnv or UpdateServerHeaders for the latter two.
base::Status ServerQueries::UpdateServerArgsEnv(const Ctx& ctx, const UpdateServerArgsEnvParams& p) {
  return Exec(*db_, ctx, Sql("UpdateServerArgsEnv"), p.args, p.env, p.headers, p.id);
}

// The env is a NullString, so a caller can store NULL; UpdateServerHeaders takes a plain view and
// has no way to pass NULL.
base::Status ServerQueries::UpdateServerEnv(const Ctx& ctx, const NullString& env, sv id) {
  return Exec(*db_, ctx, Sql("UpdateServerEnv"), env, id);
}

base::Status ServerQueries::UpdateServerHeaders(const Ctx& ctx, sv headers, sv id) {
  return Exec(*db_, ctx, Sql("UpdateServerHeaders"), headers, id);
}

// Binds the orig_ fields only; the command, args and env that InsertServer binds are separate
// fields.
base::Status ServerQueries::UpdateServerOrigConfig(const Ctx& ctx, const UpdateServerOrigConfigParams& p) {
  return Exec(*db_, ctx, Sql("UpdateServerOrigConfig"), p.orig_command, p.orig_args, p.orig_env, p.id);
}

base::Status ServerQueries::UpdateAccessMode(const Ctx& ctx, sv accessMode, sv id) {
  return Exec(*db_, ctx, Sql("UpdateAccessMode"), accessMode, id);
}

// Route, activation, auth, connection and probe status each have their own update, so a caller
// that changes one does not have to supply the rest.
base::Status ServerQueries::UpdateRouteStatus(const Ctx& ctx, sv routeStatus, sv id) {
  return Exec(*db_, ctx, Sql("UpdateRouteStatus"), routeStatus, id);
}

base::Status ServerQueries::UpdateServerActivationStatus(const Ctx& ctx, sv activationStatus, sv id) {
  return Exec(*db_, ctx, Sql("UpdateServerActivationStatus"), activationStatus, id);
}

base::Status ServerQueries::UpdateServerAuthStatus(const Ctx& ctx, sv authStatus, sv id) {
  return Exec(*db_, ctx, Sql("UpdateServerAuthStatus"), authStatus, id);
}

// The status, raw error, diagnosis, missing secrets and time of a probe go out in one statement,
// so a reader does not meet a new status beside an old diagnosis.
base::Status ServerQueries::UpdateServerProbeStatus(const Ctx& ctx, const UpdateServerProbeStatusParams& p) {
  return Exec(*db_, ctx, Sql("UpdateServerProbeStatus"), p.probe_status, p.probe_error_raw, p.probe_diagnosis,
              p.probe_missing_secrets, p.probe_at, p.id);
}

// The signature puts id first but the binding puts it last. Passing the parameters on in signature
// order would compile and bind the id as the registry id.
base::Status ServerQueries::UpdateServerRegistryInfo(const Ctx& ctx, sv id, sv registryId, sv installedVersion) {
  return Exec(*db_, ctx, Sql("UpdateServerRegistryInfo"), registryId, installedVersion, id);
}

base::Result<OptionalList<ServerRegistryInfoRow>> ServerQueries::ListServerRegistryInfo(const Ctx& ctx) {
  return MaybeMany<ServerRegistryInfoRow>(*db_, ctx, Sql("ListServerRegistryInfo"));
}

// Sets the client along with the path, and id again moves from first parameter to last bound
// value.
base::Status ServerQueries::UpdateServerConfigPath(const Ctx& ctx, sv id, sv client, sv configPath) {
  return Exec(*db_, ctx, Sql("UpdateServerConfigPath"), client, configPath, id);
}

base::Result<OptionalList<ListServersForClientsRow>> ServerQueries::ListServersForClients(const Ctx& ctx) {
  return MaybeMany<ListServersForClientsRow>(*db_, ctx, Sql("ListServersForClients"));
}

base::Result<OptionalList<ListUnprotectedStdioServersRow>> ServerQueries::ListUnprotectedStdioServers(const Ctx& ctx) {
  return MaybeMany<ListUnprotectedStdioServersRow>(*db_, ctx, Sql("ListUnprotectedStdioServers"));
}

base::Result<OptionalList<ListShimmedServersRow>> ServerQueries::ListShimmedServers(const Ctx& ctx) {
  return MaybeMany<ListShimmedServersRow>(*db_, ctx, Sql("ListShimmedServers"));
}

// Nine values are bound by position; a new column needs a change in the struct, in the statement
// and here, at the same place in the order.
base::Status ServerQueries::InsertTool(const Ctx& ctx, const InsertToolParams& p) {
  return Exec(*db_, ctx, Sql("InsertTool"), p.id, p.server_id, p.name, p.description, p.input_schema, p.classification,
              p.class_source, p.readonly_hint, p.destructive_hint);
}

base::Result<std::vector<Tool>> ServerQueries::ListToolsByServer(const Ctx& ctx, sv serverId) {
  return Many<Tool>(*db_, ctx, Sql("ListToolsByServer"), serverId);
}

// Deletes by server and not by tool. To replace a server's tools, call this before the InsertTool
// calls, since afterwards it would remove the new rows too.
base::Status ServerQueries::DeleteToolsByServer(const Ctx& ctx, sv serverId) {
  return Exec(*db_, ctx, Sql("DeleteToolsByServer"), serverId);
}

}  // namespace corvd::db
