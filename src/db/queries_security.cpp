/*
 * Reads security figures for the dashboard under two error policies. The summary, timeline and
 * per-server statistics pass a database error to the caller, while the detection list and the
 * counters swallow it and answer with an absent list or 0. The timeline is the one result put
 * together here: the query delivers single audit rows and the code folds them into hourly buckets.
 */
#include "db/queries_security.hpp"

#include "db/statements.hpp"
#include "db/typed.hpp"

namespace corvd::db {

namespace {

// A count that reads as 0 whenever the query fails.
template <typename... A>
int64_t CountOrZero(DBTX& db, const base::Context& ctx, std::string_view sql, const A&... args) {
  // A query that returns no row is an error from One, so it counts as 0 as well.
  auto n = typed::One<int64_t>(db, ctx, sql, args...);
  return n ? *n : 0;
}

}  // namespace

base::Result<SecuritySummaryRow> SecurityStatsQueries::GetSecuritySummary(const base::Context& ctx,
                                                                          std::string_view start) {
  return typed::One<SecuritySummaryRow>(*db_, ctx, Sql("GetSecuritySummary"), start);
}

base::Result<OptionalList<SecurityTimelineBucket>> SecurityStatsQueries::GetSecurityTimeline(const base::Context& ctx,
                                                                                             std::string_view start) {
  // Each row is one audit row with its hour and 0/1 counts; rows of one hour arrive together.
  std::vector<SecurityTimelineBucket> buckets;
  // If the query fails partway, the buckets built so far are dropped and only the error is
  // returned.
  auto st = typed::Each<SecurityTimelineBucket>(
      *db_, ctx, Sql("GetSecurityTimeline"),
      [&](SecurityTimelineBucket&& row) {
        // Comparing with the last bucket alone is enough because rows of one hour are adjacent; in
        // another order one hour would appear as several buckets. For example, rows 10h (1,0,1),
        // 10h (0,1,0) and 11h (1,0,0) for blocks, redacts and approvals give 10h (1,1,1) and 11h
        // (1,0,0).
        if (buckets.empty() || buckets.back().bucket != row.bucket) {
          buckets.push_back(std::move(row));
        } else {
          SecurityTimelineBucket& b = buckets.back();
          b.blocks += row.blocks;
          b.redacts += row.redacts;
          b.approvals += row.approvals;
        }
        return true;
      },
      start);
  // This check must come before the empty test, or a failure with no rows would look like a quiet
  // period.
  if (!st) return std::unexpected(st.error());
  return typed::AbsentWhenEmpty(std::move(buckets));
}

base::Result<OptionalList<SecurityByServerRow>> SecurityStatsQueries::GetSecurityByServer(const base::Context& ctx,
                                                                                          std::string_view start) {
  return typed::MaybeMany<SecurityByServerRow>(*db_, ctx, Sql("GetSecurityByServer"), start);
}

OptionalList<ScannerDetectionRow> SecurityStatsQueries::ListScannerDetections(const base::Context& ctx,
                                                                              std::string_view since) {
  // An unreadable row is left out; a failed query reads as no rows.
  auto rows = typed::ReadableRows<ScannerDetectionRow>(*db_, ctx, Sql("ListScannerDetections"), since);
  if (!rows) return std::nullopt;
  // When no row could be read, the list is empty and so absent too, the same answer as for a
  // failed query.
  return typed::AbsentWhenEmpty(std::move(rows->rows));
}

// This count can differ from the length of ListScannerDetections for the same since: that list
// stops at 50 and compares times, while this one compares text. With 60 matches the count is 60
// and the list holds 50.
int64_t SecurityStatsQueries::CountUnreadScannerDetections(const base::Context& ctx, std::string_view since) {
  return CountOrZero(*db_, ctx, Sql("CountUnreadScannerDetections"), since);
}

int64_t SecurityStatsQueries::CountScannerDetectionsLast24h(const base::Context& ctx) {
  return CountOrZero(*db_, ctx, Sql("CountScannerDetectionsLast24h"));
}

int64_t SecurityStatsQueries::CountBypassLast24h(const base::Context& ctx) {
  return CountOrZero(*db_, ctx, Sql("CountBypassLast24h"));
}

int64_t SecurityStatsQueries::CountPendingIntegrity(const base::Context& ctx) {
  return CountOrZero(*db_, ctx, Sql("CountPendingIntegrity"));
}

}  // namespace corvd::db
