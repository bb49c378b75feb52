// Server statements outside the generated pattern: a list that skips what it cannot read, a
// lookup with defaults, and the rows the daemon seeds for itself.
#include "db/queries_servers.hpp"
#include "db/statements.hpp"

namespace corvd::db {

// The return type has no room for an error, so an empty list can mean either that no server
// matches or that the query failed.
std::vector<std::string> ServerQueries::ListNeverConnectedServerIDs(const Ctx& ctx) {
  auto rows = typed::ReadableRows<std::string>(*db_, ctx, Sql("ListNeverConnectedServerIDs"));
  if (!rows) return {};
  // The move is needed because rows->rows is a member and not a local variable; a plain return
  // would copy the strings.
  return std::move(rows->rows);
}

std::vector<std::string> ServerQueries::ListUncheckedServerIDs(const Ctx& ctx) {
  auto rows = typed::ReadableRows<std::string>(*db_, ctx, Sql("ListUncheckedServerIDs"));
  if (!rows) return {};
  return std::move(rows->rows);
}

// There are two kinds of absence: an unknown id is the no-rows error, while a known server without
// a type is a success that holds NULL.
base::Result<NullString> ServerQueries::GetServerType(const Ctx& ctx, sv id) {
  return typed::One<NullString>(*db_, ctx, Sql("GetServerType"), id);
}

// One id fills two placeholders, so both arguments must stay although they look redundant.
base::Status ServerQueries::EnsureNativeToolsServer(const Ctx& ctx, sv id) {
  return typed::Exec(*db_, ctx, Sql("EnsureNativeToolsServer"), id, id);
}

// Has no parameter for a new name, which the statement must supply itself. It needs the row from
// EnsureNativeToolsServer to exist.
base::Status ServerQueries::RenameNativeToolsServer(const Ctx& ctx, sv id, sv oldName) {
  return typed::Exec(*db_, ctx, Sql("RenameNativeToolsServer"), id, oldName);
}

// The server id and name are bound first as values and again in fifth and sixth place, which the
// once-per-pair check needs. Dropping the second pair would leave two of the six placeholders
// without a value.
base::Status ServerQueries::EnsureNativeTool(const Ctx& ctx, sv serverId, sv name, sv description, sv classification) {
  return typed::Exec(*db_, ctx, Sql("EnsureNativeTool"), serverId, name, description, classification, serverId, name);
}

base::Status ServerQueries::SetCorvendalServerCommand(const Ctx& ctx, sv command, sv args) {
  return typed::Exec(*db_, ctx, Sql("SetCorvendalServerCommand"), command, args);
}

base::Result<ServerRouting> GetServerRoutingMode(const base::Context& ctx, DBTX& pool, std::string_view serverId) {
  auto r = typed::One<ServerRouting>(pool, ctx, Sql("GetServerRoutingMode"), serverId);
  // Only a missing row becomes the defaults; other errors pass through. The !r test comes first
  // because error() may be read only when there is no value.
  if (!r && IsNoRows(r.error())) return ServerRouting{};
  return r;
}

}  // namespace corvd::db
