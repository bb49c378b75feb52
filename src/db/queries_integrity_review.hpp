#pragma once
// Statements of the integrity review (queries/integrity_review.sql).
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "db/dbtx.hpp"

namespace corvd::db {

class IntegrityReviewQueries {
 public:
  explicit IntegrityReviewQueries(DBTX& db) : db_(&db) {}

  // Writes "enabled" for the tool unless the ruleset already holds a mode for it (its own or
  // the whole server's); such a mode stays as it is.
  base::Status EnableToolIfUnset(const base::Context& ctx, std::string_view id, std::string_view rulesetId,
                                 std::string_view serverId, std::string_view toolName);

 private:
  DBTX* db_;
};

}  // namespace corvd::db
