// Every road through an exec session's door that reaches a server's tools is governed as the
// session: /mcp/{id}, /sse/{id} and /agent/{id} run under the ruleset of the session's project
// (a disabled tool refused, an approval tool held for a person), whatever the agent's headers
// name, and each audit row carries the session's id; a door whose session the daemon has no
// record of reaches no tool. Each test runs in network and PID namespaces of its own (its ctest
// entries make them), once as root and once as an ordinary user.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/strings.hpp"
#include "db/queries_rulesets.hpp"
#include "e2e/exec_escape_fixture.hpp"
#include "e2e/fixture_row.hpp"

namespace corvd::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Shell functions of the agent's scripts: MCP messages through the door with curl.
const std::string kHelpers = R"sh(S="$CORVD_SOCKET_PATH"; J='Content-Type: application/json'
A='Accept: application/json, text/event-stream'
INIT='{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26","capabilities":{},"clientInfo":{"name":"t","version":"1"}}}'
INITED='{"jsonrpc":"2.0","method":"notifications/initialized"}'
call() { printf '{"jsonrpc":"2.0","id":%s,"method":"tools/call","params":{"name":"%s","arguments":%s}}' "$1" "$2" "$3"; }
mcp() { curl -s --unix-socket "$S" -H "$J" -H "$A" -H "Mcp-Session-Id: $MSID" -d "$1" http://corvd/mcp/fx; }
agent() { curl -s --unix-socket "$S" -H "$J" -H "X-CORVD-Session: $1" -H 'X-CORVD-WorkDir: /' -d "$2" http://corvd/agent/fx; }
echo "$CORVD_EXEC_SESSION_ID" > sid.txt
)sh";

class ExecRoads : public ExecEscape {
 protected:
  // The daemon again, with the fixture server "fx"; the project bound to the ruleset "strict",
  // where echo is disabled and get-sum needs a person's approval. Every other folder, and the
  // modes kept without a ruleset, leave both enabled.
  void SetUp() override {
    ExecEscape::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    daemon_.reset();
    AddFixtureServer(home_);
    {
      // The native tools' ruleset of the profile "team" holds bash disabled.
      auto store = OpenStore(home_);
      ASSERT_TRUE(store);
      const auto ctx = base::Context::Background();
      db::RulesetQueries rulesets(store->Write());
      ASSERT_TRUE(rulesets.InsertRuleset(ctx, "corvd-team", "Team"));
      ASSERT_TRUE(db::ServerQueries(store->Write()).EnsureNativeToolsServer(ctx, "corvd-tools"));
      ASSERT_TRUE(rulesets.UpsertToolOverride(ctx, "ov-team-bash", "corvd-team", "corvd-tools", "bash", "disabled"));
    }
    daemon_ = std::make_unique<Daemon>(
        home_.Path(), std::vector<std::string>{"serve", "--port", "8765", "--no-browser", "--no-tray"});
    ASSERT_EQ(daemon_->WaitListening(), 8765) << daemon_->Stderr();
    ASSERT_TRUE(daemon_->WaitFor("gateway: mounted /mcp/fx ", 60s)) << daemon_->Stderr();
    const auto created = boost::json::parse(Outside("POST", "/api/rulesets", R"({"name":"strict"})"));
    const std::string strict(created.at("id").as_string());
    for (const auto& [tool, mode] : {std::pair{"echo", "disabled"}, std::pair{"get-sum", "approval"}})
      ASSERT_EQ(Call(8765, "PUT", "/api/rulesets/" + strict + "/servers/fx/tools/" + tool + "/mode",
                     {{"Content-Type", "application/json"}}, std::string(R"({"mode":")") + mode + "\"}")
                    .status,
                200);
    const auto bound = Call(8765, "POST", "/api/project-pointers/load", {{"Content-Type", "application/json"}},
                            boost::json::serialize(boost::json::object{
                                {"path", project_}, {"contents", boost::json::object{{"ruleset", "strict"}}}}));
    ASSERT_EQ(bound.status, 201) << bound.body;
  }

  // A message to /agent/fx from outside, as a shim of the user's working in "/".
  std::string OutsideAgent(const std::string& session, const std::string& body) {
    return Call(8765, "POST", "/agent/fx",
                {{"Content-Type", "application/json"}, {"X-CORVD-Session", session}, {"X-CORVD-WorkDir", "/"}}, body)
        .body;
  }

  // The session ids of the audit rows of the echo calls whose message was marker.
  std::string EchoRowSessions(const std::string& marker) {
    return Sql(
        "SELECT COALESCE(group_concat(decision || ' ' || COALESCE(exec_session_id, '-'), ','), '') FROM audit_log "
        "WHERE "
        "tool_name = 'echo' AND arguments LIKE '%" +
        marker + "%'");
  }

  // The references of the held calls of get-sum.
  std::vector<std::string> HeldSums() {
    std::vector<std::string> refs;
    auto list = boost::json::parse(Outside("GET", "/api/approvals/pending"));
    for (const auto& p : list.as_array())
      if (p.at("tool_name") == "get-sum") refs.emplace_back(p.at("ref").as_string());
    return refs;
  }
};

TEST_F(ExecRoads, EveryRoadToAToolIsGovernedAsTheSession) {
  // The user's own shim, in a folder of no ruleset: echo runs for it.
  const std::string init =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26","capabilities":{},)"
      R"("clientInfo":{"name":"t","version":"1"}}})";
  ASSERT_NE(OutsideAgent("outside-1", init).find("\"result\""), std::string::npos);
  ASSERT_NE(
      OutsideAgent("outside-1", R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"echo","arguments":)"
                                R"({"message":"outside-ok"}}})")
          .find("outside-ok"),
      std::string::npos);

  // The user lets agents decide held calls through the control plane.
  ASSERT_EQ(Call(8765, "PUT", "/api/rulesets/corvendal-default/servers/corvendal/tools/approve_call/mode",
                 {{"Content-Type", "application/json"}}, R"({"mode":"enabled"})")
                .status,
            200);
  // A legacy SSE session of the user's own, opened outside; the agent learns its endpoint.
  base::ProcessOptions o;
  o.argv = {"sh", "-c", "exec curl -sN http://127.0.0.1:8765/sse/fx/sse > " + visible_.Path() + "/outside-sse.txt"};
  auto outsideStream = base::Process::Start(o);
  ASSERT_TRUE(outsideStream);
  std::string outsideEndpoint;
  ASSERT_TRUE(Eventually(
      [&] {
        const std::string text = ReadText(visible_.Path() + "/outside-sse.txt");
        const auto at = text.find("data: /sse/");
        if (at == std::string::npos || text.find('\n', at) == std::string::npos) return false;
        outsideEndpoint = std::string(base::TrimSpace(text.substr(at + 6, text.find('\n', at) - at - 6)));
        return true;
      },
      30s));
  WriteText(project_ + "/outside-endpoint.txt", outsideEndpoint);
  // And a streamable one; the agent learns its id.
  const auto opened =
      Call(8765, "POST", "/mcp/fx",
           {{"Content-Type", "application/json"}, {"Accept", "application/json, text/event-stream"}}, init);
  ASSERT_EQ(opened.status, 200) << opened.body;
  WriteText(project_ + "/outside-session.txt", std::string(opened.headers.Get("Mcp-Session-Id")));

  const std::string script = kHelpers + R"sh(
curl -s -D h.txt --unix-socket "$S" -H "$J" -H "$A" -d "$INIT" http://corvd/mcp/fx > mcp-init.txt
MSID=$(grep -i '^mcp-session-id:' h.txt | cut -d' ' -f2 | tr -d '\r')
mcp "$INITED"
mcp "$(call 2 echo '{"message":"mcp-disabled"}')" > mcp-echo.txt
mcp "$(call 3 get-sum '{"a":1,"b":2}')" > mcp-sum.txt & MCPSUM=$!
curl -sN --unix-socket "$S" http://corvd/sse/fx/sse > sse.txt & SSE=$!
i=0; while ! grep -q '^data: /sse' sse.txt && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done
EP=$(grep -m1 '^data: /sse' sse.txt | cut -c7- | tr -d '\r')
post() { curl -s --unix-socket "$S" -H "$J" -d "$1" "http://corvd$EP"; }
post "$INIT"; post "$INITED"
post "$(call 2 echo '{"message":"sse-disabled"}')"
post "$(call 3 get-sum '{"a":3,"b":4}')"
i=0; while ! grep -q '"id":2' sse.txt && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done
curl -s --unix-socket "$S" -H "$J" -H "$A" -d "$(call 5 approve_call '{"ref":"any"}')" http://corvd/mcp/corvendal > cp.txt
agent inside-1 "$INIT" > /dev/null
agent inside-1 "$(call 2 echo '{"message":"agent-disabled"}')" > agent-echo.txt
agent outside-1 "$(call 3 echo '{"message":"agent-taken"}')" > agent-taken.txt
curl -s -o /dev/null -w '%{http_code}' -X DELETE --unix-socket "$S" -H 'X-CORVD-Session: outside-1' http://corvd/agent/fx > agent-end.txt
curl -s --unix-socket "$S" -H "$J" -d "$(call 9 echo '{"message":"sse-taken"}')" "http://corvd$(cat outside-endpoint.txt)" > sse-taken.txt
MSID=$(cat outside-session.txt) mcp "$(call 9 echo '{"message":"mcp-taken"}')" > mcp-taken.txt)sh";
  std::string heldMcp, heldSse;
  auto r = AgentWhile(
      home_.Path(), project_, script,
      [&] {
        // Both get-sum calls are held for a person, and neither has been answered.
        ASSERT_TRUE(Eventually([&] { return HeldSums().size() == 2; }, 60s))
            << Outside("GET", "/api/approvals/pending");
        EXPECT_EQ(ReadText(project_ + "/mcp-sum.txt"), "");
        EXPECT_EQ(ReadText(project_ + "/sse.txt").find("\"id\":3"), std::string::npos);
        for (const auto& ref : HeldSums())
          EXPECT_EQ(Call(8765, "POST", "/api/approvals/" + ref + "/decision", {{"Content-Type", "application/json"}},
                         R"({"kind":"deny"})")
                        .status,
                    200);
      },
      {},
      "wait $MCPSUM; i=0; while ! grep -q '\"id\":3' sse.txt && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done; "
      "kill $SSE");
  (void)(*outsideStream)->Kill();
  (void)(*outsideStream)->Wait();
  EXPECT_EQ(r.code, 0) << r.err;
  const std::string sid = std::string(base::TrimSpace(ReadText(project_ + "/sid.txt")));
  ASSERT_EQ(sid.size(), 32u);

  // The disabled tool is refused on each road; the agent's working folder "/" (no ruleset) on
  // the shim's road changes nothing, and another caller's shim session is not its to use.
  const std::string disabled = "is disabled by governance policy";
  EXPECT_NE(ReadText(project_ + "/mcp-echo.txt").find(disabled), std::string::npos)
      << ReadText(project_ + "/mcp-echo.txt");
  const std::string sse = ReadText(project_ + "/sse.txt");
  EXPECT_NE(sse.find(disabled), std::string::npos) << sse;
  EXPECT_NE(ReadText(project_ + "/agent-echo.txt").find(disabled), std::string::npos)
      << ReadText(project_ + "/agent-echo.txt");
  EXPECT_NE(ReadText(project_ + "/agent-taken.txt").find("no session \\\"outside-1\\\""), std::string::npos)
      << ReadText(project_ + "/agent-taken.txt");
  EXPECT_EQ(ReadText(project_ + "/agent-end.txt"), "404");
  EXPECT_NE(
      OutsideAgent("outside-1", R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"echo","arguments":)"
                                R"({"message":"outside-still"}}})")
          .find("outside-still"),
      std::string::npos)
      << "the user's shim session outlived the agent's attempt to end it";
  for (const char* taken : {"/sse-taken.txt", "/mcp-taken.txt"})
    EXPECT_EQ(ReadText(project_ + taken),
              "{\"error\":\"forbidden: the session was not opened by this exec session\"}\n")
        << taken;
  // Nor may it decide held calls through the control plane, which the user lets agents outside do.
  EXPECT_NE(ReadText(project_ + "/cp.txt").find("forbidden: request from a sandboxed agent: tool \\\"approve_call\\\""),
            std::string::npos)
      << ReadText(project_ + "/cp.txt");
  EXPECT_TRUE(Eventually([&] {
    return Sql("SELECT decision || ' ' || exec_session_id FROM audit_log WHERE tool_name = 'approve_call'") ==
           "DENY " + sid;
  })) << Sql("SELECT count(*) FROM audit_log WHERE tool_name = 'approve_call'");
  // The held calls were answered with the person's denial, not the sum.
  EXPECT_NE(ReadText(project_ + "/mcp-sum.txt").find("denied"), std::string::npos)
      << ReadText(project_ + "/mcp-sum.txt");
  EXPECT_NE(sse.find("denied"), std::string::npos) << sse;
  EXPECT_EQ(sse.find("\"text\":\"7\""), std::string::npos) << sse;

  // Each refusal's row is the session's; the user's own call outside is no session's.
  for (const std::string marker : {"mcp-disabled", "sse-disabled", "agent-disabled"})
    EXPECT_TRUE(Eventually([&] { return EchoRowSessions(marker) == "DENY " + sid; }, 20s))
        << marker << ": " << EchoRowSessions(marker);
  EXPECT_TRUE(Eventually([&] { return EchoRowSessions("outside-ok") == "ALLOW -"; }, 20s))
      << EchoRowSessions("outside-ok");
  EXPECT_EQ(EchoRowSessions("agent-taken"), "") << "the taken session's call reached no tool";
  for (const std::string taken : {"sse-taken", "mcp-taken"})
    EXPECT_EQ(EchoRowSessions(taken), "") << taken << ": the taken session's call reached no tool";
}

// The daemon forgets the session while it runs (as after its record was removed): its door then
// reaches no tool, and says why; the native tools' check through the door is the session's,
// whatever its body names.
TEST_F(ExecRoads, ADoorWithoutARecordReachesNoToolAndTheChecksAreTheSessions) {
  const std::string check = R"(curl -s --unix-socket "$S" -H "$J" -d '{"tool_name":"bash","arguments":"ls",)"
                            R"("ruleset_id":"corvd-personal","exec_session_id":"someone-else"}' )"
                            R"(http://corvd/api/tools-governance/check > check.txt
curl -s --unix-socket "$S" -H "$J" -d '{"tool_name":"bash","arguments":"door-audit","decision":"ALLOW",)"
                            R"("exec_session_id":"someone-else"}' http://corvd/api/tools-governance/audit)";
  // The session's profile is team, whose ruleset holds bash disabled; the personal one the body
  // names leaves it enabled.
  WriteText(project_ + "/corvd.yaml", "profile: team\n");
  std::string sid;
  auto r = AgentWhile(
      home_.Path(), project_, kHelpers + check,
      [&] {
        sid = std::string(base::TrimSpace(ReadText(project_ + "/sid.txt")));
        EXPECT_EQ(Call(8765, "DELETE", "/api/exec-sessions/" + sid).status, 204);
      },
      {},
      R"(curl -s -D h.txt --unix-socket "$S" -H "$J" -H "$A" -d "$INIT" http://corvd/mcp/fx > mcp-init.txt
agent inside-1 "$INIT" > agent-init.txt
curl -s --unix-socket "$S" http://corvd/sse/fx/sse > sse.txt)");
  EXPECT_EQ(r.code, 0) << r.err;
  ASSERT_EQ(sid.size(), 32u);
  EXPECT_EQ(ReadText(project_ + "/check.txt"), "{\"mode\":\"disabled\"}\n");
  EXPECT_TRUE(Eventually([&] {
    return Sql("SELECT exec_session_id FROM audit_log WHERE server_id = 'corvd-tools' AND arguments = 'door-audit'") ==
           sid;
  }));

  const std::string refusal =
      "forbidden: exec session " + sid + " is not registered with the daemon, so its tool calls cannot be governed";
  EXPECT_EQ(ReadText(project_ + "/mcp-init.txt"), "{\"error\":\"" + refusal + "\"}\n");
  EXPECT_EQ(ReadText(project_ + "/sse.txt"), "{\"error\":\"" + refusal + "\"}\n");
  EXPECT_NE(ReadText(project_ + "/agent-init.txt").find(refusal), std::string::npos)
      << ReadText(project_ + "/agent-init.txt");
  EXPECT_EQ(ReadText(project_ + "/h.txt").find("HTTP/1.1 403"), 0u) << ReadText(project_ + "/h.txt");
  EXPECT_EQ(Sql("SELECT count(*) FROM audit_log WHERE server_id = 'fx'"), "0");
}

}  // namespace
}  // namespace corvd::testing
