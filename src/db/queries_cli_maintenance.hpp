#pragma once
// Statements of the maintenance commands that open the store directly
// (queries/cli_maintenance.sql).
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "db/dbtx.hpp"

namespace corvd::db {

class CliMaintenanceQueries {
 public:
  using Ctx = base::Context;
  using sv = std::string_view;

  explicit CliMaintenanceQueries(DBTX& db) : db_(&db) {}

  // Every tool mode row of one ruleset, for all servers.
  base::Status DeleteRulesetToolOverridesAll(const Ctx& ctx, sv rulesetId);
  // Gives a catalogue row a display name, leaving a name that is already set.
  base::Status FillRegistryCacheName(const Ctx& ctx, sv name, sv id);

 private:
  DBTX* db_;
};

}  // namespace corvd::db
