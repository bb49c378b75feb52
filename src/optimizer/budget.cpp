/*
 * Cuts an oversized tool result down to its first page and later serves pages of the stored whole.
 * EnforceBudget stores the full JSON under a fresh id along with the page size, and
 * ReadMoreHandler slices by that stored size, so page boundaries hold even when the budget changes
 * between the calls. Pages count from 0, and for a positive budget page 0 is the text the
 * truncated reply already showed.
 */
#include "optimizer/budget.hpp"

#include "base/json.hpp"
#include "base/strings.hpp"
#include "base/uuid.hpp"
#include "db/db.hpp"
#include "db/queries_caches.hpp"

namespace corvd::optimizer {

mcp::CallToolResult EnforceBudget(const base::Context& ctx, std::string_view serverId, std::string_view toolName,
                                  mcp::CallToolResult result, db::DB* database, int64_t budgetTokens) {
  const int64_t budget = budgetTokens < 0 ? 0 : budgetTokens;
  const std::string full = base::json::Marshal(result.Json());
  const auto length = static_cast<int64_t>(full.size());
  // A token is taken as four bytes, rounded up: 4001 bytes count as 1001 tokens, so a budget of
  // 1000 truncates. Past this line budget * 4 is less than length, so it cannot overflow.
  if (budget >= (length + 3) / 4) return result;
  const std::string id = base::NewUUIDv4();
  const int64_t page = budget * 4;
  if (database)
    (void)db::CacheQueries(database->Write()).InsertResponseOverflow(ctx, id, serverId, toolName, full, page);
  std::string text = full.substr(0, static_cast<std::size_t>(page));
  text += fmt::format(
      "\n[Corvendal: response truncated at {} tokens. Use corvd_read_more('{}', page) to retrieve remainder in "
      "{}-token pages.]",
      budget, id, budget);
  return mcp::CallToolResult::Text(text);
}

base::Result<mcp::CallToolResult> ReadMoreHandler(const base::Context& ctx, db::DB* database,
                                                  std::string_view responseId, int64_t page) {
  if (!database) return base::Fail("database not available");
  auto row = db::CacheQueries(database->Read()).GetResponseOverflow(ctx, responseId);
  if (!row) {
    if (row.error().Kind() == base::ErrorKind::NotFound)
      return mcp::CallToolResult::Text(
          fmt::format("Response ID {} not found or has expired.", base::Quote(responseId)));
    return base::WrapFail("read overflow", row.error());
  }
  // A budget of 0 stores a page size of 0, which would divide by zero below.
  const int64_t pageBytes = row->page_size_bytes < 1 ? kDefaultPageBytes : row->page_size_bytes;
  const auto total = static_cast<int64_t>(row->full_json.size());
  // A negative page, or one whose start lies past the end (checked without multiplying, which
  // could overflow), has nothing to show.
  if (page < 0 || page >= (total + pageBytes - 1) / pageBytes)
    return mcp::CallToolResult::Text(
        fmt::format("Page {} is beyond the end of the response (total {} bytes).", page, total));
  const int64_t start = page * pageBytes;
  // With 70000 bytes and 32000-byte pages, page 2 covers 64000 to 70000 and carries no notice.
  const int64_t end = std::min(total, start + pageBytes);
  std::string text = row->full_json.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
  if (total - end > 0)
    text += fmt::format("\n[{} bytes remaining. Use corvd_read_more('{}', {}) for next page.]", total - end, responseId,
                        page + 1);
  return mcp::CallToolResult::Text(text);
}

}  // namespace corvd::optimizer
