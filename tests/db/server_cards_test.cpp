// The server card's figures across the audit log, approvals, tool modes and projects.
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "db/test_store.hpp"

namespace corvd::db {
namespace {

// Checks what the server card queries gather about one server: its activity figures, the rulesets
// that mention it and the projects of its client. Servers and audit rows are inserted with raw
// SQL, while approvals, rulesets and projects are written through their own query classes on W and
// then read through ServerCardQueries on R. The constant is the id of the ruleset named "default",
// which a new store already holds, so tests use it without inserting it.
constexpr std::string_view kDefault = "00000000-0000-0000-0000-000000000000";

class ServerCardTest : public corvd::testing::StoreTest {
 protected:
  // The id doubles as the name. Both are unique in the table, so each call in a test needs a new
  // id.
  void Server(std::string_view id, std::string_view client) {
    Exec("INSERT INTO servers (id, name, client, config_path, transport) VALUES (?, ?, ?, '', 'stdio')", id, id,
         client);
  }
  // The decision and access mode are fixed, since the tests here vary only the server and the
  // time.
  void Audit(std::string_view id, std::string_view server, std::string_view createdAt) {
    Exec(
        "INSERT INTO audit_log (id, server_id, tool_name, decision, access_mode, created_at)"
        " VALUES (?, ?, 't', 'ALLOW', 'enabled', ?)",
        id, server, createdAt);
  }
};

TEST_F(ServerCardTest, StatsCountTodayPendingAndLastActivity) {
  // No server and no rows: one row of zeros and the empty text.
  auto none = R<db::ServerCardQueries>().GetServerStats(ctx_, "missing");
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_EQ(base::json::MarshalValue(*none), R"({"calls_today":0,"pending_approvals":0,"last_activity":""})");

  Server("s1", "claude");
  // Both days come from SQLite's date('now'), which is in UTC, so the midnight boundary does not
  // move with the machine's time zone.
  std::string today = Text("SELECT date('now')");
  std::string yesterday = Text("SELECT date('now', '-1 day')");
  Audit("a1", "s1", today + "T00:00:00.001Z");  // just after midnight UTC counts for today
  // Two milliseconds before a1 but on the previous day, so it is not one of today's calls.
  Audit("a2", "s1", yesterday + "T23:59:59.999Z");
  // Falls on today and is later than a1, but belongs to another server. It must change neither the
  // count nor the last activity of s1.
  Audit("a3", "other", today + "T00:00:01.000Z");
  ASSERT_TRUE(W<db::ApprovalQueries>().UpsertPendingApproval(ctx_, "CORVD-AAAA", "s1", "t", NullString(), "", "",
                                                             "2099-01-01T00:00:00Z"));
  ASSERT_TRUE(W<db::ApprovalQueries>().UpsertPendingApproval(ctx_, "CORVD-BBBB", "s1", "t", NullString(), "", "",
                                                             "2099-01-01T00:00:00Z"));
  // Approving one of the two requests takes it out of the pending count, which leaves 1.
  ASSERT_TRUE(W<db::ApprovalQueries>().UpdatePendingApprovalStatus(ctx_, "approve", "CORVD-BBBB"));

  auto st = R<db::ServerCardQueries>().GetServerStats(ctx_, "s1");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->calls_today, 1);
  EXPECT_EQ(st->pending_approvals, 1);
  EXPECT_EQ(st->last_activity, today + "T00:00:00.001Z");
}

TEST_F(ServerCardTest, RulesetRefsListEachRulesetOnceDefaultFirst) {
  Server("s1", "claude");
  auto empty = R<db::ServerCardQueries>().GetServerRulesetRefs(ctx_, "s1");
  // A server without overrides gives a present, empty list, not an absent one.
  ASSERT_TRUE(empty);
  EXPECT_EQ(base::json::MarshalValue(*empty), "[]");

  // Inserted as beta, then alpha, so the expected order cannot come from the order of insertion.
  ASSERT_TRUE(W<db::RulesetQueries>().InsertRuleset(ctx_, "rb", "beta"));
  ASSERT_TRUE(W<db::RulesetQueries>().InsertRuleset(ctx_, "ra", "alpha"));
  // The ruleset rb has two overrides for s1, on "read" and on "write", yet may be listed only
  // once.
  ASSERT_TRUE(W<db::RulesetQueries>().UpsertToolOverride(ctx_, "o1", "rb", "s1", "read", "approval"));
  ASSERT_TRUE(W<db::RulesetQueries>().UpsertToolOverride(ctx_, "o2", "rb", "s1", "write", "disabled"));
  ASSERT_TRUE(W<db::RulesetQueries>().UpsertToolOverride(ctx_, "o3", "ra", "s1", "read", "enabled"));
  ASSERT_TRUE(W<db::RulesetQueries>().UpsertToolOverride(ctx_, "o4", kDefault, "s1", "read", "enabled"));
  ASSERT_TRUE(W<db::RulesetQueries>().UpsertToolOverride(ctx_, "o5", "ra", "corvendal", "read", "enabled"));

  auto refs = R<db::ServerCardQueries>().GetServerRulesetRefs(ctx_, "s1");
  ASSERT_TRUE(refs) << refs.error().Message();
  // The default ruleset leads because of its flag: by name alone "alpha" and "beta" would come
  // before "default". The rest follow by name.
  EXPECT_EQ(base::json::MarshalValue(*refs),
            R"([{"id":"00000000-0000-0000-0000-000000000000","name":"default","is_default":1},)"
            R"({"id":"ra","name":"alpha","is_default":0},{"id":"rb","name":"beta","is_default":0}])");
}

TEST_F(ServerCardTest, ProjectsAreTheActiveOnesOfTheServersClient) {
  Server("s1", "claude");
  Server("s2", "cursor");
  // Takes two writes because the insert has no client argument; the provenance update adds it and
  // takes the id last. A failed ASSERT inside a lambda ends only the lambda, not the test.
  auto add = [&](std::string_view id, std::string_view path, std::string_view status, std::string_view client) {
    ASSERT_TRUE(W<db::ProjectQueries>().InsertProjectPath(ctx_, id, path, kDefault, status));
    ASSERT_TRUE(W<db::ProjectQueries>().UpdateProjectPathProvenance(ctx_, NullString::Of(std::string(client)),
                                                                    NullString(), id));
  };
  add("p1", "/work/b", "active", "claude");
  add("p2", "/work/a", "active", "claude");
  add("p3", "/work/draft", "draft", "claude");
  add("p4", "/work/rejected", "rejected", "claude");
  add("p5", "/work/cursor", "active", "cursor");
  // Another server of the same client does not repeat the paths.
  Server("s3", "claude");

  auto projects = R<db::ServerCardQueries>().GetServerProjects(ctx_, "s1");
  ASSERT_TRUE(projects) << projects.error().Message();
  // Projects are matched to the server through its client. The draft and rejected paths drop out,
  // as does the one for cursor, and the rest are sorted by path although /work/b was added first.
  EXPECT_EQ(base::json::MarshalValue(*projects), R"([{"path":"/work/a"},{"path":"/work/b"}])");
  auto none = R<db::ServerCardQueries>().GetServerProjects(ctx_, "missing");
  ASSERT_TRUE(none);
  EXPECT_EQ(base::json::MarshalValue(*none), "[]");
}

}  // namespace
}  // namespace corvd::db
