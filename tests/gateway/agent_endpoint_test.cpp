// The agent endpoint: its protocol errors, pings and heartbeats, the list of active folders,
// session set-up and replacement, the organisation's whitelist, and the idle sweep.
#include <gtest/gtest.h>

#include <future>
#include <sstream>

#include "http/client.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "road_fixture.hpp"
#include "support/files.hpp"

using namespace corvd;
using namespace std::chrono_literals;
using corvd::testing::AgentReply;

namespace {

class Agent : public corvd::testing::RoadTest {
 protected:
  int Keep(std::string_view route, const std::string& session, const std::string& pwd = "") {
    auto req = http::NewRequest("POST", "/agent/fx/" + std::string(route));
    req->SetParam("serverID", "fx");
    if (!session.empty()) req->headers.Set("X-CORVD-Session", session);
    if (!pwd.empty()) req->headers.Set("X-CORVD-WorkDir", pwd);
    http::ResponseRecorder w;
    if (route == "ping")
      gw_->Agents().ServePing(w, *req);
    else
      gw_->Agents().ServeHeartbeat(w, *req);
    EXPECT_TRUE(w.body.empty());
    return w.status;
  }
  // Pids of upstream fixture programs started by this process.
  int FixtureChildren() {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
      std::ifstream stat(e.path() / "stat");
      std::string line;
      if (!std::getline(stat, line)) continue;
      auto close = line.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(line.substr(close + 2));
      char state;
      pid_t ppid;
      rest >> state >> ppid;
      if (ppid != getpid() || state == 'Z') continue;
      std::ifstream cmd(e.path() / "cmdline");
      std::string c((std::istreambuf_iterator<char>(cmd)), {});
      if (c.find("mcp_fixture_server") != std::string::npos) ++n;
    }
    return n;
  }
  int WaitChildren(int want) {
    int n = FixtureChildren();
    for (int i = 0; i < 500 && n != want; ++i) {
      std::this_thread::sleep_for(10ms);
      n = FixtureChildren();
    }
    return n;
  }
};

TEST_F(Agent, ProtocolErrorsCarryThePartsCodesAndTexts) {
  struct Case {
    std::string name, method, body, session, server;
    int status;
    int64_t code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"GET", "GET", "", "s1", "fx", 405, 0, ""},
      {"empty body", "POST", "", "s1", "fx", 400, 0, ""},
      {"bad JSON", "POST", "{nope", "s1", "fx", 200, -32700, "parse error: "},
      {"batch", "POST", R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", "s1", "fx", 200, -32700, "parse error: "},
      {"method not text", "POST", R"({"jsonrpc":"2.0","id":1,"method":5})", "s1", "fx", 200, -32700, "parse error: "},
      {"cut after its id", "POST", R"({"jsonrpc":"2.0","id":"k7","method":"tools/call","params":{"a":)", "s1", "fx",
       200, -32700, "parse error: "},
      {"unknown server", "POST", R"({"jsonrpc":"2.0","id":1,"method":"initialize"})", "s1", "nope", 200, -32001,
       "unknown server \"nope\""},
      {"no session header", "POST", R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})", "", "fx", 200, -32002,
       "X-CORVD-Session header required"},
      {"unknown session", "POST", R"({"jsonrpc":"2.0","id":"a","method":"tools/list"})", "zz", "fx", 200, -32003,
       "no session \"zz\" \u2014 send initialize first"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AgentReply r = Post(c.body, c.session, "", nullptr, c.server, c.method);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 405) {
      EXPECT_EQ(r.body, "method not allowed\n");
    }
    if (c.status == 400) {
      EXPECT_EQ(r.body, "empty request body\n");
    }
    if (c.code == 0) continue;
    EXPECT_EQ(r.headers.Get("Content-Type"), "application/json");
    EXPECT_EQ(r.ErrorCode(), c.code);
    EXPECT_TRUE(r.ErrorMessage().starts_with(c.message)) << r.body;
    if (c.code == -32700) {
      // A line that does not parse answers with its id whenever the id can still be read.
      const auto& id = r.json.at("id");
      if (c.name == "method not text") {
        EXPECT_EQ(id.as_int64(), 1);
      } else if (c.name == "cut after its id") {
        EXPECT_EQ(id.as_string(), "k7");
      } else {
        EXPECT_TRUE(id.is_null()) << r.body;
      }
    }
  }
  // The request's id comes back with its type.
  EXPECT_EQ(Post(R"({"jsonrpc":"2.0","id":"a","method":"tools/list"})", "zz").json.at("id").as_string(), "a");
  // notifications/initialized needs no session.
  EXPECT_EQ(Post(R"({"jsonrpc":"2.0","method":"notifications/initialized"})", "").status, 204);
}

TEST_F(Agent, AMessageTheEndpointReadsIsStillCheckedAsJsonRpc) {
  ASSERT_EQ(Initialize().status, 200);
  // Nested deeper than the proxy server accepts, though the endpoint itself reads it.
  std::string deep = std::string(100, '[') + std::string(100, ']');
  auto r = Post(R"({"jsonrpc":"2.0","id":3,"method":"tools/list","params":{"x":)" + deep + "}}");
  EXPECT_EQ(r.ErrorCode(), -32700);
  EXPECT_TRUE(r.ErrorMessage().starts_with("Parse error: json: nesting exceeds the maximum depth of 64 at offset "))
      << r.body;
  // The id is still read from the line the proxy refused.
  EXPECT_EQ(r.json.at("id").as_int64(), 3) << r.body;
  // Not JSON-RPC 2.0: the proxy's invalid-request answer, with the id.
  r = Post(R"({"jsonrpc":"1.0","id":4,"method":"tools/list"})");
  EXPECT_EQ(r.ErrorCode(), -32600);
  EXPECT_EQ(r.ErrorMessage(), "Invalid Request: jsonrpc must be \"2.0\"");
  EXPECT_EQ(r.json.at("id").as_int64(), 4);
  // Just within the proxy's depth, the message is served.
  std::string fits = std::string(60, '[') + std::string(60, ']');
  r = Post(R"({"jsonrpc":"2.0","id":5,"method":"tools/list","params":{"x":)" + fits + "}}");
  EXPECT_EQ(r.ErrorCode(), 0) << r.body;
  EXPECT_NE(r.Result(), nullptr);
}

TEST_F(Agent, EveryReplyAnnouncesTheApprovalTimeout) {
  intercept_->SetTimeout(42s);
  EXPECT_EQ(Post("{nope").headers.Get("X-CORVD-Approval-Timeout"), "42");
}

TEST_F(Agent, BodiesAreCutAtFourMebibytesAndAnsweredAsParseErrors) {
  http::Router router;
  router.Post("/agent/{serverID}", [this](auto& w, auto& r) { gw_->Agents().ServeHTTP(w, r); }, {.readsOwnBody = true});
  http::Server server(router.AsHandler());
  auto l = server.ListenTCP("127.0.0.1", 0);
  ASSERT_TRUE(l);
  http::Client client({.timeout = 20000ms});
  auto post = [&](std::string body) {
    auto r = client.Do(ctx_, {.method = "POST",
                              .url = "http://127.0.0.1:" + std::to_string(l->port) + "/agent/fx",
                              .headers = {{"X-CORVD-Session", "s1"}},
                              .body = std::move(body)});
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : http::Response{};
  };
  ASSERT_EQ(Initialize().status, 200);
  // Exactly the limit is read whole: a valid message padded with blanks.
  std::string msg = R"({"jsonrpc":"2.0","id":9,"method":"tools/list"})";
  auto whole = post(msg + std::string(gateway::kAgentBodyLimit - msg.size(), ' '));
  EXPECT_EQ(whole.status, 200);
  EXPECT_NE(whole.body.find("\"tools\""), std::string::npos);
  auto over = post(msg + std::string(gateway::kAgentBodyLimit - msg.size() + 1, ' '));
  EXPECT_EQ(over.status, 200);
  EXPECT_NE(over.body.find("\"code\":-32700"), std::string::npos) << over.body;
  (void)server.Shutdown(5s);
}

TEST_F(Agent, PingsAndHeartbeatsKeepFoldersActive) {
  EXPECT_EQ(Keep("heartbeat", "ghost"), 410);
  EXPECT_TRUE(gw_->Agents().ListActiveSessions().empty());
  EXPECT_EQ(Keep("ping", "p1", "/work/a"), 200);
  ASSERT_EQ(Initialize("s1", "/work/a").status, 200);
  ASSERT_EQ(Initialize("s2", "/work/a").status, 200);
  ASSERT_EQ(Initialize("s3", "").status, 200);
  EXPECT_EQ(Keep("heartbeat", "s3", "/work/b"), 200);
  EXPECT_EQ(Keep("heartbeat", "s3", "/work/c"), 200);  // the first folder stays
  auto active = gw_->Agents().ListActiveSessions();
  ASSERT_EQ(active.size(), 2u);
  EXPECT_EQ(active[0].Path, "/work/a");
  EXPECT_EQ(active[0].ActiveCount, 3);
  EXPECT_EQ(active[1].Path, "/work/b");
  EXPECT_EQ(active[1].ActiveCount, 1);
  // A ping whose session initialised is covered by the session.
  ASSERT_EQ(Initialize("p1", "/work/a").status, 200);
  EXPECT_EQ(gw_->Agents().Registry().PingCount(), 0u);
}

TEST_F(Agent, ASecondInitializeReplacesTheSessionAndItsUpstream) {
  int before = FixtureChildren();
  ASSERT_EQ(Initialize("s1").status, 200);
  EXPECT_EQ(WaitChildren(before + 1), before + 1);
  auto first = gw_->Agents().Registry().get("s1");
  ASSERT_EQ(Initialize("s1").status, 200);
  EXPECT_NE(gw_->Agents().Registry().get("s1"), first);
  EXPECT_EQ(WaitChildren(before + 1), before + 1);  // the old child is gone
  EXPECT_EQ(Call("echo", R"({"message":"x"})").FirstText(), "x");
}

TEST_F(Agent, AnIdTheProxyAlreadyHoldsGetsTheSuffix) {
  auto proxy = gw_->Upstreams().ProxyFor("fx");
  ASSERT_TRUE(proxy);
  ASSERT_TRUE(
      proxy->server->RegisterSession(gateway::WithAgentSession(ctx_), std::make_shared<mcp::InProcessSession>("dup")));
  ASSERT_EQ(Initialize("dup").status, 200);
  auto s = gw_->Agents().Registry().get("dup");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->session->SessionId(), "dup-a");
  EXPECT_EQ(Call("echo", R"({"message":"y"})", "dup").FirstText(), "y");
}

TEST_F(Agent, ARequiredBindingToADeletedRulesetRefusesTheSession) {
  int before = FixtureChildren();
  resolver_.AddBinding("b1", "/work/p", "gone-ruleset", true);
  auto r = Initialize("s1", "/work/p/sub");
  EXPECT_EQ(r.ErrorCode(), -32603);
  EXPECT_EQ(r.ErrorMessage(),
            "upstream initialize failed: corvd: required ruleset not found. The .corvd binding for this project points "
            "to a deleted ruleset. Run `corvd project load` to re-bind.");
  EXPECT_FALSE(gw_->Agents().Registry().get("s1"));
  EXPECT_EQ(WaitChildren(before), before);
}

TEST_F(Agent, AnOrganisationEnforcingItsCatalogueRefusesOtherServers) {
  AddRuleset("team-rs", "Team");
  resolver_.AddProjectPath("p1", "/work/team", "team-rs");
  Exec(
      "INSERT INTO team_rulesets_cache (id, org_subdomain, ruleset_id, ruleset_name, version, overrides_json) "
      "VALUES ('c1', 'acme', 'team-rs', 'Team', 1, '[]')");
  auto st = W<db::TeamQueries>().UpsertTeamToken(
      ctx_, {.org_subdomain = "acme", .jwt = "j", .email = "a@b", .whitelist_enforcement = 1});
  ASSERT_TRUE(st) << st.error().Message();
  auto r = Initialize("s1", "/work/team");
  EXPECT_EQ(
      r.ErrorMessage(),
      "upstream initialize failed: server \"fx\" is not in the acme team catalog (whitelist enforcement is active)");
  // Enforcement off: the session proceeds.
  st = W<db::TeamQueries>().UpsertTeamToken(
      ctx_, {.org_subdomain = "acme", .jwt = "j", .email = "a@b", .whitelist_enforcement = 0});
  ASSERT_TRUE(st);
  EXPECT_EQ(Initialize("s1", "/work/team").status, 200);
  EXPECT_EQ(gw_->Agents().Registry().get("s1")->rulesetID, "team-rs");
}

TEST_F(Agent, IdleSessionsAreEndedButNeverOneWithACallHeld) {
  int before = FixtureChildren();
  ASSERT_EQ(Initialize("idle").status, 200);
  ASSERT_EQ(Initialize("busy").status, 200);
  EXPECT_EQ(WaitChildren(before + 2), before + 2);
  policy_.SetToolOverride("", "fx", "echo", "approval");
  auto held = std::async(std::launch::async, [this] { return Call("echo", R"({"message":"x"})", "busy"); });
  std::string ref = WaitHeld();
  ASSERT_FALSE(ref.empty());
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(gw_->Agents().SweepIdle(1ns), 1);
  EXPECT_FALSE(gw_->Agents().Registry().get("idle"));
  EXPECT_TRUE(gw_->Agents().Registry().get("busy"));
  EXPECT_EQ(WaitChildren(before + 1), before + 1);
  EXPECT_EQ(Keep("heartbeat", "idle"), 410);  // its shim initialises again
  ASSERT_TRUE(intercept_->Decide(ref, "approve", "ui_modal"));
  EXPECT_EQ(held.get().AllText(), "[Approved by user \u2014 " + ref + "]|x|");
}

TEST_F(Agent, TheShimsEndOfSessionClosesItsUpstreamAtOnce) {
  int before = FixtureChildren();
  ASSERT_EQ(Initialize("s1").status, 200);
  ASSERT_EQ(Initialize("busy").status, 200);
  EXPECT_EQ(WaitChildren(before + 2), before + 2);
  EXPECT_EQ(Keep("ping", "pinged", "/work/p"), 200);

  EXPECT_EQ(Post("", "s1", "", nullptr, "fx", "DELETE").status, 204);
  EXPECT_FALSE(gw_->Agents().Registry().get("s1"));
  EXPECT_EQ(WaitChildren(before + 1), before + 1);
  EXPECT_EQ(Post(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})", "s1").ErrorCode(), -32003);

  // A session serving a call (held for approval) is ended when that call is done, and takes
  // no new request meanwhile.
  policy_.SetToolOverride("", "fx", "echo", "approval");
  auto held = std::async(std::launch::async, [this] { return Call("echo", R"({"message":"x"})", "busy"); });
  std::string ref = WaitHeld();
  ASSERT_FALSE(ref.empty());
  struct Case {
    std::string session;
    int status;
  };
  for (const auto& c : std::vector<Case>{{"s1", 404}, {"", 400}, {"busy", 202}, {"pinged", 204}, {"pinged", 404}})
    EXPECT_EQ(Post("", c.session, "", nullptr, "fx", "DELETE").status, c.status) << c.session;
  EXPECT_TRUE(gw_->Agents().Registry().get("busy"));
  EXPECT_EQ(gw_->Agents().Registry().PingCount(), 0u);
  EXPECT_EQ(WaitChildren(before + 1), before + 1);
  EXPECT_EQ(Post(R"({"jsonrpc":"2.0","id":3,"method":"tools/list"})", "busy").ErrorCode(), -32003);
  ASSERT_TRUE(intercept_->Decide(ref, "approve", "ui_modal"));
  EXPECT_EQ(held.get().AllText(), "[Approved by user \u2014 " + ref + "]|x|");
  EXPECT_FALSE(gw_->Agents().Registry().get("busy"));
  EXPECT_EQ(WaitChildren(before), before);
  EXPECT_EQ(Post("", "busy", "", nullptr, "fx", "DELETE").status, 404);
}

// Two requests of one session: the end its shim asks for waits for the last of them.
TEST_F(Agent, AnEndAskedDuringCallsWaitsForTheLastOfThem) {
  int before = FixtureChildren();
  ASSERT_EQ(Initialize("two").status, 200);
  EXPECT_EQ(WaitChildren(before + 1), before + 1);
  policy_.SetToolOverride("", "fx", "echo", "approval");
  auto first = std::async(std::launch::async, [this] { return Call("echo", R"({"message":"a"})", "two"); });
  std::string ref1 = WaitHeld();
  ASSERT_FALSE(ref1.empty());
  auto second = std::async(std::launch::async, [this] { return Call("echo", R"({"message":"b"})", "two"); });
  std::string ref2;
  ASSERT_TRUE(corvd::testing::Eventually([&] {
    for (const auto& p : intercept_->ListPending())
      if (p.Ref != ref1) ref2 = p.Ref;
    return !ref2.empty();
  }));
  EXPECT_EQ(Post("", "two", "", nullptr, "fx", "DELETE").status, 202);
  ASSERT_TRUE(intercept_->Decide(ref1, "deny", "ui_modal"));
  (void)first.get();
  EXPECT_TRUE(gw_->Agents().Registry().get("two"));
  EXPECT_EQ(FixtureChildren(), before + 1);
  ASSERT_TRUE(intercept_->Decide(ref2, "deny", "ui_modal"));
  (void)second.get();
  EXPECT_FALSE(gw_->Agents().Registry().get("two"));
  EXPECT_EQ(WaitChildren(before), before);
}

TEST_F(Agent, ASessionWhoseShimMissesThreeHeartbeatsIsEnded) {
  static_assert(gateway::kAgentQuietLimit == 3 * gateway::kShimHeartbeatInterval);
  int before = FixtureChildren();
  ASSERT_EQ(Initialize("beating").status, 200);
  EXPECT_EQ(Keep("heartbeat", "beating"), 200);
  EXPECT_EQ(Keep("ping", "pinged-first"), 200);  // a shim pings before it initialises
  ASSERT_EQ(Initialize("pinged-first").status, 200);
  ASSERT_EQ(Initialize("no-shim").status, 200);  // a client that never heart-beats
  ASSERT_EQ(Initialize("held").status, 200);
  EXPECT_EQ(Keep("heartbeat", "held"), 200);
  EXPECT_EQ(WaitChildren(before + 4), before + 4);
  policy_.SetToolOverride("", "fx", "echo", "approval");
  auto held = std::async(std::launch::async, [this] { return Call("echo", R"({"message":"x"})", "held"); });
  std::string ref = WaitHeld();
  ASSERT_FALSE(ref.empty());
  std::this_thread::sleep_for(50ms);

  // Quiet for longer than the heartbeat limit, not the idle limit.
  EXPECT_EQ(gw_->Agents().SweepIdle(gateway::kAgentIdleLimit, 20ms), 2);
  EXPECT_FALSE(gw_->Agents().Registry().get("beating"));
  EXPECT_FALSE(gw_->Agents().Registry().get("pinged-first"));
  EXPECT_TRUE(gw_->Agents().Registry().get("no-shim"));
  EXPECT_TRUE(gw_->Agents().Registry().get("held"));
  EXPECT_EQ(WaitChildren(before + 2), before + 2);
  EXPECT_EQ(Keep("heartbeat", "beating"), 410);  // were its shim alive, it would initialise again
  ASSERT_TRUE(intercept_->Decide(ref, "approve", "ui_modal"));
  (void)held.get();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(gw_->Agents().SweepIdle(gateway::kAgentIdleLimit, 20ms), 1);
  EXPECT_FALSE(gw_->Agents().Registry().get("held"));
}

TEST_F(Agent, ASessionIsSeenAtTheEndOfItsLastCallNotOnlyAtItsStart) {
  ASSERT_EQ(Initialize("held").status, 200);
  EXPECT_EQ(Keep("heartbeat", "held"), 200);
  policy_.SetToolOverride("", "fx", "echo", "approval");
  auto held = std::async(std::launch::async, [this] { return Call("echo", R"({"message":"x"})", "held"); });
  std::string ref = WaitHeld();
  ASSERT_FALSE(ref.empty());
  // Held for longer than the quiet limit the sweep uses below.
  std::this_thread::sleep_for(600ms);
  ASSERT_TRUE(intercept_->Decide(ref, "approve", "ui_modal"));
  (void)held.get();
  // The call has just ended: its shim's next heartbeat is not overdue yet.
  EXPECT_EQ(gw_->Agents().SweepIdle(gateway::kAgentIdleLimit, 400ms), 0);
  EXPECT_TRUE(gw_->Agents().Registry().get("held"));
}

TEST_F(Agent, PastTheServersCapAnInitializeIsRefusedWithoutANewUpstream) {
  EXPECT_EQ(gateway::kMaxLiveUpstreamsPerServer, 32u);
  gw_->Sessions().Limiter().SetCap(2);
  int before = FixtureChildren();
  ASSERT_EQ(Initialize("a").status, 200);
  ASSERT_EQ(Initialize("b").status, 200);
  auto refused = Initialize("c");
  EXPECT_EQ(refused.ErrorCode(), -32603);
  EXPECT_EQ(refused.ErrorMessage(),
            "upstream initialize failed: server \"fx\" has 2 live sessions, its limit; end one of them and retry");
  EXPECT_FALSE(gw_->Agents().Registry().get("c"));
  EXPECT_EQ(WaitChildren(before + 2), before + 2);
  ASSERT_EQ(Initialize("a").status, 200);  // a session initialising again keeps its place
  EXPECT_EQ(Post("", "b", "", nullptr, "fx", "DELETE").status, 204);
  EXPECT_EQ(Initialize("c").status, 200);  // an ended session gives its place back
  EXPECT_EQ(gw_->Sessions().Limiter().Live("fx"), 2u);
}

TEST_F(Agent, ASessionOfAServerSetUpAgainMustInitializeAgain) {
  ASSERT_EQ(Initialize("s1").status, 200);
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 15s);
  ASSERT_TRUE(gw_->Upstreams().setupServer(ctx, Fixture()));
  EXPECT_EQ(Keep("heartbeat", "s1"), 410);
  ASSERT_EQ(Initialize("s1").status, 200);
  EXPECT_EQ(Call("echo", R"({"message":"again"})").FirstText(), "again");
  ASSERT_TRUE(gw_->Upstreams().setupServer(ctx, Fixture()));
  EXPECT_EQ(Call("echo", R"({"message":"x"})").ErrorCode(), -32003);
}

TEST_F(Agent, SchemaToolAnswersWithoutACache) {
  ASSERT_EQ(Initialize().status, 200);
  auto r = Call("corvd_get_tool_schema", R"({"tool_name":"echo"})");
  EXPECT_EQ(r.FirstText(), "Schema cache not available.");
  EXPECT_EQ(r.json.at("id").as_int64(), 7);
}

}  // namespace
