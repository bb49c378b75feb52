#pragma once
// Server rows that the catalogue's registration creates (queries/catalogue_servers.sql).
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "db/dbtx.hpp"

namespace corvd::db {

class CatalogueServerQueries {
 public:
  explicit CatalogueServerQueries(DBTX& db) : db_(&db) {}

  // A "pending" stdio server of client "manual", routed directly, its access "allow"; a row
  // with the same id or name stays unchanged (INSERT OR IGNORE).
  base::Status InsertRegisteredServer(const base::Context& ctx, std::string_view id, std::string_view name,
                                      std::string_view command, std::string_view args, std::string_view registryId);

 private:
  DBTX* db_;
};

}  // namespace corvd::db
