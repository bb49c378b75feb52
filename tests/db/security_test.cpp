// Security statistics over the audit log and the detection counters.
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "db/test_store.hpp"

namespace corvd::db {
namespace {

// Checks the security statistics by inserting audit rows with a chosen decision, scanner action
// and time, then comparing the query results with exact counts or JSON. Rows with fixed timestamps
// go in through Row; rows whose age is counted from now go through RowAgo, which lets SQLite work
// out the time and then calls Row. Queries over a period take its start as ISO text, while the
// 24-hour counters use the current time. The last test drops tables to show which queries turn a
// failure into zero or an absent list and which hand the error back.
class SecurityTest : public corvd::testing::StoreTest {
 protected:
  // One audit row with the fields the statistics read.
  void Row(std::string_view id, std::string_view server, std::string_view decision, const NullString& scanner,
           std::string_view createdAt, std::string_view accessMode = "enabled") {
    // The tool name is fixed because these statistics do not depend on it. Columns left out here
    // take their schema defaults, which is how the detection list later reads "[]" for the
    // patterns.
    Exec(
        "INSERT INTO audit_log (id, server_id, tool_name, decision, access_mode, scanner_action, created_at)"
        " VALUES (?, ?, 't', ?, ?, ?, ?)",
        id, server, decision, accessMode, scanner, createdAt);
  }
  // The modifier is a SQLite time modifier such as "-23 hours". The format gives milliseconds and
  // a closing Z, the same shape as the literal times passed to Row, so text order is also time
  // order.
  void RowAgo(std::string_view id, std::string_view server, std::string_view decision, const NullString& scanner,
              std::string_view modifier, std::string_view accessMode = "enabled") {
    // The modifier is pasted between single quotes in the statement, so it must not contain a
    // quote itself.
    Row(id, server, decision, scanner,
        Text("SELECT strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '" + std::string(modifier) + "')"), accessMode);
  }
  // Gives a present scanner action. A row on which the scanner took no action passes NullString()
  // instead, which is stored as NULL.
  static NullString S(std::string s) { return NullString::Of(std::move(s)); }
};

TEST_F(SecurityTest, EmptyPeriodGivesZerosAndAbsentLists) {
  // The only row lies before the period, so the zeros below come from the time filter and not just
  // from an empty table.
  Row("old", "s", "DENY", S("block"), "2020-01-01T00:00:00.000Z");
  auto sum = R<db::SecurityStatsQueries>().GetSecuritySummary(ctx_, "2025-01-01T00:00:00Z");
  ASSERT_TRUE(sum) << sum.error().Message();
  EXPECT_EQ(base::json::MarshalValue(*sum),
            R"({"threats_blocked":0,"secrets_protected":0,"tools_reviewed":0,"approvals_required":0})");
  // Success and presence are separate here: the first check only says that the query ran. The list
  // inside is absent, which is written as null and not as [].
  auto tl = R<db::SecurityStatsQueries>().GetSecurityTimeline(ctx_, "2025-01-01T00:00:00Z");
  ASSERT_TRUE(tl);
  EXPECT_EQ(base::json::MarshalValue(*tl), "null");
  auto by = R<db::SecurityStatsQueries>().GetSecurityByServer(ctx_, "2025-01-01T00:00:00Z");
  ASSERT_TRUE(by);
  EXPECT_FALSE(by->has_value());
}

TEST_F(SecurityTest, ClassifiesEachRowTheSameWayEverywhere) {
  const std::string day = "2025-03-01T";
  Row("deny-block", "s1", "DENY", S("block"), day + "09:10:00.000Z");  // a block and an approval event
  Row("redact", "s1", "ALLOW", S("redact"), day + "09:50:00.000Z");
  Row("log", "s2", "ALLOW", S("log"), day + "10:05:00.000Z");  // only counts in total_events
  Row("approve", "s2", "APPROVE", NullString(), day + "10:20:00.000Z");
  Row("plain", "s3", "ALLOW", NullString(), day + "11:00:00.000Z");  // a bucket of zeros, no server row
  // One millisecond before the period starts. If it slipped in, threats_blocked would be 2 and
  // approvals_required 3.
  Row("before", "s1", "DENY", S("block"), "2025-02-28T23:59:59.999Z");

  // One row can feed several figures: "deny-block" is the one blocked threat and also one of the
  // two approvals, next to "approve". The ALLOW rows add no approval, and "redact" is the one
  // protected secret.
  auto sum = R<db::SecurityStatsQueries>().GetSecuritySummary(ctx_, "2025-03-01T00:00:00Z");
  ASSERT_TRUE(sum);
  EXPECT_EQ(sum->threats_blocked, 1);
  EXPECT_EQ(sum->secrets_protected, 1);
  EXPECT_EQ(sum->approvals_required, 2);
  EXPECT_EQ(sum->tools_reviewed, 0);

  auto tl = R<db::SecurityStatsQueries>().GetSecurityTimeline(ctx_, "2025-03-01T00:00:00Z");
  // The result must hold a value and the optional inside it must hold a list before the double
  // dereference below is valid.
  ASSERT_TRUE(tl && *tl);
  // Times are cut down to the hour, so 09:10 and 09:50 share the 09:00 bucket. In the 10:00 bucket
  // only the APPROVE row counts, because a "log" action is neither a block nor a redaction.
  EXPECT_EQ(base::json::MarshalValue(**tl),
            R"([{"bucket":"2025-03-01T09:00:00Z","blocks":1,"redacts":1,"approvals":1},)"
            R"({"bucket":"2025-03-01T10:00:00Z","blocks":0,"redacts":0,"approvals":1},)"
            R"({"bucket":"2025-03-01T11:00:00Z","blocks":0,"redacts":0,"approvals":0}])");

  auto by = R<db::SecurityStatsQueries>().GetSecurityByServer(ctx_, "2025-03-01T00:00:00Z");
  ASSERT_TRUE(by && *by);
  // For s1 the block and the redaction make two scanner events, and the DENY is also an approval
  // event, yet the total is 2 because it counts rows. For s2 the "log" row raises only the total.
  EXPECT_EQ(base::json::MarshalValue(**by),
            R"([{"server_id":"s1","scanner_events":2,"approval_events":1,"total_events":2},)"
            R"({"server_id":"s2","scanner_events":0,"approval_events":1,"total_events":2}])");
}

TEST_F(SecurityTest, ByServerKeepsTheTenBusiest) {
  for (int s = 0; s < 11; ++s) {
    // Server number s gets s + 1 rows, so srv0 has 1 and srv10 has 11. No two servers tie, which
    // makes the expected order certain.
    for (int n = 0; n <= s; ++n) {
      Row("r" + std::to_string(s) + "-" + std::to_string(n), "srv" + std::to_string(s), "DENY", NullString(),
          "2025-03-01T10:00:00.000Z");
    }
  }
  auto by = R<db::SecurityStatsQueries>().GetSecurityByServer(ctx_, "2025-01-01T00:00:00Z");
  ASSERT_TRUE(by && *by);
  // Eleven servers have rows and ten are returned, busiest first. The one dropped is srv0 with its
  // single row, so the list ends at srv1 with two.
  ASSERT_EQ((*by)->size(), 10u);
  EXPECT_EQ((*by)->front().server_id, "srv10");
  EXPECT_EQ((*by)->front().total_events, 11);
  EXPECT_EQ((*by)->back().server_id, "srv1");
}

TEST_F(SecurityTest, DetectionListAndUnreadCounter) {
  for (int i = 0; i < 55; ++i) {
    // Row i is 60 - i minutes old: d0 is an hour old and d54 six minutes, so a higher number is
    // newer. Odd rows are blocks and even ones redactions, and both count as detections.
    RowAgo("d" + std::to_string(i), "s", "ALLOW", S(i % 2 ? "block" : "redact"),
           "-" + std::to_string(60 - i) + " minutes");
  }
  // This is the newest row, but a "log" action is not a detection. If it were, it would head the
  // list and the counter would read 56.
  RowAgo("logged", "s", "ALLOW", S("log"), "-1 minutes");

  auto list = R<db::SecurityStatsQueries>().ListScannerDetections(ctx_, "2000-01-01T00:00:00Z");
  ASSERT_TRUE(list.has_value());
  // The list holds the 50 newest, d54 down to d5, while the counter below has no such limit and
  // reports all 55.
  ASSERT_EQ(list->size(), 50u);
  EXPECT_EQ(list->front().id, "d54");
  EXPECT_EQ(list->front().sensitive_patterns, "[]");
  EXPECT_EQ(list->back().id, "d5");
  EXPECT_EQ(R<db::SecurityStatsQueries>().CountUnreadScannerDetections(ctx_, "2000-01-01T00:00:00Z"), 55);

  // Dismissed up to a point: only later rows remain.
  std::string cut = Text("SELECT created_at FROM audit_log WHERE id = 'd49'");
  // The comparison is strict: d49 has exactly the cut time and is not counted, which leaves d50 to
  // d54.
  EXPECT_EQ(R<db::SecurityStatsQueries>().CountUnreadScannerDetections(ctx_, cut), 5);
  // Takes the fraction off the time, so "10:00:00.123Z" becomes "10:00:00Z". The row d49 must stay
  // out even with this coarser bound, although its own fraction may put it slightly later.
  auto later = R<db::SecurityStatsQueries>().ListScannerDetections(ctx_, cut.substr(0, 19) + "Z");
  ASSERT_TRUE(later.has_value());
  EXPECT_EQ(later->size(), 5u);
  EXPECT_EQ(later->back().id, "d50");
  EXPECT_FALSE(R<db::SecurityStatsQueries>().ListScannerDetections(ctx_, "2999-01-01T00:00:00Z").has_value());
}

TEST_F(SecurityTest, DetectionRowsCarryTheirPatterns) {
  // Written out in full because Row has no parameter for the patterns.
  Exec(
      "INSERT INTO audit_log (id, server_id, tool_name, decision, access_mode, scanner_action, sensitive_patterns,"
      " created_at) VALUES ('p', 's', 'fetch', 'ALLOW', 'enabled', 'redact', '[\"aws_key\"]', "
      "'2001-01-01T00:00:00.000Z')");
  auto list = R<db::SecurityStatsQueries>().ListScannerDetections(ctx_, "2000-01-01T00:00:00Z");
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 1u);
  // The patterns column is text that happens to hold JSON. It is passed on as a string with its
  // quotes escaped, not as a nested array, so a reader has to parse it a second time.
  EXPECT_EQ(base::json::MarshalValue(list->front()),
            R"({"id":"p","server_id":"s","tool_name":"fetch","scanner_action":"redact",)"
            R"("sensitive_patterns":"[\"aws_key\"]","created_at":"2001-01-01T00:00:00.000Z"})");
}

TEST_F(SecurityTest, Last24HourCountersCompareTimes) {
  RowAgo("in-scan", "s", "ALLOW", S("log"), "-23 hours");
  RowAgo("out-scan", "s", "ALLOW", S("block"), "-30 hours");
  RowAgo("no-scan", "s", "ALLOW", NullString(), "-1 hours");
  RowAgo("in-bypass", "s", "ALLOW", NullString(), "-2 hours", "approval-log-only");
  RowAgo("out-bypass", "s", "ALLOW", NullString(), "-30 hours", "approval-log-only");
  // Here a "log" action does count, unlike in the detection list: "in-scan" is the one hit. The
  // others are too old or have no scanner action.
  EXPECT_EQ(R<db::SecurityStatsQueries>().CountScannerDetectionsLast24h(ctx_), 1);
  // Only "in-bypass" has the approval-log-only mode and is less than 24 hours old.
  EXPECT_EQ(R<db::SecurityStatsQueries>().CountBypassLast24h(ctx_), 1);

  // The integrity rows refer to this server, so it is inserted before them.
  Exec("INSERT INTO servers (id, name, client, config_path, transport) VALUES ('s', 's', 'c', '', 'stdio')");
  for (auto [tool, status] :
       {std::pair{"a", "pending"}, std::pair{"b", "changed"}, std::pair{"c", "approved"}, std::pair{"d", "rejected"}}) {
    Exec("INSERT INTO tool_integrity (id, server_id, tool_name, hash, status) VALUES (?, 's', ?, 'h', ?)", tool, tool,
         status);
  }
  // Both "pending" and "changed" still wait for a decision; "approved" and "rejected" are settled
  // and do not count.
  EXPECT_EQ(R<db::SecurityStatsQueries>().CountPendingIntegrity(ctx_), 2);
}

TEST_F(SecurityTest, CountersAndDetectionListNeverFail) {
  // A store whose tables are gone: counters read 0 and the list is absent, with no error.
  Exec("DROP TRIGGER audit_log_no_delete; DROP TABLE audit_log; DROP TABLE tool_integrity");
  // These calls return a bare number or an optional list, with no room for an error. A caller
  // therefore cannot tell a failed read from a true zero.
  EXPECT_EQ(R<db::SecurityStatsQueries>().CountUnreadScannerDetections(ctx_, ""), 0);
  EXPECT_EQ(R<db::SecurityStatsQueries>().CountScannerDetectionsLast24h(ctx_), 0);
  EXPECT_EQ(R<db::SecurityStatsQueries>().CountBypassLast24h(ctx_), 0);
  EXPECT_EQ(R<db::SecurityStatsQueries>().CountPendingIntegrity(ctx_), 0);
  EXPECT_FALSE(R<db::SecurityStatsQueries>().ListScannerDetections(ctx_, "2000-01-01T00:00:00Z").has_value());
  // The statistics report theirs.
  auto sum = R<db::SecurityStatsQueries>().GetSecuritySummary(ctx_, "2000-01-01T00:00:00Z");
  // The summary returns a result that can carry an error, so a failed read is not mistaken for a
  // quiet period. The message is SQLite's own text.
  ASSERT_FALSE(sum);
  EXPECT_EQ(sum.error().Message(), "no such table: audit_log");
}

}  // namespace
}  // namespace corvd::db
