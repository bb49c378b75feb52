#pragma once
// Row types of the security monitor: statistics over the audit log and the scanner
// detection list. All counts are integers, 0 (never absent) over an empty set.
#include <boost/describe.hpp>
#include <cstdint>
#include <string>

namespace corvd::db {

struct SecuritySummaryRow {
  int64_t threats_blocked = 0;
  int64_t secrets_protected = 0;
  int64_t tools_reviewed = 0;  // not computed by the store; the REST summary fills it
  int64_t approvals_required = 0;
};
BOOST_DESCRIBE_STRUCT(SecuritySummaryRow, (), (threats_blocked, secrets_protected, tools_reviewed, approvals_required))

struct SecurityTimelineBucket {
  std::string bucket;  // the hour, "YYYY-MM-DDTHH:00:00Z"
  int64_t blocks = 0;
  int64_t redacts = 0;
  int64_t approvals = 0;
};
BOOST_DESCRIBE_STRUCT(SecurityTimelineBucket, (), (bucket, blocks, redacts, approvals))

struct SecurityByServerRow {
  std::string server_id;
  int64_t scanner_events = 0;
  int64_t approval_events = 0;
  int64_t total_events = 0;
};
BOOST_DESCRIBE_STRUCT(SecurityByServerRow, (), (server_id, scanner_events, approval_events, total_events))

struct ScannerDetectionRow {
  std::string id;
  std::string server_id;
  std::string tool_name;
  std::string scanner_action;
  std::string sensitive_patterns;  // "[]" when the row has none
  std::string created_at;
};
BOOST_DESCRIBE_STRUCT(ScannerDetectionRow, (),
                      (id, server_id, tool_name, scanner_action, sensitive_patterns, created_at))

}  // namespace corvd::db
