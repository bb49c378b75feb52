// The audit log: append-only triggers, the stored chain link, the lists and the summary.
#include <gtest/gtest.h>

#include <string>

#include "base/json.hpp"
#include "db/activity_page.hpp"
#include "db/test_store.hpp"

namespace corvd::db {
namespace {

// Exercises the audit log at two levels: the query methods and the page reader for what callers
// get, and raw SQL for what the table itself enforces or fills in. Entry and Insert take the
// normal write path, while InsertAt and the direct inserts choose created_at, which the ordering,
// paging and time window tests depend on. Times are mostly relative to now, so the tests don't
// age.
class AuditTest : public corvd::testing::StoreTest {
 protected:
  // Fills the fields that the tests seldom vary. The link is built from p.id, not from id, which
  // has already been moved from; "a1" gives "sha256:a1".
  static InsertAuditEntryParams Entry(std::string id, std::string server, std::string tool, std::string decision) {
    InsertAuditEntryParams p;
    p.id = std::move(id);
    p.server_id = std::move(server);
    p.tool_name = std::move(tool);
    p.decision = std::move(decision);
    p.access_mode = "enabled";
    p.direction = "outbound";
    p.prev_hash = "sha256:" + p.id;
    return p;
  }
  // A failed ASSERT leaves only this helper, not the calling test, so later checks there still
  // run.
  void Insert(const InsertAuditEntryParams& p) {
    auto st = W<db::AuditQueries>().InsertAuditEntry(ctx_, p);
    ASSERT_TRUE(st) << st.error().Message();
  }
  // A row created at a time relative to now (a SQLite modifier), as the store would stamp it.
  void InsertAt(std::string_view id, std::string_view server, std::string_view tool, std::string_view decision,
                std::string_view modifier) {
    // Bypasses InsertAuditEntry in order to set created_at. Columns not named here, such as
    // prev_hash, take the table's defaults.
    Exec(
        "INSERT INTO audit_log (id, server_id, tool_name, decision, access_mode, created_at)"
        " VALUES (?, ?, ?, ?, 'enabled', strftime('%Y-%m-%dT%H:%M:%fZ', 'now', ?))",
        id, server, tool, decision, modifier);
  }
};

TEST_F(AuditTest, UpdateAndDeleteAreRefusedWithTheTriggerTexts) {
  auto p = Entry("a1", "srv", "read", "ALLOW");
  p.arguments = NullString::Of(R"({"path":"/x"})");
  Insert(p);

  struct Case {
    std::string sql;
    std::string message;
  };
  // Two statements pick the row by id and two address the whole table. SQLite triggers fire per
  // affected row, so the row inserted above is needed: on an empty table nothing would be refused.
  for (const Case& c :
       {Case{"UPDATE audit_log SET decision = 'DENY' WHERE id = 'a1'", "audit_log is append-only: UPDATE denied"},
        Case{"UPDATE audit_log SET prev_hash = 'x'", "audit_log is append-only: UPDATE denied"},
        Case{"DELETE FROM audit_log WHERE id = 'a1'", "audit_log is append-only: DELETE denied"},
        Case{"DELETE FROM audit_log", "audit_log is append-only: DELETE denied"}}) {
    auto r = db_->Write().ExecContext(ctx_, c.sql);
    ASSERT_FALSE(r) << c.sql;
    EXPECT_EQ(r.error().Message(), c.message) << c.sql;
  }
  // The refused statements must also have left the row as it was, including its link and
  // arguments.
  EXPECT_EQ(Text("SELECT decision || '|' || prev_hash || '|' || arguments FROM audit_log"),
            R"(ALLOW|sha256:a1|{"path":"/x"})");
  // Deleting the server leaves its rows in place (no foreign key).
  Exec("INSERT INTO servers (id, name, client, config_path, transport) VALUES ('srv', 'S', 'c', '', 'stdio')");
  Exec("DELETE FROM servers WHERE id = 'srv'");
  EXPECT_EQ(Int("SELECT COUNT(*) FROM audit_log WHERE server_id = 'srv'"), 1);
}

TEST_F(AuditTest, CreatedAtIsMillisecondUtcAndPrevHashIsStoredAsGiven) {
  auto p = Entry("a1", "srv", "read", "ALLOW");
  p.prev_hash = "sha256:0123abcd";
  p.correlation_mismatch = 1;
  p.exec_session_id = NullString::Of("exec-1");
  Insert(p);
  std::string created = Text("SELECT created_at FROM audit_log WHERE id = 'a1'");
  // 2025-03-01T14:05:09.123Z
  EXPECT_EQ(created.size(), 24u) << created;
  // GLOB must match the whole text, one digit for each [0-9], so a result of 1 fixes the length,
  // the separators and the three-digit fraction together.
  EXPECT_EQ(Int("SELECT created_at GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9]"
                ".[0-9][0-9][0-9]Z' FROM audit_log WHERE id = 'a1'"),
            1)
      << created;
  // UTC: within a few seconds of SQLite's UTC clock.
  EXPECT_LT(Int("SELECT abs(strftime('%s', 'now') - strftime('%s', created_at)) FROM audit_log"), 5);
  // The link differs from the one Entry would build, which shows that the given text is stored and
  // not worked out from the id.
  EXPECT_EQ(Text("SELECT prev_hash FROM audit_log WHERE id = 'a1'"), "sha256:0123abcd");
  EXPECT_EQ(Int("SELECT correlation_mismatch FROM audit_log WHERE id = 'a1'"), 1);
  EXPECT_EQ(Text("SELECT exec_session_id || '|' || direction FROM audit_log WHERE id = 'a1'"), "exec-1|outbound");

  // A writer that leaves the link out (the guard's own inserts) stores the genesis link.
  Exec(
      "INSERT INTO audit_log (id, server_id, tool_name, decision, access_mode, direction)"
      " VALUES ('g1', 'srv', 'access_request', 'PENDING', 'guard', 'inbound')");
  EXPECT_EQ(Text("SELECT prev_hash FROM audit_log WHERE id = 'g1'"), "sha256:GENESIS");

  // A taken id fails with the store's error.
  auto dup = W<db::AuditQueries>().InsertAuditEntry(ctx_, p);
  ASSERT_FALSE(dup);
  // p still carries the id a1. SQLite's own text comes through without a prefix, so an exact
  // comparison works.
  EXPECT_EQ(dup.error().Message(), "UNIQUE constraint failed: audit_log.id");
}

TEST_F(AuditTest, RowsOfOneMillisecondKeepTheirInsertionOrder) {
  // One statement: every row gets the same 'now'.
  Exec(
      "INSERT INTO audit_log (id, server_id, tool_name, decision, access_mode)"
      " SELECT 'r' || value, 'srv', 't', 'ALLOW', 'enabled' FROM (SELECT 3 AS value UNION ALL SELECT 1"
      " UNION ALL SELECT 2)");
  // Confirms that the three times really are equal; otherwise the order check below would prove
  // nothing about ties.
  EXPECT_EQ(Int("SELECT COUNT(DISTINCT created_at) FROM audit_log"), 1);
  // The ids were inserted as 3, 1, 2, so sorting by id would give r1,r2,r3 and fail here. Only
  // rowid tells rows of one millisecond apart.
  EXPECT_EQ(Text("SELECT group_concat(id, ',') FROM (SELECT id FROM audit_log ORDER BY rowid)"), "r3,r1,r2");
}

TEST_F(AuditTest, ListAuditEntriesNewestFirstWithoutOrganisation) {
  auto empty = R<db::AuditQueries>().ListAuditEntries(ctx_, 10);
  ASSERT_TRUE(empty);
  EXPECT_EQ(base::json::MarshalValue(*empty), "[]");

  InsertAt("old", "s1", "t", "ALLOW", "-2 hours");
  InsertAt("new", "s1", "t", "DENY", "-1 minutes");
  auto p = Entry("mid", "s2", "t", "ALLOW");
  p.org_subdomain = NullString::Of("acme");
  p.agent_pwd = NullString::Of("/home/u/p");
  Exec(
      "INSERT INTO audit_log (id, server_id, tool_name, decision, access_mode, org_subdomain, agent_pwd, created_at)"
      " VALUES ('mid', 's2', 't', 'ALLOW', 'enabled', 'acme', '/home/u/p', strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-1 "
      "hours'))");

  // The ages are two hours, one minute and one hour, so a limit of 2 keeps new and mid and drops
  // old, although old was inserted first.
  auto rows = R<db::AuditQueries>().ListAuditEntries(ctx_, 2);
  ASSERT_TRUE(rows) << rows.error().Message();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].id, "new");
  EXPECT_EQ((*rows)[1].id, "mid");
  EXPECT_EQ((*rows)[1].agent_pwd, NullString::Of("/home/u/p"));
  // The stored row does hold "acme", so an unset value in this list doesn't mean that the row has
  // no organisation.
  EXPECT_FALSE((*rows)[1].org_subdomain.Valid);  // not read by this statement

  auto json = base::json::MarshalValue((*rows)[1]);
  // Only the start and the end are compared, because created_at in between changes with each run.
  EXPECT_TRUE(
      json.starts_with(R"({"id":"mid","server_id":"s2","tool_name":"t","arguments":{"String":"","Valid":false},)"))
      << json;
  EXPECT_TRUE(json.ends_with(R"("org_subdomain":{"String":"","Valid":false}})")) << json;
}

TEST_F(AuditTest, FilteredListAppliesOnlyTheFiltersGiven) {
  // Ages rise from a to d, so newest first is alphabetical and each expected string below can be
  // read off directly.
  InsertAt("a", "s1", "t", "ALLOW", "-10 seconds");
  InsertAt("b", "s1", "t", "DENY", "-20 seconds");
  InsertAt("c", "s2", "t", "DENY", "-30 seconds");
  Exec(
      "INSERT INTO audit_log (id, server_id, tool_name, decision, access_mode, org_subdomain, created_at)"
      " VALUES ('d', 's2', 't', 'ALLOW', 'enabled', 'acme', strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-40 seconds'))");

  std::string before = Text("SELECT created_at FROM audit_log WHERE id = 'b'");
  struct Case {
    ListAuditEntriesFilteredParams p;
    std::string want;
  };
  // The values are server, decision, organisation, upper time bound and limit; an empty string
  // turns its filter off. Cutting the time to 19 characters drops the fraction, so 14:05:09.123Z
  // becomes 14:05:09+00:00. That is still well after c, which is ten seconds older than b. A bound
  // that is no time gives no rows and no error.
  const Case cases[] = {
      {{"", "", "", "", 101}, "a,b,c,d"},
      {{"", "", "", "", 2}, "a,b"},
      {{"s1", "", "", "", 10}, "a,b"},
      {{"", "DENY", "", "", 10}, "b,c"},
      {{"s2", "DENY", "", "", 10}, "c"},
      {{"", "", "acme", "", 10}, "d"},
      {{"", "", "", before, 10}, "c,d"},                           // strictly before b
      {{"", "", "", before.substr(0, 19) + "+00:00", 10}, "c,d"},  // the same time in another form
      {{"nobody", "", "", "", 10}, ""},
      {{"", "", "", "not a time", 10}, ""},
  };
  for (const auto& c : cases) {
    auto rows = R<db::AuditQueries>().ListAuditEntriesFiltered(ctx_, c.p);
    ASSERT_TRUE(rows) << rows.error().Message();
    std::string got;
    // There are two layers: the outer result carries an error, the inner one is absent when
    // nothing matched. It must be tested before it is looped over.
    if (*rows) {
      for (const auto& r : **rows) got += (got.empty() ? "" : ",") + r.id;
    }
    EXPECT_EQ(got, c.want) << c.p.server_id << "/" << c.p.decision << "/" << c.p.org_subdomain << "/" << c.p.before;
    // With no match this list is written as null, unlike ListAuditEntries, which gives [].
    if (c.want.empty()) {
      EXPECT_EQ(base::json::MarshalValue(*rows), "null");
    }
  }
}

TEST_F(AuditTest, FilteredListReturnsTheNewestOfManyRows) {
  auto tx = db_->Write().BeginTx(ctx_);
  ASSERT_TRUE(tx);
  for (int i = 0; i < 150; ++i) {
    // Row i is 150 - i seconds old, so r0 is the oldest at 150 seconds and r149 the newest at one
    // second.
    auto r = (*tx)->ExecContext(ctx_,
                                "INSERT INTO audit_log (id, server_id, tool_name, decision, access_mode, created_at)"
                                " VALUES (?, 's', 't', 'ALLOW', 'enabled', strftime('%Y-%m-%dT%H:%M:%fZ', 'now', ?))",
                                "r" + std::to_string(i), "-" + std::to_string(150 - i) + " seconds");
    ASSERT_TRUE(r);
  }
  ASSERT_TRUE((*tx)->Commit());
  auto rows = R<db::AuditQueries>().ListAuditEntriesFiltered(ctx_, {"", "", "", "", 101});
  ASSERT_TRUE(rows && *rows);
  ASSERT_EQ((*rows)->size(), 101u);
  EXPECT_EQ((*rows)->front().id, "r149");
  // From r149 down to r49 is 149 - 49 + 1 = 101 rows, exactly the limit.
  EXPECT_EQ((*rows)->back().id, "r49");
}

TEST_F(AuditTest, PagesNeverSplitRowsOfOneTime) {
  // Newest first: two rows of one millisecond, three of another in the same second, one in
  // that second alone, then two of one older millisecond.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"o1", "2026-03-01T10:00:03.000Z"}, {"o2", "2026-03-01T10:00:03.000Z"}, {"s1", "2026-03-01T10:00:04.100Z"},
      {"m1", "2026-03-01T10:00:04.500Z"}, {"m2", "2026-03-01T10:00:04.500Z"}, {"m3", "2026-03-01T10:00:04.500Z"},
      {"n1", "2026-03-01T10:00:05.000Z"}, {"n2", "2026-03-01T10:00:05.000Z"}};
  for (const auto& [id, at] : rows)
    Exec(
        "INSERT INTO audit_log (id, server_id, tool_name, decision, access_mode, created_at)"
        " VALUES (?, 's', 't', 'ALLOW', 'enabled', ?)",
        id, at);
  const std::string order = "n2,n1,m3,m2,m1,s1,o2,o1";
  // There are eight rows, so the limits run from one row a page to one more than the table holds.
  for (int64_t limit = 1; limit <= 9; ++limit) {
    std::string got, before, pages;
    // The bound stops a cursor that fails to advance from looping forever; the repeated ids would
    // then fail the order check.
    for (int guard = 0; guard < 20; ++guard) {
      auto page = ReadActivityPage(db_->Read(), ctx_, {"", "", "", before, limit});
      ASSERT_TRUE(page) << page.error().Message();
      // Must come before back() is called below, which is undefined on an empty vector.
      ASSERT_FALSE(page->rows.empty()) << limit;
      for (const auto& r : page->rows) got += (got.empty() ? "" : ",") + r.id;
      pages += std::to_string(page->rows.size());
      if (!page->hasMore) break;
      // The next page takes only rows strictly older than this time. If a page ended inside a run
      // of equal times, the rest of that run would be skipped for good, which is why runs must
      // stay whole.
      before = page->rows.back().created_at;
    }
    EXPECT_EQ(got, order) << "limit " << limit;
    if (limit == 2) {
      // The pages are n2,n1, then m3,m2,m1, then s1, then o2,o1. s1 stands alone because adding o2
      // would split the last pair.
      EXPECT_EQ(pages, "2312") << "a run longer than the page is served whole";
    }
    if (limit == 3) {
      // The first page stops at two, since a third row would cut into the m run. The m run fills
      // the second page, and s1,o2,o1 fill the third.
      EXPECT_EQ(pages, "233");
    }
  }
}

TEST_F(AuditTest, SummaryWindowComparesTimesNotTexts) {
  // Nothing in the window: zero calls, absent blocked count, no most active server.
  InsertAt("old", "s1", "t", "DENY", "-30 hours");
  auto sum = R<db::AuditQueries>().GetAuditSummary(ctx_, "-24 hours");
  ASSERT_TRUE(sum) << sum.error().Message();
  EXPECT_EQ(sum->total_calls, 0);
  // The blocked count is absent here, not a valid zero, so a reader has to look at Valid before
  // using the number.
  EXPECT_FALSE(sum->blocked_calls.Valid);
  EXPECT_EQ(base::json::MarshalValue(*sum), R"({"total_calls":0,"blocked_calls":{"Float64":0,"Valid":false}})");
  auto most = R<db::AuditQueries>().GetMostActiveServer(ctx_, "-24 hours");
  // Having no most active server is reported as a no-rows error that callers must tell apart from
  // a real failure, while the denied tools simply come back as an empty list.
  ASSERT_FALSE(most);
  EXPECT_TRUE(IsNoRows(most.error()));
  auto top = R<db::AuditQueries>().GetTopDeniedTools(ctx_, "-24 hours");
  ASSERT_TRUE(top);
  EXPECT_EQ(base::json::MarshalValue(*top), "[]");

  InsertAt("in1", "s1", "read", "DENY", "-23 hours");
  InsertAt("in2", "s2", "read", "DENY", "-1 hours");
  InsertAt("in3", "s2", "write", "ALLOW", "-2 hours");
  InsertAt("in4", "s2", "write", "DENY", "-3 hours");
  // A result the scanner blocked counts as blocked, as the security monitor counts it.
  Exec(
      "INSERT INTO audit_log (id, server_id, tool_name, decision, access_mode, scanner_action, created_at)"
      " VALUES ('in5', 's2', 'write', 'ALLOW', 'enabled', 'block', strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-4 hours'))");
  sum = R<db::AuditQueries>().GetAuditSummary(ctx_, "-24 hours");
  ASSERT_TRUE(sum);
  EXPECT_EQ(sum->total_calls, 5);
  // The denied rows in1, in2 and in4 make three, and in5 adds the fourth although its decision is
  // ALLOW. The row that is 30 hours old stays out of both counts.
  EXPECT_EQ(sum->blocked_calls, NullFloat64::Of(4));
  most = R<db::AuditQueries>().GetMostActiveServer(ctx_, "-24 hours");
  ASSERT_TRUE(most);
  EXPECT_EQ(most->server_id, "s2");
  // in2 to in5 belong to s2, and allowed calls count here as well as denied ones.
  EXPECT_EQ(most->call_count, 4);
  top = R<db::AuditQueries>().GetTopDeniedTools(ctx_, "-24 hours");
  ASSERT_TRUE(top);
  // write has one denial, from in4. The scanner's block in in5 raises the blocked total above but
  // isn't a denial in this list.
  EXPECT_EQ(base::json::MarshalValue(*top),
            R"([{"tool_name":"read","deny_count":2},{"tool_name":"write","deny_count":1}])");
}

TEST_F(AuditTest, TopDeniedToolsAreAtMostFive) {
  for (int t = 0; t < 7; ++t) {
    // Tool t gets t + 1 denials, from one for tool0 to seven for tool6, so no two tools tie and
    // the order is fixed.
    for (int n = 0; n <= t; ++n) {
      InsertAt("t" + std::to_string(t) + "-" + std::to_string(n), "s", "tool" + std::to_string(t), "DENY",
               "-1 minutes");
    }
  }
  auto top = R<db::AuditQueries>().GetTopDeniedTools(ctx_, "-24 hours");
  ASSERT_TRUE(top);
  ASSERT_EQ(top->size(), 5u);
  EXPECT_EQ((*top)[0].tool_name, "tool6");
  EXPECT_EQ((*top)[0].deny_count, 7);
  // The last of the five is tool2 with three denials; tool1 and tool0, with two and one, are cut
  // off.
  EXPECT_EQ((*top)[4].tool_name, "tool2");
}

}  // namespace
}  // namespace corvd::db
