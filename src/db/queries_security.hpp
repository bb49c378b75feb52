#pragma once
// Security statistics and detection counters over the audit log and the integrity pins,
// written by hand. The statistics return their errors; the detection list and the counters
// feed badges and checks, so they never fail: an empty list or 0 stands for "cannot tell".
//
// Every statistic classifies an audit row the same way: a block is scanner_action "block" or
// decision "DENY"; a redaction is scanner_action "redact"; an approval event is decision
// "APPROVE" or "DENY".
#include <cstdint>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "db/dbtx.hpp"
#include "db/rows_security.hpp"
#include "db/typed.hpp"

namespace corvd::db {

class SecurityStatsQueries {
 public:
  explicit SecurityStatsQueries(DBTX& db) : db_(&db) {}

  // Over the rows whose created_at is at or after start (compared as text).
  base::Result<SecuritySummaryRow> GetSecuritySummary(const base::Context& ctx, std::string_view start);
  // The same rows by hour, oldest hour first. Empty is an absent list.
  base::Result<OptionalList<SecurityTimelineBucket>> GetSecurityTimeline(const base::Context& ctx,
                                                                         std::string_view start);
  // The ten servers with the most scanner or approval events. Empty is an absent list.
  base::Result<OptionalList<SecurityByServerRow>> GetSecurityByServer(const base::Context& ctx, std::string_view start);
  // Blocked or redacted results later than since (compared as times), newest first, at most
  // 50; rows that cannot be read are left out, and a failed query gives an absent list.
  OptionalList<ScannerDetectionRow> ListScannerDetections(const base::Context& ctx, std::string_view since);
  // Blocked or redacted results whose created_at is greater than since (compared as text).
  int64_t CountUnreadScannerDetections(const base::Context& ctx, std::string_view since);
  // Rows with any scanner action in the last 24 hours.
  int64_t CountScannerDetectionsLast24h(const base::Context& ctx);
  // Calls that needed approval and ran because the log-only switch was on, last 24 hours.
  int64_t CountBypassLast24h(const base::Context& ctx);
  // Integrity pins of every server that await review.
  int64_t CountPendingIntegrity(const base::Context& ctx);

 private:
  DBTX* db_;
};

}  // namespace corvd::db
