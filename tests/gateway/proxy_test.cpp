// The proxy server of an upstream, served at /mcp/{id} and /sse/{id}: set-up, sessions and
// their upstream connections, the tool filter, failures, retries and shutdown.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "gateway/agent_handler.hpp"
#include "gateway/context.hpp"
#include "gateway_fixture.hpp"
#include "http/client.hpp"
#include "http/server.hpp"
#include "mcp/sse_client.hpp"
#include "mcp/streamable_client.hpp"
#include "peers.hpp"
#include "policy/context.hpp"
#include "support/processes.hpp"

using namespace corvd;
using namespace std::chrono_literals;

namespace {

// Children of this process whose command line contains text.
std::vector<pid_t> ChildrenMatching(const std::string& text) {
  return corvd::testing::LiveProcessesWith(text, getpid());
}

class Proxy : public corvd::testing::GatewayTest {
 protected:
  // Mounts the gateway and agent routes and serves them on a free local port, so the tests go
  // through real HTTP. The row added here and the config use the same id "fx", which is also the
  // last part of the URLs.
  void SetUp() override {
    GatewayTest::SetUp();
    gw_->Endpoints().MountRoutes(router_);
    gw_->Agents().MountRoutes(router_);
    http_ = std::make_unique<http::Server>(router_.AsHandler());
    auto l = http_->ListenTCP("127.0.0.1", 0);
    ASSERT_TRUE(l);
    base_ = "http://127.0.0.1:" + std::to_string(l->port);
    AddServer("fx", "Fixture");
    fixture_ = {.ID = "fx", .Name = "Fixture", .Command = mcp::testing::FixtureServer(), .Args = {"stdio"}};
  }
  // The HTTP server goes first, so no request is still being handled while the gateway is torn
  // down.
  void TearDown() override {
    (void)http_->Shutdown(5s);
    GatewayTest::TearDown();
  }

  // Sets up in the calling thread, so a test can check mounts, pins and log lines as soon as it
  // returns.
  base::Status Setup(const gateway::ServerConfig& cfg) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 15s);
    return gw_->Upstreams().setupServer(ctx, cfg);
  }

  // Connects a client to the proxy, at /mcp/fx or /sse/fx/sse, and completes the handshake. Any
  // failure gives nullptr, which callers must test for. A successful handshake means the session
  // has its upstream connection.
  std::unique_ptr<mcp::Client> Open(const std::string& id, bool sse = false) {
    std::unique_ptr<mcp::ClientTransport> t;
    if (sse) {
      auto s = mcp::SSEClientTransport::Create({.url = base_ + "/sse/" + id + "/sse"});
      if (!s) return nullptr;
      t = std::move(*s);
    } else {
      auto s = mcp::StreamableHTTPClientTransport::Create({.url = base_ + "/mcp/" + id});
      if (!s) return nullptr;
      t = std::move(*s);
    }
    auto c = std::make_unique<mcp::Client>(std::move(t));
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 20s);
    auto init = c->Initialize(ctx, {"proxy-test", "1"});
    EXPECT_TRUE(init) << init.error().Message();
    if (!init) return nullptr;
    // The name is the proxy's own, made from the upstream's configured name, and shows which
    // server answered.
    EXPECT_EQ(init->ServerInfo().name, "Fixture-proxy");
    return c;
  }

  // Keeps the order of the listing, so comparisons with all_ check order as well as content.
  std::vector<std::string> ToolNames(mcp::Client& c) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 15s);
    auto tools = c.ListAllTools(ctx);
    EXPECT_TRUE(tools) << tools.error().Message();
    std::vector<std::string> n;
    if (tools)
      for (const auto& t : *tools) n.emplace_back(t.Name());
    return n;
  }

  // Returns the first text of the reply, or an empty string when it has none. A failing tool comes
  // back as an error, like a failed transport.
  base::Result<std::string> Call(mcp::Client& c, std::string_view tool, boost::json::object args = {},
                                 std::chrono::seconds limit = 15s) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), limit);
    auto r = c.CallTool(ctx, mcp::CallToolRequest::Make(tool, std::move(args)));
    if (!r) return std::unexpected(r.error());
    auto t = r->Texts();
    return t.empty() ? std::string() : t[0];
  }

  // The text as it stands inside a JSON string.
  static std::string InJSON(std::string_view text) {
    // Serializing escapes the text and wraps it in quotes, which are then cut off: a"b becomes
    // "a\"b" with 6 characters, and the inner 4 remain.
    auto quoted = boost::json::serialize(boost::json::string(text));
    return quoted.substr(1, quoted.size() - 2);
  }

  http::Response Get(const std::string& path) {
    http::Client client({.timeout = 5000ms});
    auto r = client.Do(base::Context::Background(), {.method = "GET", .url = base_ + path});
    EXPECT_TRUE(r);
    return r ? *r : http::Response{};
  }

  // Polls every 20 ms, for work that the gateway finishes on other threads. False means the text
  // did not appear in time.
  bool WaitLogged(std::string_view text, std::chrono::milliseconds limit = 10s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (Logged(text)) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  http::Router router_;
  std::unique_ptr<http::Server> http_;
  std::string base_;
  gateway::ServerConfig fixture_;
  const std::vector<std::string> all_ = {"echo", "get-sum", "fail", "block", "cancelled_count", "progress"};
};

TEST_F(Proxy, SetUpPublishesAndServesStreamableSessions) {
  ASSERT_TRUE(Setup(fixture_));
  EXPECT_TRUE(Logged("gateway: mounted /mcp/fx and /sse/fx ← \"Fixture\" (6 tools)"));
  // Set-up passes the listing on to be pinned, and a first listing is approved as a whole: one pin
  // for each of the six tools.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM tool_integrity WHERE server_id = 'fx' AND status = 'approved'"), 6);
  EXPECT_TRUE(ChildrenMatching("mcp_fixture_server").empty());  // the enumeration connection is gone

  auto c = Open("fx");
  ASSERT_TRUE(c);
  EXPECT_EQ(ToolNames(*c), all_);
  auto echo = Call(*c, "echo", {{"message", "through the proxy"}});
  ASSERT_TRUE(echo) << echo.error().Message();
  EXPECT_EQ(*echo, "through the proxy");
  // The tool's own failure text must reach the client unchanged through the proxy.
  auto fail = Call(*c, "fail");
  ASSERT_FALSE(fail);
  EXPECT_EQ(fail.error().Message(), "fixture failure: as asked");
  // One session has one upstream connection and so one child process.
  EXPECT_EQ(gw_->Sessions().Connections().Size(), 1u);
  EXPECT_EQ(ChildrenMatching("mcp_fixture_server").size(), 1u);
  // Copied before the client closes, because the log check after Close still needs it.
  std::string sid = c->SessionId();
  EXPECT_TRUE(Logged("gateway: session " + sid + " registered → upstream \"Fixture\""));

  EXPECT_TRUE(c->Close());  // DELETE ends the session and its upstream connection
  EXPECT_TRUE(WaitLogged("gateway: session " + sid + " unregistered"));
  EXPECT_EQ(gw_->Sessions().Connections().Size(), 0u);
  EXPECT_TRUE(ChildrenMatching("mcp_fixture_server").empty());
}

TEST_F(Proxy, ServesSSESessions) {
  ASSERT_TRUE(Setup(fixture_));
  auto c = Open("fx", true);
  ASSERT_TRUE(c);
  EXPECT_EQ(ToolNames(*c), all_);
  auto sum = Call(*c, "get-sum", {{"a", 2}, {"b", 40}});
  ASSERT_TRUE(sum) << sum.error().Message();
  EXPECT_EQ(*sum, "42");
  EXPECT_EQ(gw_->Sessions().Connections().Size(), 1u);
  // Dropping the client without Close tests the other way a session ends: the server has to notice
  // the closed stream itself.
  c.reset();  // the stream closes
  EXPECT_TRUE(WaitLogged("unregistered"));
  // The log line may come before the connection leaves the registry, so its size is polled, for up
  // to 4 s.
  for (int i = 0; i < 200 && gw_->Sessions().Connections().Size() != 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(gw_->Sessions().Connections().Size(), 0u);
}

TEST_F(Proxy, UnknownServersAnswer404) {
  // The id is the path part after the prefix, so the deeper paths name the same unknown server in
  // their answer.
  for (const char* path : {"/mcp/nope", "/mcp/nope/deeper", "/sse/nope/sse"}) {
    auto r = Get(path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body, "unknown server \"nope\"\n") << path;
  }
  // The SSE routes take one method each.
  ASSERT_TRUE(Setup(fixture_));
  EXPECT_EQ(Get("/sse/fx/message").status, 405);
}

TEST_F(Proxy, CrossOriginRequestsAreRefused) {
  ASSERT_TRUE(Setup(fixture_));
  http::Client client({.timeout = 5000ms});
  // Both transports are tried, since each has its own routes and the guard must cover both.
  for (const char* path : {"/mcp/fx", "/sse/fx/sse"}) {
    auto r = client.Do(base::Context::Background(),
                       {.method = "GET", .url = base_ + path, .headers = {{"Origin", "https://evil.example"}}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 403) << path;
    EXPECT_EQ(r->body, "forbidden: cross-origin MCP requests not allowed\n");
  }
}

// The agent endpoint mounts its own routes, behind the same guard: a foreign origin is refused
// on each of them, a local client reaches the handlers (which take POST and DELETE only).
TEST_F(Proxy, TheAgentRoutesStandBehindTheOriginGuard) {
  ASSERT_TRUE(Setup(fixture_));
  http::Client client({.timeout = 5000ms});
  for (const char* path : {"/agent/fx", "/agent/fx/", "/agent/fx/ping", "/agent/fx/heartbeat"}) {
    auto foreign = client.Do(base::Context::Background(),
                             {.method = "POST", .url = base_ + path, .headers = {{"Origin", "https://evil.example"}}});
    ASSERT_TRUE(foreign);
    EXPECT_EQ(foreign->status, 403) << path;
    EXPECT_EQ(foreign->body, "forbidden: cross-origin MCP requests not allowed\n") << path;
    // GET is not an accepted method here, so a 405 instead of 403 shows that the request passed
    // the guard without starting any agent work.
    auto local = client.Do(base::Context::Background(),
                           {.method = "GET", .url = base_ + path, .headers = {{"Origin", "http://localhost:3000"}}});
    ASSERT_TRUE(local);
    EXPECT_EQ(local->status, 405) << path;
  }
}

// Two sources hide a tool, its review status and its policy mode. Of the six tools, echo and fail
// drop out by status and get-sum by mode, which leaves three.
TEST_F(Proxy, HeldAndDisabledToolsAreHidden) {
  ASSERT_TRUE(Setup(fixture_));
  gw_->Tools().IntegrityStore().SetStatus("fx", "echo", "pending");
  gw_->Tools().IntegrityStore().SetStatus("fx", "fail", "rejected");
  policy_.SetToolOverride("", "fx", "get-sum", "disabled");
  policy_.SetToolOverride("", "fx", "block", "approval");  // approval tools stay listed
  auto c = Open("fx");
  ASSERT_TRUE(c);
  EXPECT_EQ(ToolNames(*c), (std::vector<std::string>{"block", "cancelled_count", "progress"}));

  // A ruleset in the context picks its own modes; a capability map overrides the policy.
  policy_.SetToolOverride("rs", "fx", "progress", "disabled");
  // The server's full list, so that filterTools can be called directly with contexts a client
  // cannot set here.
  auto tools = gw_->Upstreams().ProxyFor("fx")->server->Tools();
  auto names = [](const std::vector<mcp::Tool>& ts) {
    std::vector<std::string> n;
    for (const auto& t : ts) n.emplace_back(t.Name());
    return n;
  };
  auto ctx = policy::WithRulesetID(base::Context::Background(), "rs");
  // Under "rs" the get-sum override set for the empty ruleset no longer applies, so the tool
  // returns, while progress is now disabled. The review status does not depend on the ruleset, so
  // echo and fail stay hidden.
  EXPECT_EQ(names(gw_->Tools().filterTools(ctx, "fx", tools)),
            (std::vector<std::string>{"get-sum", "block", "cancelled_count"}));
  // The map reverses both modes, hiding get-sum and showing progress again. Tools it does not name
  // keep their policy mode, and echo and fail remain hidden by their status.
  auto capped = gateway::WithCapabilities(ctx, {{"get-sum", "disabled"}, {"progress", "enabled"}});
  EXPECT_EQ(names(gw_->Tools().filterTools(capped, "fx", tools)),
            (std::vector<std::string>{"block", "cancelled_count", "progress"}));
}

TEST_F(Proxy, AnUpstreamKilledMidCallFailsThatCallAndTheNext) {
  ASSERT_TRUE(Setup(fixture_));
  auto c = Open("fx");
  ASSERT_TRUE(c);
  // The call blocks until its upstream dies, so it runs on another thread while this one finds and
  // kills the child.
  auto pending = std::async(std::launch::async, [&] { return Call(*c, "block", {}, 30s); });
  std::vector<pid_t> kids;
  for (int i = 0; i < 200 && kids.empty(); ++i) {
    kids = ChildrenMatching("mcp_fixture_server");
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(kids.size(), 1u);
  // Gives the call time to reach the child, so that the kill lands in the middle of it.
  std::this_thread::sleep_for(200ms);
  ::kill(kids[0], SIGKILL);
  // The wait of 10 s is shorter than the call's own limit of 30 s, so a pass means the death of
  // the process ended the call and not its timeout.
  ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
  auto r = pending.get();
  ASSERT_FALSE(r);
  auto start = std::chrono::steady_clock::now();
  // A limit of 120 s with a bound of 60 s below separates a prompt failure from a call that merely
  // ran out of time.
  auto next = Call(*c, "echo", {{"message", "again"}}, 120s);
  EXPECT_FALSE(next);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
}

TEST_F(Proxy, ASessionWhoseUpstreamCannotConnectIsRefusedWithWhy) {
  // The program serves the enumeration connection, then refuses to start again.
  auto marker = dir_ / "served-once";
  auto cfg = fixture_;
  cfg.Command = "/bin/sh";
  // In the script $0 is "sh", $1 the marker file and $2 the fixture server. The first run creates
  // the marker and becomes the server through exec; each later run finds the marker and exits with
  // 3.
  cfg.Args = {"-c", "if [ -e \"$1\" ]; then exit 3; fi; touch \"$1\"; exec \"$2\" stdio", "sh", marker.string(),
              mcp::testing::FixtureServer()};
  ASSERT_TRUE(Setup(cfg));
  // The reason names each layer it passed through, from the session's connect down to the
  // handshake. Its end is left open, as the final cause may vary.
  const std::string why = "connect upstream \"Fixture\": upstream \"Fixture\": initialize handshake: ";
  // Its initialize fails with the reason, as the shim is told; no session is left behind.
  auto t = mcp::StreamableHTTPClientTransport::Create({.url = base_ + "/mcp/fx"});
  ASSERT_TRUE(t);
  mcp::Client c(std::move(*t));
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 20s);
  auto init = c.Initialize(ctx, {"proxy-test", "1"});
  ASSERT_FALSE(init);
  EXPECT_NE(init.error().Message().find(why), std::string::npos) << init.error().Message();
  EXPECT_TRUE(Logged(": " + why));
  auto proxy = gw_->Upstreams().ProxyFor("fx");
  ASSERT_TRUE(proxy);
  // A refused session must give back everything it took: its entry in the proxy, its connection
  // and its place under the limit.
  EXPECT_TRUE(proxy->server->Sessions().empty());
  EXPECT_EQ(gw_->Sessions().Connections().Size(), 0u);
  EXPECT_EQ(gw_->Sessions().Limiter().Live("fx"), 0u);
  // A legacy SSE stream is refused alike.
  auto sse = mcp::SSEClientTransport::Create({.url = base_ + "/sse/fx/sse"});
  ASSERT_TRUE(sse);
  mcp::Client viaSSE(std::move(*sse));
  auto sseInit = viaSSE.Initialize(ctx, {"proxy-test", "1"});
  ASSERT_FALSE(sseInit);
  // Its stream opens; its first post is answered 503 with the reason, as JSON-RPC.
  EXPECT_NE(sseInit.error().Message().find("HTTP 503: "), std::string::npos) << sseInit.error().Message();
  // The reason contains quotes and is embedded in a JSON body, so it is compared in its escaped
  // form.
  EXPECT_NE(sseInit.error().Message().find(InJSON(why)), std::string::npos) << sseInit.error().Message();
}

TEST_F(Proxy, AServerSkippedAtStartAnswersWhyAndIsRetriedByALaterCall) {
  auto marker = dir_ / "failed-once";
  auto cfg = fixture_;
  cfg.Command = "/bin/sh";
  // The reverse of a program that works once: the first run leaves the marker and exits with 3,
  // and later runs become the fixture server, so a retry succeeds.
  cfg.Args = {"-c", "if [ ! -e \"$1\" ]; then touch \"$1\"; exit 3; fi; exec \"$2\" stdio", "sh", marker.string(),
              mcp::testing::FixtureServer()};
  // Start succeeds although its only server cannot be set up; the failure is recorded for that
  // server alone.
  ASSERT_TRUE(gw_->Start(base::Context::Background(), {cfg}));
  ASSERT_TRUE(WaitLogged("gateway: skip \"Fixture\" (fx): connect upstream: upstream \"Fixture\": "));
  // The log line does not prove that the outcome is recorded yet, so the test waits for the set-up
  // itself to be over.
  gw_->Upstreams().WaitSetUp(base::Context::Background(), "fx");
  EXPECT_TRUE(gw_->Upstreams().IsSkipped("fx"));
  // Asked straight after the failure, the server answers with the recorded reason. Once its
  // back-off has passed, the same route tries the set-up again.
  auto refused = Get("/mcp/fx");
  EXPECT_EQ(refused.status, 503);
  EXPECT_TRUE(refused.body.starts_with("server \"Fixture\" did not start: connect upstream: upstream \"Fixture\": "))
      << refused.body;
  EXPECT_EQ(Get("/mcp/other").body, "unknown server \"other\"\n");
  // An id that was not skipped has nothing to retry.
  EXPECT_FALSE(gw_->Upstreams().retrySkipped(base::Context::Background(), "other"));
  std::this_thread::sleep_for(400ms);  // past its back-off
  // This request triggers the retry and is then served by the new proxy, so the client needs no
  // second attempt.
  auto c = Open("fx");
  ASSERT_TRUE(c);
  EXPECT_FALSE(gw_->Upstreams().IsSkipped("fx"));
  auto r = Call(*c, "echo", {{"message", "after retry"}});
  EXPECT_TRUE(r) << r.error().Message();
}

TEST_F(Proxy, AddServerSetsUpInTheBackgroundAndKeepsAFailureForALaterCall) {
  // Returns before the server is mounted, so the test follows the log instead of a result.
  gw_->Upstreams().AddServer(base::Context::Background(), fixture_);
  ASSERT_TRUE(WaitLogged("gateway: mounted /mcp/fx"));
  EXPECT_TRUE(Open("fx"));

  // The program does not exist, so this fails while the process is being created, earlier than a
  // failed handshake.
  gw_->Upstreams().AddServer(base::Context::Background(), {.ID = "bad", .Name = "Bad", .Command = "/nonexistent/x"});
  ASSERT_TRUE(
      WaitLogged("gateway: AddServer \"Bad\" (bad): connect upstream: upstream \"Bad\": create stdio client: "));
  gw_->Upstreams().WaitSetUp(base::Context::Background(), "bad");
  EXPECT_TRUE(gw_->Upstreams().IsSkipped("bad"));
  auto r = Get("/mcp/bad");
  EXPECT_EQ(r.status, 503);
  // The stored failure also tells the caller where to look, using the server's name and not its
  // id.
  EXPECT_NE(r.body.find("; see corvd logs Bad"), std::string::npos) << r.body;
}

// One session for each transport, so two child processes have to be gone once Shutdown returns.
TEST_F(Proxy, ShutdownClosesEverySessionsUpstream) {
  ASSERT_TRUE(Setup(fixture_));
  auto a = Open("fx");
  auto b = Open("fx", true);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(ChildrenMatching("mcp_fixture_server").size(), 2u);
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 0ms);  // a passed deadline still closes
  gw_->Shutdown(ctx);
  EXPECT_EQ(gw_->Sessions().Connections().Size(), 0u);
  EXPECT_TRUE(ChildrenMatching("mcp_fixture_server").empty());
  EXPECT_TRUE(Logged("gateway: shutting down..."));
  EXPECT_TRUE(Logged("gateway: shutdown complete"));
}

// Dropping the gateway without a shutdown, with sessions open and a set-up under way (the HTTP
// server stopped first, as the daemon stops it): the set-up ends with the gateway, the proxies
// end their sessions while the registry they close their connections in still exists, and no
// upstream program is left behind.
TEST_F(Proxy, DroppingTheGatewayEndsSetUpsAndSessions) {
  ASSERT_TRUE(Setup(fixture_));
  auto a = Open("fx");
  auto b = Open("fx", true);
  ASSERT_TRUE(a && b);
  ASSERT_EQ(gw_->Sessions().Connections().Size(), 2u);
  // "sleep" does not answer the handshake, so this set-up stays under way until something ends it.
  gw_->Upstreams().AddServer(base::Context::Background(),
                             {.ID = "mute", .Name = "Mute", .Command = "sleep", .Args = {"47"}});
  // Waits up to 2 s for the program to start; without it the test would drop the gateway before
  // there was anything to end.
  for (int i = 0; i < 200 && ChildrenMatching("sleep").empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(ChildrenMatching("sleep").size(), 1u) << "the set-up did not start its program";
  ASSERT_TRUE(http_->Shutdown(5s));

  gw_.reset();
  EXPECT_TRUE(ChildrenMatching("mcp_fixture_server").empty());
  EXPECT_TRUE(ChildrenMatching("sleep").empty());
  std::size_t unregistered = 0;
  for (const auto& line : Lines())
    if (line.find(" unregistered") != std::string::npos) ++unregistered;
  // One line for each of the two sessions, which shows that both were ended in order and not just
  // cut off.
  EXPECT_EQ(unregistered, 2u);
  // Ended by the stop, the set-up says nothing about the server.
  EXPECT_FALSE(Logged("gateway: AddServer \"Mute\" (mute): "));
}

// A shutdown with a set-up under way ends and joins it before it reports: its program is gone
// when Shutdown returns, and nothing of the gateway is logged after "shutdown complete".
TEST_F(Proxy, ShutdownJoinsTheSetUpsBeforeItReports) {
  ASSERT_TRUE(Setup(fixture_));
  gw_->Upstreams().AddServer(base::Context::Background(),
                             {.ID = "mute", .Name = "Mute", .Command = "sleep", .Args = {"48"}});
  for (int i = 0; i < 200 && ChildrenMatching("sleep").empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(ChildrenMatching("sleep").size(), 1u) << "the set-up did not start its program";

  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 10s);
  gw_->Shutdown(ctx);
  EXPECT_TRUE(ChildrenMatching("sleep").empty());
  // A set-up ended by the shutdown leaves no state behind, so it is not kept as a failed server to
  // be retried.
  EXPECT_EQ(gw_->Upstreams().StateOf("mute").phase, gateway::SetupPhase::Unknown);
  // Leaves time for a late line from a task that was not joined, which would then stand after
  // "shutdown complete".
  std::this_thread::sleep_for(200ms);
  auto lines = Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "gateway: shutdown complete");
  // Nothing is set up any more, and nothing more is said.
  gw_->Upstreams().AddServer(base::Context::Background(), fixture_);
  ASSERT_TRUE(http_->Shutdown(5s));
  gw_.reset();
  // Neither the late AddServer nor the destruction of the gateway may log anything after the
  // shutdown.
  EXPECT_EQ(Lines().back(), "gateway: shutdown complete");
  EXPECT_TRUE(ChildrenMatching("mcp_fixture_server").empty());
}

TEST_F(Proxy, PastTheServersCapNewSessionsAreRefusedWithoutANewUpstream) {
  ASSERT_TRUE(Setup(fixture_));
  // With a cap of 1 the first session fills the server, so the next one is refused.
  gw_->Sessions().Limiter().SetCap(1);
  auto a = Open("fx");
  ASSERT_TRUE(a);
  EXPECT_EQ(ChildrenMatching("mcp_fixture_server").size(), 1u);
  const std::string refusal =
      R"({"code":-32000,"message":"server \"fx\" has 1 live sessions, its limit; end one of them and retry"})";

  http::Client client({.timeout = 60s});
  // An initialize opens a session whatever session id it carries: each is refused alike.
  for (const std::string sessionHeader : {"", "forged-session", "0"}) {
    // The requests are built by hand because the client chooses its own session header, and the
    // test needs an absent, an unknown and a numeric one.
    http::Headers headers = {{"Content-Type", "application/json"}, {"Accept", "application/json, text/event-stream"}};
    if (!sessionHeader.empty()) headers.Add("Mcp-Session-Id", sessionHeader);
    auto init = client.Do(base::Context::Background(),
                          {.method = "POST",
                           .url = base_ + "/mcp/fx",
                           .headers = headers,
                           .body = R"({"jsonrpc":"2.0","id":"i1","method":"initialize","params":{"protocolVersion":)"
                                   R"("2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"});
    ASSERT_TRUE(init) << sessionHeader;
    EXPECT_EQ(init->status, 503) << sessionHeader;
    // The refusal is a JSON-RPC error that repeats the request's id "i1", so a client can match it
    // to its initialize.
    EXPECT_EQ(init->body, R"({"jsonrpc":"2.0","id":"i1","error":)" + refusal + "}\n") << sessionHeader;
  }
  // A legacy stream opens, and its initialize is answered 503 with the refusal.
  auto sseT = mcp::SSEClientTransport::Create({.url = base_ + "/sse/fx/sse"});
  ASSERT_TRUE(sseT);
  mcp::Client viaSSE(std::move(*sseT));
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 20s);
  auto sseInit = viaSSE.Initialize(ctx, {"proxy-test", "1"});
  ASSERT_FALSE(sseInit);
  EXPECT_NE(sseInit.error().Message().find("HTTP 503: "), std::string::npos) << sseInit.error().Message();
  EXPECT_NE(sseInit.error().Message().find(R"("error":)" + refusal + "}"), std::string::npos)
      << sseInit.error().Message();
  (void)viaSSE.Close();
  // Still the one child of the live session, so the limit is checked before an upstream is
  // started.
  EXPECT_EQ(ChildrenMatching("mcp_fixture_server").size(), 1u);
  EXPECT_EQ(Call(*a, "echo", {{"message", "still"}}).value_or(""), "still");  // the live session goes on

  // A session that ends gives its place back.
  (void)a->Close();
  // The place is given back when the session has ended on the server, which can be shortly after
  // Close returns.
  for (int i = 0; i < 200 && gw_->Sessions().Limiter().Live("fx") != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(gw_->Sessions().Limiter().Live("fx"), 0u);
  EXPECT_TRUE(Open("fx"));
}

TEST_F(Proxy, ASecondSetUpReplacesTheFirst) {
  ASSERT_TRUE(Setup(fixture_));
  // Holding the first proxy keeps its address in use, so the comparison below cannot be misled by
  // a new proxy placed at the same address.
  auto first = gw_->Upstreams().ProxyFor("fx");
  ASSERT_TRUE(Setup(fixture_));
  EXPECT_NE(gw_->Upstreams().ProxyFor("fx"), first);
  // Releases the last reference held by the test; the new proxy must work without the old one.
  first.reset();
  EXPECT_TRUE(Open("fx"));
}

TEST_F(Proxy, AnUpstreamWithNoToolsIsMounted) {
  // This upstream runs on Node with an installed SDK, so the test is skipped, with the reason,
  // where they are missing.
  if (auto why = mcp::testing::PeersMissing(); !why.empty()) GTEST_SKIP() << why;
  // A server that lists no tools.
  auto script = dir_ / "empty.mjs";
  // The stream is closed at the end of this statement, so the script is complete before node reads
  // it. The .mjs ending makes it an ES module, which the imports and the top-level await need.
  std::ofstream(script)
      << "import { McpServer } from '" << mcp::testing::NodeModules()
      << "/@modelcontextprotocol/sdk/dist/esm/server/mcp.js';\n"
      << "import { StdioServerTransport } from '" << mcp::testing::NodeModules()
      << "/@modelcontextprotocol/sdk/dist/esm/server/stdio.js';\n"
      << "const s = new McpServer({ name: 'empty', version: '1' }, { capabilities: { tools: {} } });\n"
      << "await s.connect(new StdioServerTransport());\n";
  // An empty listing is a valid result: the server is mounted with 0 tools, not treated as a
  // failed set-up.
  ASSERT_TRUE(Setup({.ID = "fx", .Name = "Empty", .Command = "node", .Args = {script.string()}}));
  EXPECT_TRUE(Logged("gateway: mounted /mcp/fx and /sse/fx ← \"Empty\" (0 tools)"));
}

}  // namespace
