// Pending approvals: first insert and first decision win, the lists and the event types.
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "db/test_store.hpp"

namespace corvd::db {
namespace {

// Runs the approval queries against a test store: rows are written through W or raw SQL, then read
// back through R, Text or Int. The common rule is that a ref names one row. A repeated insert or a
// late decision reports success and leaves the stored row alone, so the tests compare contents as
// well as results.
class ApprovalTest : public corvd::testing::StoreTest {
 protected:
  // Joins the refs in row order, so one string comparison checks both which rows came back and
  // their order. An empty list gives an empty string.
  std::string Refs(const std::vector<PendingApproval>& rows) {
    std::string out;
    for (const auto& r : rows) out += (out.empty() ? "" : ",") + r.ref;
    return out;
  }
};

TEST_F(ApprovalTest, ParkingTheSameRefTwiceKeepsTheFirstCall) {
  ASSERT_TRUE(W<db::ApprovalQueries>().UpsertPendingApproval(
      ctx_, "CORVD-AB12", "s1", "write", NullString::Of(R"({"a":1})"), "r1", "claude", "2099-01-01T00:05:00Z"));
  // Arguments, ruleset, client and expiry all differ from the first call, so even a partial
  // overwrite would show below. The ignored call still returns success.
  ASSERT_TRUE(W<db::ApprovalQueries>().UpsertPendingApproval(
      ctx_, "CORVD-AB12", "s1", "write", NullString::Of(R"({"a":2})"), "r2", "cursor", "2099-02-01T00:05:00Z"));
  auto rows = R<db::ApprovalQueries>().ListPendingApprovals(ctx_);
  ASSERT_TRUE(rows) << rows.error().Message();
  ASSERT_EQ(rows->size(), 1u);
  const auto& r = rows->front();
  EXPECT_EQ(r.arguments, NullString::Of(R"({"a":1})"));
  EXPECT_EQ(r.ruleset_id, "r1");
  EXPECT_EQ(r.client_id, "claude");
  EXPECT_EQ(r.expires_at, "2099-01-01T00:05:00Z");
  EXPECT_EQ(r.status, "pending");
  // The caller passes no event type to this insert, so the value comes from the store.
  EXPECT_EQ(r.event_type, "outbound_call");
  EXPECT_FALSE(r.decided_at.Valid);
  // Ten characters for the date, one for the T, eight for the time and one for the Z make 20.
  EXPECT_EQ(r.created_at.size(), 20u) << r.created_at;  // RFC 3339 to the second, "Z"
  // The row type's own member order, not the statement's.
  std::string json = base::json::MarshalValue(r);
  // The creation time is spliced in from the row because the clock sets it. Arguments stay an
  // escaped string instead of becoming nested JSON, and an unset decided_at is still written, with
  // Valid false.
  EXPECT_EQ(
      json,
      R"({"ref":"CORVD-AB12","server_id":"s1","tool_name":"write","arguments":{"String":"{\"a\":1}","Valid":true},)"
      R"("ruleset_id":"r1","client_id":"claude","event_type":"outbound_call","status":"pending","created_at":")" +
          r.created_at + R"(","expires_at":"2099-01-01T00:05:00Z","decided_at":{"String":"","Valid":false}})");
}

TEST_F(ApprovalTest, FirstDecisionWins) {
  ASSERT_TRUE(W<db::ApprovalQueries>().UpsertPendingApproval(ctx_, "CORVD-0001", "s1", "t", NullString(), "", "",
                                                             "2099-01-01T00:00:00Z"));
  ASSERT_TRUE(W<db::ApprovalQueries>().UpdatePendingApprovalStatus(ctx_, "approve", "CORVD-0001"));
  // Kept for the comparison after the two later updates, which must leave this exact time in
  // place.
  std::string decided = Text("SELECT decided_at FROM pending_approvals WHERE ref = 'CORVD-0001'");
  EXPECT_EQ(decided.size(), 24u) << decided;  // milliseconds and "Z"
  EXPECT_EQ(decided.back(), 'Z');

  // A time-out after the decision changes nothing, nor does a missing ref.
  ASSERT_TRUE(W<db::ApprovalQueries>().UpdatePendingApprovalStatus(ctx_, "timeout", "CORVD-0001"));
  ASSERT_TRUE(W<db::ApprovalQueries>().UpdatePendingApprovalStatus(ctx_, "deny", "CORVD-NONE"));
  // In SQL, joining with NULL gives NULL, so this also needs decided_at to be set. Since both
  // updates above returned success, a caller can't tell from the result whether its decision was
  // the one stored.
  EXPECT_EQ(Text("SELECT status || '|' || decided_at FROM pending_approvals WHERE ref = 'CORVD-0001'"),
            "approve|" + decided);
  auto pending = R<db::ApprovalQueries>().ListPendingApprovals(ctx_);
  ASSERT_TRUE(pending);
  // The decided row has left the pending list, and an empty list is written as [] and not as null.
  EXPECT_EQ(base::json::MarshalValue(*pending), "[]");
}

TEST_F(ApprovalTest, ListsOrderPendingOldestFirstAndDecisionsLatestFirst) {
  // Pending rows with creation times of our own, to fix their order.
  for (auto [ref, age] :
       {std::pair{"P-new", "-1 minutes"}, std::pair{"P-old", "-3 minutes"}, std::pair{"P-mid", "-2 minutes"}}) {
    // The rows go in as new, old, mid, which is neither rising nor falling by age. Neither
    // insertion order nor its reverse can therefore give the wanted list.
    Exec(
        "INSERT INTO pending_approvals (ref, server_id, tool_name, created_at)"
        " VALUES (?, 's', 't', strftime('%Y-%m-%dT%H:%M:%SZ', 'now', ?))",
        ref, age);
  }
  auto pending = R<db::ApprovalQueries>().ListPendingApprovals(ctx_);
  ASSERT_TRUE(pending);
  EXPECT_EQ(Refs(*pending), "P-old,P-mid,P-new");

  for (auto [ref, age] :
       {std::pair{"D-1", "-3 seconds"}, std::pair{"D-3", "-1 seconds"}, std::pair{"D-2", "-2 seconds"}}) {
    Exec(
        "INSERT INTO pending_approvals (ref, server_id, tool_name, status, decided_at)"
        " VALUES (?, 's', 't', 'deny', strftime('%Y-%m-%dT%H:%M:%fZ', 'now', ?))",
        ref, age);
  }
  // Three decisions exist, so the limit of 2 cuts off D-1, the oldest. The three pending rows from
  // above are still in the table and must not appear.
  auto recent = R<db::ApprovalQueries>().ListRecentDecisions(ctx_, 2);
  ASSERT_TRUE(recent);
  EXPECT_EQ(Refs(*recent), "D-3,D-2");
  // A limit of zero means no rows; it doesn't mean unlimited.
  auto empty = R<db::ApprovalQueries>().ListRecentDecisions(ctx_, 0);
  ASSERT_TRUE(empty);
  EXPECT_EQ(base::json::MarshalValue(*empty), "[]");
}

TEST_F(ApprovalTest, InboundEventsAndScannerDetections) {
  std::string ref = "inbound:s1:read";
  std::string args = R"({"prev_description":"a","current_description":"b","prev_schema":"{}","current_schema":"{}"})";
  ASSERT_TRUE(W<db::ApprovalQueries>().InsertInboundEvent(ctx_, ref, "s1", "read", NullString::Of(args),
                                                          "2099-01-01T00:00:00Z"));
  // A second change of the same tool adds nothing while the row exists, decided or not.
  ASSERT_TRUE(W<db::ApprovalQueries>().UpdatePendingApprovalStatus(ctx_, "approve", ref));
  ASSERT_TRUE(W<db::ApprovalQueries>().InsertInboundEvent(ctx_, ref, "s1", "read", NullString::Of("{}"),
                                                          "2099-02-01T00:00:00Z"));
  // The count has no WHERE clause, so it relies on this test having started with an empty table.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM pending_approvals"), 1);
  EXPECT_EQ(Text("SELECT arguments FROM pending_approvals"), args);
  // After the row is settled and deleted, the next change adds one.
  ASSERT_TRUE(W<db::ApprovalQueries>().DeletePendingApprovalByRef(ctx_, ref));
  ASSERT_TRUE(W<db::ApprovalQueries>().DeletePendingApprovalByRef(ctx_, ref));  // a missing ref is no error
  ASSERT_TRUE(W<db::ApprovalQueries>().InsertInboundEvent(ctx_, ref, "s1", "read", NullString::Of("{}"),
                                                          "2099-02-01T00:00:00Z"));
  // The empty places between the bars show that ruleset and client are stored as empty text, since
  // a NULL would turn the whole result into NULL. The status is pending again: nothing of the
  // approved row carries over.
  EXPECT_EQ(Text("SELECT status || '|' || ruleset_id || '|' || client_id || '|' || event_type || '|' || arguments"
                 " FROM pending_approvals WHERE ref = 'inbound:s1:read'"),
            "pending|||inbound_tool_change|{}");

  ASSERT_TRUE(W<db::ApprovalQueries>().InsertScannerDetection(ctx_, "CORVD-SCAN", "s2", "fetch", NullString(), "r9",
                                                              "2099-01-01T00:00:00Z"));
  // The same ref with another server, tool and ruleset is ignored, so the check below still finds
  // s2 and r9.
  ASSERT_TRUE(W<db::ApprovalQueries>().InsertScannerDetection(ctx_, "CORVD-SCAN", "s3", "other", NullString(), "r8",
                                                              "2099-01-01T00:00:00Z"));
  EXPECT_EQ(Text("SELECT server_id || '|' || ruleset_id || '|' || client_id || '|' || event_type"
                 " FROM pending_approvals WHERE ref = 'CORVD-SCAN'"),
            "s2|r9||scanner_detection");

  // An event type outside the three is refused by the table.
  auto bad = db_->Write().ExecContext(
      ctx_, "INSERT INTO pending_approvals (ref, server_id, tool_name, event_type) VALUES ('x', 's', 't', 'other')");
  ASSERT_FALSE(bad);
  // Only part of the message is compared, because SQLite adds the failed constraint after these
  // words.
  EXPECT_NE(bad.error().Message().find("CHECK constraint failed"), std::string::npos) << bad.error().Message();
}

}  // namespace
}  // namespace corvd::db
