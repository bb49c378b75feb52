// The token optimizer in the real daemon: policies over the REST API and linked to the ruleset
// of a live shim session, results shaped for that policy (compact tables, the budget with its
// read-more pages, null stripping, the result cache), tool lists shaped (lazy entries, the
// schema tool, cut descriptions, the schema cache and its session marker), direct clients left
// alone but counted, and the usage monitor over the hourly rows in two time zones.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/json.hpp"
#include "base/timefmt.hpp"
#include "base/uuid.hpp"
#include "daemon.hpp"
#include "db/db.hpp"
#include "db/queries_rulesets.hpp"
#include "db/queries_servers.hpp"
#include "db/typed.hpp"
#include "home_store.hpp"
#include "mcp/client.hpp"
#include "mcp/streamable_client.hpp"
#include "migrate/migrate.hpp"
#include "peers.hpp"
#include "support/ws_client.hpp"

using namespace corvd;
using namespace std::chrono_literals;
using corvd::testing::Call;
using corvd::testing::Daemon;
using corvd::testing::ShimPath;
using corvd::testing::TempHome;
using mcp::testing::Child;
namespace json = boost::json;

namespace {

constexpr const char* kDefaultRuleset = "00000000-0000-0000-0000-000000000000";
const std::string kEllipsis = "\xE2\x80\xA6";

std::string FixtureScript() {
  return mcp::testing::SourceDir() + "/tests/fixtures/gateway/optimizer_server.mjs";
}

json::object CallStep(std::string_view tool, json::object args = {}) {
  return {{"call", tool}, {"args", std::move(args)}};
}
json::object WaitStep(const std::string& path) {
  return {{"waitFile", path}};
}

class OptimizerE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = mcp::testing::PeersMissing(); !why.empty()) GTEST_SKIP() << why;
  }
  void TearDown() override { Stop(); }

  std::unique_ptr<db::DB> Store() {
    std::filesystem::create_directories(home_.DataDir());
    ::chmod(home_.DataDir().c_str(), 0700);
    auto d = db::Open(base::Context::Background(), home_.DataDir() + "/corvd.db");
    EXPECT_TRUE(d) << d.error().Message();
    if (!d) return nullptr;
    EXPECT_TRUE(migrate::RunMigrations((*d)->Write()));
    return std::move(*d);
  }
  template <typename... A>
  void Exec(std::string_view sql, const A&... args) {
    auto s = Store();
    ASSERT_TRUE(s);
    auto r = db::typed::Exec(s->Write(), base::Context::Background(), sql, args...);
    ASSERT_TRUE(r) << sql << ": " << r.error().Message();
  }
  template <typename T = std::string, typename... A>
  T Query(std::string_view sql, const A&... args) {
    auto s = Store();
    auto r = db::typed::One<T>(s->Read(), base::Context::Background(), sql, args...);
    EXPECT_TRUE(r) << sql << ": " << (r ? "" : r.error().Message());
    return r ? *r : T{};
  }

  void AddFixtureServer() {
    auto s = Store();
    ASSERT_TRUE(s);
    corvd::testing::InsertNodeServer(*s, "fx", {FixtureScript(), countsFile()}, "direct");
  }
  void Start(std::vector<std::pair<std::string, std::string>> env = {}, bool withServer = true) {
    daemon_ = std::make_unique<Daemon>(
        home_.Path(), std::vector<std::string>{"serve", "--port", "0", "--no-browser", "--no-tray"}, std::move(env));
    port_ = daemon_->WaitListening();
    ASSERT_GT(port_, 0) << daemon_->Stderr();
    if (withServer) {
      ASSERT_TRUE(daemon_->WaitFor("gateway: mounted /mcp/fx ", 60s)) << daemon_->Stderr();
    }
  }
  void Stop() {
    if (!daemon_) return;
    daemon_->Signal(SIGTERM);
    EXPECT_EQ(daemon_->WaitExit(30s), 0) << daemon_->Stderr();
    daemon_.reset();
  }
  std::string countsFile() const { return home_.Path() + "/counts.json"; }
  int64_t Count(const std::string& tool) {
    std::ifstream in(countsFile());
    std::string text((std::istreambuf_iterator<char>(in)), {});
    auto v = base::json::Parse(text);
    if (!v || !v->is_object() || !v->as_object().contains(tool)) return 0;
    return v->at(tool).as_int64();
  }
  void Touch(const std::string& name, const std::string& content = "{}") {
    std::ofstream(home_.Path() + "/" + name + ".tmp") << content;
    std::filesystem::rename(home_.Path() + "/" + name + ".tmp", home_.Path() + "/" + name);
  }
  std::string File(const std::string& name) const { return home_.Path() + "/" + name; }

  std::unique_ptr<Child> Client(const json::array& steps) {
    auto c = Child::Start({"node", mcp::testing::SdkShimClientScript(), ShimPath(), base::json::Marshal(steps)},
                          {{"CORVD_SERVER_ID", "fx"}, {"XDG_RUNTIME_DIR", ""}, {"HOME", home_.Path()}});
    EXPECT_TRUE(c) << (c ? "" : c.error().Message());
    return c ? std::move(*c) : nullptr;
  }
  json::value NextResult(Child& c) {
    for (;;) {
      auto v = c.NextJson(std::chrono::milliseconds(60000));
      if (!v.is_object() || !v.as_object().contains("event")) return v;
    }
  }
  std::string NextText(Child& c) {
    auto v = NextResult(c);
    EXPECT_TRUE(v.is_object() && v.as_object().contains("text")) << v << c.Stderr();
    return v.is_object() && v.as_object().contains("text") ? std::string(v.at("text").as_string()) : std::string();
  }
  corvd::testing::Reply Api(const std::string& method, const std::string& path, const std::string& body = {}) {
    return Call(port_, method, path, {}, body);
  }
  // Creates a policy and links it to the default ruleset; returns its id.
  std::string LinkPolicy(const json::object& fields) {
    auto created = Api("POST", "/api/token-optimizer-policies", base::json::Marshal(fields));
    EXPECT_EQ(created.status, 201) << created.body;
    auto v = base::json::Parse(created.body);
    std::string id = v ? std::string(v->at("id").as_string()) : std::string();
    auto linked = Api("PUT", std::string("/api/rulesets/") + kDefaultRuleset + "/token-optimizer-policy",
                      R"({"policy_id":")" + id + R"("})");
    EXPECT_EQ(linked.status, 204) << linked.body;
    return id;
  }

  TempHome home_;
  std::unique_ptr<Daemon> daemon_;
  int port_ = 0;
};

TEST_F(OptimizerE2E, PoliciesAreManagedAndLinked) {
  Start({}, false);
  auto created = Api("POST", "/api/token-optimizer-policies", R"({"name":"lean"})");
  ASSERT_EQ(created.status, 201) << created.body;
  auto p = base::json::Parse(created.body)->as_object();
  const std::string id(p.at("id").as_string());
  EXPECT_TRUE(id.starts_with("custom-"));
  EXPECT_EQ(id.size(), 43u);
  for (auto key : {"budget_tokens", "schema_cache_ttl_seconds", "lazy_tool_threshold", "desc_limit_chars",
                   "result_cache_ttl_seconds", "null_strip_threshold_tokens"})
    EXPECT_EQ(p.at(key).as_int64(), 0) << key;
  EXPECT_EQ(p.at("toon_enabled").as_bool(), false);
  EXPECT_TRUE(std::string(p.at("created_at").as_string()).ends_with("Z"));

  struct Case {
    std::string body;
    int status;
    std::string text;
  };
  const std::vector<Case> cases = {
      {R"({"name":"a","budget_tokens":999})", 400, "budget_tokens must be between 1000 and 100000\n"},
      {R"({"name":"a","budget_tokens":100001})", 400, "budget_tokens must be between 1000 and 100000\n"},
      {R"({"name":"a","budget_tokens":-1,"desc_limit_chars":1})", 400,
       "budget_tokens must be between 1000 and 100000\n"},
      {R"({"name":"a","lazy_tool_threshold":501})", 400, "lazy_tool_threshold must be between 1 and 500\n"},
      {R"({"name":"a","result_cache_ttl_seconds":59})", 400, "result_cache_ttl_seconds must be between 60 and 86400\n"},
      {R"({"budget_tokens":1000})", 400, "name is required\n"},
      {R"({"name":)", 400, "invalid JSON\n"},
      {R"({"name":"lean"})", 500, "failed to create policy\n"},
  };
  for (const auto& c : cases) {
    auto r = Api("POST", "/api/token-optimizer-policies", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.text) << c.body;
  }
  EXPECT_EQ(Api("POST", "/api/token-optimizer-policies", R"({"name":"edges","budget_tokens":100000})").status, 201);

  // A built-in policy never changes here.
  Exec(
      "INSERT INTO token_optimizer_policies (id, name, is_builtin, budget_tokens) VALUES ('builtin-1', 'Built', 1, "
      "4000)");
  EXPECT_EQ(Api("PUT", "/api/token-optimizer-policies/builtin-1", R"({"name":"Changed","budget_tokens":2000})").status,
            204);
  EXPECT_EQ(Api("DELETE", "/api/token-optimizer-policies/builtin-1").status, 204);
  EXPECT_EQ(Query("SELECT name || '/' || budget_tokens FROM token_optimizer_policies WHERE id = 'builtin-1'"),
            "Built/4000");
  auto list = base::json::Parse(Api("GET", "/api/token-optimizer-policies").body);
  ASSERT_TRUE(list && list->is_array());
  EXPECT_EQ(list->as_array()[0].at("id").as_string(), "builtin-1");  // built-in first

  const std::string link = std::string("/api/rulesets/") + kDefaultRuleset + "/token-optimizer-policy";
  EXPECT_EQ(Api("GET", link).status, 204);
  EXPECT_EQ(Api("PUT", link, R"({"policy_id":")" + id + R"("})").status, 204);
  auto linked = Api("GET", link);
  EXPECT_EQ(linked.status, 200);
  EXPECT_NE(linked.body.find(id), std::string::npos);
  EXPECT_EQ(Api("PUT", link, R"({"policy_id":"no-such-policy"})").body, "failed to set policy\n");
  EXPECT_EQ(Api("PUT", link, R"({"policy_id":null})").status, 204);
  EXPECT_EQ(Api("GET", link).status, 204);
  EXPECT_EQ(Api("PUT", link, R"({"policy_id":")" + id + R"("})").status, 204);
  EXPECT_EQ(Api("DELETE", "/api/token-optimizer-policies/" + id).status, 204);
  EXPECT_EQ(Api("GET", link).status, 204);
}

TEST_F(OptimizerE2E, ResultsAreShapedForTheLiveSessionsPolicy) {
  AddFixtureServer();
  Start();
  auto c = Client({
      CallStep("list_items"),
      WaitStep(File("go1")),
      CallStep("list_items"),
      CallStep("big_text"),
      json::object{{"call", "corvd_read_more"}, {"argsFile", File("rm1.json")}},
      json::object{{"call", "corvd_read_more"}, {"argsFile", File("rm2.json")}},
      json::object{{"call", "corvd_read_more"}, {"argsFile", File("rm3.json")}},
      CallStep("get_doc", {{"size", "small"}}),
      CallStep("get_doc", {{"size", "large"}}),
      CallStep("list_items", {{"page", 1}}),
      json::object{{"sleep", 1000}},  // the cache is written in the background
      CallStep("list_items", {{"page", 1}}),
      CallStep("write_note", {{"note", "n"}}),
      CallStep("write_note", {{"note", "n"}}),
  });
  ASSERT_TRUE(c);
  // No policy yet: the array arrives as the upstream wrote it.
  EXPECT_TRUE(NextText(*c).starts_with("[{\"id\":0,"));

  // Linked while the session is live: its next call follows the policy.
  LinkPolicy({{"name", "results"},
              {"toon_enabled", true},
              {"budget_enabled", true},
              {"budget_tokens", 1000},
              {"null_strip_enabled", true},
              {"null_strip_threshold_tokens", 100},
              {"result_cache_enabled", true},
              {"result_cache_ttl_seconds", 300}});
  Touch("go1");
  const std::string table = NextText(*c);
  EXPECT_TRUE(table.starts_with("# active\tid\tname\tprice\ntrue\t0\t'item 0'\t0\n")) << table;
  EXPECT_EQ(std::count(table.begin(), table.end(), '\n'), 41);

  // The budget: the first 4,000 bytes of the result's JSON and the notice.
  const std::string first = NextText(*c);
  const std::string fullJSON = R"({"content":[{"type":"text","text":")" + std::string(10000, 'x') + R"("}]})";
  ASSERT_GT(first.size(), 4000u);
  EXPECT_EQ(first.substr(0, 4000), fullJSON.substr(0, 4000));
  const std::string marker = "Use corvd_read_more('";
  auto at = first.find(marker);
  ASSERT_NE(at, std::string::npos) << first;
  const std::string rid = first.substr(at + marker.size(), 36);
  EXPECT_EQ(first.substr(4000), "\n[Corvendal: response truncated at 1000 tokens. Use corvd_read_more('" + rid +
                                    "', page) to retrieve remainder in 1000-token pages.]");
  for (int page = 1; page <= 3; ++page)
    Touch("rm" + std::to_string(page) + ".json",
          R"({"response_id":")" + rid + R"(","page":)" + std::to_string(page) + "}");
  EXPECT_EQ(NextText(*c), fullJSON.substr(4000, 4000) + "\n[" + std::to_string(fullJSON.size() - 8000) +
                              " bytes remaining. Use corvd_read_more('" + rid + "', 2) for next page.]");
  EXPECT_EQ(NextText(*c), fullJSON.substr(8000));
  EXPECT_EQ(NextText(*c),
            "Page 3 is beyond the end of the response (total " + std::to_string(fullJSON.size()) + " bytes).");

  // Null stripping only from the threshold (100 tokens).
  const std::string small = NextText(*c);
  EXPECT_NE(small.find("null"), std::string::npos) << small;
  const std::string large = NextText(*c);
  EXPECT_EQ(large.find("~"), std::string::npos) << large;
  EXPECT_EQ(large.find("missing"), std::string::npos) << large;
  EXPECT_NE(large.find("# k\tv\n"), std::string::npos) << large;

  // The result cache: a cacheable tool reaches the upstream once, write_note every time.
  // The cached result is the answer as the upstream gave it (shaping ran on the first answer only).
  const std::string cached1 = NextText(*c), cached2 = NextText(*c);
  EXPECT_TRUE(cached1.starts_with("# active\t")) << cached1;
  EXPECT_TRUE(cached2.starts_with("[{\"id\":0,")) << cached2;
  NextText(*c);
  NextText(*c);
  EXPECT_EQ(Count("list_items"), 3);
  EXPECT_EQ(Count("write_note"), 2);
  EXPECT_EQ(Count("big_text"), 1);
  // The cached answer left an audit row like the one sent upstream.
  for (int i = 0; i < 200 && Query<int64_t>("SELECT COUNT(*) FROM audit_log") < 10; ++i)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(Query<int64_t>("SELECT COUNT(*) FROM audit_log WHERE tool_name = 'list_items' AND decision = 'ALLOW'"), 4);
  EXPECT_EQ(Query<int64_t>("SELECT COUNT(*) FROM audit_log WHERE deny_reason = 'served from the result cache'"), 1);
  EXPECT_EQ(Query<int64_t>("SELECT COUNT(*) FROM audit_log WHERE tool_name LIKE 'corvd_%'"), 0);

  // After a switch to "approval" the repeat is held although its result is cached.
  Stop();
  auto s = Store();
  ASSERT_TRUE(
      db::RulesetQueries(s->Write())
          .UpsertToolOverride(base::Context::Background(), "ov-li", kDefaultRuleset, "fx", "list_items", "approval"));
  s.reset();
  Start();
  auto held = Client({CallStep("list_items", {{"page", 1}})});
  ASSERT_TRUE(held);
  std::string ref;
  for (int i = 0; i < 600 && ref.empty(); ++i) {
    auto v = base::json::Parse(Api("GET", "/api/approvals/pending").body);
    if (v && v->is_array() && !v->as_array().empty()) ref = std::string(v->as_array()[0].at("ref").as_string());
    if (ref.empty()) std::this_thread::sleep_for(20ms);
  }
  ASSERT_FALSE(ref.empty());
  EXPECT_EQ(Api("POST", "/api/approvals/" + ref + "/decision", R"({"kind":"deny"})").status, 200);
  auto denied = base::json::Marshal(NextResult(*held));
  EXPECT_TRUE(denied.find("\"isError\":true") != std::string::npos || denied.find("\"error\"") != std::string::npos)
      << denied;
  EXPECT_EQ(Count("list_items"), 3);
}

TEST_F(OptimizerE2E, ToolListsAreShaped) {
  AddFixtureServer();
  Start();
  const std::string policy = LinkPolicy({{"name", "lists"},
                                         {"lazy_loading_enabled", true},
                                         {"lazy_tool_threshold", 1},
                                         {"desc_limit_enabled", true},
                                         {"desc_limit_chars", 50}});
  auto c = Client({
      json::object{{"list", true}, {"full", true}},
      CallStep("corvd_get_tool_schema", {{"tool_name", "list_items"}}),
      WaitStep(File("go1")),
      json::object{{"list", true}, {"full", true}},
      json::object{{"list", true}, {"full", true}},
  });
  ASSERT_TRUE(c);
  auto lazy = NextResult(*c);
  ASSERT_TRUE(lazy.is_object() && lazy.as_object().contains("tools")) << lazy << c->Stderr();
  const auto& tools = lazy.at("tools").as_array();
  ASSERT_EQ(tools.size(), 5u);
  EXPECT_EQ(tools[4].at("name").as_string(), "corvd_get_tool_schema");
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(base::json::Marshal(tools[i].at("inputSchema")), R"({"type":"object","properties":{}})");
    EXPECT_TRUE(std::string(tools[i].at("description").as_string()).ends_with(kEllipsis)) << tools[i];
  }
  const std::string schema = NextText(*c);
  EXPECT_NE(schema.find("\"name\": \"list_items\""), std::string::npos) << schema;
  EXPECT_NE(schema.find("deliberately long first sentence that runs past fifty bytes. More."), std::string::npos);
  EXPECT_NE(schema.find("\"page\""), std::string::npos);

  // With the schema cache and the suppression on, the second list of the session is the marker.
  EXPECT_EQ(Api("PUT", "/api/token-optimizer-policies/" + policy,
                R"({"name":"lists","lazy_loading_enabled":true,"lazy_tool_threshold":1,"schema_cache_enabled":true,)"
                R"("session_dedup_enabled":true})")
                .status,
            204);
  Touch("go1");
  auto fromCache = NextResult(*c);
  ASSERT_TRUE(fromCache.is_object() && fromCache.as_object().contains("tools")) << fromCache;
  EXPECT_EQ(fromCache.at("tools").as_array().size(), 5u);
  auto marker = NextResult(*c);
  ASSERT_TRUE(marker.is_object() && marker.as_object().contains("tools")) << marker;
  ASSERT_EQ(marker.at("tools").as_array().size(), 1u);
  EXPECT_EQ(marker.at("tools").as_array()[0].at("name").as_string(), "corvd_cached");
  EXPECT_EQ(marker.at("tools").as_array()[0].at("description").as_string(), R"({"cached":true,"tool_count":4})");
}

// The test's own dates and hours in the daemon's zone.
class Zone {
 public:
  explicit Zone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~Zone() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST_F(OptimizerE2E, DirectClientsAreCountedAndTheMonitorReadsLocalHours) {
  Zone zone("Asia/Kolkata");
  AddFixtureServer();
  Start({{"TZ", "Asia/Kolkata"}});
  EXPECT_EQ(Api("GET", "/api/monitor/usage?range=24h").body,
            R"({"buckets":[],"totals":{"tokens_routed":0,"tokens_saved":0,"tool_calls":0,"cost_avoided":0,)"
            R"("savings_rate":0,"by_optimizer":{"budget_trunc":0,"desc_limit":0,"lazy_load":0,"null_strip":0,)"
            R"("result_cache":0,"schema_cache":0,"session_dedup":0,"toon":0}}})"
            "\n");
  LinkPolicy({{"name", "all"}, {"toon_enabled", true}, {"result_cache_enabled", true}});
  auto ws = corvd::testing::WsClient::Dial(
      static_cast<uint16_t>(port_),
      {.path = "/api/ws/activity", .host = "127.0.0.1:" + std::to_string(port_), .origin = ""});
  ASSERT_TRUE(ws.client) << ws.error;

  // A direct client: no shaping, no cache, yet counted.
  auto t = mcp::StreamableHTTPClientTransport::Create(
      {.url = "http://127.0.0.1:" + std::to_string(port_) + "/mcp/fx", .openGetStream = false});
  ASSERT_TRUE(t);
  mcp::Client direct(std::move(*t));
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 30s);
  ASSERT_TRUE(direct.Initialize(ctx, {"direct", "1"}));
  for (int i = 0; i < 2; ++i) {
    auto r = direct.CallTool(ctx, mcp::CallToolRequest::Make("list_items"));
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_TRUE(r->Texts().at(0).starts_with("[{\"id\":0,"));
  }
  EXPECT_EQ(Count("list_items"), 2);
  (void)direct.Close();

  // The flush after a minute writes the hour's row and ticks the feed with the totals.
  bool ticked = false;
  for (auto deadline = std::chrono::steady_clock::now() + 90s;
       !ticked && std::chrono::steady_clock::now() < deadline;) {
    auto m = ws.client->Read();
    if (!m) break;
    ticked = m->data.find("\"type\":\"stats.tick\"") != std::string::npos;
  }
  EXPECT_TRUE(ticked);
  auto usage = base::json::Parse(Api("GET", "/api/monitor/usage?range=24h").body);
  ASSERT_TRUE(usage);
  const auto& buckets = usage->at("buckets").as_array();
  ASSERT_EQ(buckets.size(), 1u) << *usage;
  EXPECT_TRUE(std::string(buckets[0].at("bucket").as_string()).ends_with(":30:00+05:30"))
      << buckets[0];  // whole UTC hours
  EXPECT_EQ(buckets[0].at("tool_calls").as_int64(), 2);
  EXPECT_GT(buckets[0].at("tokens_routed").as_int64(), 0);
  EXPECT_EQ(buckets[0].at("tokens_saved").as_int64(), 0);

  // The savings example: 1,000,000 saved of 3,000,000 routed at the default model's price.
  Exec(
      "INSERT INTO token_usage_buckets (id, server_id, bucket, bucket_type, tokens_routed, tokens_saved) "
      "VALUES (?, 'other', ?, 'daily', 3000000, 1000000)",
      base::NewUUIDv4(), base::FormatRFC3339(std::chrono::system_clock::now(), false).substr(0, 10));
  auto week = base::json::Parse(Api("GET", "/api/monitor/usage?range=7d&server_id=other").body);
  ASSERT_TRUE(week);
  EXPECT_EQ(week->at("totals").at("savings_rate").to_number<double>(), 25);
  EXPECT_EQ(week->at("totals").at("cost_avoided").to_number<double>(), 15);
  EXPECT_EQ(Api("PUT", "/api/monitor/settings", R"({"default_model":"GPT-4O"})").body, "unknown model_id\n");
  EXPECT_EQ(Api("PUT", "/api/monitor/settings", R"({"default_model":"gpt-4o"})").body,
            "{\"default_model\":\"gpt-4o\"}\n");
  week = base::json::Parse(Api("GET", "/api/monitor/usage?range=7d&server_id=other").body);
  EXPECT_EQ(week->at("totals").at("cost_avoided").to_number<double>(), 10);
  auto settings = base::json::Parse(Api("GET", "/api/monitor/settings").body);
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->at("models").as_array().size(), 9u);
  EXPECT_EQ(settings->at("models").as_array()[8].at("model_id").as_string(), "unknown");

  // Hourly rows eight days old roll up into daily sums at the next start.
  Stop();
  const std::string day =
      base::FormatRFC3339(std::chrono::system_clock::now() - std::chrono::hours(24 * 8), false).substr(0, 10);
  Exec(
      "INSERT INTO token_usage_buckets (id, server_id, bucket, bucket_type, tool_calls) VALUES "
      "('old-1', 'fx', ?, 'hourly', 3), ('old-2', 'fx', ?, 'hourly', 4)",
      day + "T10:00:00+05:30", day + "T11:00:00+05:30");
  Start({{"TZ", "Asia/Kolkata"}});
  for (int i = 0;
       i < 300 &&
       Query<int64_t>("SELECT COUNT(*) FROM token_usage_buckets WHERE bucket = ? AND bucket_type = 'daily'", day) == 0;
       ++i)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(
      Query<int64_t>("SELECT tool_calls FROM token_usage_buckets WHERE bucket = ? AND bucket_type = 'daily'", day), 7);
  EXPECT_EQ(Query<int64_t>("SELECT COUNT(*) FROM token_usage_buckets WHERE bucket LIKE ? AND bucket_type = 'hourly'",
                           day + "T%"),
            0);
}

TEST_F(OptimizerE2E, TheLastCountsAreWrittenAtShutdownInUTC) {
  AddFixtureServer();
  Start({{"TZ", "UTC"}});
  auto t = mcp::StreamableHTTPClientTransport::Create(
      {.url = "http://127.0.0.1:" + std::to_string(port_) + "/mcp/fx", .openGetStream = false});
  ASSERT_TRUE(t);
  mcp::Client direct(std::move(*t));
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 30s);
  ASSERT_TRUE(direct.Initialize(ctx, {"direct", "1"}));
  ASSERT_TRUE(direct.CallTool(ctx, mcp::CallToolRequest::Make("write_note")));
  (void)direct.Close();
  Stop();
  EXPECT_EQ(Query<int64_t>("SELECT tool_calls FROM token_usage_buckets WHERE server_id = 'fx'"), 1);
  const std::string bucket = Query("SELECT bucket FROM token_usage_buckets WHERE server_id = 'fx'");
  EXPECT_TRUE(bucket.ends_with(":00:00Z")) << bucket;
  Start({{"TZ", "UTC"}}, false);
  auto usage = base::json::Parse(Api("GET", "/api/monitor/usage?range=24h").body);
  ASSERT_TRUE(usage);
  ASSERT_EQ(usage->at("buckets").as_array().size(), 1u) << *usage;
  EXPECT_EQ(usage->at("buckets").as_array()[0].at("bucket").as_string(), bucket);
}

}  // namespace
