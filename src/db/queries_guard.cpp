#include "db/queries_guard.hpp"

#include "db/statements.hpp"

namespace corvd::db {

base::Result<int64_t> GuardQueries::GetGuardListenPort(const base::Context& ctx, std::string_view serverId) {
  return typed::One<int64_t>(*db_, ctx, Sql("GetGuardListenPort"), serverId);
}

}  // namespace corvd::db
