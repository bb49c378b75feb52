#pragma once
// Statements of the integrity review (queries/integrity_review.sql).
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "db/dbtx.hpp"

namespace corvd::db {

class Pool;

class IntegrityReviewQueries {
 public:
  explicit IntegrityReviewQueries(DBTX& db) : db_(&db) {}

  // Writes "enabled" for the tool unless the ruleset already holds a mode for it (its own or
  // the whole server's); such a mode stays as it is.
  base::Status EnableToolIfUnset(const base::Context& ctx, std::string_view id, std::string_view rulesetId,
                                 std::string_view serverId, std::string_view toolName);
  // Writes mode as the review's hold on the tool, keeping the mode that stood before aside
  // (a row already held keeps the one it kept).
  base::Status HoldToolForReview(const base::Context& ctx, std::string_view id, std::string_view rulesetId,
                                 std::string_view serverId, std::string_view toolName, std::string_view mode);

 private:
  DBTX* db_;
};

// An approval of the tool: the review's hold goes (back to the mode that stood before it, else
// "enabled", else nothing beside a whole-server mode), a tool with no mode at all is enabled, and
// a mode the user set stays. One transaction on pool (the write pool).
base::Status ReleaseReviewHold(const base::Context& ctx, Pool& pool, std::string_view id, std::string_view rulesetId,
                               std::string_view serverId, std::string_view toolName);

}  // namespace corvd::db
