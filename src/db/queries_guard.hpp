#pragma once
// The remote guard's tables (queries/guard.sql).
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "db/dbtx.hpp"
#include "db/typed.hpp"
#include "db/types.hpp"

namespace corvd::db {

class GuardQueries {
 public:
  explicit GuardQueries(DBTX& db) : db_(&db) {}

  // The port the guard of that server listens on.
  base::Result<int64_t> GetGuardListenPort(const base::Context& ctx, std::string_view serverId);
  // Marks the guard's server row as a guard's and sets its url and name.
  base::Status SetGuardServerType(const base::Context& ctx, std::string_view url, std::string_view name,
                                  std::string_view id);
  // Inserts the guard's configuration row, or replaces its values (updated_at = now).
  base::Status UpsertGuardConfig(const base::Context& ctx, std::string_view id, std::string_view serverId,
                                 std::string_view upstreamURL, int64_t listenPort, int64_t reqPerMin, int64_t burst,
                                 std::string_view ipRulesJSON);

 private:
  DBTX* db_;
};

}  // namespace corvd::db
