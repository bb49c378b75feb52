// `corvd guard` end to end: a temporary HOME, the real program in front of a real upstream (the
// reference server over stateful streamable HTTP, our stateless fixture server, or a recording
// server in this process), driven with the official SDK client, HTTP requests and sqlite3.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/json.hpp"
#include "daemon.hpp"
#include "guard/engine.hpp"
#include "guard_fixture.hpp"
#include "http/server.hpp"
#include "peers.hpp"

namespace corvd::testing {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;
using mcp::testing::Child;

// What the banner says of forwarders in front of the guard, with its defaults.
const std::string kForwarding =
    "Behind a proxy: it must set or append X-Forwarded-For with each client's address (believed from loopback)\n"
    "Behind a TCP forwarder that names no client (ssh -L, stunnel, socat): all its clients are one caller, with one "
    "address's caps and calls\n";

// The dashboard is named where a daemon answers on the port its port file names, and only there.
TEST_F(Guard, TheBannerNamesADashboardOnlyWhereOneAnswers) {
  Recorder up;
  http::Server daemon([](http::ResponseWriter& w, http::Request& r) {
    w.Header().Set("Content-Type", "application/json");
    if (r.path != "/api/health") return w.WriteHeader(404);
    (void)w.Write(R"({"status":"ok","version":"test"})");
  });
  auto daemonPort = daemon.ListenTCP("127.0.0.1", 0);
  ASSERT_TRUE(daemonPort);
  http::Server other([](http::ResponseWriter& w, http::Request&) { w.WriteHeader(404); });
  auto otherPort = other.ListenTCP("127.0.0.1", 0);
  ASSERT_TRUE(otherPort);
  struct Case {
    std::string portFile;  // "" for none
    bool named;
  };
  const std::vector<Case> cases = {
      {"", false},
      {std::to_string(daemonPort->port), true},
      {std::to_string(otherPort->port), false},
      {std::to_string(FreeLoopbackPort()), false},
  };
  std::filesystem::create_directories(home_.DataDir());
  for (const auto& c : cases) {
    std::filesystem::remove(home_.DataDir() + "/corvd.port");
    if (!c.portFile.empty()) std::ofstream(home_.DataDir() + "/corvd.port") << c.portFile << "\n";
    Start(up.URL());
    const std::string banner = guard_->Stderr();
    const std::string dashboard = "\nDashboard: http://localhost:" + c.portFile + "\n";
    EXPECT_EQ(banner.find("Dashboard:") != std::string::npos, c.named) << c.portFile << "\n" << banner;
    if (c.named) {
      EXPECT_NE(banner.find("\nUpstream: " + up.URL() + dashboard + "ZAZA Level 3 active\n" + kForwarding),
                std::string::npos)
          << banner;
    }
    EXPECT_EQ(Stop(), 0);
  }
}

TEST_F(Guard, StartupTextsAndRefusals) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  std::vector<Case> cases = {
      {{"guard"},
       "corvd guard: --upstream is required\n\nUsage: corvd guard --upstream <url> [flags]\n\n  -allow value\n"
       "    \tAllow CIDR (repeatable, e.g. --allow 10.0.0.0/8)\n"},
      {{"guard", "--upstream", "http://127.0.0.1:9/mcp", "--rate", "0/min"},
       "corvd guard: --rate: invalid rate \"0/min\": expected positive integer before /min\n"},
      {{"guard", "--upstream", "http://127.0.0.1:9/mcp", "--rate", "100/m"},
       "corvd guard: --rate: invalid rate \"100/m\": use N/min or N/s format\n"},
      {{"guard", "--upstream", "http://127.0.0.1:9/mcp", "--rate", "abc"},
       "corvd guard: --rate: invalid rate \"abc\": use N/min or N/s format\n"},
      {{"guard", "--upstream", "http://127.0.0.1:9/mcp", "--allow", "10.0.0.1"},
       "corvd guard: init engine: guard: ip filter: ip_filter: invalid allow CIDR \"10.0.0.1\": invalid CIDR "
       "address: 10.0.0.1\n"},
      {{"guard", "--upstream", "http://127.0.0.1:9/mcp", "--cert", "/tmp/x.pem"},
       "corvd guard: --cert and --key must be given together\n"},
      {{"guard", "trust"}, "usage: corvd guard trust <fingerprint> [claimed-identity]\n"},
      {{"guard", "revoke"}, "usage: corvd guard revoke <fingerprint>\n"},
  };
  for (const auto& c : cases) {
    Daemon d(home_.Path(), c.args);
    EXPECT_EQ(d.WaitExit(), 1) << c.args.back();
    EXPECT_NE(d.Stderr().find(c.want), std::string::npos) << c.args.back() << "\n" << d.Stderr();
  }
}

TEST_F(Guard, PlainModeRowsAndRestartWithOtherFlags) {
  Recorder up;
  Start(up.URL(), {"--rate", "5/s"});
  // No daemon has written its port here: the banner names no dashboard.
  EXPECT_NE(guard_->Stderr().find("Corvendal Guard listening on http://localhost:" + std::to_string(port_) +
                                  "\nUpstream: " + up.URL() + "\nZAZA Level 3 active\n" + kForwarding),
            std::string::npos)
      << guard_->Stderr();
  struct stat st {};
  ASSERT_EQ(::stat((home_.DataDir() + "/guard.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(home_.DataDir() + "/guard.json");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(Parse(text), Parse("{\"port\":" + std::to_string(port_) + "}"));

  std::string id = guard::GuardServerID(up.URL());
  EXPECT_EQ(Query("SELECT id, name, client, config_path, transport, url, conn_status, route_status, server_type, "
                  "command IS NULL FROM servers WHERE id = '" +
                  id + "'"),
            id + "|guard:127.0.0.1:" + up.URL().substr(17, up.URL().size() - 21) + "|guard||http|" + up.URL() +
                "|connected|proxied|guard|1");
  EXPECT_EQ(Query("SELECT upstream_url, listen_port, rate_req_per_min, rate_burst, ip_rules_json FROM guard_config "
                  "WHERE server_id = '" +
                  id + "'"),
            up.URL() + "|" + std::to_string(port_) + "|300|20|{\"allow\":[],\"deny\":[]}");
  EXPECT_EQ(Stop(), 0);
  EXPECT_NE(guard_->Stderr().find("corvd guard: shutting down...\ncorvd guard: shutdown complete\n"),
            std::string::npos);

  // Other flags, same upstream: same server id, the configuration row's values replaced.
  Start(up.URL(), {"--rate", "7", "--burst", "0", "--allow", "127.0.0.0/8", "--deny", "10.9.0.0/16"});
  EXPECT_EQ(Query("SELECT COUNT(*) FROM servers WHERE server_type = 'guard'"), "1");
  EXPECT_EQ(Query("SELECT listen_port, rate_req_per_min, rate_burst, ip_rules_json FROM guard_config"),
            std::to_string(port_) + "|7|0|{\"allow\":[\"127.0.0.0/8\"],\"deny\":[\"10.9.0.0/16\"]}");
  EXPECT_EQ(Stop(), 0);
}

// The reference server over stateful streamable HTTP: its replies are event streams, and it
// refuses requests outside the session the client opened.
TEST_F(Guard, SdkClientThroughGuardToStatefulServer) {
  if (auto why = mcp::testing::PeersMissing(); !why.empty()) GTEST_SKIP() << why;
  auto everything =
      Child::Start({"node", "-r", mcp::testing::LoopbackPreload(), mcp::testing::EverythingMain(), "streamableHttp"},
                   {{"PORT", "0"}});
  ASSERT_TRUE(everything);
  auto p = (*everything)->WaitStderr("CORVD_TEST_PORT=");
  ASSERT_TRUE(p) << (*everything)->Stderr();
  std::string url = "http://127.0.0.1:" + *p + "/mcp";
  auto sdk = [&] {
    auto child = Child::Start({"node", mcp::testing::SdkClientScript(), "streamable",
                               "http://127.0.0.1:" + std::to_string(port_) + "/", "basic"});
    EXPECT_TRUE(child);
    auto v = (*child)->NextJson(60s);
    EXPECT_TRUE(v.is_object() && !v.as_object().contains("error")) << base::json::Marshal(v) << (*child)->Stderr();
    return v;
  };

  Start(url);
  auto first = sdk();
  ASSERT_TRUE(first.is_object());
  EXPECT_EQ(first.at("echo").as_string(), "Echo: hello from the SDK");
  std::vector<std::string> tools;
  for (const auto& t : first.at("tools").as_array()) tools.emplace_back(t.as_string());
  ASSERT_GT(tools.size(), 3u);
  std::string id = guard::GuardServerID(url);
  EXPECT_EQ(Stop(), 0);
  EXPECT_EQ(Query("SELECT decision, access_mode, direction FROM audit_log WHERE tool_name = 'echo'"),
            "ALLOW|guard-inbound|inbound");

  // A disabled tool and one that needs approval, read at the next start.
  std::string disabled, approval;
  for (const auto& t : tools) {
    if (t == "echo" || t == "get-sum") continue;
    if (disabled.empty())
      disabled = t;
    else if (approval.empty())
      approval = t;
  }
  SetToolMode(id, disabled, "disabled");
  SetToolMode(id, approval, "approval");
  Start(url);
  auto second = sdk();
  ASSERT_TRUE(second.is_object());
  std::vector<std::string> listed;
  for (const auto& t : second.at("tools").as_array()) listed.emplace_back(t.as_string());
  EXPECT_EQ(listed.size(), tools.size() - 1);
  EXPECT_EQ(std::count(listed.begin(), listed.end(), disabled), 0);
  EXPECT_EQ(std::count(listed.begin(), listed.end(), approval), 1);
  ExpectError(Post(ToolCall(disabled, "{}", 7)), 200, -32005, "tool not found", false);
  auto refused = Post(ToolCall(approval, "{}", 8));
  ExpectError(refused, 200, -32005, "tool not found", false);
  EXPECT_EQ(Parse(refused.body).at("id").to_number<int>(), 8);
  EXPECT_EQ(Stop(), 0);
  EXPECT_EQ(Query("SELECT tool_name || ':' || decision || ':' || deny_reason FROM audit_log WHERE decision = 'DENY' "
                  "ORDER BY created_at, rowid"),
            disabled + ":DENY:tool_disabled\n" + approval + ":DENY:approval_required_no_zaza");
}

// A caller the guard cannot tell apart from others (no token) is never answered from the
// cache: the upstream gone, its repeat fails. (A signed-in person's repeats, and what is never
// cached for her, are in guard_oauth_cache_test.cpp.)
TEST_F(Guard, AnAnonymousRepeatIsNeverAnsweredFromTheCache) {
  auto fixture = Child::Start({CORVD_MCP_FIXTURE_SERVER, "stateless"});
  ASSERT_TRUE(fixture);
  auto p = (*fixture)->WaitStderr("PORT=");
  ASSERT_TRUE(p);
  Start("http://127.0.0.1:" + *p + "/mcp");
  auto first = Post(ToolCall("echo", R"({"message":"cached"})"));
  EXPECT_EQ(first.status, 200);
  EXPECT_FALSE(first.headers.Has("X-CORVD-Cache"));
  (*fixture)->Kill();  // the upstream is gone: only a cache could answer now
  auto second = Post(ToolCall("echo", R"({"message":"cached"})", 2));
  EXPECT_EQ(second.status, 502) << second.body;
  EXPECT_FALSE(second.headers.Has("X-CORVD-Cache"));
  EXPECT_EQ(second.body.find("cached"), std::string::npos) << second.body;
  EXPECT_EQ(Stop(), 0);
  EXPECT_EQ(Query("SELECT COUNT(*) FROM audit_log WHERE tool_name = 'echo' AND decision = 'ALLOW'"), "1");
}

TEST_F(Guard, RateLimitIPFilterAndTrustedProxies) {
  Recorder up;
  Start(up.URL(), {"--rate", "60/min", "--burst", "3", "--deny", "10.66.0.0/16"});
  std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Post(ping).status, 200) << i;
  auto limited = Post(ping);
  ExpectError(limited, 429, -32007, "Corvendal Guard: rate limit exceeded");
  EXPECT_EQ(limited.headers.Get("Retry-After"), "60");
  // Each client address has its own bucket: the proxy here names other clients.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Post(ping, {{"X-Forwarded-For", "192.0.2.9"}}).status, 200);
  EXPECT_EQ(Post(ping, {{"X-Forwarded-For", "192.0.2.9"}}).status, 429);
  // The rightmost entry is the one the proxy saw; whatever the client put left of it is not believed.
  EXPECT_EQ(Post(ping, {{"X-Forwarded-For", "192.0.2.9, 192.0.2.10"}}).status, 200);
  auto denied = Post(ping, {{"X-Forwarded-For", "192.0.2.11, 10.66.1.2"}});
  ExpectError(denied, 403, -32008, "Corvendal Guard: IP address denied");
  EXPECT_EQ(Post(ping, {{"X-Forwarded-For", "10.66.1.2, 192.0.2.12"}}).status, 200);
  // Trusted proxies in the chain are skipped.
  EXPECT_EQ(Post(ping, {{"X-Forwarded-For", "10.66.1.2, 127.0.0.1"}}).status, 403);
  // Only the configured header counts.
  EXPECT_EQ(Post(ping, {{"X-Real-IP", "10.66.1.2"}, {"X-Forwarded-For", "192.0.2.13"}}).status, 200);
  EXPECT_EQ(Stop(), 0);
  EXPECT_EQ(Query("SELECT tool_name || ':' || decision || ':' || deny_reason || ':' || ifnull(arguments, 'NULL') || "
                  "':' || ifnull(session_id, 'NULL') FROM audit_log"),
            "rate_limited:DENY:rate_limit_exceeded:NULL:NULL\nrate_limited:DENY:rate_limit_exceeded:NULL:NULL");

  // A refused address is answered first: nothing read, forwarded or audited.
  Start(up.URL(), {"--burst", "1", "--deny", "127.0.0.0/8", "--trusted-proxy", "192.0.2.0/24", "--client-ip-header",
                   "X-Real-IP"});
  up.Clear();
  for (int i = 0; i < 3; ++i) {
    // The header comes from an untrusted peer (this host is not a trusted proxy now): ignored.
    ExpectError(Post(ping, {{"X-Real-IP", "192.0.2.1"}}), 403, -32008, "Corvendal Guard: IP address denied");
  }
  EXPECT_TRUE(up.Requests().empty());
  EXPECT_EQ(Stop(), 0);
  EXPECT_EQ(Query("SELECT COUNT(*) FROM audit_log"), "2");
}

TEST_F(Guard, OperatorRoutesOnlyForThisUserWithoutForwarding) {
  Recorder up;
  Start(up.URL());
  EXPECT_EQ(Call(port_, "GET", "/api/guard/tofu").status, 200);
  for (const char* h : {"X-Forwarded-For", "X-Real-IP", "True-Client-IP"}) {
    auto r = Call(port_, "GET", "/api/guard/tofu", {{h, "127.0.0.1"}});
    EXPECT_EQ(r.status, 403) << h;
    EXPECT_EQ(r.body, "") << h;
  }
  std::string asNobody = Shell(
      "setpriv --reuid=65534 --regid=65534 --clear-groups curl -s -o /dev/null -w '%{http_code}' "
      "http://127.0.0.1:" +
      std::to_string(port_) + "/api/guard/tofu");
  EXPECT_EQ(asNobody, "403");
  EXPECT_EQ(Call(port_, "GET", "/.well-known/oauth-authorization-server").status, 200);
  auto wrongMethod = Call(port_, "GET", "/zaza/capabilities");
  EXPECT_EQ(wrongMethod.status, 405);
  EXPECT_EQ(wrongMethod.headers.Get("Allow"), "POST");
  EXPECT_EQ(Call(port_, "GET", "/zaza/nothing").status, 404);
  EXPECT_EQ(Call(port_, "GET", "/zaza/").status, 404);
  EXPECT_EQ(Call(port_, "DELETE", "/api/guard/tofu").status, 405);
  // A top-level route asked with another method goes to the upstream.
  up.Clear();
  EXPECT_EQ(Call(port_, "GET", "/token?x=1").status, 200);
  ASSERT_EQ(up.Requests().size(), 1u);
  EXPECT_EQ(up.Requests()[0].method, "GET");
  EXPECT_EQ(up.Requests()[0].target, "/mcp/token?x=1");
  EXPECT_EQ(Stop(), 0);
}

TEST_F(Guard, BodiesAndForwarding) {
  Recorder up;
  Start(up.URL("/mcp?k=v"));
  up.Clear();
  ExpectError(Post(R"([{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo"}}])"), 400, -32600,
              "Invalid Request");
  ExpectError(Post("null"), 400, -32600, "Invalid Request");
  ExpectError(Post(R"({"jsonrpc":"2.0","id":1,"method":5})"), 400, -32600, "Invalid Request");
  ExpectError(Post("not json"), 400, -32700, "Parse error");
  std::string big = ToolCall("echo", "{\"message\":\"" + std::string(2 << 20, 'x') + "\"}");
  ExpectError(Post(big), 400, -32700, "Parse error");
  ExpectError(Post(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":[1]})"), 400, -32602, "invalid params");
  EXPECT_TRUE(up.Requests().empty());

  // Forwarded unchanged, the path joined under the upstream's and the queries combined.
  auto r = Post(R"({"jsonrpc":"2.0","id":3,"method":"ping"})", {{"Authorization", "Bearer abc"}}, "/x/y?q=1");
  EXPECT_EQ(r.status, 200);
  auto init = Post(R"({"jsonrpc":"2.0","id":4,"method":"initialize","params":{"_zaza":{"version":""}}})");
  EXPECT_EQ(init.status, 200);
  EXPECT_EQ(Call(port_, "DELETE", "/").status, 200);
  auto seen = up.Requests();
  // A message without a session of its own goes within one the guard opens for it first.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(Parse(seen[0].body).at("method").as_string(), "initialize");
  EXPECT_EQ(seen[0].target, "/mcp?k=v");
  EXPECT_EQ(seen[1].target, "/mcp/x/y?k=v&q=1");
  EXPECT_EQ(seen[1].headers.Get("Authorization"), "Bearer abc");
  EXPECT_EQ(seen[1].headers.Get("X-Forwarded-For"), "127.0.0.1");
  EXPECT_EQ(seen[2].body, R"({"jsonrpc":"2.0","id":4,"method":"initialize","params":{"_zaza":{"version":""}}})");
  EXPECT_EQ(seen[2].target, "/mcp?k=v");  // the guard's root is the upstream URL itself
  EXPECT_EQ(seen[3].method, "DELETE");

  // tools/call goes to the upstream URL as configured, with the session headers and never the
  // client's credentials; an event-stream reply gives up the response to the request's id. The
  // session is one the caller opened through the guard.
  up.Set([](http::ResponseWriter& w, http::Request&) {
    w.Header().Set("Mcp-Session-Id", "s-1");
    w.Header().Set("Content-Type", "application/json");
    (void)w.Write(R"({"jsonrpc":"2.0","id":5,"result":{}})");
  });
  auto own = Post(R"({"jsonrpc":"2.0","id":5,"method":"initialize","params":{}})", {{"Authorization", "Bearer x"}});
  ASSERT_EQ(own.headers.Get("Mcp-Session-Id"), "s-1") << own.body;
  up.Clear();
  up.Set([](http::ResponseWriter& w, http::Request&) {
    w.Header().Set("Content-Type", "text/event-stream");
    (void)w.Write("id: 0\ndata:\n\n");
    (void)w.Write("event: message\ndata: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/message\",\"params\":{}}\n\n");
    (void)w.Write("event: message\ndata: {\"jsonrpc\":\"2.0\",\"id\":9,\"result\":{\"content\":[]}}\n\n");
  });
  auto call = Post(ToolCall("update_thing", "{}", 9),
                   {{"Mcp-Session-Id", "s-1"}, {"MCP-Protocol-Version", "2025-06-18"}, {"Authorization", "Bearer x"}});
  EXPECT_EQ(call.status, 200);
  EXPECT_EQ(call.body, R"({"jsonrpc":"2.0","id":9,"result":{"content":[]}})");
  EXPECT_EQ(call.headers.Get("Content-Type"), "application/json");
  seen = up.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/mcp?k=v");
  EXPECT_EQ(seen[0].headers.Get("Accept"), "application/json, text/event-stream");
  EXPECT_EQ(seen[0].headers.Get("Mcp-Session-Id"), "s-1");
  EXPECT_EQ(seen[0].headers.Get("MCP-Protocol-Version"), "2025-06-18");
  EXPECT_FALSE(seen[0].headers.Has("Authorization"));

  // tools/list: disabled tools out, the others byte for byte, other members of the result dropped.
  up.Set([](http::ResponseWriter& w, http::Request& r) {
    w.Header().Set("Content-Type", "application/json");
    (void)w.Write(R"({"jsonrpc":"2.0","id":)" + base::json::Marshal(Parse(r.Body()).at("id")) +
                  R"(,"result":{"tools":[{"name":"t1", "x":1.50}],"nextCursor":"c"}})");
  });
  auto list = Post(R"({"jsonrpc":"2.0","id":"a","method":"tools/list"})");
  EXPECT_EQ(list.body, "{\"id\":\"a\",\"jsonrpc\":\"2.0\",\"result\":{\"tools\":[{\"name\":\"t1\", \"x\":1.50}]}}\n");
  EXPECT_EQ(Stop(), 0);
}

TEST_F(Guard, UpstreamDownOrSilent) {
  int closed = FreeLoopbackPort();
  Start("http://127.0.0.1:" + std::to_string(closed) + "/mcp");
  auto r = Post(ToolCall("echo"));
  EXPECT_EQ(r.status, 502);
  // No session could be opened: the caller reads why, and nothing goes on without one.
  EXPECT_NE(r.body.find("the upstream could not open a session; try again later: upstream request: "),
            std::string::npos)
      << r.body;
  auto fwd = Post(R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
  EXPECT_EQ(fwd.status, 502);
  EXPECT_NE(fwd.body.find("the upstream could not open a session"), std::string::npos) << fwd.body;
  // The log line may follow the reply.
  EXPECT_TRUE(guard_->WaitFor("guard: opening an upstream session failed", 10s)) << guard_->Stderr();
  EXPECT_EQ(Stop(), 0);
  EXPECT_EQ(Query("SELECT COUNT(*) FROM audit_log"), "0");

  // An upstream that never answers an open is waited for as long as the guard is told.
  Recorder silent;
  silent.Set([](http::ResponseWriter&, http::Request& req) { req.Context().WaitFor(40s); });
  Start(silent.URL(), {"--upstream-open-timeout", "2s"});
  http::Client client(http::ClientOptions{.timeout = 60s});
  http::ClientRequest req{.method = "POST",
                          .url = "http://127.0.0.1:" + std::to_string(port_) + "/",
                          .body = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"};
  auto slow = client.Do(base::Context::Background(), req);
  ASSERT_TRUE(slow);
  EXPECT_EQ(slow->status, 504);
  EXPECT_NE(slow->body.find("the upstream could not open a session; try again later: it did not answer within 2 s"),
            std::string::npos)
      << slow->body;
  EXPECT_EQ(Stop(), 0);
}

TEST_F(Guard, SigtermWritesQueuedAuditEntries) {
  Recorder up;
  std::string id = guard::GuardServerID(up.URL());
  Start(up.URL());
  EXPECT_EQ(Stop(), 0);
  SetToolMode(id, "off", "disabled");
  Start(up.URL(), {"--burst", "1000", "--rate", "100000/min"});
  constexpr int kCalls = 300;
  for (int i = 0; i < kCalls; ++i) EXPECT_EQ(Post(ToolCall("off", "{}", i)).status, 200);
  guard_->Signal(SIGTERM);
  EXPECT_EQ(guard_->WaitExit(), 0);
  EXPECT_NE(guard_->Stderr().find("corvd guard: shutting down...\ncorvd guard: shutdown complete\n"),
            std::string::npos);
  EXPECT_EQ(Query("SELECT COUNT(*) FROM audit_log WHERE tool_name = 'off' AND deny_reason = 'tool_disabled'"),
            std::to_string(kCalls));
}

}  // namespace
}  // namespace corvd::testing
