// Every tool of the control-plane server, in standalone mode (store only, or nothing) and with
// the daemon's engines: the texts byte for byte, the error flag, and the effects.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "base/json.hpp"
#include "controlplane/seed.hpp"
#include "controlplane/server.hpp"
#include "intercept/engine.hpp"
#include "mcp/jsonrpc.hpp"
#include "oauth/manager.hpp"
#include "oauth/store.hpp"
#include "policy/engine.hpp"
#include "secrets/store_fixture.hpp"

namespace corvd::controlplane {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The refusal shared by set_tool_state, bulk_set_tool_state and add_server. It is compared whole,
// so a change of wording in the server has to be made here too.
constexpr std::string_view kGuard =
    "Self-modification guard: cannot change Corvendal's own ruleset via the control plane. Use 'corvd ruleset "
    "reset' for recovery.";

// isError is the tool's own flag inside a decoded result. protocolError means no such result was
// there: no reply, a reply that is not an mcp::Response, or a result that does not decode.
// RunTable expects it to be false even for cases that want a tool error.
struct Answer {
  std::string text;
  bool isError = false;
  bool protocolError = false;
};

// One tools/call through the MCP server, as a transport hands it over.
Answer Call(Server& s, std::string_view tool, std::string_view args = "{}") {
  // The tool name is quoted but args is pasted in as it stands, so it must be valid JSON. That
  // lets a test send a string or an array where an object belongs, as BadInputNeverEndsTheServer
  // does.
  std::string raw = R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":)" +
                    base::json::QuoteString(tool) + R"(,"arguments":)" + std::string(args) + "}}";
  auto reply = s.MCP().HandleMessage(base::Context::Background(), raw);
  if (!reply) return {"no reply", false, true};
  const auto* r = std::get_if<mcp::Response>(&*reply);
  if (!r) return {mcp::EncodeMessage(*reply), false, true};
  auto result = mcp::CallToolResult::FromJson(r->result);
  if (!result) return {"bad result", false, true};
  auto texts = result->Texts();
  // These checks do not stop the function, which is why the return below still tests for an empty
  // list before taking the first text.
  EXPECT_EQ(texts.size(), 1u) << tool;
  EXPECT_EQ(result->Content().size(), 1u) << tool;
  return {texts.empty() ? "" : texts[0], result->IsError(), false};
}

// NoStore has neither database nor engines, Standalone has the database alone, and Daemon has the
// database, both engines, the OAuth manager and the add-server callback.
enum class Setting { NoStore, Standalone, Daemon };

// Builds three servers side by side. standalone_ and daemon_ share one database, so a row written
// through one is seen through the other, and several tables rely on that. policy_ and intercept_
// are given to daemon_ alone, which is why the same call can answer differently per setting.
class ToolsTest : public corvd::testing::CredentialStoreTest {
 protected:
  void SetUp() override {
    CredentialStoreTest::SetUp();
    // A fatal failure in the base SetUp returns from that function only. Without this check the
    // lines below would go on to use db_ and store_ after a failed setup.
    if (HasFatalFailure()) return;
    // Copies the seeded tool modes into the engine. The "seeded disabled" case of GetToolState
    // depends on it: run_doctor reads as disabled through daemon_ because of this load.
    ASSERT_TRUE(policy_.LoadToolOverridesFromDB(ctx_, db_->Read()));
    intercept_ = std::make_unique<intercept::InterceptionEngine>(&db_->Write(), 30s);
    tokens_ = std::make_unique<oauth::OAuthStore>(db_->Write(), *store_);
    oauth_ = std::make_unique<oauth::OAuthManager>(*tokens_);
    noStore_ = Server::New(nullptr, nullptr, nullptr, "1.0.0");
    standalone_ = Server::New(db_.get(), nullptr, nullptr, "1.0.0");
    daemon_ = Server::New(db_.get(), &policy_, intercept_.get(), "1.0.0");
    // The callback stands in for the gateway. It records the config before choosing its result, so
    // a call that is made to fail through addFails_ still adds an entry to added_.
    daemon_->WithOAuthManager(oauth_.get()).WithAddServerFn([this](const base::Context&, const ServerConfig& c) {
      std::lock_guard lk(addedMu_);
      added_.push_back(c);
      return addFails_ ? base::Status(base::Fail("spawn: no such file")) : base::Ok();
    });
  }
  // oauth_ was built on *tokens_, and tokens_ on the base fixture's database and store, so they
  // are released in the reverse order before the base TearDown runs.
  void TearDown() override {
    oauth_.reset();
    tokens_.reset();
    CredentialStoreTest::TearDown();
  }

  Server& In(Setting s) {
    return s == Setting::NoStore ? *noStore_ : s == Setting::Standalone ? *standalone_ : *daemon_;
  }

  // args is a view, yet a case may build it from a temporary string, as CreateRuleset does: the
  // temporary lives until the whole RunTable call ends. Storing such cases in a variable first
  // would leave the view dangling. want owns its text, so it has no such limit.
  struct Case {
    std::string_view label;
    Setting setting;
    std::string_view tool;
    std::string_view args;
    std::string want;
    bool isError;
  };
  // Cases run in order against the same servers, and effects carry over: in CreateRuleset the
  // "taken" case needs the row that "50 bytes" made. The checks are non-fatal, so one wrong answer
  // does not hide the cases after it.
  void RunTable(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
      Answer a = Call(In(c.setting), c.tool, c.args);
      EXPECT_FALSE(a.protocolError) << c.label << ": " << a.text;
      EXPECT_EQ(a.text, c.want) << c.label;
      EXPECT_EQ(a.isError, c.isError) << c.label;
    }
  }

  // The servers are given plain pointers to policy_ and intercept_. Members are destroyed in
  // reverse order of declaration, so keep the servers below the engines to have them go first.
  policy::PolicyEngine policy_;
  std::unique_ptr<intercept::InterceptionEngine> intercept_;
  std::unique_ptr<oauth::OAuthStore> tokens_;
  std::unique_ptr<oauth::OAuthManager> oauth_;
  std::unique_ptr<Server> noStore_, standalone_, daemon_;
  std::mutex addedMu_;
  std::vector<ServerConfig> added_;
  bool addFails_ = false;
};

// Holds a call in the interception engine on a thread of its own until it is decided.
struct HeldCall {
  // Parks one made-up call and returns once the engine lists it, so the test can decide it by ref
  // straight away. The engine is captured by reference and must outlive the thread.
  HeldCall(intercept::InterceptionEngine& engine, std::string ref) {
    engine.SetRefSource([ref] { return ref; });
    intercept::PendingApproval a;
    a.Ref = ref;
    a.ServerID = "srv";
    a.ToolName = "write_file";
    // The path carries <, > and & on purpose: ListPendingApprovals checks how they are escaped
    // inside the already quoted arguments text.
    a.Arguments = R"({"path":"<x>&"})";
    a.RulesetID = "r1";
    a.CreatedAt = std::chrono::time_point_cast<base::TimePoint::duration>(std::chrono::system_clock::now());
    a.ExpiresAt = a.CreatedAt + std::chrono::seconds(300);
    // launch::async is needed. A deferred task would not start before get(), so the loop below
    // would never see the call and a decision would find nothing to decide.
    decision = std::async(std::launch::async, [&engine, a] { return engine.Park(base::Context::Background(), a); });
    // Waits at most 200 times 5 ms, about one second, then goes on without reporting a failure.
    // Any pending call ends the wait, so this works for one held call at a time.
    for (int i = 0; i < 200 && engine.ListPending().empty(); ++i) std::this_thread::sleep_for(5ms);
  }
  // A future from std::async blocks in its destructor until the task ends. A test that leaves the
  // call undecided therefore hangs here until Park returns by itself.
  std::future<intercept::Decision> decision;
};

// ---- the tool list ----

TEST_F(ToolsTest, ToolListInOrderWithDescriptionsAndSchemas) {
  auto tools = daemon_->MCP().Tools();
  std::vector<std::string> names;
  for (const auto& t : tools) names.emplace_back(t.Name());
  // The order is part of the check, and the index-based checks below count on it: 1 is
  // get_tool_state, 4 is get_audit_log and 8 is approve_call, the first of the write tools. A tool
  // inserted earlier shifts them all.
  EXPECT_EQ(names, (std::vector<std::string>{
                       "list_rulesets", "get_tool_state", "list_servers", "list_pending_approvals", "get_audit_log",
                       "get_gateway_status", "get_vault_status", "run_doctor", "approve_call", "deny_call",
                       "set_tool_state", "bulk_set_tool_state", "always_allow_tool", "add_server", "create_ruleset",
                       "apply_ruleset", "revoke_oauth_token", "add_allowed_command", "remove_allowed_command"}));
  // Fatal, because the lines below index into the vector.
  ASSERT_EQ(tools.size(), 19u);
  EXPECT_EQ(
      base::json::Marshal(tools[1].Json()),
      R"({"name":"get_tool_state","description":"Get the current mode (enabled/approval/disabled) for a specific tool",)"
      R"("inputSchema":{"type":"object","properties":{"server_id":{"type":"string","description":"The MCP server ID"},)"
      R"("tool_name":{"type":"string","description":"The tool name"}},"required":["server_id","tool_name"]},)"
      R"("annotations":{"readOnlyHint":false,"destructiveHint":true,"idempotentHint":false,"openWorldHint":true}})");
  // The raw string uses the delimiter j because the description ends in a parenthesis followed by
  // a quote, which would close a plain raw string. limit is optional, so the schema has no
  // required member.
  EXPECT_EQ(
      base::json::Marshal(tools[4].Json().at("inputSchema")),
      R"j({"type":"object","properties":{"limit":{"type":"number","description":"Number of entries to return (default 50)"}}})j");
  // From approve_call on, the tools publish an empty schema although they do take parameters. A
  // client learns of a missing one from the "missing required parameter" text, not from the list.
  for (std::size_t i = 8; i < tools.size(); ++i)
    EXPECT_EQ(base::json::Marshal(tools[i].Json().at("inputSchema")), R"({"type":"object","properties":{}})")
        << tools[i].Name();
  EXPECT_EQ(daemon_->MCP().Info().name, "Corvendal");
  EXPECT_TRUE(daemon_->MCP().Options().toolsListChanged);
}

// ---- read tools ----

TEST_F(ToolsTest, ListRulesets) {
  // created_at differs from run to run, so the text is checked by its start and by fragments
  // instead of as a whole.
  Answer a = Call(*standalone_, "list_rulesets");
  EXPECT_FALSE(a.isError);
  // The default first, then by name; rows in the statement's column order.
  EXPECT_TRUE(a.text.starts_with(
      R"([{"id":"00000000-0000-0000-0000-000000000000","name":"default","is_default":1,"created_at":")"))
      << a.text;
  EXPECT_NE(a.text.find(R"("id":"corvendal-default","name":"Corvendal Default","is_default":0,)"), std::string::npos);
  // A nullable column is written as an object: NULL becomes an empty String with Valid false, not
  // a JSON null. These two close the row.
  EXPECT_NE(
      a.text.find(
          R"("source":"preset","migrated_from":{"String":"","Valid":false},"token_optimizer_policy_id":{"String":"","Valid":false}})"),
      std::string::npos);
  EXPECT_FALSE(a.text.ends_with("\n"));
  RunTable({{"no store", Setting::NoStore, "list_rulesets", "{}", "database unavailable in standalone mode", true}});
  // With its table gone the query itself fails, and the answer then carries the tool's name as a
  // prefix, unlike the fixed text used when there is no store.
  Exec("DROP TABLE ruleset_tool_overrides");
  Exec("DROP TABLE rulesets");
  Answer broken = Call(*standalone_, "list_rulesets");
  EXPECT_TRUE(broken.isError);
  EXPECT_TRUE(broken.text.starts_with("list_rulesets: ")) << broken.text;
}

TEST_F(ToolsTest, GetToolState) {
  // The tool looks at the ruleset corvendal-default alone. The second override belongs to another
  // ruleset, so read_file still answers enabled, the mode of a tool that has no entry.
  policy_.SetToolOverride("corvendal-default", "srv", "write_file", "approval");
  policy_.SetToolOverride("other", "srv", "read_file", "disabled");
  // A number or an empty string counts as a missing parameter. Without a policy engine the answer
  // is enabled whatever the store holds: run_doctor is disabled through daemon_ but enabled
  // through standalone_.
  RunTable({
      {"missing server", Setting::Daemon, "get_tool_state", R"({"tool_name":"t"})", "server_id is required", true},
      {"server as number", Setting::Daemon, "get_tool_state", R"({"server_id":5,"tool_name":"t"})",
       "server_id is required", true},
      {"empty server", Setting::Daemon, "get_tool_state", R"({"server_id":"","tool_name":"t"})",
       "server_id is required", true},
      {"missing tool", Setting::Daemon, "get_tool_state", R"({"server_id":"srv"})", "tool_name is required", true},
      {"control ruleset", Setting::Daemon, "get_tool_state", R"({"server_id":"srv","tool_name":"write_file"})",
       R"({"mode":"approval","server_id":"srv","tool_name":"write_file"})", false},
      {"other ruleset unseen", Setting::Daemon, "get_tool_state", R"({"server_id":"srv","tool_name":"read_file"})",
       R"({"mode":"enabled","server_id":"srv","tool_name":"read_file"})", false},
      {"seeded disabled", Setting::Daemon, "get_tool_state", R"({"server_id":"corvendal","tool_name":"run_doctor"})",
       R"({"mode":"disabled","server_id":"corvendal","tool_name":"run_doctor"})", false},
      {"standalone always enabled", Setting::Standalone, "get_tool_state",
       R"({"server_id":"corvendal","tool_name":"run_doctor"})",
       R"({"mode":"enabled","server_id":"corvendal","tool_name":"run_doctor"})", false},
      {"escaped", Setting::NoStore, "get_tool_state", R"({"server_id":"<a>","tool_name":"b&c"})",
       R"({"mode":"enabled","server_id":"\u003ca\u003e","tool_name":"b\u0026c"})", false},
  });
}

TEST_F(ToolsTest, ListServersLeavesOutTheControlPlane) {
  // Only the seeded control-plane row: an empty list.
  RunTable({{"only corvendal", Setting::Standalone, "list_servers", "{}", "[]", false},
            {"no store", Setting::NoStore, "list_servers", "{}", "database unavailable in standalone mode", true}});
  // A second row is needed to tell a filter from an empty table: alpha must show up while the
  // seeded control-plane row stays hidden.
  AddServer("s1", "alpha");
  Answer a = Call(*standalone_, "list_servers");
  EXPECT_FALSE(a.isError);
  EXPECT_TRUE(a.text.starts_with(
      R"([{"id":"s1","name":"alpha","client":"claude","config_path":"/cfg.json","transport":"stdio","command":{)"))
      << a.text;
  EXPECT_EQ(a.text.find("corvendal"), std::string::npos);
  // The closing bracket right after probe_at shows that this column ends the last row of the list.
  EXPECT_NE(a.text.find(R"("probe_at":{"String":"","Valid":false}}])"), std::string::npos) << a.text;
}

TEST_F(ToolsTest, ListPendingApprovals) {
  // Both answers hold an empty list and neither is an error. The note is what tells a caller that
  // there is no engine, rather than no waiting call.
  RunTable({{"no engine", Setting::Standalone, "list_pending_approvals", "{}",
             R"({"pending":[],"note":"interception engine not active in this mode"})", false},
            {"nothing held", Setting::Daemon, "list_pending_approvals", "{}", R"({"pending":[]})", false}});
  HeldCall held(*intercept_, "CORVD-AB12");
  Answer a = Call(*daemon_, "list_pending_approvals");
  EXPECT_FALSE(a.isError);
  EXPECT_TRUE(a.text.starts_with(
      R"({"pending":[{"ref":"CORVD-AB12","server_id":"srv","tool_name":"write_file","arguments":"{\"path\":\"\u003cx\u003e\u0026\"}","ruleset_id":"r1","client_id":"","created_at":")"))
      << a.text;
  EXPECT_EQ(a.text.find("event_type"), std::string::npos);
  // Parking ends with this decision. get() comes after it, since it waits for the parked thread
  // and would otherwise block.
  intercept_->Decide("CORVD-AB12", "deny", "ui_modal");
  held.decision.get();
}

TEST_F(ToolsTest, GetAuditLogLimits) {
  // 250 rows, more than the cap of 200, each one second later than the one before. Row 249 gets
  // minute 249 / 60 = 4 and second 249 % 60 = 9, hence the 00:04:09 expected below. The zero
  // padding keeps the text order equal to the time order.
  for (int i = 0; i < 250; ++i)
    Exec(
        "INSERT INTO audit_log (id, server_id, tool_name, decision, access_mode, created_at) VALUES (?, 's', 't', "
        "'ALLOW', 'enabled', ?)",
        "a" + std::to_string(i),
        "2026-01-01 00:" + std::string(i / 60 < 10 ? "0" : "") + std::to_string(i / 60) + ":" +
            (i % 60 < 10 ? "0" : "") + std::to_string(i % 60));
  // Zero, negative, unreadable and boolean limits fall back to 50, and 500 is cut to 200. A
  // numeric string is accepted, and a fraction loses its decimals: 7.9 gives 7 rows.
  struct Case {
    std::string_view args;
    std::size_t rows;
  } cases[] = {{"{}", 50},
               {R"({"limit":0})", 50},
               {R"({"limit":-5})", 50},
               {R"({"limit":500})", 200},
               {R"({"limit":"20"})", 20},
               {R"({"limit":7.9})", 7},
               {R"({"limit":"x"})", 50},
               {R"({"limit":true})", 50}};
  for (const auto& c : cases) {
    Answer a = Call(*standalone_, "get_audit_log", c.args);
    // Fatal, because an error text is not JSON and the parse below would throw on it.
    ASSERT_FALSE(a.isError) << a.text;
    auto v = json::parse(a.text);
    ASSERT_TRUE(v.is_array());
    EXPECT_EQ(v.as_array().size(), c.rows) << c.args;
  }
  // With room for a single row the newest one must come back, which shows that the list starts at
  // the latest entry.
  Answer one = Call(*standalone_, "get_audit_log", R"({"limit":1})");
  EXPECT_EQ(
      one.text,
      R"([{"id":"a249","server_id":"s","tool_name":"t","arguments":{"String":"","Valid":false},"decision":"ALLOW",)"
      R"("deny_reason":{"String":"","Valid":false},"access_mode":"enabled","session_id":{"String":"","Valid":false},)"
      R"("agent_pwd":{"String":"","Valid":false},"created_at":"2026-01-01 00:04:09","org_subdomain":{"String":"","Valid":false}}])");
  RunTable({{"no store", Setting::NoStore, "get_audit_log", "{}", "database unavailable in standalone mode", true}});
}

// No rows must give an empty JSON array, not null or an empty text, so that a caller can always
// parse a successful answer as a list.
TEST_F(ToolsTest, EmptyAuditLogIsAnEmptyList) {
  RunTable({{"none", Setting::Standalone, "get_audit_log", "{}", "[]", false}});
}

TEST_F(ToolsTest, GatewayAndVaultStatus) {
  // The version is the string given to Server::New. Without a store the vault answer has a note in
  // place of secret_count, so an unknown count is not shown as zero.
  RunTable({
      {"gateway", Setting::NoStore, "get_gateway_status", "{}",
       R"({"status":"running","uptime":"available via corvd status","version":"1.0.0"})", false},
      {"vault without store", Setting::NoStore, "get_vault_status", "{}",
       R"({"note":"use corvd secrets list for details","status":"available"})", false},
      {"vault empty", Setting::Standalone, "get_vault_status", "{}", R"({"secret_count":0,"status":"available"})",
       false},
  });
  ASSERT_TRUE(store_->Set(ctx_, "API_KEY", "v1"));
  ASSERT_TRUE(store_->Set(ctx_, "OTHER", "v2"));
  RunTable({{"vault two", Setting::Standalone, "get_vault_status", "{}", R"({"secret_count":2,"status":"available"})",
             false}});
  // A failing count is not reported as an error here, unlike in list_rulesets: the tool falls back
  // to the same note it gives without a store.
  Exec("DROP TABLE secrets");
  RunTable({{"vault query fails", Setting::Standalone, "get_vault_status", "{}",
             R"({"note":"use corvd secrets list for details","status":"available"})", false}});
}

// ---- write tools: deciding held calls ----

TEST_F(ToolsTest, DecideHeldCalls) {
  // ref is checked before the engine, so always_allow_tool with an empty ref complains about the
  // parameter even in standalone mode. A ref the engine does not know is no error; the answer just
  // says decided false.
  RunTable({
      {"approve no ref", Setting::Daemon, "approve_call", "{}", "missing required parameter: ref", true},
      {"deny ref number", Setting::Daemon, "deny_call", R"({"ref":3})", "missing required parameter: ref", true},
      {"always no ref", Setting::Standalone, "always_allow_tool", R"({"ref":""})", "missing required parameter: ref",
       true},
      {"approve standalone", Setting::Standalone, "approve_call", R"({"ref":"CORVD-0000"})",
       "intercept engine not available in standalone mode", true},
      {"deny standalone", Setting::NoStore, "deny_call", R"({"ref":"CORVD-0000"})",
       "intercept engine not available in standalone mode", true},
      {"always standalone", Setting::Standalone, "always_allow_tool", R"({"ref":"CORVD-0000"})",
       "intercept engine not available in standalone mode", true},
      {"approve unknown", Setting::Daemon, "approve_call", R"({"ref":"CORVD-NONE"})",
       R"({"decided":false,"decision":"approve","ref":"CORVD-NONE"})", false},
  });
  // The engine's word and the word shown to the caller differ for one tool: always-allow with a
  // hyphen inside, always_allow with an underscore in the answer.
  struct Kind {
    std::string_view tool, engineKind, shown;
  } kinds[] = {{"approve_call", "approve", "approve"},
               {"deny_call", "deny", "deny"},
               {"always_allow_tool", "always-allow", "always_allow"}};
  for (const auto& k : kinds) {
    // The ref is the same on every pass. That works because the previous call was decided before
    // this one is parked.
    HeldCall held(*intercept_, "CORVD-K1");
    Answer a = Call(*daemon_, k.tool, R"({"ref":"CORVD-K1"})");
    EXPECT_EQ(a.text, R"({"decided":true,"decision":")" + std::string(k.shown) + R"(","ref":"CORVD-K1"})");
    EXPECT_FALSE(a.isError);
    // Waits for the parked thread, so what is checked is the decision the held caller receives and
    // not just the tool's answer.
    auto d = held.decision.get();
    EXPECT_EQ(d.Kind, k.engineKind);
    EXPECT_EQ(d.ApprovalMethod, "programmatic_override");
    // Decided once: the second answer says so.
    EXPECT_EQ(Call(*daemon_, k.tool, R"({"ref":"CORVD-K1"})").text,
              R"({"decided":false,"decision":")" + std::string(k.shown) + R"(","ref":"CORVD-K1"})");
  }
}

// ---- write tools: tool modes ----

TEST_F(ToolsTest, SetToolState) {
  // The table fixes the order of the checks: required parameters, then the guard, then the mode,
  // then the engine. So corvendal with mode bogus gets the guard text. The guard compares bytes:
  // Corvendal with a capital passes it and is stopped by its mode x instead. Modes are matched by
  // exact case as well.
  RunTable({
      {"no server", Setting::Daemon, "set_tool_state", R"({"tool_name":"t","mode":"enabled"})",
       "missing required parameter: server_id", true},
      {"no tool", Setting::Daemon, "set_tool_state", R"({"server_id":"s","mode":"enabled"})",
       "missing required parameter: tool_name", true},
      {"no mode", Setting::Daemon, "set_tool_state", R"({"server_id":"s","tool_name":"t"})",
       "missing required parameter: mode", true},
      {"guard before mode", Setting::Daemon, "set_tool_state",
       R"({"server_id":"corvendal","tool_name":"t","mode":"bogus"})", std::string(kGuard), true},
      {"guard standalone", Setting::Standalone, "set_tool_state",
       R"({"server_id":"corvendal","tool_name":"t","mode":"enabled"})", std::string(kGuard), true},
      {"guard is exact", Setting::Daemon, "set_tool_state", R"({"server_id":"Corvendal","tool_name":"t","mode":"x"})",
       R"(invalid mode "x": must be one of enabled, approval, disabled)", true},
      {"letter case", Setting::Daemon, "set_tool_state", R"({"server_id":"s","tool_name":"t","mode":"Enabled"})",
       R"(invalid mode "Enabled": must be one of enabled, approval, disabled)", true},
      {"quoted mode", Setting::Daemon, "set_tool_state", R"({"server_id":"s","tool_name":"t","mode":"a\"b"})",
       R"(invalid mode "a\"b": must be one of enabled, approval, disabled)", true},
      {"no engine", Setting::Standalone, "set_tool_state", R"({"server_id":"s","tool_name":"t","mode":"approval"})",
       "policy engine not available in standalone mode", true},
      {"set", Setting::Daemon, "set_tool_state", R"({"server_id":"s","tool_name":"t","mode":"approval"})",
       R"({"mode":"approval","server_id":"s","tool_name":"t","updated":true})", false},
  });
  // The change lands in the control plane's own ruleset; the same server and tool under another
  // ruleset keep the default mode.
  EXPECT_EQ(policy_.GetToolMode("corvendal-default", "s", "t"), "approval");
  EXPECT_EQ(policy_.GetToolMode("other", "s", "t"), "enabled");
  // The engine only: nothing written to the store.
  EXPECT_EQ(Int("SELECT count(*) FROM ruleset_tool_overrides WHERE server_id = 's'"), 0);
  RunTable({{"seen by get_tool_state", Setting::Daemon, "get_tool_state", R"({"server_id":"s","tool_name":"t"})",
             R"({"mode":"approval","server_id":"s","tool_name":"t"})", false}});
}

TEST_F(ToolsTest, BulkSetToolState) {
  // Two older entries stand in the way: one for tool a and one with an empty tool name. Both say
  // disabled, so a leftover of either could show in the modes read after the bulk call.
  policy_.SetToolOverride("corvendal-default", "s", "a", "disabled");
  policy_.SetToolOverride("corvendal-default", "s", "", "disabled");
  RunTable({
      {"no server", Setting::Daemon, "bulk_set_tool_state", R"({"mode":"enabled"})",
       "missing required parameter: server_id", true},
      {"no mode", Setting::Daemon, "bulk_set_tool_state", R"({"server_id":"s"})", "missing required parameter: mode",
       true},
      {"guard before mode", Setting::Daemon, "bulk_set_tool_state", R"({"server_id":"corvendal","mode":"nope"})",
       std::string(kGuard), true},
      {"bad mode", Setting::Daemon, "bulk_set_tool_state", R"({"server_id":"s","mode":"ENABLED"})",
       R"(invalid mode "ENABLED": must be one of enabled, approval, disabled)", true},
      {"no engine", Setting::Standalone, "bulk_set_tool_state", R"({"server_id":"s","mode":"enabled"})",
       "policy engine not available in standalone mode", true},
      {"bulk", Setting::Daemon, "bulk_set_tool_state", R"({"server_id":"s","mode":"approval"})",
       R"({"bulk_applied":true,"mode":"approval","server_id":"s"})", false},
  });
  // The per-tool mode is gone; the whole server now needs approval.
  EXPECT_EQ(policy_.GetToolMode("corvendal-default", "s", "a"), "approval");
  // b never had an entry of its own, so its mode can come only from what the bulk call set for the
  // server.
  EXPECT_EQ(policy_.GetToolMode("corvendal-default", "s", "b"), "approval");
}

// ---- write tools: add_server ----

TEST_F(ToolsTest, AddServer) {
  // Parameters and the guard are checked before the gateway callback, so standalone mode gives the
  // same refusals and mentions the missing gateway only for a call that is otherwise valid. An
  // args array is not refused, but it is not used either.
  RunTable({
      {"no name", Setting::Daemon, "add_server", R"({"command":"npx"})", "missing required parameter: name", true},
      {"no command", Setting::Daemon, "add_server", R"({"name":"x"})", "missing required parameter: command", true},
      {"guard", Setting::Daemon, "add_server", R"({"name":"corvendal","command":"npx"})", std::string(kGuard), true},
      {"standalone checks first", Setting::Standalone, "add_server", R"({"name":"x"})",
       "missing required parameter: command", true},
      {"standalone guard", Setting::Standalone, "add_server", R"({"name":"corvendal","command":"npx"})",
       std::string(kGuard), true},
      {"standalone", Setting::Standalone, "add_server", R"({"name":"x","command":"npx"})",
       "add_server not available: gateway not wired (standalone/stdio mode)", true},
      {"added", Setting::Daemon, "add_server", R"({"name":"everything","command":"npx","args":"  -y   pkg@1  "})",
       R"({"added":true,"name":"everything"})", false},
      {"args as array", Setting::Daemon, "add_server", R"({"name":"e2","command":"npx","args":["-y","pkg"]})",
       R"({"added":true,"name":"e2"})", false},
  });
  // Two of the calls above reached the callback; the refused ones must not. Fatal, as the entries
  // are indexed next.
  ASSERT_EQ(added_.size(), 2u);
  EXPECT_EQ(added_[0].Name, "everything");
  EXPECT_EQ(added_[0].Command, "npx");
  // The args string is split at runs of blanks, with leading and trailing ones ignored.
  EXPECT_EQ(added_[0].Args, (std::vector<std::string>{"-y", "pkg@1"}));
  EXPECT_EQ(added_[0].Transport, "stdio");
  // 36 characters is the length of a UUID in text form. Index 14 follows groups of 8 and 4 digits
  // and two hyphens, and holds the version digit, here 4.
  EXPECT_EQ(added_[0].ID.size(), 36u);
  EXPECT_EQ(added_[0].ID[14], '4');
  EXPECT_NE(added_[0].ID, added_[1].ID);
  EXPECT_TRUE(added_[1].Args.empty());
  // No row is written by the tool.
  EXPECT_EQ(Int("SELECT count(*) FROM servers WHERE name IN ('everything', 'e2')"), 0);
  // Set after added_ has been checked, because the failing call is recorded too and would make the
  // size 3. The callback's message must reach the caller behind the tool's prefix.
  addFails_ = true;
  RunTable({{"callback fails", Setting::Daemon, "add_server", R"({"name":"x","command":"npx"})",
             "add_server failed: spawn: no such file", true}});
}

// ---- write tools: rulesets ----

TEST_F(ToolsTest, CreateRuleset) {
  // The limit includes its end: 50 bytes are accepted and one more is refused. The name is created
  // through standalone_ and then refused as taken through daemon_, which works because both use
  // one database.
  const std::string fifty(50, 'n');
  RunTable({
      {"no name", Setting::Daemon, "create_ruleset", "{}", "missing required parameter: name", true},
      {"51 bytes", Setting::Daemon, "create_ruleset", R"({"name":")" + fifty + R"(x"})",
       "name too long: max 50 characters", true},
      {"no store", Setting::NoStore, "create_ruleset", R"({"name":"r"})", "database not available in standalone mode",
       true},
      {"50 bytes", Setting::Standalone, "create_ruleset", R"({"name":")" + fifty + R"("})",
       R"({"created":true,"name":")" + fifty + R"("})", false},
      {"taken", Setting::Daemon, "create_ruleset", R"({"name":")" + fifty + R"("})", "ruleset already exists: " + fifty,
       true},
  });
  // Joins three columns into one text to check them at once: source mcp, not the default ruleset,
  // and an id of 36 characters.
  EXPECT_EQ(Text("SELECT source || '/' || is_default || '/' || length(id) FROM rulesets WHERE name = ?", fifty),
            "mcp/0/36");
  // The trigger blocks inserts but leaves reads working, so the failure comes from the insert
  // itself and has to be told apart from a name that is already taken.
  Exec("CREATE TRIGGER no_more BEFORE INSERT ON rulesets BEGIN SELECT RAISE(ABORT, 'closed for the day'); END");
  Answer a = Call(*standalone_, "create_ruleset", R"({"name":"later"})");
  EXPECT_TRUE(a.isError);
  EXPECT_TRUE(a.text.starts_with("create_ruleset failed: ")) << a.text;
  EXPECT_NE(a.text.find("closed for the day"), std::string::npos) << a.text;
}

TEST_F(ToolsTest, ConcurrentCreateRulesetEndsWithOneRow) {
  // Six threads ask for the same name at once. One may win, and the rest must get the ordinary
  // "already exists" text, not a raw database error from losing the race.
  std::vector<std::future<Answer>> calls;
  for (int i = 0; i < 6; ++i)
    calls.push_back(
        std::async(std::launch::async, [this] { return Call(*daemon_, "create_ruleset", R"({"name":"twin"})"); }));
  int created = 0, taken = 0;
  for (auto& f : calls) {
    Answer a = f.get();
    // Whole texts are compared, so an answer of another kind adds to neither counter and the
    // expected 1 and 5 no longer hold.
    if (a.text == R"({"created":true,"name":"twin"})" && !a.isError) ++created;
    if (a.text == "ruleset already exists: twin" && a.isError) ++taken;
  }
  EXPECT_EQ(created, 1);
  EXPECT_EQ(taken, 5);
  EXPECT_EQ(Int("SELECT count(*) FROM rulesets WHERE name = 'twin'"), 1);
}

TEST_F(ToolsTest, ApplyRuleset) {
  fs::path project = dir_ / "project";
  fs::create_directories(project);
  std::string args = R"({"name":"strict","dir":)" + base::json::QuoteString(project.string()) + "}";
  // The tool needs no database: it writes a marker file below the given folder and works on the
  // server without a store. The answer repeats dir as it was passed.
  RunTable({
      {"no name", Setting::Standalone, "apply_ruleset", R"({"dir":"/tmp"})", "missing required parameter: name", true},
      {"absolute dir", Setting::NoStore, "apply_ruleset", args,
       R"({"applied":true,"dir":)" + base::json::QuoteString(project.string()) + R"(,"name":"strict"})", false},
  });
  std::ifstream in(project / ".corvd" / "ruleset");
  std::string content((std::istreambuf_iterator<char>(in)), {});
  // The marker is the name plus one newline.
  EXPECT_EQ(content, "strict\n");
  struct stat folder {
  }, file{};
  ASSERT_EQ(::stat((project / ".corvd").c_str(), &folder), 0);
  ASSERT_EQ(::stat((project / ".corvd" / "ruleset").c_str(), &file), 0);
  // The mask drops the file type bits that st_mode also carries, leaving the permissions.
  EXPECT_EQ(folder.st_mode & 0777, 0755u);
  EXPECT_EQ(file.st_mode & 0777, 0644u);
  // Replaced when present.
  RunTable({{"again", Setting::NoStore, "apply_ruleset",
             R"({"name":"loose","dir":)" + base::json::QuoteString(project.string()) + "}",
             R"({"applied":true,"dir":)" + base::json::QuoteString(project.string()) + R"(,"name":"loose"})", false}});
  // Opened anew, because the first stream has already been read to its end.
  std::ifstream again(project / ".corvd" / "ruleset");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(again)), {}), "loose\n");

  // Without dir: below the working folder, answered as ".".
  auto cwd = fs::current_path();
  // The working folder belongs to the whole process, so it is changed for this one call and put
  // back before anything is checked.
  fs::current_path(project);
  // Removes the marker left by the calls above; otherwise the exists check below would pass even
  // if nothing had been written.
  fs::remove_all(project / ".corvd");
  Answer here = Call(*standalone_, "apply_ruleset", R"({"name":"here"})");
  fs::current_path(cwd);
  EXPECT_EQ(here.text, R"({"applied":true,"dir":".","name":"here"})");
  EXPECT_TRUE(fs::exists(project / ".corvd" / "ruleset"));

  // A file where the folder should be: mkdir fails.
  fs::path blocked = dir_ / "blocked";
  // The unnamed stream closes at the end of the statement, so the file is on disk before the call.
  std::ofstream(blocked) << "x";
  Answer a =
      Call(*standalone_, "apply_ruleset", R"({"name":"r","dir":)" + base::json::QuoteString(blocked.string()) + "}");
  EXPECT_TRUE(a.isError);
  EXPECT_TRUE(a.text.starts_with("apply_ruleset: mkdir failed: ")) << a.text;
  // A folder where the marker should be: the write fails, the folder stays.
  fs::path taken = dir_ / "taken";
  // .corvd is made here as well, so the mkdir step finds its folder and the failure moves on to
  // the write, which has a text of its own.
  fs::create_directories(taken / ".corvd" / "ruleset");
  Answer w =
      Call(*standalone_, "apply_ruleset", R"({"name":"r","dir":)" + base::json::QuoteString(taken.string()) + "}");
  EXPECT_TRUE(w.isError);
  EXPECT_TRUE(w.text.starts_with("apply_ruleset: write failed: ")) << w.text;
}

// ---- write tools: OAuth tokens ----

TEST_F(ToolsTest, RevokeOAuthToken) {
  AddServer("gh", "github");
  // Two tokens for one server that differ in their ruleset. The tool takes no ruleset parameter,
  // so the test must show which of them it picks.
  ASSERT_TRUE(tokens_->Save(ctx_, {.serverID = "gh", .serverName = "github", .rulesetID = "corvendal-default"},
                            {"access", "", "refresh", std::nullopt}));
  ASSERT_TRUE(tokens_->Save(ctx_, {.serverID = "gh", .serverName = "github", .rulesetID = "other"},
                            {"access2", "", "", std::nullopt}));
  // Revoking where nothing is stored succeeds with the same answer, so a caller may repeat the
  // call but cannot tell from it whether a token existed.
  RunTable({
      {"no server", Setting::Daemon, "revoke_oauth_token", "{}", "missing required parameter: server_id", true},
      {"standalone", Setting::Standalone, "revoke_oauth_token", R"({"server_id":"gh"})",
       "oauth not available in standalone mode", true},
      {"revoked", Setting::Daemon, "revoke_oauth_token", R"({"server_id":"gh"})",
       R"({"revoked":true,"server_id":"gh"})", false},
      {"nothing stored", Setting::Daemon, "revoke_oauth_token", R"({"server_id":"none"})",
       R"({"revoked":true,"server_id":"none"})", false},
  });
  // Only the control plane's ruleset's token goes.
  EXPECT_EQ(Text("SELECT group_concat(ruleset_id) FROM oauth_tokens WHERE server_id = 'gh'"), "other");
}

// ---- write tools: the command list ----

TEST_F(ToolsTest, AllowedCommands) {
  // The command line is reduced to its base name before it is stored, and the answer shows the
  // reduced form: "/usr/bin/git log" becomes git. Adding a name twice and removing one that was
  // never added both succeed, so the calls can be repeated.
  RunTable({
      {"missing", Setting::Standalone, "add_allowed_command", "{}", "missing required parameter: command", true},
      {"blanks only", Setting::Standalone, "add_allowed_command", R"({"command":"   "})",
       "missing required parameter: command", true},
      {"remove blanks", Setting::Standalone, "remove_allowed_command", R"({"command":"\t "})",
       "missing required parameter: command", true},
      {"no store", Setting::NoStore, "add_allowed_command", R"({"command":"git"})",
       "database not available in standalone mode", true},
      {"remove no store", Setting::NoStore, "remove_allowed_command", R"({"command":"git"})",
       "database not available in standalone mode", true},
      {"full path", Setting::Standalone, "add_allowed_command", R"({"command":"/usr/bin/git log"})",
       R"({"added":true,"command":"git"})", false},
      {"again", Setting::Daemon, "add_allowed_command", R"({"command":"git status"})",
       R"({"added":true,"command":"git"})", false},
      {"windows path", Setting::Daemon, "add_allowed_command", R"({"command":"C:\\tools\\rg.exe -n"})",
       R"({"added":true,"command":"rg.exe"})", false},
      {"never added", Setting::Standalone, "remove_allowed_command", R"({"command":"make"})",
       R"({"command":"make","removed":true})", false},
  });
  // The inner query sorts first, so that the joined text has a fixed order. git was added twice
  // but appears once, so the second call left no duplicate row.
  EXPECT_EQ(Text("SELECT group_concat(command, ',') FROM (SELECT command FROM native_tool_command_filters WHERE "
                 "ruleset_id = 'corvendal-default' ORDER BY command)"),
            "git,rg.exe");
  // Removal reduces its argument in the same way, so a full path finds the entry stored as git.
  RunTable({{"remove", Setting::Standalone, "remove_allowed_command", R"({"command":"/usr/bin/git"})",
             R"({"command":"git","removed":true})", false}});
  EXPECT_EQ(Int("SELECT count(*) FROM native_tool_command_filters WHERE command = 'git'"), 0);
  // Without the table both statements fail, and each answer must start with the name of its own
  // tool.
  Exec("DROP TABLE native_tool_command_filters");
  Answer add = Call(*standalone_, "add_allowed_command", R"({"command":"git"})");
  EXPECT_TRUE(add.isError);
  EXPECT_TRUE(add.text.starts_with("add_allowed_command failed: ")) << add.text;
  Answer rm = Call(*standalone_, "remove_allowed_command", R"({"command":"git"})");
  EXPECT_TRUE(rm.isError);
  EXPECT_TRUE(rm.text.starts_with("remove_allowed_command failed: ")) << rm.text;
}

// ---- the seed of the command-list tools' modes ----

TEST_F(ToolsTest, SeedAddsTheCommandToolsAsDisabledAndKeepsAStoredMode) {
  // Joins the modes of the two command tools into one text, sorted by tool name so that the
  // comparison does not hang on row order.
  constexpr std::string_view kModes =
      "SELECT group_concat(tool_name || '=' || mode, ',') FROM (SELECT tool_name, mode FROM ruleset_tool_overrides "
      "WHERE ruleset_id = 'corvendal-default' AND tool_name LIKE '%allowed_command' ORDER BY tool_name)";
  EXPECT_EQ(Int("SELECT count(*) FROM ruleset_tool_overrides WHERE ruleset_id = 'corvendal-default'"), 17);
  // A mode chosen before the seed runs. It differs from the seeded disabled, so an overwrite would
  // show.
  Exec(
      "INSERT INTO ruleset_tool_overrides (id, ruleset_id, server_id, tool_name, mode) VALUES ('x', "
      "'corvendal-default', 'corvendal', 'remove_allowed_command', 'approval')");
  // Run twice, since seeding again must neither fail nor add rows.
  ASSERT_TRUE(SeedCommandToolModes(ctx_, *db_));
  ASSERT_TRUE(SeedCommandToolModes(ctx_, *db_));
  EXPECT_EQ(Text(kModes), "add_allowed_command=disabled,remove_allowed_command=approval");
  // 17 rows at the start, one inserted by hand and one added by the seed for add_allowed_command
  // make 19.
  EXPECT_EQ(Int("SELECT count(*) FROM ruleset_tool_overrides WHERE ruleset_id = 'corvendal-default'"), 19);
}

// ---- bad input ----

TEST_F(ToolsTest, BadInputNeverEndsTheServer) {
  // An unknown tool is answered with a JSON-RPC error, not with a tool result whose error flag is
  // set. Hence the direct call: Call would fold this into protocolError.
  auto reply = daemon_->MCP().HandleMessage(
      base::Context::Background(), R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"nope"}})");
  ASSERT_TRUE(reply);
  EXPECT_TRUE(std::holds_alternative<mcp::ErrorResponse>(*reply));
  // Text that is not JSON still gets a reply. The table below then shows that the same server goes
  // on answering, and that a tool without parameters accepts an array as its arguments.
  auto garbage = daemon_->MCP().HandleMessage(base::Context::Background(), "{not json");
  ASSERT_TRUE(garbage);
  EXPECT_TRUE(std::holds_alternative<mcp::ErrorResponse>(*garbage));
  // Arguments of the wrong kind are missing parameters, not faults.
  RunTable({{"args not object", Setting::Daemon, "set_tool_state", R"("text")", "missing required parameter: server_id",
             true},
            {"still serving", Setting::Daemon, "get_gateway_status", "[]",
             R"({"status":"running","uptime":"available via corvd status","version":"1.0.0"})", false}});
}

}  // namespace
}  // namespace corvd::controlplane
