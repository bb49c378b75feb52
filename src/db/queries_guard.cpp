/*
 * Reads a guard's port and writes its server row and configuration, each with one named statement
 * over a borrowed DBTX. The two writes are separate calls, so neither implies the other.
 */
#include "db/queries_guard.hpp"

#include "db/statements.hpp"

namespace corvd::db {

base::Result<int64_t> GuardQueries::GetGuardListenPort(const base::Context& ctx, std::string_view serverId) {
  return typed::One<int64_t>(*db_, ctx, Sql("GetGuardListenPort"), serverId);
}

base::Status GuardQueries::SetGuardServerType(const base::Context& ctx, std::string_view url, std::string_view name,
                                              std::string_view id) {
  return typed::Exec(*db_, ctx, Sql("SetGuardServerType"), url, name, id);
}

// The row's own id and the server's id are separate values. The port and both limits are adjacent
// int64_t arguments that compile in any order, and no range is checked here.
base::Status GuardQueries::UpsertGuardConfig(const base::Context& ctx, std::string_view id, std::string_view serverId,
                                             std::string_view upstreamURL, int64_t listenPort, int64_t reqPerMin,
                                             int64_t burst, std::string_view ipRulesJSON) {
  return typed::Exec(*db_, ctx, Sql("UpsertGuardConfig"), id, serverId, upstreamURL, listenPort, reqPerMin, burst,
                     ipRulesJSON);
}

}  // namespace corvd::db
