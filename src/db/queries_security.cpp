// Written by hand, without statement headers.
#include "db/queries_security.hpp"

#include "db/collect.hpp"

namespace corvd::db {

namespace {

#define CORVD_IS_BLOCK "(scanner_action = 'block' OR decision = 'DENY')"
#define CORVD_IS_REDACT "scanner_action = 'redact'"
#define CORVD_IS_APPROVAL "decision IN ('APPROVE', 'DENY')"
#define CORVD_COUNT_IF(cond) "COALESCE(SUM(CASE WHEN " cond " THEN 1 ELSE 0 END), 0)"

constexpr std::string_view kSummary = "SELECT " CORVD_COUNT_IF(CORVD_IS_BLOCK) ", " CORVD_COUNT_IF(
    CORVD_IS_REDACT) ", 0, " CORVD_COUNT_IF(CORVD_IS_APPROVAL) " FROM audit_log WHERE created_at >= ?";

constexpr std::string_view kTimeline =
    "SELECT strftime('%Y-%m-%dT%H:00:00Z', created_at) AS bucket, " CORVD_COUNT_IF(CORVD_IS_BLOCK) ", " CORVD_COUNT_IF(
        CORVD_IS_REDACT) ", " CORVD_COUNT_IF(CORVD_IS_APPROVAL) " FROM audit_log WHERE created_at >= ?"
                                                                " GROUP BY bucket ORDER BY bucket";

constexpr std::string_view kByServer =
    "SELECT server_id, " CORVD_COUNT_IF("scanner_action IN ('block', 'redact')") ", " CORVD_COUNT_IF(
        CORVD_IS_APPROVAL) ", COUNT(*) AS total_events FROM audit_log"
                           " WHERE created_at >= ? AND (scanner_action IS NOT NULL OR " CORVD_IS_APPROVAL ")"
                           " GROUP BY server_id ORDER BY total_events DESC LIMIT 10";

constexpr std::string_view kDetections =
    "SELECT id, server_id, tool_name, scanner_action, COALESCE(sensitive_patterns, '[]'), created_at"
    " FROM audit_log WHERE scanner_action IN ('block', 'redact') AND datetime(created_at) > datetime(?)"
    " ORDER BY datetime(created_at) DESC LIMIT 50";

constexpr std::string_view kUnread =
    "SELECT COUNT(*) FROM audit_log WHERE scanner_action IN ('block', 'redact') AND created_at > ?";

constexpr std::string_view kDetectionsLast24h =
    "SELECT COUNT(*) FROM audit_log"
    " WHERE scanner_action IS NOT NULL AND datetime(created_at) >= datetime('now', '-24 hours')";

constexpr std::string_view kBypassLast24h =
    "SELECT COUNT(*) FROM audit_log"
    " WHERE access_mode = 'approval-log-only' AND datetime(created_at) >= datetime('now', '-24 hours')";

constexpr std::string_view kPendingIntegrity =
    "SELECT COUNT(*) FROM tool_integrity WHERE status IN ('pending', 'changed')";

#undef CORVD_IS_BLOCK
#undef CORVD_IS_REDACT
#undef CORVD_IS_APPROVAL
#undef CORVD_COUNT_IF

// A count that reads as 0 whenever the query fails.
template <typename... A>
int64_t CountOrZero(DBTX& db, const base::Context& ctx, std::string_view sql, const A&... args) {
  auto n = typed::One<int64_t>(db, ctx, sql, args...);
  return n ? *n : 0;
}

}  // namespace

base::Result<SecuritySummaryRow> SecurityStatsQueries::GetSecuritySummary(const base::Context& ctx,
                                                                          std::string_view start) {
  return typed::One<SecuritySummaryRow>(*db_, ctx, kSummary, start);
}

base::Result<OptionalList<SecurityTimelineBucket>> SecurityStatsQueries::GetSecurityTimeline(const base::Context& ctx,
                                                                                             std::string_view start) {
  return typed::MaybeMany<SecurityTimelineBucket>(*db_, ctx, kTimeline, start);
}

base::Result<OptionalList<SecurityByServerRow>> SecurityStatsQueries::GetSecurityByServer(const base::Context& ctx,
                                                                                          std::string_view start) {
  return typed::MaybeMany<SecurityByServerRow>(*db_, ctx, kByServer, start);
}

OptionalList<ScannerDetectionRow> SecurityStatsQueries::ListScannerDetections(const base::Context& ctx,
                                                                              std::string_view since) {
  std::vector<ScannerDetectionRow> out;
  auto rows = db_->QueryContext(ctx, kDetections, since);
  if (!rows) return std::nullopt;
  while (rows->Next()) {
    ScannerDetectionRow r;
    if (rows->Scan(r)) out.push_back(std::move(r));  // an unreadable row is left out
  }
  return AbsentWhenEmpty(std::move(out));
}

int64_t SecurityStatsQueries::CountUnreadScannerDetections(const base::Context& ctx, std::string_view since) {
  return CountOrZero(*db_, ctx, kUnread, since);
}

int64_t SecurityStatsQueries::CountScannerDetectionsLast24h(const base::Context& ctx) {
  return CountOrZero(*db_, ctx, kDetectionsLast24h);
}

int64_t SecurityStatsQueries::CountBypassLast24h(const base::Context& ctx) {
  return CountOrZero(*db_, ctx, kBypassLast24h);
}

int64_t SecurityStatsQueries::CountPendingIntegrity(const base::Context& ctx) {
  return CountOrZero(*db_, ctx, kPendingIntegrity);
}

}  // namespace corvd::db
