#include "db/queries_integrity_review.hpp"

#include "db/statements.hpp"
#include "db/typed.hpp"

namespace corvd::db {

base::Status IntegrityReviewQueries::EnableToolIfUnset(const base::Context& ctx, std::string_view id,
                                                       std::string_view rulesetId, std::string_view serverId,
                                                       std::string_view toolName) {
  return typed::Exec(*db_, ctx, Sql("EnableToolIfUnset"), id, rulesetId, serverId, toolName, rulesetId, serverId,
                     toolName);
}

}  // namespace corvd::db
