// The oversight routes in the real daemon over rows seeded into its store: the activity feed
// (paging, filters, CSV, summary, alert page), the scanner alerts and settings, the security
// monitor, the attention lists and the diagnostics.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "base/json.hpp"
#include "daemon.hpp"
#include "db/db.hpp"
#include "db/typed.hpp"

using namespace corvd::testing;
using namespace std::chrono_literals;
namespace base = corvd::base;
namespace db = corvd::db;
namespace json = boost::json;

namespace {

// One audit row as the tests seed it; created is a stored time text.
struct Row {
  // A designated initializer must name members in this order, which is why the tests put .org
  // after .created and .tool last. Members left out keep the defaults shown.
  std::string id;
  std::string server = "s";
  std::string decision = "ALLOW";
  std::string created;
  // Left unset, these four go into the row as SQL NULL, which the routes show differently from
  // text: the activity JSON gives null, the CSV an empty field.
  db::NullString reason;
  db::NullString org;
  db::NullString action;
  db::NullString patterns;
  std::string tool = "t";
};

// Makes a NullString that holds a value, for the nullable columns; a default-constructed one
// stands for NULL.
db::NullString Text(std::string s) {
  return db::NullString::Of(std::move(s));
}

// Runs a separate daemon on its own temporary home for each test and opens a second handle on the
// daemon's database file. Tests write rows straight into that file and then ask the HTTP routes
// about them, so nothing passes through the daemon's own recording of calls.
class OversightE2E : public ::testing::Test {
 protected:
  // The order matters: the daemon must be listening before the store is opened, since the tests
  // insert into tables that they never create themselves. A failed ASSERT here makes gtest skip
  // the test body but still run TearDown.
  void SetUp() override {
    daemon_ = std::make_unique<Daemon>(home_.Path());
    port_ = daemon_->WaitListening();
    // A port of zero or less means that the daemon did not come up, so its stderr is printed as
    // the reason.
    ASSERT_GT(port_, 0) << daemon_->Stderr();
    auto opened = db::Open(base::Context::Background(), home_.DataDir() + "/corvd.db");
    ASSERT_TRUE(opened) << opened.error().Message();
    store_ = std::move(*opened);
  }
  void TearDown() override {
    // The test's handle is closed before the daemon is told to stop, so that it does not hold the
    // database open during the shutdown. The exit code check makes an orderly stop on SIGTERM part
    // of each test. The null check covers a SetUp that failed before the daemon existed.
    store_.reset();
    if (daemon_) {
      daemon_->Signal(SIGTERM);
      EXPECT_EQ(daemon_->WaitExit(), 0);
    }
  }

  // Runs a statement on the write side, binding args to the question marks in order. ASSERT_TRUE
  // needs a void function and leaves only this helper: after a failed statement the test is marked
  // failed but goes on.
  template <typename... A>
  void Exec(std::string_view sql, const A&... args) {
    auto r = store_->Write().ExecContext(base::Context::Background(), sql, args...);
    ASSERT_TRUE(r) << sql << ": " << r.error().Message();
  }
  // Reads one value as text, so counts are compared as "0" rather than 0. An error comes back as a
  // string too, which then fails the caller's comparison and shows the SQL message in the output.
  template <typename... A>
  std::string Query(std::string_view sql, const A&... args) {
    auto v = db::typed::One<std::string>(store_->Read(), base::Context::Background(), sql, args...);
    return v ? *v : "error: " + v.error().Message();
  }
  // A stored time text relative to now (a SQLite modifier such as "-2 hours").
  std::string Ago(std::string_view modifier) {
    // The text has the same shape as the stored times, with a T, milliseconds and a Z, so that
    // comparing texts also compares times.
    return Query("SELECT strftime('%Y-%m-%dT%H:%M:%fZ', 'now', ?)", modifier);
  }
  // Ten minutes past the hour hoursAgo, plus seconds: rows of one hour, whatever the clock says.
  std::string InHour(int hoursAgo, int seconds) {
    // The inner strftime moves back by hours and pins the time to ten past; the outer one adds the
    // seconds. At 14:57, InHour(2, 3) gives 12:10:03.000Z. Rows a few seconds apart therefore
    // cannot fall into two hourly buckets, and their order is fixed.
    return Query("SELECT strftime('%Y-%m-%dT%H:%M:%fZ', strftime('%Y-%m-%dT%H:10:00Z', 'now', ?), ?)",
                 "-" + std::to_string(hoursAgo) + " hours", "+" + std::to_string(seconds) + " seconds");
  }

  // Stores the row with access_mode 'enabled' and leaves out the arguments column; a test that
  // needs another mode writes its own INSERT.
  void Insert(const Row& r) {
    // The values are bound in the order of the column list, not of the struct: tool comes third
    // here although it is the last member of Row.
    Exec(
        "INSERT INTO audit_log (id, server_id, tool_name, decision, deny_reason, access_mode, org_subdomain, "
        "scanner_action, sensitive_patterns, created_at) VALUES (?, ?, ?, ?, ?, 'enabled', ?, ?, ?, ?)",
        r.id, r.server, r.tool, r.decision, r.reason, r.org, r.action, r.patterns, r.created);
  }
  // The creation time is now shifted by createdModifier, for example "-8 days". Neither a
  // last-seen time nor a connection or probe state is set, so tests that need one add it with an
  // UPDATE afterwards.
  void InsertServer(const std::string& id, const std::string& name, db::NullString env = {},
                    const std::string& configPath = "", std::string_view createdModifier = "+0 seconds") {
    Exec(
        "INSERT INTO servers (id, name, client, config_path, env, created_at) VALUES (?, ?, 'e2e', ?, ?, "
        "datetime('now', ?))",
        id, name, configPath, env, createdModifier);
  }

  // Returns the reply unchecked, so that tests can look at refusals as well as successes.
  Reply Api(const std::string& method, const std::string& path, std::string body = {}) {
    return Call(port_, method, path, {}, std::move(body));
  }
  // For routes that must answer 200 with JSON. It has to return a value, so it uses EXPECT rather
  // than ASSERT; on a body that does not parse it gives a null value, on which a later at() throws
  // and ends the test.
  json::value Get(const std::string& path) {
    auto r = Api("GET", path);
    EXPECT_EQ(r.status, 200) << path << ": " << r.body;
    auto v = base::json::Parse(r.body);
    EXPECT_TRUE(v) << path << ": " << r.body;
    return v ? *v : json::value();
  }
  // The ids of a list of objects, joined with commas.
  static std::string Ids(const json::value& list, std::string_view key = "id") {
    // Joining the values checks membership and order in one comparison, as in "d3,d2,d1".
    // Something other than an array gives a text that matches no expected list; an element without
    // the key throws.
    std::string out;
    if (!list.is_array()) return "not a list";
    for (const auto& e : list.as_array()) out += (out.empty() ? "" : ",") + std::string(e.at(key).as_string());
    return out;
  }

  // Members are destroyed in reverse order, so the home directory outlives both the store handle
  // and the daemon that use it.
  TempHome home_;
  std::unique_ptr<Daemon> daemon_;
  int port_ = 0;
  std::unique_ptr<db::DB> store_;
};

// ---- activity feed ----

TEST_F(OversightE2E, ActivityPagesCarryEveryRowOnceWhenRowsShareATime) {
  // Newest first: n* share a millisecond, m* another one in the next older second, s1 is
  // alone in that second, o* share the oldest millisecond.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"o1", "2026-03-01T10:00:03.000Z"}, {"o2", "2026-03-01T10:00:03.000Z"}, {"o3", "2026-03-01T10:00:03.000Z"},
      {"s1", "2026-03-01T10:00:04.100Z"}, {"m1", "2026-03-01T10:00:04.500Z"}, {"m2", "2026-03-01T10:00:04.500Z"},
      {"m3", "2026-03-01T10:00:04.500Z"}, {"n1", "2026-03-01T10:00:05.000Z"}, {"n2", "2026-03-01T10:00:05.000Z"}};
  // Rows go in oldest first and with rising ids inside each group, while the expected list is the
  // exact reverse, so insertion order cannot pass for the right answer.
  for (const auto& [id, at] : rows) Insert({.id = id, .created = at});
  // Three rows cut at limit 3 are n2, n1, m3, which ends inside the m group. The cursor is a time
  // that m2 and m1 share with m3: taking strictly older rows would lose those two, and taking
  // equal times as well would repeat m3. Limit 2 is smaller than the m and o groups themselves.
  for (int limit : {2, 3}) {
    std::vector<std::string> seen;
    std::string before;
    // Nine rows need at most nine non-empty pages; the bound of 20 ends the loop if the cursor
    // stops moving.
    for (int page = 0; page < 20; ++page) {
      auto v = Get("/api/activity?limit=" + std::to_string(limit) + (before.empty() ? "" : "&before=" + before));
      const auto& entries = v.at("entries").as_array();
      // A page must hold something, both because back() below needs an element and because an
      // empty page would give no new cursor.
      ASSERT_FALSE(entries.empty());
      for (const auto& e : entries) seen.emplace_back(e.at("id").as_string());
      if (!v.at("has_more").as_bool()) break;
      before = std::string(entries.back().at("created_at").as_string());
    }
    // The whole sequence is compared, so a lost row, a repeated row and a wrong order all fail.
    EXPECT_EQ(seen, (std::vector<std::string>{"n2", "n1", "m3", "m2", "m1", "s1", "o3", "o2", "o1"})) << limit;
  }
}

TEST_F(OversightE2E, ActivityFiltersAndPageSizes) {
  // 600 rows of server "bulk", one a second; 101 rows of server "h", of which one is denied.
  Exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 600) "
      "INSERT INTO audit_log (id, server_id, tool_name, decision, access_mode, created_at) "
      "SELECT 'b' || i, 'bulk', 't', 'ALLOW', 'enabled', strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-' || i || ' "
      "seconds') FROM n");
  // Row h50 is the denied one, which leaves exactly 100 allowed rows: one full default page with
  // nothing after it.
  Exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 101) "
      "INSERT INTO audit_log (id, server_id, tool_name, decision, access_mode, created_at) "
      "SELECT 'h' || i, 'h', 't', CASE WHEN i = 50 THEN 'DENY' ELSE 'ALLOW' END, 'enabled', "
      "strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-2 hours', '-' || i || ' seconds') FROM n");
  // A single row with an org and a fixed id, used for the org filter and for checking a complete
  // entry below.
  Insert({.id = "org1", .server = "x", .decision = "DENY", .created = Ago("-3 hours"), .org = Text("acme")});

  // The query is appended to the route as it stands; entries and hasMore are what the reply must
  // carry.
  struct Case {
    std::string query;
    size_t entries;
    bool hasMore;
  };
  // The store holds 600 + 101 + 1 = 702 rows. A missing, zero, negative or non-numeric limit gives
  // 100, and 2000 is cut to 500. Server h has 101 rows, so has_more is true, but with
  // decision=ALLOW exactly 100 match and it must be false: a full page alone does not mean that
  // more follows.
  const Case cases[] = {
      {"", 100, true},
      {"?limit=0", 100, true},
      {"?limit=-4", 100, true},
      {"?limit=abc", 100, true},
      {"?limit=2000", 500, true},
      {"?limit=7", 7, true},
      {"?server=h", 100, true},
      {"?server=h&decision=ALLOW", 100, false},
      {"?server=h&decision=DENY", 1, false},
      {"?decision=deny", 0, false},  // the letter case counts
      {"?org=acme", 1, false},
      {"?before=yesterday", 0, false},
      {"?server=h&format=CSV", 100, true},  // only "csv" gives the CSV form
  };
  for (const auto& c : cases) {
    // Get expects status 200, so even the odd values, such as before=yesterday, must be answered
    // with a normal page rather than an error.
    auto v = Get("/api/activity" + c.query);
    ASSERT_TRUE(v.is_object()) << c.query;
    EXPECT_EQ(v.at("entries").as_array().size(), c.entries) << c.query;
    EXPECT_EQ(v.at("has_more").as_bool(), c.hasMore) << c.query;
  }
  auto denied = Get("/api/activity?org=acme").at("entries").at(0);
  // Comparing the serialized text also fixes the field names, their order and the nulls. The time
  // depends on the clock, so it is copied from the reply.
  EXPECT_EQ(base::json::Marshal(denied),
            R"({"id":"org1","server_id":"x","tool_name":"t","arguments":null,"decision":"DENY","deny_reason":null,)"
            R"("org_subdomain":"acme","created_at":")" +
                std::string(denied.at("created_at").as_string()) + "\"}");
}

TEST_F(OversightE2E, ActivityCSVQuotesFieldsAsSpreadsheetsRead) {
  // Rows r1 to r5 each carry one reason for quoting: a comma, quotes, a line break, a leading
  // space and the text \. on its own. r6 needs none and must stay bare. The times fall from r1 to
  // r6, so newest first gives the rows in this order.
  Insert({.id = "r1", .decision = "DENY", .created = "2026-03-01T10:00:06.000Z", .reason = Text("a,b")});
  Insert({.id = "r2", .decision = "DENY", .created = "2026-03-01T10:00:05.000Z", .reason = Text("say \"no\"")});
  Insert({.id = "r3", .decision = "DENY", .created = "2026-03-01T10:00:04.000Z", .reason = Text("line\nbreak")});
  Insert({.id = "r4", .decision = "DENY", .created = "2026-03-01T10:00:03.000Z", .reason = Text(" leading")});
  Insert({.id = "r5", .decision = "DENY", .created = "2026-03-01T10:00:02.000Z", .reason = Text("\\.")});
  Insert({.id = "r6", .created = "2026-03-01T10:00:01.000Z", .org = Text("acme")});
  auto r = Api("GET", "/api/activity?format=csv");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.Get("Content-Type"), "text/csv; charset=utf-8");
  EXPECT_EQ(r.headers.Get("Content-Disposition"), "attachment; filename=\"activity.csv\"");
  // Quotes inside a field are doubled, NULL becomes an empty field, and the record of r3 runs over
  // two lines because its line break is kept inside the quotes.
  EXPECT_EQ(r.body,
            "id,server_id,tool_name,decision,deny_reason,org_subdomain,created_at\n"
            "r1,s,t,DENY,\"a,b\",,2026-03-01T10:00:06.000Z\n"
            "r2,s,t,DENY,\"say \"\"no\"\"\",,2026-03-01T10:00:05.000Z\n"
            "r3,s,t,DENY,\"line\nbreak\",,2026-03-01T10:00:04.000Z\n"
            "r4,s,t,DENY,\" leading\",,2026-03-01T10:00:03.000Z\n"
            "r5,s,t,DENY,\"\\.\",,2026-03-01T10:00:02.000Z\n"
            "r6,s,t,ALLOW,,acme,2026-03-01T10:00:01.000Z\n");
  // The CSV takes the same page as the list.
  r = Api("GET", "/api/activity?format=csv&limit=2&before=2026-03-01T10:00:06.000Z");
  // The bound is exclusive: r1 lies exactly at 10:00:06.000 and is left out, so the two rows
  // allowed by the limit are r2 and r3.
  EXPECT_EQ(r.body,
            "id,server_id,tool_name,decision,deny_reason,org_subdomain,created_at\n"
            "r2,s,t,DENY,\"say \"\"no\"\"\",,2026-03-01T10:00:05.000Z\n"
            "r3,s,t,DENY,\"line\nbreak\",,2026-03-01T10:00:04.000Z\n");
}

TEST_F(OversightE2E, AuditSummaryAndTheAlertPage) {
  // With no rows the reply still has its full shape, with an empty string and an empty list
  // instead of nulls.
  EXPECT_EQ(Api("GET", "/api/audit/summary").body,
            "{\"total_calls\":0,\"blocked_calls\":0,\"most_active_server_id\":\"\",\"top_denied_tools\":[],"
            "\"window_hours\":24}\n");
  // Row d is 30 hours old and outside the 24-hour window. That leaves a, b and c: three calls, two
  // of them denied, both for "read". Server s2 leads s1 by two to one; counting d would make them
  // equal and add "write" to the denied tools.
  Insert({.id = "a", .server = "s1", .decision = "DENY", .created = Ago("-1 hours"), .tool = "read"});
  Insert({.id = "b", .server = "s2", .decision = "DENY", .created = Ago("-2 hours"), .tool = "read"});
  Insert({.id = "c", .server = "s2", .decision = "ALLOW", .created = Ago("-3 hours")});
  Insert({.id = "d", .server = "s1", .decision = "DENY", .created = Ago("-30 hours"), .tool = "write"});
  EXPECT_EQ(Api("GET", "/api/audit/summary").body,
            "{\"total_calls\":3,\"blocked_calls\":2,\"most_active_server_id\":\"s2\",\"top_denied_tools\":[{\"tool\":"
            "\"read\",\"count\":2}],\"window_hours\":24}\n");

  // The page is checked by a few fragments rather than as a whole, so its layout may change as
  // long as the title and the two route paths remain.
  auto page = Api("GET", "/dev/alerts");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.headers.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(page.body.find("<title>Corvendal \u2014 Alert Debug Panel</title>"), std::string::npos);
  EXPECT_NE(page.body.find("Alert Debug Panel"), std::string::npos);
  EXPECT_NE(page.body.find("/api/ws/activity"), std::string::npos);
  EXPECT_NE(page.body.find("/api/dev/broadcast"), std::string::npos);
}

// ---- scanner alerts and settings ----

TEST_F(OversightE2E, ScannerDetectionsListCountAndDismissals) {
  InsertServer("srv-a", "Alpha");
  // The four rows differ in what the route must handle: d1 has patterns, d2 has NULL patterns and
  // a server without a row, l1 was merely logged, and d3 has an empty pattern list.
  Insert({.id = "d1",
          .server = "srv-a",
          .decision = "BLOCK",
          .created = Ago("-4 hours"),
          .action = Text("block"),
          .patterns = Text(R"(["AWS_ACCESS_KEY","GITHUB_TOKEN"])")});
  Insert({.id = "d2", .server = "gone", .created = Ago("-3 hours"), .action = Text("redact")});
  Insert({.id = "l1", .server = "srv-a", .created = Ago("-2 hours"), .action = Text("log")});
  Insert({.id = "d3",
          .server = "srv-a",
          .decision = "BLOCK",
          .created = Ago("-1 hours"),
          .action = Text("block"),
          .patterns = Text("[]")});

  // l1 is missing because the action "log" does not count as a detection here, so the count below
  // is three for four rows.
  auto list = Get("/api/scanner/detections");
  EXPECT_EQ(Ids(list), "d3,d2,d1");
  // Index 2 is d1, the oldest. Its patterns are stored as JSON text but come back as a real array,
  // and the server's name is looked up from its id.
  EXPECT_EQ(base::json::Marshal(list.at(2)),
            R"({"id":"d1","server_id":"srv-a","server_name":"Alpha","tool_name":"t","scanner_action":"block",)"
            R"("sensitive_patterns":["AWS_ACCESS_KEY","GITHUB_TOKEN"],"created_at":")" +
                std::string(list.at(2).at("created_at").as_string()) + "\"}");
  EXPECT_EQ(base::json::Marshal(list.at(1).at("server_name")), "\"gone\"");  // a deleted server shows its id
  // d2 has NULL patterns, which the route turns into an empty array.
  EXPECT_EQ(base::json::Marshal(list.at(1).at("sensitive_patterns")), "[]");
  EXPECT_EQ(Api("GET", "/api/scanner/detections/count").body, "{\"count\":3}\n");

  for (int i = 0; i < 2; ++i) {  // the second time changes nothing more
    auto r = Api("POST", "/api/scanner/detections/dismiss", R"({"id":"d2"})");
    EXPECT_EQ(r.status, 204);
    EXPECT_EQ(Ids(Get("/api/scanner/detections")), "d3,d1");
    EXPECT_EQ(Api("GET", "/api/scanner/detections/count").body, "{\"count\":2}\n");
  }
  // A missing id, an empty id and a body that is not JSON are all refused with the same message.
  for (const auto& body : {"{}", R"({"id":""})", "nope"}) {
    auto r = Api("POST", "/api/scanner/detections/dismiss", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.body, "invalid request\n");
  }

  // Dismissals at the same moment all stay.
  std::vector<std::thread> threads;
  // Each thread takes its own copy of i, while the rest is captured by reference and stays valid
  // until the joins below. All eight requests add to one settings value, so an unguarded read,
  // change and write would lose some ids. An id that matches no row is accepted too.
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      EXPECT_EQ(Api("POST", "/api/scanner/detections/dismiss", R"({"id":"x)" + std::to_string(i) + "\"}").status, 204);
    });
  // The joins must come before the query, or it could read the list while requests are still
  // running.
  for (auto& t : threads) t.join();
  auto ids = base::json::Parse(Query("SELECT value FROM settings WHERE key = 'scanner.dismissed_ids'"));
  ASSERT_TRUE(ids && ids->is_array());
  std::set<std::string> stored;
  for (const auto& e : ids->as_array()) stored.emplace(e.as_string());
  // A set is used because the order in which the threads finish is not fixed. The earlier d2 must
  // still be there beside the eight new ids.
  EXPECT_EQ(stored, (std::set<std::string>{"d2", "x0", "x1", "x2", "x3", "x4", "x5", "x6", "x7"}));

  // Dismissing everything empties the stored id list, yet the old rows stay hidden, so they are no
  // longer held back by id.
  EXPECT_EQ(Api("POST", "/api/scanner/detections/dismiss-all").status, 204);
  EXPECT_EQ(Api("GET", "/api/scanner/detections").body, "[]\n");
  EXPECT_EQ(Api("GET", "/api/scanner/detections/count").body, "{\"count\":0}\n");
  EXPECT_EQ(Query("SELECT value FROM settings WHERE key = 'scanner.dismissed_ids'"), "[]");
  // Dated two seconds ahead, d4 is clearly later than the dismiss-all and must show up again in
  // both the list and the count.
  Insert({.id = "d4", .server = "srv-a", .created = Ago("+2 seconds"), .action = Text("redact")});
  EXPECT_EQ(Ids(Get("/api/scanner/detections")), "d4");
  EXPECT_EQ(Api("GET", "/api/scanner/detections/count").body, "{\"count\":1}\n");
}

TEST_F(OversightE2E, ScannerSettingsARefusedPutChangesNothing) {
  // The expected text lists the pattern names in alphabetical order. Nothing has been stored yet,
  // so these are the actions that apply without any setting.
  const std::string defaults =
      R"("pattern_actions":{"ANTHROPIC_KEY":"block","AWS_ACCESS_KEY":"block","AWS_SECRET_KEY":"block",)"
      R"("CREDIT_CARD":"redact","DB_CONNECTION_STRING":"redact","GITHUB_TOKEN":"block","HIGH_ENTROPY_STRING":"log",)"
      R"("OPENAI_KEY":"block","PRIVATE_KEY_BLOCK":"block","STRIPE_KEY":"block"})";
  // A logged hit counts in detections_last_24h, although the detections list leaves such rows out.
  Insert({.id = "l1", .created = Ago("-1 hours"), .action = Text("log")});
  EXPECT_EQ(Api("GET", "/api/settings/sensitive-data").body,
            "{\"enabled\":true," + defaults + ",\"detections_last_24h\":1}\n");

  // A body that must be refused with status 400, and the exact reply text.
  struct Refused {
    std::string body;
    std::string message;
  };
  // The second body has valid changes ahead of the bad action, so storing values while still
  // checking them would leave a trace. "Block" shows that the letter case counts, and a value of
  // the wrong type gets the same message as text that is not JSON.
  const Refused refused[] = {
      {R"({"pattern_actions":{"GITHUB_TOKEN":"ignore"}})", "invalid action: ignore\n"},
      {R"({"enabled":false,"pattern_actions":{"CREDIT_CARD":"block","GITHUB_TOKEN":"Block"}})",
       "invalid action: Block\n"},
      {"not json", "invalid JSON\n"},
      {R"({"enabled":"yes"})", "invalid JSON\n"},
  };
  for (const auto& c : refused) {
    auto r = Api("PUT", "/api/settings/sensitive-data", c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(r.body, c.message);
    // A count of zero shows two things: the refused body stored nothing, and reading the settings
    // earlier did not write the defaults.
    EXPECT_EQ(Query("SELECT COUNT(*) FROM settings WHERE key LIKE 'scanner%'"), "0") << c.body;
  }

  // Only the named pattern changes and the others keep their defaults. The 99 sent for the
  // detection count is ignored; the reply still says 1, from the row l1.
  auto r = Api("PUT", "/api/settings/sensitive-data",
               R"({"enabled":true,"pattern_actions":{"CREDIT_CARD":"block"},"detections_last_24h":99})");
  EXPECT_EQ(r.status, 204) << r.body;
  auto v = Get("/api/settings/sensitive-data");
  EXPECT_EQ(v.at("enabled"), true);
  EXPECT_EQ(v.at("pattern_actions").at("CREDIT_CARD"), "block");
  EXPECT_EQ(v.at("pattern_actions").at("DB_CONNECTION_STRING"), "redact");
  EXPECT_EQ(v.at("detections_last_24h"), 1);
  // An absent "enabled" turns the scanner off.
  EXPECT_EQ(Api("PUT", "/api/settings/sensitive-data", R"({"pattern_actions":{}})").status, 204);
  EXPECT_EQ(Get("/api/settings/sensitive-data").at("enabled"), false);
  EXPECT_EQ(Query("SELECT value FROM settings WHERE key = 'scanner_enabled'"), "false");
  // A stored text of "no" reads as enabled, whereas "false" above read as disabled.
  Exec("UPDATE settings SET value = 'no' WHERE key = 'scanner_enabled'");
  EXPECT_EQ(Get("/api/settings/sensitive-data").at("enabled"), true);
}

// ---- security monitor ----

TEST_F(OversightE2E, SecurityMonitorCountsAndCategories) {
  InsertServer("s1", "One");
  // The rows fall within one hour, a second apart, and cover the kinds of event: r1 denied with a
  // scanner block, r2 denied without one, r3 sent for approval, r4 redacted, r5 logged. r6 is a
  // plain allowed call in an earlier hour, and old lies outside the seven-day range.
  Insert({.id = "r1",
          .server = "s1",
          .decision = "DENY",
          .created = InHour(2, 0),
          .reason = Text("no"),
          .action = Text("block"),
          .patterns = Text(R"(["AWS_ACCESS_KEY"])")});
  Insert({.id = "r2", .server = "s1", .decision = "DENY", .created = InHour(2, 1)});
  Insert({.id = "r3", .server = "s2", .decision = "APPROVE", .created = InHour(2, 2)});
  Insert({.id = "r4",
          .server = "s2",
          .created = InHour(2, 3),
          .action = Text("redact"),
          .patterns = Text(R"(["CREDIT_CARD"])")});
  Insert({.id = "r5", .server = "s3", .created = InHour(2, 4), .action = Text("log")});
  Insert({.id = "r6", .server = "s3", .created = InHour(5, 0)});  // an allowed call only
  Insert({.id = "old", .server = "s1", .decision = "DENY", .created = Ago("-10 days")});
  for (const auto& id : {"k1", "k2"})
    Exec(
        "INSERT INTO oauth_tokens (id, server_id, server_name, issuer, client_id, token_endpoint, auth_endpoint, "
        "access_ciphertext, access_nonce) VALUES (?, ?, 'n', 'i', 'c', 'e', 'a', x'00', x'00')",
        id, id);
  // Of these two tools only the approved one adds to tools_reviewed; the pending one does not.
  Exec(
      "INSERT INTO tool_integrity (id, server_id, tool_name, hash, status) VALUES ('i1', 's1', 'a', 'h', 'approved'), "
      "('i2', 's1', 'b', 'h', 'pending')");

  // The daemon records the tools of its own control-plane server as reviewed once it has connected to
  // it; wait for that, so the count below does not depend on when it happens.
  std::string last = "0";
  // Stops once the count is above zero and the same in two readings 150 ms apart, so a count taken
  // while the rows are still being written is not accepted. After 100 rounds, about 15 seconds,
  // the test goes on regardless.
  for (int i = 0; i < 100; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    auto now = Query("SELECT COUNT(*) FROM tool_integrity WHERE server_id = 'corvendal'");
    if (now != "0" && now == last) break;
    last = now;
  }
  // The number includes the daemon's own tools, so it is read from the store instead of being
  // written into the expected text.
  const std::string reviewed = Query("SELECT COUNT(*) FROM tool_integrity WHERE status = 'approved'");
  const std::string week =
      R"({"threats_blocked":2,"secrets_protected":3,"tools_reviewed":)" + reviewed + R"(,"approvals_required":3})";
  // Every row but old is less than six hours old, so these ranges share one answer: r1 and r2 are
  // the blocked threats, and r1, r2 and r3 the approvals.
  for (const auto& range : {"", "?range=7d", "?range=24H", "?range=week"})
    EXPECT_EQ(Api("GET", std::string("/api/monitor/security/summary") + range).body, week + "\n") << range;
  // Thirty days takes in the old denial, which raises the blocked threats from 2 to 3 and the
  // approvals from 3 to 4.
  EXPECT_EQ(Api("GET", "/api/monitor/security/summary?range=30d").body,
            R"({"threats_blocked":3,"secrets_protected":3,"tools_reviewed":)" + reviewed +
                R"(,"approvals_required":4})"
                "\n");

  auto timeline = Get("/api/monitor/security/timeline?range=24h").at("buckets");
  // The expected bucket names come from the stored times, cut to the full hour, so they hold at
  // whatever time the test runs.
  const std::string quiet = Query("SELECT strftime('%Y-%m-%dT%H:00:00Z', created_at) FROM audit_log WHERE id = 'r6'");
  const std::string busy = Query("SELECT strftime('%Y-%m-%dT%H:00:00Z', created_at) FROM audit_log WHERE id = 'r1'");
  // An hour with a call but no event appears with zeros, as for r6, while hours without any row
  // are left out. In the busy hour r1 and r2 are blocks, r4 is the redact, and r1 to r3 are
  // approvals: one row can count twice.
  EXPECT_EQ(base::json::Marshal(timeline), R"([{"bucket":")" + quiet +
                                               R"(","blocks":0,"redacts":0,"approvals":0},{"bucket":")" + busy +
                                               R"(","blocks":2,"redacts":1,"approvals":3}])");

  auto incidents = Get("/api/monitor/security/incidents").at("incidents");
  // Newest first. r6 is no incident, and old is beyond the default range.
  EXPECT_EQ(Ids(incidents), "r5,r4,r3,r2,r1");
  // Each row shows one category: a scanner action comes ahead of the decision, so r1 is "block"
  // although it was denied, while r2, denied without a scanner action, is "deny".
  EXPECT_EQ(Ids(incidents, "category"), "scan,redact,approval,deny,block");
  // Here the patterns are passed on as the stored text, inside a JSON string, unlike the array
  // that the detections route gives.
  EXPECT_EQ(
      base::json::Marshal(incidents.at(4)),
      R"({"id":"r1","category":"block","server_id":"s1","server_name":"One","tool_name":"t","decision":"DENY",)"
      R"("deny_reason":"no","scanner_action":"block","sensitive_patterns":"[\"AWS_ACCESS_KEY\"]","created_at":")" +
          std::string(incidents.at(4).at("created_at").as_string()) + "\"}");
  // This route turns NULL columns into empty strings, and a server without a row is named by its
  // id, as s2 is below.
  EXPECT_EQ(base::json::Marshal(incidents.at(3).at("scanner_action")), "\"\"");
  EXPECT_EQ(base::json::Marshal(incidents.at(3).at("sensitive_patterns")), "\"\"");
  EXPECT_EQ(base::json::Marshal(incidents.at(3).at("server_name")), "\"One\"");
  EXPECT_EQ(base::json::Marshal(incidents.at(2).at("server_name")), "\"s2\"");

  struct Case {
    std::string query;
    std::string ids;
  };
  // The filters overlap: "block" also finds the plain denial r2, and "approval" finds denials as
  // well as r3. An unknown category does not filter, and the limits 0, 101 and abc still let all
  // five rows through. The wider range brings in old.
  const Case cases[] = {
      {"?category=block", "r2,r1"},
      {"?category=approval", "r3,r2,r1"},
      {"?category=redact", "r4"},
      {"?category=scan", "r5"},
      {"?category=other", "r5,r4,r3,r2,r1"},
      {"?limit=2", "r5,r4"},
      {"?limit=0", "r5,r4,r3,r2,r1"},
      {"?limit=101", "r5,r4,r3,r2,r1"},
      {"?limit=abc", "r5,r4,r3,r2,r1"},
      {"?range=30d&category=block", "r2,r1,old"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Ids(Get("/api/monitor/security/incidents" + c.query).at("incidents")), c.ids) << c.query;
  // The filter selects rows but does not relabel them; each keeps the category it had in the full
  // list.
  EXPECT_EQ(Ids(Get("/api/monitor/security/incidents?category=approval").at("incidents"), "category"),
            "approval,deny,block");
}

TEST_F(OversightE2E, SecurityByServerKeepsTheTenBusiest) {
  InsertServer("p15", "Fifteen");
  // Server p1 gets one row, p2 two and so on up to fifteen, so every total is different and the
  // ranking has no ties.
  for (int k = 1; k <= 15; ++k) {
    for (int n = 0; n < k; ++n) {
      std::string id = "p" + std::to_string(k) + "-" + std::to_string(n);
      // For p15, n runs from 0 to 14: the seven odd values are approvals without a scanner action,
      // and the eight even ones split into four "block" (0, 4, 8, 12) and four "log" (2, 6, 10,
      // 14).
      Insert({.id = id,
              .server = "p" + std::to_string(k),
              .decision = n % 2 ? "APPROVE" : "ALLOW",
              .created = Ago("-1 hours"),
              .action = n % 2 ? db::NullString() : Text(n % 4 ? "log" : "block")});
    }
  }
  Insert({.id = "quiet", .server = "p16", .created = Ago("-1 hours")});  // no events: not listed
  auto servers = Get("/api/monitor/security/by-server").at("servers");
  // Fifteen servers have events, but the list ends after ten, which drops p5 and below.
  EXPECT_EQ(Ids(servers, "server_id"), "p15,p14,p13,p12,p11,p10,p9,p8,p7,p6");
  // The total is 15, more than 4 + 7, so it is not the sum of the other two counts.
  EXPECT_EQ(base::json::Marshal(servers.at(0)),
            R"({"server_id":"p15","server_name":"Fifteen","scanner_events":4,"approval_events":7,"total_events":15})");
  EXPECT_EQ(base::json::Marshal(servers.at(1).at("server_name")), "\"p14\"");
}

// ---- attention lists and diagnostics ----

TEST_F(OversightE2E, AttentionListsGatherEachSource) {
  for (const auto& path : {"/api/vault/attention", "/api/integrations/attention", "/api/needs-attention"})
    EXPECT_EQ(Api("GET", path).body, "{\"items\":[]}\n") << path;

  const std::string dir = home_.Path() + "/cfg";
  std::filesystem::create_directories(dir);
  // The temporary stream closes at the end of the statement, so the file is complete before any
  // route reads it.
  std::ofstream(dir + "/plain.json") << R"({"mcpServers":{"plain":{"command":"x","env":{"API_KEY":"sk-live"}}}})";
  std::ofstream(dir + "/moved.json")
      << R"({"mcpServers":{"moved":{"command":"x","env":{"API_KEY":"$CORVD_SECRET:api"}}}})";
  // The stored env and the client's file are separate sources: "plain" has the raw key in both,
  // "moved" only in the stored env.
  InsertServer("id-plain", "plain", Text(R"({"API_KEY":"sk-live"})"), dir + "/plain.json");
  InsertServer("id-moved", "moved", Text(R"({"API_KEY":"sk-old"})"), dir + "/moved.json");
  // No config path is given, so the stored env alone decides. The token gets the server listed;
  // the empty T does not matter.
  InsertServer("id-nofile", "nofile", Text(R"({"T":"","GITHUB_TOKEN":"x1"})"));
  // Settings are not credentials: the scanner's test says which values are.
  InsertServer("id-settings", "settings", Text(R"({"LOG_LEVEL":"debug","T":"","PORT":"8080"})"));
  // Values that are references, in any of these three forms, do not count as plaintext.
  InsertServer("id-refs", "refs", Text(R"({"A":"${X}","B":"$CORVD_SECRET:b","C":"$QUILLMERE_SECRET:c"})"));
  InsertServer("id-empty", "empty", Text("{}"));
  InsertServer("id-stale", "stale");
  // Forty days is past the 30-day mark and two days is not. The other servers were created just
  // now and have no last-seen time, and they are not reported as stale.
  Exec("UPDATE servers SET last_seen_at = datetime('now', '-40 days') WHERE id = 'id-stale'");
  Exec("UPDATE servers SET last_seen_at = datetime('now', '-2 days') WHERE id = 'id-refs'");
  // One token expired yesterday, one runs out in two days and one in thirty: the first two are
  // listed with different descriptions, the third not at all.
  Exec(
      "INSERT INTO oauth_tokens (id, server_id, server_name, issuer, client_id, token_endpoint, auth_endpoint, "
      "access_ciphertext, access_nonce, expires_at) VALUES "
      "('t1', 'lin', 'Linear', 'i', 'c', 'e', 'a', x'00', x'00', strftime('%Y-%m-%dT%H:%M:%SZ', 'now', '-1 day')), "
      "('t2', 'not', 'Notion', 'i', 'c', 'e', 'a', x'00', x'00', strftime('%Y-%m-%dT%H:%M:%SZ', 'now', '+2 days')), "
      "('t3', 'ok', 'Okay', 'i', 'c', 'e', 'a', x'00', x'00', strftime('%Y-%m-%dT%H:%M:%SZ', 'now', '+30 days'))");
  Exec("INSERT INTO client_state (client, restart_required) VALUES ('claude-desktop', 1), ('cursor', 0)");

  const std::string linear =
      R"({"type":"expiring_token","server_id":"lin","server_name":"Linear","description":"Linear OAuth token has expired","action":"reauthorize"})";
  const std::string notion =
      R"({"type":"expiring_token","server_id":"not","server_name":"Notion","description":"Notion OAuth token expires soon","action":"reauthorize"})";
  // Builds the expected item for a server; it relies on the ids above being "id-" followed by the
  // name.
  auto plaintext = [](const std::string& name) {
    return R"({"type":"plaintext_secret","server_id":"id-)" + name + R"(","server_name":")" + name +
           R"(","description":")" + name + R"( has plaintext credentials in its config","action":"migrate"})";
  };
  const std::string stale =
      R"({"type":"stale_server","server_id":"id-stale","server_name":"stale","description":"stale has not connected in 30+ days","action":"disable"})";
  const std::string restart =
      R"({"type":"restart_required","server_id":"claude-desktop","server_name":"claude-desktop","description":"claude-desktop needs a restart to apply config changes","action":"dismiss"})";

  // Tokens come first here, then the servers by name, although "plain" was inserted before
  // "moved".
  EXPECT_EQ(Api("GET", "/api/vault/attention").body, "{\"items\":[" + linear + "," + notion + "," + plaintext("moved") +
                                                         "," + plaintext("nofile") + "," + plaintext("plain") + "]}\n");
  // The client's file of "moved" holds a reference now: only the vault list still names it.
  EXPECT_EQ(Api("GET", "/api/needs-attention").body, "{\"items\":[" + plaintext("nofile") + "," + plaintext("plain") +
                                                         "," + linear + "," + notion + "," + stale + "]}\n");
  // Stale servers and pending restarts share this list. "cursor" has its flag at 0 and is absent,
  // and clearing the other flag below removes that item as well.
  EXPECT_EQ(Api("GET", "/api/integrations/attention").body, "{\"items\":[" + stale + "," + restart + "]}\n");
  Exec("UPDATE client_state SET restart_required = 0 WHERE client = 'claude-desktop'");
  EXPECT_EQ(Api("GET", "/api/integrations/attention").body, "{\"items\":[" + stale + "]}\n");
}

TEST_F(OversightE2E, DiagnosticsPassOnAFreshDaemonAndWarnUntilDismissed) {
  auto fresh = Get("/api/diagnostics");
  ASSERT_TRUE(fresh.is_array());
  // The later checks pick entries by index, so both the number of checks and their order are fixed
  // here first.
  ASSERT_EQ(fresh.as_array().size(), 4u) << fresh;
  EXPECT_EQ(Ids(fresh, "name"), "gateway_running,server_connectivity,tool_integrity,bypass_log");
  EXPECT_EQ(Ids(fresh, "status"), "pass,pass,pass,pass");
  const std::string version(Get("/api/health").at("version").as_string());
  // A passing check has neither a "fix" nor a server list. The version and port come from the
  // running daemon, so the text holds for any build and port.
  EXPECT_EQ(
      base::json::Marshal(fresh),
      R"([{"name":"gateway_running","status":"pass","message":"v)" + version + " on :" + std::to_string(port_) +
          R"("},{"name":"server_connectivity","status":"pass","message":"All servers have connected at least once"},)"
          R"({"name":"tool_integrity","status":"pass","message":"No pending tool integrity approvals"},)"
          R"({"name":"bypass_log","status":"pass","message":"No log-only bypass activity"}])");

  InsertServer("eight", "eight", {}, "", "-8 days");
  InsertServer("six", "six", {}, "", "-6 days");
  InsertServer("ten", "ten", {}, "", "-10 days");
  // "Connected" is said only of servers that connected, however new they are. Two were tried
  // and failed; "six" was never tried, so nothing says its configuration is at fault.
  Exec("UPDATE servers SET conn_status = 'disconnected' WHERE id = 'ten'");
  // Either trace counts as checked: a connection state for "ten", a probe result for "eight".
  // "six" has neither, which gives the split of two and one in the message.
  Exec("UPDATE servers SET probe_at = '2026-01-01T00:00:00Z', probe_status = 'timeout' WHERE id = 'eight'");
  auto checks = Get("/api/diagnostics");
  auto connectivity = checks.at(1);
  EXPECT_EQ(connectivity.at("status"), "warn");
  EXPECT_EQ(connectivity.at("message"),
            "2 server(s) have never connected \u2014 check their config; 1 not checked yet");
  EXPECT_EQ(connectivity.at("fix"), "Open the MCP page to review server configuration");
  EXPECT_EQ(base::json::Marshal(connectivity.at("servers")),
            R"([{"id":"eight","name":"eight","checked":true},{"id":"six","name":"six","checked":false},)"
            R"({"id":"ten","name":"ten","checked":true}])");
  // The ids are compared as a set, so their order in server_ids is left open.
  std::set<std::string> ids;
  for (const auto& id : connectivity.at("server_ids").as_array()) ids.insert(std::string(id.as_string()));
  EXPECT_EQ(ids, (std::set<std::string>{"eight", "six", "ten"}));

  // Two dismissals at once both stay.
  std::thread a([&] { EXPECT_EQ(Api("POST", "/api/diagnostics/dismiss", R"({"server_id":"eight"})").status, 204); });
  std::thread b([&] { EXPECT_EQ(Api("POST", "/api/diagnostics/dismiss", R"({"server_id":"ten"})").status, 204); });
  // Both requests must be finished before the check below, and the threads must be joined before
  // they go out of scope.
  a.join();
  b.join();
  // With "eight" and "ten" dismissed only the unchecked server is left, so the message loses its
  // first half and the advice changes from reviewing the configuration to probing.
  EXPECT_EQ(
      base::json::Marshal(Get("/api/diagnostics").at(1)),
      R"({"name":"server_connectivity","status":"warn","message":"1 server(s) not checked yet","fix":"Open the MCP page and probe them","server_ids":["six"],"servers":[{"id":"six","name":"six","checked":false}]})");
  EXPECT_EQ(Api("POST", "/api/diagnostics/dismiss", R"({"server_id":"six"})").status, 204);
  EXPECT_EQ(base::json::Marshal(Get("/api/diagnostics").at(1)),
            R"({"name":"server_connectivity","status":"pass","message":"All servers have connected at least once"})");
  // "eight" is dismissed a second time and must be stored once. The list is also in sorted order,
  // although "six" was dismissed last.
  EXPECT_EQ(Api("POST", "/api/diagnostics/dismiss", R"({"server_id":"eight"})").status, 204);
  EXPECT_EQ(Query("SELECT value FROM settings WHERE key = 'diagnostics.dismissed_server_ids'"),
            R"(["eight","six","ten"])");
  auto bad = Api("POST", "/api/diagnostics/dismiss", "{}");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "invalid request\n");

  // Pending integrity reviews and log-only calls warn.
  Exec("INSERT INTO tool_integrity (id, server_id, tool_name, hash, status) VALUES ('i1', 'six', 'a', 'h', 'changed')");
  // Written out by hand because Insert fixes access_mode to 'enabled', and this mode is what the
  // check looks for. No time is given, yet the row is counted in the last 24 hours, so the
  // column's default supplies a current one.
  Exec(
      "INSERT INTO audit_log (id, server_id, tool_name, decision, access_mode) VALUES ('lo', 's', 't', 'ALLOW', "
      "'approval-log-only')");
  checks = Get("/api/diagnostics");
  // A tool with the status "changed" counts as pending approval.
  EXPECT_EQ(
      base::json::Marshal(checks.at(2)),
      R"({"name":"tool_integrity","status":"warn","message":"1 tool integrity approval(s) pending","fix":"Review in Approvals page or run: corvd approve --all"})");
  EXPECT_EQ(
      base::json::Marshal(checks.at(3)),
      R"({"name":"bypass_log","status":"warn","message":"1 tool call(s) ran in log-only mode in the last 24h","fix":"Review in Activity feed"})");
}

}  // namespace
