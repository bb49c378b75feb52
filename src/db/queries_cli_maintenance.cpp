/*
 * Two single-statement writes over a borrowed DBTX; FillRegistryCacheName takes the new name
 * before the id of the row it fills.
 */
#include "db/queries_cli_maintenance.hpp"

#include "db/statements.hpp"
#include "db/typed.hpp"

namespace corvd::db {

base::Status CliMaintenanceQueries::DeleteRulesetToolOverridesAll(const Ctx& ctx, sv rulesetId) {
  return typed::Exec(*db_, ctx, Sql("DeleteRulesetToolOverridesAll"), rulesetId);
}

base::Status CliMaintenanceQueries::FillRegistryCacheName(const Ctx& ctx, sv name, sv id) {
  return typed::Exec(*db_, ctx, Sql("FillRegistryCacheName"), name, id);
}

}  // namespace corvd::db
