/*
 * Runs one named statement through a borrowed DBTX; its five values are all string views, so a
 * call that swaps two of them still compiles.
 */
#include "db/queries_catalogue_servers.hpp"

#include "db/statements.hpp"
#include "db/typed.hpp"

namespace corvd::db {

base::Status CatalogueServerQueries::InsertRegisteredServer(const base::Context& ctx, std::string_view id,
                                                            std::string_view name, std::string_view command,
                                                            std::string_view args, std::string_view registryId) {
  return typed::Exec(*db_, ctx, Sql("InsertRegisteredServer"), id, name, command, args, registryId);
}

}  // namespace corvd::db
