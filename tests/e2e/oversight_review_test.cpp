// Oversight routes in the real daemon: log-only mode and the approval time-out govern the next
// held call of an AI client (the official SDK client starting corvd-shim, the reference
// "everything" server upstream); the review of changed tool definitions; the push of review
// decisions to a team service (a fake on 127.0.0.1); notification settings; the export bundle
// and the gateway identity's key.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <regex>
#include <thread>

#include "base/json.hpp"
#include "base/timefmt.hpp"
#include "daemon.hpp"
#include "db/db.hpp"
#include "db/queries_servers.hpp"
#include "db/typed.hpp"
#include "home_store.hpp"
#include "http/response_writer.hpp"
#include "http/server.hpp"
#include "migrate/migrate.hpp"
#include "peers.hpp"
#include "support/files.hpp"
#include "support/shell.hpp"
#include "support/ws_client.hpp"

using corvd::testing::Shell;

using namespace corvd;
using namespace std::chrono_literals;
using corvd::testing::Call;
using corvd::testing::Daemon;
using corvd::testing::ShimPath;
using corvd::testing::TempHome;
using mcp::testing::Child;
namespace json = boost::json;
namespace fs = std::filesystem;

namespace {

using corvd::testing::Eventually;

constexpr const char* kDefault = "00000000-0000-0000-0000-000000000000";

json::value Parse(const std::string& text) {
  auto v = base::json::Parse(text);
  return v ? *v : json::value();
}

std::string Str(const json::value& v) {
  return v.is_string() ? std::string(v.get_string()) : std::string();
}

// The activity feed's messages as they arrive, read on a thread of their own.
class Feed {
 public:
  explicit Feed(int port) {
    auto d = corvd::testing::WsClient::Dial(static_cast<uint16_t>(port), {.path = "/api/ws/activity"});
    ws_ = std::move(d.client);
    if (!ws_) return;
    reader_ = std::thread([this] {
      while (auto m = ws_->Read()) {
        std::lock_guard lk(mu_);
        got_.push_back(Parse(m->data));
        cv_.notify_all();
      }
    });
  }
  ~Feed() {
    if (reader_.joinable()) reader_.join();
  }
  bool Open() const { return ws_ != nullptr; }
  // The data of the first message named type that pred accepts; null when none came in time.
  json::value Wait(const std::string& type, const std::function<bool(const json::object&)>& pred) {
    std::unique_lock lk(mu_);
    json::value out;
    cv_.wait_for(lk, 20s, [&] {
      for (const auto& m : got_)
        if (const auto* o = m.if_object(); o && o->contains("type") && Str(o->at("type")) == type &&
                                           o->contains("data") && o->at("data").is_object() &&
                                           pred(o->at("data").as_object())) {
          out = m.at("data");
          return true;
        }
      return false;
    });
    return out;
  }

 private:
  std::unique_ptr<corvd::testing::WsClient> ws_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<json::value> got_;
};

class OversightE2E : public ::testing::Test {
 protected:
  // The daemon goes first: its end closes the feed's connection, which ends the feed's reader.
  void TearDown() override {
    if (daemon_) Stop();
    feed_.reset();
  }
  // The migrated store, for seeding before the daemon starts.
  std::unique_ptr<db::DB> OpenStore() {
    fs::create_directories(home_.DataDir());
    ::chmod(home_.DataDir().c_str(), 0700);
    auto d = db::Open(base::Context::Background(), home_.DataDir() + "/corvd.db");
    EXPECT_TRUE(d) << d.error().Message();
    if (!d) return nullptr;
    auto m = migrate::RunMigrations((*d)->Write());
    EXPECT_TRUE(m) << m.error().Message();
    return std::move(*d);
  }
  void Exec(db::DB& store, const std::string& sql) {
    auto st = db::typed::Exec(store.Write(), base::Context::Background(), sql);
    ASSERT_TRUE(st) << sql << ": " << st.error().Message();
  }
  // The "everything" server as "ev", launched by the gateway.
  void SeedEverything() {
    auto store = OpenStore();
    ASSERT_TRUE(store);
    corvd::testing::InsertNodeServer(*store, "ev", {mcp::testing::EverythingMain(), "stdio"}, "proxied");
  }
  void Start(std::vector<std::pair<std::string, std::string>> env = {}, bool waitEverything = false) {
    env_ = std::move(env);
    daemon_ = std::make_unique<Daemon>(
        home_.Path(), std::vector<std::string>{"serve", "--port", "0", "--no-browser", "--no-tray"}, env_);
    port_ = daemon_->WaitListening();
    ASSERT_GT(port_, 0) << daemon_->Stderr();
    if (waitEverything) {
      ASSERT_TRUE(daemon_->WaitFor("gateway: mounted /mcp/ev ", 60s)) << daemon_->Stderr();
    }
  }
  void Stop() {
    daemon_->Signal(SIGTERM);
    EXPECT_EQ(daemon_->WaitExit(std::chrono::seconds(30)), 0) << daemon_->Stderr();
    daemon_.reset();
  }
  corvd::testing::Reply Api(const std::string& method, const std::string& path, std::string body = {}) {
    return Call(port_, method, path, {}, std::move(body));
  }
  json::value ApiJSON(const std::string& method, const std::string& path, std::string body = {}) {
    auto r = Api(method, path, std::move(body));
    EXPECT_EQ(r.status / 100, 2) << method << " " << path << ": " << r.status << " " << r.body;
    return Parse(r.body);
  }
  std::string Query(const std::string& sql) {
    return Shell("sqlite3 -cmd '.timeout 5000' " + home_.DataDir() + "/corvd.db \"" + sql + "\"");
  }

  // An SDK client whose shim runs the steps against "ev".
  std::unique_ptr<Child> Client(const json::array& steps) {
    auto c = Child::Start({"node", mcp::testing::SdkShimClientScript(), ShimPath(), base::json::Marshal(steps)},
                          {{"HOME", home_.Path()}, {"CORVD_SERVER_ID", "ev"}, {"XDG_RUNTIME_DIR", ""}});
    EXPECT_TRUE(c);
    return c ? std::move(*c) : nullptr;
  }
  std::unique_ptr<Child> StartCall(const std::string& tool, json::object args) {
    return Client(json::array{json::object{{"call", tool}, {"args", std::move(args)}}});
  }
  // The first line of a client that is not an event (a call's result, a tool list).
  static json::value Outcome(Child& c) {
    for (;;) {
      auto v = c.NextJson(60s);
      if (!v.is_object() || !v.as_object().contains("event")) return v;
    }
  }
  json::value CallTool(const std::string& tool, json::object args) {
    auto c = StartCall(tool, std::move(args));
    return c ? Outcome(*c) : json::value();
  }
  static bool EchoPassed(const json::value& v) {
    return v.is_object() && v.as_object().contains("text") && v.at("text") == "Echo: hi";
  }
  json::array Pending() {
    auto v = Parse(Api("GET", "/api/approvals/pending").body);
    return v.is_array() ? v.as_array() : json::array();
  }
  // The pending entry of a held call of tool other than the one with ref except, once it is there.
  json::object WaitHeld(const std::string& tool, const json::value& except = {}) {
    json::object out;
    Eventually([&] {
      for (const auto& p : Pending())
        if (Str(p.at("event_type")) == "outbound_call" && Str(p.at("tool_name")) == tool && p.at("ref") != except) {
          out = p.as_object();
          return true;
        }
      return false;
    });
    return out;
  }
  json::object IntegrityOf(const std::string& server, const std::string& tool) {
    auto v = Parse(Api("GET", "/api/servers/" + server + "/tool-integrity").body);
    if (v.is_array())
      for (const auto& r : v.as_array())
        if (Str(r.at("tool_name")) == tool) return r.as_object();
    return {};
  }

  TempHome home_;
  std::unique_ptr<Daemon> daemon_;
  std::unique_ptr<Feed> feed_;
  std::vector<std::pair<std::string, std::string>> env_;
  int port_ = 0;
};

int64_t Seconds(const json::value& from, const json::value& to) {
  auto a = base::ParseRFC3339(Str(from));
  auto b = base::ParseRFC3339(Str(to));
  if (!a || !b) return -1;
  return std::chrono::duration_cast<std::chrono::seconds>(*b - *a).count();
}

TEST_F(OversightE2E, LogOnlyPassesHeldCallsAndTheTimeOutAppliesToCallsParkedAfterIt) {
  if (auto why = mcp::testing::PeersMissing(); !why.empty()) GTEST_SKIP() << why;
  SeedEverything();
  Start({}, true);
  ASSERT_EQ(
      Api("PUT", std::string("/api/rulesets/") + kDefault + "/servers/ev/tools/echo/mode", R"({"mode":"approval"})")
          .status,
      200);

  auto on = Api("PUT", "/api/settings/log-only-mode", R"({"enabled":true})");
  EXPECT_EQ(on.status, 200);
  EXPECT_EQ(on.body, "{\"enabled\":true,\"ok\":true}\n");
  EXPECT_EQ(Api("GET", "/api/settings/log-only-mode").body, "{\"enabled\":true}\n");
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(EchoPassed(CallTool("echo", {{"message", "hi"}})));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
  EXPECT_TRUE(Pending().empty());
  EXPECT_TRUE(Eventually([&] {
    return Query(
               "SELECT decision || ' ' || access_mode FROM audit_log WHERE tool_name = 'echo' ORDER BY rowid DESC "
               "LIMIT 1") == "ALLOW approval-log-only";
  })) << Query("SELECT decision, access_mode FROM audit_log");

  // An empty body switches it off: the next call waits for a person.
  EXPECT_EQ(Api("PUT", "/api/settings/log-only-mode", "{}").body, "{\"enabled\":false,\"ok\":true}\n");
  auto before = StartCall("echo", {{"message", "hi"}});
  auto first = WaitHeld("echo");
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(Seconds(first.at("created_at"), first.at("expires_at")), 300);

  auto set = Api("PUT", "/api/settings/approval-timeout", R"({"timeout_seconds":30})");
  EXPECT_EQ(set.body, "{\"ok\":true,\"timeout_seconds\":30}\n");
  EXPECT_EQ(Api("GET", "/api/settings/approval-timeout").body, "{\"timeout_seconds\":30}\n");
  auto after = StartCall("echo", {{"message", "hi"}});
  auto second = WaitHeld("echo", first.at("ref"));
  ASSERT_FALSE(second.empty());
  EXPECT_EQ(Seconds(second.at("created_at"), second.at("expires_at")), 30);
  // The call parked before the change keeps its expiry.
  bool found = false;
  for (const auto& p : Pending())
    if (p.at("ref") == first.at("ref")) {
      found = true;
      EXPECT_EQ(p.at("expires_at"), first.at("expires_at"));
    }
  EXPECT_TRUE(found);
  for (const auto& held : {first, second})
    EXPECT_EQ(Api("POST", "/api/approvals/" + Str(held.at("ref")) + "/decision", R"({"kind":"deny"})").status, 200);
  EXPECT_NE(base::json::Marshal(Outcome(*before)).find("denied"), std::string::npos);
  EXPECT_NE(base::json::Marshal(Outcome(*after)).find("denied"), std::string::npos);
  // Both settings are stored for the next start.
  EXPECT_EQ(Query("SELECT value FROM settings WHERE key = 'approval_timeout_seconds'"), "30");
  EXPECT_EQ(Query("SELECT value FROM settings WHERE key = 'log_only_mode'"), "false");
}

TEST_F(OversightE2E, ChangedDefinitionsAreReviewedApprovedAndRejected) {
  if (auto why = mcp::testing::PeersMissing(); !why.empty()) GTEST_SKIP() << why;
  SeedEverything();
  Start({}, true);
  ASSERT_TRUE(Eventually([&] { return Str(IntegrityOf("ev", "get-env")["status"]) == "approved"; }, 60s));
  Stop();
  // Three definitions change between two starts; the user holds get-env for approval.
  Query(
      "UPDATE tool_integrity SET hash = 'old-hash', current_description = 'old description', current_schema = "
      "'{}' WHERE server_id = 'ev' AND tool_name IN ('echo', 'get-sum', 'get-env')");
  Query(std::string("INSERT INTO ruleset_tool_overrides (id, ruleset_id, server_id, tool_name, mode) VALUES ('u1', '") +
        kDefault + "', 'ev', 'get-env', 'approval')");
  Start({}, true);
  ASSERT_TRUE(Eventually([&] { return Str(IntegrityOf("ev", "echo")["status"]) == "changed"; }, 60s));
  auto echo = IntegrityOf("ev", "echo");
  EXPECT_EQ(echo.at("prev_hash"), "old-hash");
  EXPECT_EQ(echo.at("prev_description"), "old description");
  EXPECT_EQ(echo.at("prev_schema"), "{}");
  EXPECT_NE(echo.at("hash"), "old-hash");
  EXPECT_NE(Str(echo.at("current_description")), "");
  // A definition that never changed has no previous one.
  auto all = Parse(Api("GET", "/api/servers/ev/tool-integrity").body);
  ASSERT_TRUE(all.is_array());
  bool unchangedSeen = false;
  for (const auto& row : all.as_array())
    if (row.at("status") == "approved") {
      unchangedSeen = true;
      EXPECT_TRUE(row.at("prev_hash").is_null()) << row;
    }
  EXPECT_TRUE(unchangedSeen);
  auto hasInbound = [&](const std::string& tool) {
    for (const auto& p : Pending())
      if (Str(p.at("ref")) == "inbound:ev:" + tool) return true;
    return false;
  };
  ASSERT_TRUE(Eventually([&] { return hasInbound("echo"); }));

  // Until its review a changed tool's calls wait for a person.
  {
    auto waiting = StartCall("echo", {{"message", "hi"}});
    auto held = WaitHeld("echo");
    ASSERT_FALSE(held.empty());
    EXPECT_EQ(Api("POST", "/api/approvals/" + Str(held.at("ref")) + "/decision", R"({"kind":"deny"})").status, 200);
    EXPECT_NE(base::json::Marshal(Outcome(*waiting)).find("denied"), std::string::npos);
  }

  feed_ = std::make_unique<Feed>(port_);
  Feed& feed = *feed_;
  ASSERT_TRUE(feed.Open());
  // Approve one tool.
  EXPECT_EQ(Api("POST", "/api/servers/ev/tool-integrity/echo/approve").status, 204);
  echo = IntegrityOf("ev", "echo");
  EXPECT_EQ(echo.at("status"), "approved");
  EXPECT_TRUE(std::regex_match(Str(echo.at("approved_at")), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")))
      << echo.at("approved_at");
  EXPECT_FALSE(hasInbound("echo"));
  EXPECT_TRUE(EchoPassed(CallTool("echo", {{"message", "hi"}})));
  EXPECT_EQ(Query("SELECT mode FROM ruleset_tool_overrides WHERE server_id = 'ev' AND tool_name = 'echo'"), "enabled");
  auto msg = feed.Wait("tool_integrity_updated", [](const json::object& d) { return d.contains("tool_name"); });
  EXPECT_EQ(base::json::Marshal(msg), R"({"server_id":"ev","status":"approved","tool_name":"echo"})");

  // Reject another: it leaves the tool list and its calls are refused.
  EXPECT_EQ(Api("POST", "/api/servers/ev/tool-integrity/get-sum/reject").status, 204);
  EXPECT_EQ(IntegrityOf("ev", "get-sum").at("status"), "rejected");
  EXPECT_TRUE(IntegrityOf("ev", "get-sum").at("approved_at").is_null());
  auto lister = Client(json::array{json::object{{"list", true}}});
  auto list = Outcome(*lister);
  ASSERT_TRUE(list.is_object() && list.as_object().contains("tools")) << list;
  EXPECT_EQ(base::json::Marshal(list.at("tools")).find("\"get-sum\""), std::string::npos);
  EXPECT_NE(base::json::Marshal(list.at("tools")).find("\"echo\""), std::string::npos);
  auto refused = CallTool("get-sum", {{"a", 1}, {"b", 2}});
  EXPECT_TRUE(refused.as_object().contains("error") || refused.at("isError") == true) << refused;
  EXPECT_EQ(Query("SELECT COUNT(*) FROM ruleset_tool_overrides WHERE tool_name = 'get-sum'"), "0");
  EXPECT_FALSE(hasInbound("get-sum"));
  feed.Wait("tool_integrity_updated",
            [](const json::object& d) { return d.contains("status") && d.at("status") == "rejected"; });

  // Approve the rest: only get-env still waits; the user's "approval" stays.
  EXPECT_EQ(Api("POST", "/api/servers/ev/tool-integrity/approve-all").status, 204);
  msg = feed.Wait("tool_integrity_updated", [](const json::object& d) { return d.contains("count"); });
  EXPECT_EQ(base::json::Marshal(msg), R"({"count":1,"server_id":"ev"})");
  EXPECT_EQ(IntegrityOf("ev", "get-env").at("status"), "approved");
  EXPECT_EQ(IntegrityOf("ev", "get-sum").at("status"), "rejected");
  EXPECT_EQ(Query("SELECT mode FROM ruleset_tool_overrides WHERE server_id = 'ev' AND tool_name = 'get-env'"),
            "approval");
  EXPECT_FALSE(hasInbound("get-env"));
}

// A stand-in for the team service: records each PUT of a decision and its bearer; while
// silent it holds every request without an answer.
class FakeTeamService {
 public:
  FakeTeamService() {
    server_ = std::make_unique<http::Server>([this](http::ResponseWriter& w, http::Request& r) {
      std::unique_lock lk(mu_);
      if (r.method == "PUT" && r.path == "/api/team/tool-integrity") {
        (void)r.LoadBody();
        puts_.push_back({std::string(r.headers.Get("Authorization")), r.Body()});
      }
      if (silent_) cv_.wait_for(lk, 30s, [&] { return !silent_; });
      lk.unlock();
      w.WriteHeader(r.method == "PUT" ? 204 : 404);
    });
    auto info = server_->ListenTCP("127.0.0.1", 0);
    if (info) origin = "http://" + info->address;
  }
  ~FakeTeamService() {
    Silence(false);
    (void)server_->Shutdown(std::chrono::seconds(5));
  }
  void Silence(bool on) {
    std::lock_guard lk(mu_);
    silent_ = on;
    cv_.notify_all();
  }
  std::vector<std::pair<std::string, std::string>> Puts() {
    std::lock_guard lk(mu_);
    return puts_;
  }

  std::string origin;

 private:
  std::unique_ptr<http::Server> server_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool silent_ = false;
  std::vector<std::pair<std::string, std::string>> puts_;
};

TEST_F(OversightE2E, DecisionsOnAuditedServersReachTheTeamService) {
  FakeTeamService team;
  ASSERT_FALSE(team.origin.empty());
  {
    auto store = OpenStore();
    ASSERT_TRUE(store);
    Exec(*store,
         "INSERT INTO servers (id, name, client, config_path, transport, routing_mode, org_subdomain) VALUES "
         "('aud', 'aud', 'e2e', '', 'stdio', 'audited', 'acme'), ('std', 'std', 'e2e', '', 'stdio', 'standard', NULL)");
    Exec(*store,
         "INSERT INTO tool_integrity (id, server_id, tool_name, hash, status) VALUES ('i1', 'aud', 't1', 'h1', "
         "'changed'), ('i2', 'aud', 't2', 'h2', 'pending'), ('i3', 'aud', 't3', 'h3', 'changed'), ('i4', 'std', 't1', "
         "'h4', 'changed')");
    Exec(*store, "INSERT INTO team_tokens (org_subdomain, jwt) VALUES ('acme', 'jwt-of-acme')");
  }
  Start({{"CORVD_TEAM_SERVICE_URL", team.origin}});

  EXPECT_EQ(Api("POST", "/api/servers/aud/tool-integrity/t1/approve").status, 204);
  auto approvedAt = Query("SELECT approved_at FROM tool_integrity WHERE id = 'i1'");
  EXPECT_EQ(Api("POST", "/api/servers/aud/tool-integrity/t2/reject").status, 204);
  EXPECT_EQ(Api("POST", "/api/servers/std/tool-integrity/t1/approve").status, 204);
  auto puts = team.Puts();
  ASSERT_EQ(puts.size(), 2u);
  EXPECT_EQ(puts[0].first, "Bearer jwt-of-acme");
  EXPECT_EQ(puts[0].second, R"({"approved_at":")" + approvedAt +
                                R"(","hash":"h1","id":"i1","server_id":"aud","status":"approved","tool_name":"t1"})");
  EXPECT_EQ(puts[1].second,
            R"({"approved_at":null,"hash":"h2","id":"i2","server_id":"aud","status":"rejected","tool_name":"t2"})");

  // A team service that never answers holds the decision at most 10 s; the local one stands.
  team.Silence(true);
  const auto t0 = std::chrono::steady_clock::now();
  http::ClientOptions opts;
  opts.timeout = 60s;
  auto r = http::Client(opts).Do(base::Context::Background(), {.method = "POST",
                                                               .url = "http://127.0.0.1:" + std::to_string(port_) +
                                                                      "/api/servers/aud/tool-integrity/approve-all"});
  const auto took = std::chrono::steady_clock::now() - t0;
  team.Silence(false);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status, 204) << r->body;
  EXPECT_LT(took, 50s);
  EXPECT_GE(took, 9s);
  EXPECT_EQ(team.Puts().size(), 3u);
  EXPECT_EQ(Query("SELECT status FROM tool_integrity WHERE id = 'i3'"), "approved");
  EXPECT_TRUE(daemon_->WaitFor("syncToolIntegrityToD1: PUT " + team.origin + "/api/team/tool-integrity: ", 30s))
      << daemon_->Stderr();
}

TEST_F(OversightE2E, NotificationSettingsRoundTripAndRefusals) {
  Start();
  EXPECT_EQ(Api("GET", "/api/settings/notifications").body,
            "{\"token_expiry_enabled\":true,\"token_expiry_days\":7,\"plaintext_enabled\":true}\n");
  struct Case {
    std::string body;
    std::string stored;  // the reply, which is also what a read gives afterwards
  } cases[] = {
      {R"({"token_expiry_days":14})",
       "{\"token_expiry_enabled\":false,\"token_expiry_days\":14,\"plaintext_enabled\":false}\n"},
      {R"({"token_expiry_enabled":true,"token_expiry_days":0,"plaintext_enabled":true})",
       "{\"token_expiry_enabled\":true,\"token_expiry_days\":7,\"plaintext_enabled\":true}\n"},
      {R"({"TOKEN_EXPIRY_DAYS":365,"plaintext_enabled":true})",
       "{\"token_expiry_enabled\":false,\"token_expiry_days\":365,\"plaintext_enabled\":true}\n"},
  };
  for (const auto& c : cases) {
    auto r = Api("PUT", "/api/settings/notifications", c.body);
    EXPECT_EQ(r.status, 200) << c.body;
    EXPECT_EQ(r.body, c.stored) << c.body;
    EXPECT_EQ(Api("GET", "/api/settings/notifications").body, c.stored) << c.body;
  }
  EXPECT_EQ(Query("SELECT value FROM settings WHERE key = 'notify_token_expiry_days'"), "365");
  for (const std::string bad : {"", "{", R"({"token_expiry_days":"14"})", R"({"plaintext_enabled":1})"}) {
    auto r = Api("PUT", "/api/settings/notifications", bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.body, "invalid request body\n") << bad;
  }
  // Stored day counts that are no whole positive number read as 7.
  for (const std::string stored : {"0", "-3", "abc"}) {
    Query("UPDATE settings SET value = '" + stored + "' WHERE key = 'notify_token_expiry_days'");
    EXPECT_EQ(Parse(Api("GET", "/api/settings/notifications").body).at("token_expiry_days"), 7) << stored;
  }

  // The approval settings' refusals leave the stored values alone.
  for (const std::string bad : {R"({"timeout_seconds":29})", R"({"timeout_seconds":3601})", R"({"timeout_seconds":0})",
                                R"({"timeout_seconds":-5})", "{}"}) {
    auto r = Api("PUT", "/api/settings/approval-timeout", bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.body, "timeout_seconds must be between 30 and 3600\n") << bad;
  }
  for (const std::string bad : {R"({"timeout_seconds":"60"})", R"({"timeout_seconds":60.5})", "x"}) {
    auto r = Api("PUT", "/api/settings/approval-timeout", bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.body, "invalid request body\n") << bad;
  }
  EXPECT_EQ(Api("PUT", "/api/settings/log-only-mode", R"({"enabled":"yes"})").body, "invalid request body\n");
  EXPECT_EQ(Api("PUT", "/api/settings/approval-timeout", R"({"timeout_seconds":3600})").status, 200);
  EXPECT_EQ(Query("SELECT COUNT(*) FROM settings WHERE key = 'log_only_mode'"), "0");
  for (auto [stored, shown] : {std::pair{"abc", 300}, std::pair{"10", 10}, std::pair{"-4", 300}}) {
    Query(std::string("UPDATE settings SET value = '") + stored + "' WHERE key = 'approval_timeout_seconds'");
    EXPECT_EQ(Parse(Api("GET", "/api/settings/approval-timeout").body).at("timeout_seconds"), shown) << stored;
  }
  EXPECT_EQ(Api("GET", "/api/settings/log-only-mode").body, "{\"enabled\":false}\n");
}

class ExportE2E : public OversightE2E, public ::testing::WithParamInterface<const char*> {};

TEST_P(ExportE2E, BundleCarriesServersAndToolsWithoutCredentials) {
  const std::string tz = GetParam();
  const std::vector<std::string> secrets = {"sk-abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMN",
                                            "plain-secret-value-42",
                                            "ghp_abcdefghijklmnopqrstuvwxyz0123456789",
                                            "hunter2pass",
                                            "qwertyuiop123456",
                                            "AKIAABCDEFGHIJKLMNOP"};
  {
    auto store = OpenStore();
    ASSERT_TRUE(store);
    json::array args{"--api-key=" + secrets[0],  "--token",  secrets[1],
                     "--key=$CORVD_SECRET:kept", secrets[2], "--verbose",
                     "AWS=" + secrets[5]};
    Exec(*store,
         "INSERT INTO servers (id, name, client, config_path, transport, command, args, env) VALUES ('s1', "
         "'alpha', 'claude-code', '', 'stdio', 'npx', '" +
             base::json::Marshal(args) + "', '{\"API_KEY\":\"" + secrets[0] + "\"}')");
    Exec(*store,
         "INSERT INTO servers (id, name, client, config_path, transport, args, url, headers) VALUES ('s2', "
         "'beta', 'cursor', '', 'http', 'not a list', 'https://user:" +
             secrets[3] + "@example.com/mcp?api_key=" + secrets[4] + "&x=1', '{\"Authorization\":\"Bearer " +
             secrets[4] + "\"}')");
    Exec(*store,
         "INSERT INTO tools (id, server_id, name, classification, class_source) VALUES ('t1', 's1', 'write', "
         "'write', 'heuristic'), ('t2', 's1', 'read', 'read', 'annotation')");
  }
  Start({{"TZ", tz}});
  const std::string dayBefore = Shell("TZ=" + tz + " date +%F");

  for (const std::string format : {"json", "yaml", ""}) {
    auto r = Api("GET", "/api/export" + (format.empty() ? "" : "?format=" + format));
    const std::string dayAfter = Shell("TZ=" + tz + " date +%F");
    ASSERT_EQ(r.status, 200) << r.body;
    const bool yaml = format == "yaml";
    EXPECT_EQ(r.headers.Get("Content-Type"), yaml ? "application/yaml" : "application/json");
    const std::string disposition(r.headers.Get("Content-Disposition"));
    const std::string ext = yaml ? ".yaml\"" : ".json\"";
    EXPECT_TRUE(disposition == "attachment; filename=\"quillmere-export-" + dayBefore + ext ||
                disposition == "attachment; filename=\"quillmere-export-" + dayAfter + ext)
        << disposition;
    EXPECT_EQ(r.headers.Get("Content-Length"), std::to_string(r.body.size()));
    for (const auto& s : secrets) EXPECT_EQ(r.body.find(s), std::string::npos) << format << ": " << s;

    // Both forms read back to one bundle.
    json::value bundle;
    if (yaml) {
      YAML::Node n = YAML::Load(r.body);
      json::array servers;
      for (const auto& s : n["servers"]) {
        json::object o;
        for (const auto& m : s) {
          if (m.second.IsSequence()) {
            json::array a;
            for (const auto& e : m.second) {
              if (e.IsMap()) {
                json::object t;
                for (const auto& f : e) t[f.first.as<std::string>()] = f.second.as<std::string>();
                a.push_back(t);
              } else {
                a.push_back(json::string(e.as<std::string>()));
              }
            }
            o[m.first.as<std::string>()] = a;
          } else {
            o[m.first.as<std::string>()] = m.second.as<std::string>();
          }
        }
        servers.push_back(o);
      }
      bundle = json::object{{"exported_at", n["exported_at"].as<std::string>()},
                            {"version", n["version"].as<std::string>()},
                            {"servers", servers}};
    } else {
      EXPECT_NE(r.body.back(), '\n');
      EXPECT_EQ(r.body.substr(0, 4), "{\n  ");
      bundle = Parse(r.body);
    }
    ASSERT_TRUE(bundle.is_object()) << r.body;
    EXPECT_TRUE(std::regex_match(Str(bundle.at("exported_at")), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
    // The seeded servers among the daemon's own rows, in name order.
    std::map<std::string, json::value> byId;
    std::vector<std::string> names;
    for (const auto& s : bundle.at("servers").as_array()) {
      byId[Str(s.at("id"))] = s;
      names.push_back(Str(s.at("name")));
    }
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end())) << r.body;
    ASSERT_TRUE(byId.contains("s1") && byId.contains("s2")) << r.body;
    EXPECT_EQ(base::json::Marshal(byId["s1"]),
              R"({"id":"s1","name":"alpha","client":"claude-code","transport":"stdio","command":"npx",)"
              R"("args":["--api-key=[REDACTED]","--token","[REDACTED]","--key=$CORVD_SECRET:kept","[REDACTED]",)"
              R"("--verbose","AWS=[REDACTED]"],"access_mode":"full-access","route_status":"direct",)"
              R"("tools":[{"name":"read","classification":"read","class_source":"annotation"},)"
              R"({"name":"write","classification":"write","class_source":"heuristic"}]})")
        << format;
    EXPECT_EQ(base::json::Marshal(byId["s2"]),
              R"({"id":"s2","name":"beta","client":"cursor","transport":"http",)"
              R"("url":"https://user:[REDACTED]@example.com/mcp?api_key=[REDACTED]\u0026x=1",)"
              R"("access_mode":"full-access","route_status":"direct"})")
        << format;
  }
  auto bad = Api("GET", "/api/export?format=YAML");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "{\"error\":\"invalid format; use json or yaml\"}\n");

  // The identity key: its fingerprint is the key set's key id.
  auto fp = ApiJSON("GET", "/api/settings/cgp-fingerprint");
  ASSERT_TRUE(fp.is_object());
  EXPECT_EQ(fp.at("present"), true);
  EXPECT_EQ(Str(fp.at("pem_path")), home_.DataDir() + "/cgp.pem");
  EXPECT_TRUE(std::regex_match(Str(fp.at("fingerprint")), std::regex("[0-9a-f]{16}")));
  auto jwks = ApiJSON("GET", "/.well-known/cgp-jwks.json");
  ASSERT_TRUE(jwks.is_object());
  EXPECT_EQ(jwks.at("keys").as_array().at(0).at("kid"), fp.at("fingerprint"));
}

// Between them the last two name another day than UTC at any hour.
INSTANTIATE_TEST_SUITE_P(TimeZones, ExportE2E,
                         ::testing::Values("UTC", "Asia/Kolkata", "Pacific/Kiritimati", "Etc/GMT+12"));

}  // namespace
