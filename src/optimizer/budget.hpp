#pragma once
// The result budget: a result whose JSON is larger than the ruleset's budget is replaced by its
// first page and a notice, and the whole is kept in the store for corvd_read_more to page on.
#include <cstdint>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "mcp/types.hpp"

namespace corvd::db {
class DB;
}

namespace corvd::optimizer {

// Pages of stored results whose page size reads below 1.
inline constexpr int64_t kDefaultPageBytes = 32000;

// The result unchanged when its JSON fits budgetTokens (a negative budget counts as 0); else a
// single text: the first budget × 4 bytes of the JSON and the truncation notice. The whole JSON
// is stored under the notice's response id when database is given. Never fails.
mcp::CallToolResult EnforceBudget(const base::Context& ctx, std::string_view serverId, std::string_view toolName,
                                  mcp::CallToolResult result, db::DB* database, int64_t budgetTokens);

// Page n of a stored result, with the continuation notice while bytes remain; the not-found
// text for an unknown id and the past-the-end text for a page beyond the end (or below 0).
// Errors: no database, and read failures other than a missing row.
base::Result<mcp::CallToolResult> ReadMoreHandler(const base::Context& ctx, db::DB* database,
                                                  std::string_view responseId, int64_t page);

}  // namespace corvd::optimizer
