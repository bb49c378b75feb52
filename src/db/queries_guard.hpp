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

 private:
  DBTX* db_;
};

}  // namespace corvd::db
