#pragma once
// Servers the gateway finds by itself in project and client files (queries/watched_servers.sql).
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "db/dbtx.hpp"
#include "db/rows_servers.hpp"

namespace corvd::db {

class FoundServerQueries {
 public:
  explicit FoundServerQueries(DBTX& db) : db_(&db) {}

  // Inserts the row with its activation status; false when a row with its id or name is
  // already stored (nothing is written then).
  base::Result<bool> InsertFoundServer(const base::Context& ctx, const InsertServerParams& p,
                                       std::string_view activationStatus);
  // The launch columns (transport, command, args, url) of a row to what its entry says now.
  base::Status UpdateFoundServerLaunch(const base::Context& ctx, std::string_view transport, const NullString& command,
                                       const NullString& args, const NullString& url, std::string_view id);

 private:
  DBTX* db_;
};

}  // namespace corvd::db
