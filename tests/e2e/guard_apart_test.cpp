// Callers kept apart: within a session the guard keeps for a caller (all its clients') what
// would change the session for all is the guard's to answer, a batch or a tools/call reply
// carries to a caller only its own, the guard's token stays with the guard however it is
// spelled, and the limit of a relayed reply is of its text.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "guard/engine.hpp"
#include "guard_session_upstream.hpp"
#include "guard_zaza_fixture.hpp"

namespace corvd::testing {
namespace {

namespace json = boost::json;

std::string Request(const std::string& method, const std::string& id = "1", const std::string& params = "{}") {
  return R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":")" + method + R"(","params":)" + params + "}";
}
std::string Notification(const std::string& method) {
  return R"({"jsonrpc":"2.0","method":")" + method + R"(","params":{}})";
}

// In a kept session the log level and resource subscriptions are the guard's to answer; in a
// caller's own session (one it opened, or one handed to it) they are the upstream's.
TEST_F(GuardZAZA, SessionWideMethodsInAKeptSessionAreAnsweredByTheGuard) {
  SessionUpstream s;
  Start(s.up.URL(), kUnlimited);
  const std::string token = Token();
  s.up.Clear();
  const std::string subscriptionRefused =
      "Corvendal Guard: resource subscriptions need an upstream session of the caller's own";
  {
    const http::Headers who = Bearer(token);
    auto level = Post(Request("logging/setLevel", "7", R"({"level":"debug"})"), who);
    EXPECT_EQ(level.status, 200) << level.body;
    EXPECT_EQ(Parse(level.body), Parse(R"({"jsonrpc":"2.0","id":7,"result":{}})")) << level.body;
    // The method's name escaped is the same method.
    auto escaped = Post(R"({"jsonrpc":"2.0","id":"e","method":"logging\/setLevel","params":{"level":"debug"}})", who);
    EXPECT_EQ(Parse(escaped.body), Parse(R"({"jsonrpc":"2.0","id":"e","result":{}})")) << escaped.body;
    for (const std::string m : {"resources/subscribe", "resources/unsubscribe"}) {
      auto r = Post(Request(m, R"("s")", R"({"uri":"file:///x"})"), who);
      EXPECT_EQ(r.status, 200) << r.body;
      auto v = Parse(r.body);
      EXPECT_EQ(v.at("id"), "s") << r.body;
      EXPECT_EQ(v.at("error").at("code"), -32601) << r.body;
      EXPECT_EQ(v.at("error").at("message").as_string(), subscriptionRefused) << r.body;
    }
    for (const std::string m : {"notifications/roots/list_changed", "logging/setLevel", "resources/subscribe"}) {
      EXPECT_EQ(Post(Notification(m), who).status, 202) << m;
    }
  }
  for (const auto& seen : s.up.Requests()) {
    EXPECT_EQ(seen.body.find("setLevel"), std::string::npos) << seen.body;
    EXPECT_EQ(seen.body.find("subscribe"), std::string::npos) << seen.body;
    EXPECT_EQ(seen.body.find("list_changed"), std::string::npos) << seen.body;
  }
  // Other methods still go up within it.
  EXPECT_EQ(TextOf(Post(Request("tools/call", "2", R"({"name":"echo","arguments":{"a":1}})"), Bearer(token))),
            R"({"a":1})");

  // A caller with a session of its own sets its own session's level: opened by the caller, or
  // handed to an anonymous caller with its first request.
  auto init = Post(Request("initialize", "1", R"({"protocolVersion":"2025-03-26","capabilities":{}})"));
  ASSERT_EQ(init.status, 200) << init.body;
  const std::string own(init.headers.Get("Mcp-Session-Id"));
  ASSERT_FALSE(own.empty());
  s.up.Clear();
  auto level = Post(Request("logging/setLevel", "8", R"({"level":"debug"})"), {{"Mcp-Session-Id", own}});
  EXPECT_EQ(level.status, 200) << level.body;
  ASSERT_EQ(s.up.Requests().size(), 1u);
  EXPECT_EQ(Parse(s.up.Requests()[0].body).at("method"), "logging/setLevel");
  s.up.Clear();
  auto handed = Post(Request("logging/setLevel", "9", R"({"level":"debug"})"));
  EXPECT_EQ(handed.status, 200) << handed.body;
  EXPECT_FALSE(handed.headers.Get("Mcp-Session-Id").empty());
  EXPECT_EQ(Parse(s.up.Requests().back().body).at("method"), "logging/setLevel");
  // A notice of an anonymous caller that holds no session reaches nothing.
  s.up.Clear();
  EXPECT_EQ(Post(Notification("notifications/roots/list_changed")).status, 202);
  EXPECT_TRUE(s.up.Requests().empty());
  EXPECT_EQ(Stop(), 0);
}

// A cancel whose method name is written with an escape is a cancel all the same: it reaches
// the upstream only for the caller's own call.
TEST_F(GuardZAZA, AnEscapedCancelNamesOnlyTheCallersOwnCall) {
  SessionUpstream s;
  Start(s.up.URL(), kUnlimited);
  const std::string bob = Token(), alice = Token();
  Reply held;
  std::thread call([&] { held = Post(ToolCall("echo", R"({"hold":true})", 5), Bearer(bob)); });
  ASSERT_TRUE(s.WaitHeld(1));
  const std::string upID = s.HeldIDs().at(0);
  for (const std::string& id : {upID, std::string("5")}) {
    auto r = Post(R"({"jsonrpc":"2.0","method":"notifications\/cancelled","params":{"requestId":)" + id + "}}",
                  Bearer(alice));
    EXPECT_EQ(r.status, 202) << r.body;
  }
  EXPECT_TRUE(s.Cancelled().empty());
  auto own = Post(R"({"jsonrpc":"2.0","method":"notifications\/cancelled","params":{"requestId":5}})", Bearer(bob));
  EXPECT_EQ(own.status, 202);
  EXPECT_EQ(s.Cancelled(), std::vector<std::string>{upID});
  s.Release();
  call.join();
  EXPECT_EQ(Stop(), 0);
}

// An upstream that answers with another call's reply beside the caller's own, or instead of it:
// by the request's method, or a tools/call's tool name, "batch/sse" (an event holding a batch
// with another's reply and notice first), "batch/json" (a batch, another's reply first) and
// "single/json" (another's reply alone). Each initialize opens a session of its own.
void ServeCarelessReplies(Recorder& up) {
  auto opened = std::make_shared<std::atomic<int>>(0);
  up.Set([opened](http::ResponseWriter& w, http::Request& r) {
    auto v = Parse(r.Body());
    const auto* o = v.if_object();
    std::string method = o && o->contains("method") ? std::string(o->at("method").as_string()) : "";
    if (method == "initialize") {
      w.Header().Set("Mcp-Session-Id", "g" + std::to_string(++*opened));
      w.Header().Set("Content-Type", "application/json");
      (void)w.Write(
          base::json::Marshal(json::object{{"jsonrpc", "2.0"}, {"id", o->at("id")}, {"result", json::object{}}}));
      return;
    }
    if (!o || method.starts_with("notifications/")) {
      w.WriteHeader(202);
      return;
    }
    if (method == "tools/call") method = std::string(o->at("params").at("name").as_string());
    const std::string id = base::json::Marshal(o->at("id"));
    const std::string others = R"({"jsonrpc":"2.0","id":"corvd-999","result":{"secret":"bob's"}})";
    const std::string notice =
        R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"requestId":"corvd-999","progress":1}})";
    const std::string mine = R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":{"mine":true}})";
    if (method == "single/json") {
      w.Header().Set("Content-Type", "application/json");
      (void)w.Write(others);
      return;
    }
    if (method == "batch/sse") {
      w.Header().Set("Content-Type", "text/event-stream");
      (void)w.Write("event: message\nid: 4\ndata: [" + others + "," + notice + "," + mine + "]\n\n");
    } else {
      w.Header().Set("Content-Type", "application/json");
      (void)w.Write("[" + others + "," + mine + "]");
    }
  });
}

// The reply a caller gets within the session the guard keeps for it: its own alone, on an event
// stream and in a JSON body alike; a reply that holds only another's gets it an error under its
// own id.
TEST_F(GuardZAZA, ABatchCarryingAnothersReplyNeverReachesTheCaller) {
  Recorder up;
  ServeCarelessReplies(up);
  Start(up.URL(), kUnlimited);
  const std::string token = Token();
  for (const std::string method : {"batch/sse", "batch/json"}) {
    auto r = Post(Request(method, R"("alice-1")"), Bearer(token));
    EXPECT_EQ(r.status, 200) << method << ": " << r.body;
    EXPECT_EQ(r.body.find("bob's"), std::string::npos) << method << ": " << r.body;
    EXPECT_EQ(r.body.find("corvd-"), std::string::npos) << method << ": " << r.body;
    std::string text = r.body;
    if (method == "batch/sse") {
      ASSERT_EQ(text.find("data: ["), std::string::npos) << text;
      auto at = text.find("data: ");
      ASSERT_NE(at, std::string::npos) << text;
      text = text.substr(at + 6, text.find('\n', at) - at - 6);
    }
    EXPECT_EQ(Parse(text), Parse(R"({"jsonrpc":"2.0","id":"alice-1","result":{"mine":true}})"))
        << method << ": " << r.body;
  }
  // A reply that answers another call alone: the caller hears that its own never came.
  auto lone = Post(Request("single/json", R"("alice-2")"), Bearer(token));
  EXPECT_EQ(lone.body.find("bob's"), std::string::npos) << lone.body;
  ExpectError(lone, 502, -32001, "upstream reply held no reply to the request", false);
  EXPECT_EQ(Parse(lone.body).at("id"), boost::json::value("alice-2")) << lone.body;
  EXPECT_EQ(Stop(), 0);
}

// A tools/call's reply, which the guard reads back, is routed as the relay routes one: the
// caller's own alone, under its own id, whichever session the call went in (one kept for a ZAZA
// caller, one handed to an anonymous caller, one a caller opened).
TEST_F(GuardZAZA, AToolCallsReplyIsItsOwnAlone) {
  Recorder up;
  ServeCarelessReplies(up);
  Start(up.URL(), kUnlimited);
  const std::string token = Token();
  http::Headers anonymous;
  auto handed = Post(ToolCall("batch/json", "{}", 1));
  ASSERT_FALSE(handed.headers.Get("Mcp-Session-Id").empty()) << handed.body;
  anonymous.Set("Mcp-Session-Id", std::string(handed.headers.Get("Mcp-Session-Id")));
  auto init = Post(Request("initialize", "1", R"({"protocolVersion":"2025-03-26","capabilities":{}})"));
  const http::Headers own{{"Mcp-Session-Id", std::string(init.headers.Get("Mcp-Session-Id"))}};
  for (const http::Headers& who : {Bearer(token), anonymous, own}) {
    for (const std::string tool : {"batch/sse", "batch/json"}) {
      auto r = Post(ToolCall(tool, "{}", 11), who);
      EXPECT_EQ(r.status, 200) << tool << ": " << r.body;
      EXPECT_EQ(r.body.find("bob's"), std::string::npos) << tool << ": " << r.body;
      auto v = Parse(r.body);
      EXPECT_EQ(v.at("id"), 11) << tool << ": " << r.body;
      EXPECT_EQ(v.at("result"), Parse(R"({"mine":true})")) << tool << ": " << r.body;
    }
    auto lone = Post(ToolCall("single/json", "{}", 12), who);
    EXPECT_EQ(lone.body.find("bob's"), std::string::npos) << lone.body;
    ExpectError(lone, 502, -32001, "upstream error: upstream reply held no reply to the request");
  }
  EXPECT_EQ(Stop(), 0);
}

// The guard's own token is never relayed, however the header spells it; the gate reads each
// bearer spelling as the same signed-in caller.
TEST_F(GuardZAZA, TheGuardsTokenIsNeverRelayedHoweverItIsSpelled) {
  Recorder up;
  ServeTools(up);
  Start(up.URL(), kUnlimited);
  const std::string t = Token();
  struct Case {
    std::string authorization;
    bool session;  // the gate reads it as the token's caller
  };
  const std::vector<Case> cases = {
      {"Bearer " + t, true},           {"Bearer  " + t, true},
      {"Bearer\t" + t, true},          {"bearer " + t, true},
      {"BEARER \t " + t, true},        {"  Bearer " + t + "  ", true},
      {"Token " + t, false},           {t, false},
      {"Bearer \"" + t + "\"", false}, {"Basic x, Bearer " + t, false},
      {"Bearer " + t + " x", false},
  };
  for (const auto& c : cases) {
    up.Clear();
    const http::Headers h{{"Authorization", c.authorization}};
    EXPECT_EQ(Post(Request("ping"), h).status, 200) << c.authorization;    // relayed in a session of the guard's
    EXPECT_EQ(Call(port_, "GET", "/", h).status, 200) << c.authorization;  // relayed as it came
    auto init = Post(Request("initialize", "3", R"({"protocolVersion":"2025-03-26"})"), h);
    EXPECT_EQ(init.status, 200) << c.authorization;
    auto call = Post(ToolCall("echo", R"({"n":1})"), h);
    EXPECT_EQ(Parse(call.body).as_object().contains("_zaza"), c.session) << c.authorization << ": " << call.body;
    const auto seen = up.Requests();
    EXPECT_GE(seen.size(), 3u) << c.authorization;
    for (const auto& s : seen) {
      for (const auto& [k, v] : s.headers) EXPECT_EQ(v.find(t), std::string::npos) << c.authorization << ": " << k;
    }
  }
  // Another credential is the upstream's, and goes on.
  up.Clear();
  EXPECT_EQ(Post(Request("ping"), {{"Authorization", "Bearer someone-elses"}}).status, 200);
  ASSERT_FALSE(up.Requests().empty());
  EXPECT_EQ(up.Requests().back().headers.Get("Authorization"), "Bearer someone-elses");
  EXPECT_EQ(Stop(), 0);
}

// The approval stream reads "Authorization" as every MCP request does.
TEST_F(GuardZAZA, TheApprovalStreamTakesEveryBearerSpelling) {
  Recorder up;
  ServeTools(up);
  Start(up.URL(), kUnlimited);
  const std::string t = Token();
  const std::string jti(Claims(t).at("jti").as_string());
  auto statusOf = [&](const std::string& authorization) {
    http::Client client;
    http::ClientRequest req{.method = "GET", .url = URL("/zaza/approvals/stream?session_id=" + jti)};
    req.headers.Set("Authorization", authorization);
    int status = 0;
    (void)client.Stream(
        base::Context::Background(), req,
        [&](const http::Response& head) {
          status = head.status;
          return false;
        },
        [](std::string_view) { return false; });
    return status;
  };
  for (const std::string& a : {"Bearer " + t, "bearer " + t, "Bearer  " + t, "BEARER\t" + t, " Bearer " + t + " "})
    EXPECT_EQ(statusOf(a), 200) << a;
  for (const std::string& a : {"Basic " + t, t, std::string("Bearer")}) EXPECT_EQ(statusOf(a), 401) << a;
  EXPECT_EQ(Stop(), 0);
}

// The limit of a reply relayed within a kept session (or none) is of its JSON-RPC text: exactly the
// limit passes, one byte more fails naming it, in a JSON body and on an event stream whose
// other lines do not count.
TEST_F(GuardZAZA, TheRelayLimitIsOfTheJSONRPCText) {
  Recorder up;
  up.Set([](http::ResponseWriter& w, http::Request& r) {
    auto v = Parse(r.Body());
    const auto* o = v.if_object();
    const std::string method = o && o->contains("method") ? std::string(o->at("method").as_string()) : "";
    if (method != "resources/read") {
      w.Header().Set("Content-Type", "application/json");
      (void)w.Write(R"({"jsonrpc":"2.0","id":"corvd-guard-session","result":{}})");
      return;
    }
    const auto& p = o->at("params").as_object();
    const std::size_t size = p.at("size").to_number<std::size_t>();
    const bool sse = p.at("sse").as_bool();
    const std::string head = R"({"jsonrpc":"2.0","id":)" + base::json::Marshal(o->at("id")) + R"(,"result":{"t":")";
    const std::string text = head + std::string(size - head.size() - 3, 'x') + "\"}}";
    w.Header().Set("Content-Type", sse ? "text/event-stream" : "application/json");
    (void)w.Write(sse ? "event: message\r\nid: 0123456789\r\nretry: 1000\r\ndata: " + text + "\r\n\r\n" : text);
  });
  Start(up.URL(), kUnlimited);
  constexpr std::size_t kLimit = 16 << 20;
  for (bool sse : {false, true}) {
    for (std::size_t size : {kLimit, kLimit + 1}) {
      const std::string what = std::string(sse ? "sse " : "json ") + std::to_string(size);
      auto r = Post(Request("resources/read", "41",
                            R"({"size":)" + std::to_string(size) + R"(,"sse":)" + (sse ? "true" : "false") + "}"),
                    {{"Accept", "application/json, text/event-stream"}});
      std::string text = r.body;
      if (auto at = text.rfind("data: "); sse && at != std::string::npos) text = text.substr(at + 6);
      auto v = base::json::Parse(text, {.maxBytes = 64 << 20, .maxDepth = 16});
      ASSERT_TRUE(v && v->is_object()) << what << ": " << r.body.substr(0, 200);
      EXPECT_EQ(v->at("id"), 41) << what;
      if (size == kLimit) {
        EXPECT_EQ(r.status, 200) << what;
        // The whole text came, under the caller's id: the upstream wrote it under the guard's.
        const std::string upID = base::json::Marshal(Parse(up.Requests().back().body).at("id"));
        const std::size_t head =
            std::string(R"({"jsonrpc":"2.0","id":)").size() + upID.size() + std::string(R"(,"result":{"t":")").size();
        EXPECT_EQ(v->at("result").at("t").as_string().size(), kLimit - head - 3) << what;
      } else {
        EXPECT_EQ(r.status, sse ? 200 : 502) << what;
        EXPECT_EQ(v->at("error").at("message").as_string(),
                  "upstream reply larger than the guard's limit of 16777216 bytes")
            << what;
      }
    }
  }
  EXPECT_EQ(Stop(), 0);
}

// Each header a caller sends goes where the guard's table says: the relay passes the caller's
// own headers (Host and the protocol version among them) and no connection-level one; the calls
// the guard reads itself (tools/call, tools/list) carry only the session headers; the schema
// hash is the guard's to answer.
TEST_F(GuardZAZA, EachHeaderGoesWhereTheGuardsTableSays) {
  Recorder up;
  ServeTools(up);
  Start(up.URL(), kUnlimited);
  up.Clear();
  const http::Headers sent{{"Connection", "X-Hop"},
                           {"X-Hop", "hop"},
                           {"Keep-Alive", "timeout=5"},
                           {"Proxy-Authorization", "Basic cHJveHk6c2VjcmV0"},
                           {"Upgrade", "websocket"},
                           {"TE", "trailers"},
                           {"X-Other", "other"},
                           {"MCP-Protocol-Version", "2025-06-18"},
                           {"Authorization", "Bearer theirs"},
                           {"Accept", "application/json, text/event-stream"}};
  auto relayed = Post(Request("ping"), sent);
  EXPECT_EQ(relayed.status, 200) << relayed.body;
  auto read = Post(ToolCall("echo", R"({"n":1})"), sent);
  EXPECT_EQ(read.status, 200) << read.body;
  auto seen = up.Requests();
  const http::Headers* ping = nullptr;
  const http::Headers* call = nullptr;
  for (const auto& s : seen) {
    auto v = Parse(s.body);
    if (!v.is_object() || !v.as_object().contains("method")) continue;
    if (v.at("method") == "ping") ping = &s.headers;
    if (v.at("method") == "tools/call") call = &s.headers;
  }
  ASSERT_TRUE(ping && call);
  for (const char* h : {"X-Hop", "Keep-Alive", "Proxy-Authorization", "Upgrade", "TE"}) {
    EXPECT_FALSE(ping->Has(h)) << h;
    EXPECT_FALSE(call->Has(h)) << h;
  }
  EXPECT_EQ(ping->Get("X-Other"), "other");
  EXPECT_EQ(ping->Get("MCP-Protocol-Version"), "2025-06-18");
  EXPECT_EQ(ping->Get("Authorization"), "Bearer theirs");
  EXPECT_EQ(ping->Get("Host"), "127.0.0.1:" + std::to_string(port_));
  EXPECT_EQ(ping->Get("X-Forwarded-For"), "127.0.0.1");
  // What the guard reads itself goes to the upstream URL with the session headers alone.
  EXPECT_FALSE(call->Has("X-Other"));
  EXPECT_FALSE(call->Has("Authorization"));

  // tools/list with the stored schema's hash is answered by the guard alone.
  const std::string server = guard::GuardServerID(up.URL());
  Query(
      "INSERT INTO tool_schema_cache (id, server_id, schema_hash, full_json, tool_count, expires_at) VALUES "
      "('c1', '" +
      server + "', 'h-1', '[]', 0, datetime('now', '+1 hour'))");
  up.Clear();
  auto same = Post(Request("tools/list"), {{"X-CORVD-Schema-Hash", "h-1"}});
  EXPECT_EQ(same.status, 304);
  EXPECT_TRUE(same.body.empty());
  EXPECT_TRUE(up.Requests().empty());
  auto other = Post(Request("tools/list"), {{"X-CORVD-Schema-Hash", "h-2"}});
  EXPECT_EQ(other.status, 200);
  EXPECT_FALSE(up.Requests().empty());
  EXPECT_EQ(Stop(), 0);
}

}  // namespace
}  // namespace corvd::testing
