// The guard as an attacker on the network meets it, in plain mode: sessions the guard keeps for
// callers, DNS rebinding, the root path, tokens minted under a lower minimum tier,
// the operator API through a same-user forwarder, and floods of the routes that write rows or
// sign tokens.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "base/files.hpp"
#include "base/json.hpp"
#include "guard/engine.hpp"
#include "guard_everything.hpp"
#include "guard_forwarder.hpp"
#include "guard_zaza_fixture.hpp"
#include "peers.hpp"

namespace corvd::testing {
namespace {

namespace json = boost::json;
using mcp::testing::Child;

constexpr const char* kToolsList = R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{}})";

// A session the guard keeps for a caller is never handed to it, nor to anyone: an anonymous
// caller is handed a session of its own instead, and against the reference server every call
// works.
TEST_F(GuardZAZA, AKeptSessionIsNeverHandedToACaller) {
  if (auto why = mcp::testing::PeersMissing(); !why.empty()) GTEST_SKIP() << why;
  auto everything = StartEverything();
  ASSERT_TRUE(everything);
  Start(everything->url);
  std::string token = Token();
  auto list = Post(kToolsList, Bearer(token));
  EXPECT_EQ(list.status, 200) << list.body;
  EXPECT_FALSE(list.headers.Has("Mcp-Session-Id"));
  auto ping = Post(R"({"jsonrpc":"2.0","id":2,"method":"ping"})",
                   {{"Accept", "application/json, text/event-stream"}, {"Authorization", "Bearer " + token}});
  EXPECT_EQ(ping.status, 200) << ping.body;
  EXPECT_FALSE(ping.headers.Has("Mcp-Session-Id")) << ping.headers.Get("Mcp-Session-Id");
  // An anonymous caller's first call hands it a session of its own, which then serves it.
  auto anonymous = Post(kToolsList);
  EXPECT_EQ(anonymous.status, 200) << anonymous.body;
  const std::string handed(anonymous.headers.Get("Mcp-Session-Id"));
  ASSERT_FALSE(handed.empty());
  auto again = Post(kToolsList, {{"Mcp-Session-Id", handed}});
  EXPECT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(Call(port_, "DELETE", "/", {{"Mcp-Session-Id", handed}}).status, 200);
  ExpectError(Post(kToolsList, {{"Mcp-Session-Id", handed}}), 404, -32001, "Session not found");
  // A caller that opens a session gets one of its own, and may end it.
  auto init = Post(
      R"({"jsonrpc":"2.0","id":3,"method":"initialize","params":{"protocolVersion":"2025-03-26","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})",
      {{"Accept", "application/json, text/event-stream"}});
  EXPECT_EQ(init.status, 200) << init.body;
  std::string own(init.headers.Get("Mcp-Session-Id"));
  ASSERT_FALSE(own.empty());
  EXPECT_EQ(Call(port_, "DELETE", "/", {{"Mcp-Session-Id", own}}).status, 200);
  // The ZAZA caller, in the session kept for it, is unaffected.
  auto echo = Parse(Post(ToolCall("echo", R"({"message":"still here"})"), Bearer(token)).body);
  ASSERT_TRUE(echo.is_object());
  EXPECT_EQ(echo.at("result").at("content").at(0).at("text"), "Echo: still here");
  EXPECT_EQ(Stop(), 0);
}

// Named by a caller that learned it somehow, a kept session is refused for every method; once
// the upstream has forgotten it (and answers 400 in it, as the reference server answers a
// session it ended, the guard's own check included), the guard opens a new one.
TEST_F(GuardZAZA, AKeptSessionIsRefusedToCallersAndReopenedWhenForgotten) {
  Recorder up;
  std::mutex mu;
  std::set<std::string> live;
  int opened = 0;
  up.Set([&](http::ResponseWriter& w, http::Request& r) {
    auto v = Parse(r.Body());
    std::string method =
        v.is_object() && v.as_object().contains("method") ? std::string(v.at("method").as_string()) : "";
    w.Header().Set("Content-Type", "application/json");
    std::lock_guard lk(mu);
    if (method == "initialize") {
      const std::string id = "g" + std::to_string(++opened);
      live.insert(id);
      w.Header().Set("Mcp-Session-Id", id);
      (void)w.Write(R"({"jsonrpc":"2.0","id":"corvd-guard-session","result":{}})");
      return;
    }
    if (method == "notifications/initialized" || r.method == "DELETE") {
      w.WriteHeader(202);
      return;
    }
    const std::string named(r.headers.Get("Mcp-Session-Id"));
    if (!live.contains(named)) {
      // A session the upstream no longer has is answered 404 at its own path: the guard's only
      // cue to forget it (a 400 is the request's own fault and leaves it held).
      w.WriteHeader(404);
      (void)w.Write(R"({"jsonrpc":"2.0","error":{"code":-32001,"message":"Session not found"},"id":null})");
      return;
    }
    w.Header().Set("Mcp-Session-Id", named);
    (void)w.Write(
        base::json::Marshal(json::object{{"jsonrpc", "2.0"}, {"id", v.at("id")}, {"result", json::object{}}}));
  });
  Start(up.URL());
  std::string token = Token();
  auto openedNow = [&] {
    std::lock_guard lk(mu);
    return opened;
  };
  ASSERT_EQ(openedNow(), 1);
  auto ping = Post(R"({"jsonrpc":"2.0","id":1,"method":"ping"})", Bearer(token));
  EXPECT_EQ(ping.status, 200);
  EXPECT_FALSE(ping.headers.Has("Mcp-Session-Id"));

  up.Clear();
  struct Case {
    std::string method, body;
  };
  for (const auto& who : {http::Headers{}, Bearer(token)}) {
    for (const auto& c :
         {Case{"GET", ""}, Case{"DELETE", ""}, Case{"POST", R"({"jsonrpc":"2.0","id":5,"method":"ping"})"}}) {
      http::Headers h = who;
      h.Set("Mcp-Session-Id", "g1");
      h.Set("Content-Type", "application/json");
      ExpectError(Call(port_, c.method, "/", h, c.body), 404, -32001, "Session not found");
    }
  }
  EXPECT_TRUE(up.Requests().empty());

  // The upstream forgets the session: a tools/call (read back) and a relayed ping each go
  // through within a new one.
  {
    std::lock_guard lk(mu);
    live.clear();
  }
  auto again = Post(ToolCall("echo", R"({"fresh":1})", 3), Bearer(token));
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(Parse(again.body).at("id").to_number<int>(), 3) << again.body;
  EXPECT_EQ(openedNow(), 2);
  {
    std::lock_guard lk(mu);
    live.clear();
  }
  auto relayed = Post(R"({"jsonrpc":"2.0","id":4,"method":"ping"})", Bearer(token));
  EXPECT_EQ(relayed.status, 200) << relayed.body;
  EXPECT_FALSE(relayed.headers.Has("Mcp-Session-Id"));
  EXPECT_EQ(openedNow(), 3);
  // A session the caller did not open through the guard is refused as one that does not exist,
  // and is that caller's alone: no new session.
  auto refused = Post(R"({"jsonrpc":"2.0","id":6,"method":"ping"})", {{"Mcp-Session-Id", "nope"}});
  ExpectError(refused, 404, -32001, "Session not found");
  EXPECT_EQ(openedNow(), 3);
  // The old ids stay refused.
  ExpectError(Call(port_, "GET", "/", {{"Mcp-Session-Id", "g2"}}), 404, -32001, "Session not found");
  EXPECT_EQ(Stop(), 0);
}

// A page that rebinds its own name to the guard's address names itself in Host and Origin.
TEST_F(GuardZAZA, RebindingHostAndOriginAreRefused) {
  if (auto why = mcp::testing::PeersMissing(); !why.empty()) GTEST_SKIP() << why;
  auto everything = StartEverything();
  ASSERT_TRUE(everything);
  Start(everything->url, {"--allowed-host", "guard.example.com", "--allowed-host", "proxy.example.com:8443"});
  const std::string own = "127.0.0.1:" + std::to_string(port_);
  struct Case {
    std::string host, origin;
    int status;
  };
  for (const auto& c : {
           Case{"evil.example.com:" + std::to_string(port_), "http://evil.example.com:" + std::to_string(port_), 403},
           Case{"evil.example.com", "", 403},
           Case{own, "http://evil.example.com", 403},
           Case{own, "null", 403},
           Case{"localhost:" + std::to_string(port_), "http://localhost:" + std::to_string(port_), 200},
           Case{own, "", 200},
           Case{"guard.example.com", "https://guard.example.com", 200},
           Case{"proxy.example.com:8443", "", 200},
           Case{"proxy.example.com:9999", "", 403},
       }) {
    for (const std::string& body : {std::string(kToolsList), ToolCall("echo", R"({"message":"hi"})")}) {
      http::Headers h{{"Host", c.host}, {"Content-Type", "application/json"}};
      if (!c.origin.empty()) h.Set("Origin", c.origin);
      auto r = Call(port_, "POST", "/", h, body);
      EXPECT_EQ(r.status, c.status) << c.host << " " << c.origin << " " << r.body;
      if (c.status == 403) {
        EXPECT_NE(r.body.find("Corvendal Guard"), std::string::npos) << r.body;
      }
    }
  }
  EXPECT_EQ(Stop(), 0);
}

// An upstream that serves exactly one path is fronted at the guard's root, with no relay.
TEST_F(Guard, RootIsTheUpstreamURLItself) {
  Recorder up;
  up.Set([](http::ResponseWriter& w, http::Request& r) {
    if (r.target != "/mcp") {
      w.WriteHeader(404);
      return;
    }
    auto v = Parse(r.Body());
    w.Header().Set("Content-Type", "application/json");
    (void)w.Write(base::json::Marshal(
        json::object{{"jsonrpc", "2.0"}, {"id", v.is_object() ? v.at("id") : nullptr}, {"result", json::object{}}}));
  });
  Start(up.URL());
  auto init = Post(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})");
  EXPECT_EQ(init.status, 200) << init.body;
  EXPECT_EQ(Post(R"({"jsonrpc":"2.0","id":2,"method":"ping"})").status, 200);
  auto seen = up.Requests();
  ASSERT_FALSE(seen.empty());
  for (const auto& s : seen) EXPECT_EQ(s.target, "/mcp");
  // Other paths stay below the upstream's own path.
  up.Clear();
  EXPECT_EQ(Post(R"({"jsonrpc":"2.0","id":3,"method":"ping"})", {}, "/sub").status, 404);
  ASSERT_EQ(up.Requests().size(), 1u);
  EXPECT_EQ(up.Requests()[0].target, "/mcp/sub");
  EXPECT_EQ(Stop(), 0);

  // The reference server behind it, reached by the SDK client at the guard's root.
  if (auto why = mcp::testing::PeersMissing(); !why.empty()) GTEST_SKIP() << why;
  auto everything = StartEverything();
  ASSERT_TRUE(everything);
  Start(everything->url);
  auto child = Child::Start({"node", mcp::testing::SdkClientScript(), "streamable",
                             "http://127.0.0.1:" + std::to_string(port_) + "/", "basic"});
  ASSERT_TRUE(child);
  auto v = (*child)->NextJson(60s);
  ASSERT_TRUE(v.is_object()) << (*child)->Stderr();
  EXPECT_EQ(v.at("echo").as_string(), "Echo: hello from the SDK") << base::json::Marshal(v);
  EXPECT_EQ(Stop(), 0);
}

// A token minted while the guard asked for tier 0 carries tier 0: once the guard asks for tier
// 1 it is no sign-in, however it is presented.
TEST_F(GuardZAZA, ATokenMintedBelowTheMinimumTierDoesNotPass) {
  Recorder up;
  ServeTools(up);
  Start(up.URL());
  std::string anonymous = Token();
  EXPECT_FALSE(Claims(anonymous).as_object().contains("zaza_accountability_tier"));
  EXPECT_EQ(Post(ToolCall("echo"), Bearer(anonymous)).status, 200);
  EXPECT_EQ(Stop(), 0);

  Start(up.URL(), {"--min-accountability-tier", "1"}, port_);
  auto call = Post(ToolCall("echo"), Bearer(anonymous));
  EXPECT_EQ(call.status, 401) << call.body;
  auto renew = Parse(Post(kZAZAInit, Bearer(anonymous)).body);
  EXPECT_EQ(renew.at("error").at("message"), "zaza_tier_insufficient") << base::json::Marshal(renew);
  auto caps = Call(port_, "POST", "/zaza/capabilities",
                   {{"Authorization", "Bearer " + anonymous}, {"Content-Type", "application/json"}}, "{}");
  EXPECT_EQ(caps.status, 401) << caps.body;
  EXPECT_EQ(Stop(), 0);

  // Another guard of the same user (same key file, another address and upstream) takes none of
  // this guard's tokens.
  Recorder other;
  ServeTools(other);
  Start(up.URL());
  std::string mine = Token();
  EXPECT_EQ(Stop(), 0);
  Start(other.URL());
  auto elsewhere = Post(ToolCall("echo"), Bearer(mine));
  EXPECT_EQ(elsewhere.status, 200);
  EXPECT_FALSE(Parse(elsewhere.body).as_object().contains("_zaza")) << elsewhere.body;  // anonymous: no receipt
  EXPECT_EQ(Call(port_, "POST", "/zaza/capabilities",
                 {{"Authorization", "Bearer " + mine}, {"Content-Type", "application/json"}}, "{}")
                .status,
            401);
  EXPECT_EQ(Stop(), 0);
}

TEST_F(Guard, OperatorAPINeedsItsSecretThroughASameUserForwarder) {
  Recorder up;
  Start(up.URL());
  struct stat st {};
  ASSERT_EQ(::stat((home_.DataDir() + "/guard-operator.secret").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string secret = OperatorSecret();
  EXPECT_GE(secret.size(), 40u);

  Forwarder fwd(port_);
  auto through = corvd::testing::Call(fwd.Port(), "GET", "/api/guard/tofu");
  EXPECT_EQ(through.status, 403);
  EXPECT_EQ(through.body, "");
  auto decide =
      corvd::testing::Call(fwd.Port(), "POST", "/api/guard/tofu/decide", {{"Content-Type", "application/json"}},
                           R"({"fingerprint":"x","decision":"trust","claimed_identity":"me"})");
  EXPECT_EQ(decide.status, 403);
  for (const std::string& wrong : {std::string("Bearer nope"), "Basic " + secret, "Bearer " + secret + "x"})
    EXPECT_EQ(corvd::testing::Call(port_, "GET", "/api/guard/tofu", {{"Authorization", wrong}}).status, 403) << wrong;
  // With the secret, directly and through the forwarder alike (it is what the operator holds).
  EXPECT_EQ(Call(port_, "GET", "/api/guard/tofu").status, 200);
  EXPECT_EQ(corvd::testing::Call(fwd.Port(), "GET", "/api/guard/tofu", {{"Authorization", "Bearer " + secret}}).status,
            200);
  // The group answers its paths with and without a trailing "/".
  EXPECT_EQ(Call(port_, "GET", "/api/guard/tofu/").body, Call(port_, "GET", "/api/guard/tofu").body);
  EXPECT_EQ(Call(port_, "GET", "/api/guard/access-requests/").status, 200);
  EXPECT_EQ(Call(port_, "GET", "/zaza/receipts/").status, Call(port_, "GET", "/zaza/receipts").status);
  EXPECT_EQ(Stop(), 0);
  // The secret stays across restarts.
  Start(up.URL());
  EXPECT_EQ(OperatorSecret(), secret);
  EXPECT_EQ(Stop(), 0);

  // A secret file that holds no secret: the guard serves on, says so, and its operator API
  // refuses everyone (even a bearer of the file's text).
  ASSERT_TRUE(base::WriteFileAtomic(home_.DataDir() + "/guard-operator.secret", "\n", 0600));
  Start(up.URL());
  EXPECT_TRUE(
      guard_->WaitFor("corvd guard: operator API disabled (non-fatal): operator secret: file holds no secret", 5s))
      << guard_->Stderr();
  EXPECT_EQ(Call(port_, "GET", "/api/guard/tofu").status, 403);
  EXPECT_EQ(corvd::testing::Call(port_, "GET", "/api/guard/tofu", {{"Authorization", "Bearer "}}).status, 403);
  EXPECT_EQ(Post(R"({"jsonrpc":"2.0","id":1,"method":"ping"})").status, 200);
  EXPECT_EQ(Stop(), 0);

  // A secret file others could read or choose: refused with a line naming the file, and the
  // operator API stays off (its holder's secret opens nothing) until the file is mended.
  const std::string file = home_.DataDir() + "/guard-operator.secret";
  const std::string elsewhere = home_.DataDir() + "/elsewhere.secret";
  struct Case {
    std::string name, problem;
    std::function<void()> make;
  };
  const std::vector<Case> cases = {
      {"mode 0644", "mode 0644, not 0600", [&] { ::chmod(file.c_str(), 0644); }},
      {"mode 0640", "mode 0640, not 0600", [&] { ::chmod(file.c_str(), 0640); }},
      {"a symbolic link", "is a symbolic link",
       [&] {
         ASSERT_TRUE(base::WriteFileAtomic(elsewhere, secret + "\n", 0600));
         ::unlink(file.c_str());
         ASSERT_EQ(::symlink(elsewhere.c_str(), file.c_str()), 0);
       }},
      {"a directory", "not a regular file",
       [&] {
         ::unlink(file.c_str());
         ASSERT_EQ(::mkdir(file.c_str(), 0700), 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::rmdir(file.c_str());
    ::unlink(file.c_str());
    ASSERT_TRUE(base::WriteFileAtomic(file, secret + "\n", 0600));
    c.make();
    Start(up.URL());
    EXPECT_TRUE(guard_->WaitFor("corvd guard: operator API disabled (non-fatal): operator secret: " + file, 5s))
        << guard_->Stderr();
    EXPECT_NE(guard_->Stderr().find(c.problem), std::string::npos) << guard_->Stderr();
    EXPECT_EQ(corvd::testing::Call(port_, "GET", "/api/guard/tofu", {{"Authorization", "Bearer " + secret}}).status,
              403);
    EXPECT_EQ(Post(R"({"jsonrpc":"2.0","id":1,"method":"ping"})").status, 200);
    EXPECT_EQ(Stop(), 0);
  }
  // Mended, it opens the operator API again.
  ::rmdir(file.c_str());
  ASSERT_TRUE(base::WriteFileAtomic(file, secret + "\n", 0600));
  Start(up.URL());
  EXPECT_EQ(corvd::testing::Call(port_, "GET", "/api/guard/tofu", {{"Authorization", "Bearer " + secret}}).status, 200);
  EXPECT_EQ(Stop(), 0);
}

// Registrations and access requests write rows, capability requests sign tokens: each is
// admitted by the address's limiter first (burst 20; at one a minute nothing refills during the
// test), and the rows do not stay for ever.
TEST_F(GuardZAZA, FloodsOfRowsAndTokensAreRefused) {
  Recorder up;
  ServeTools(up);
  const std::vector<std::string> slow = {"--rate", "1/min"};
  Start(up.URL(), slow);
  const std::string reg = R"({"client_name":"flood","redirect_uris":["http://127.0.0.1:1/cb"]})";
  int created = 0, limited = 0;
  for (int i = 0; i < 60; ++i) {
    auto r = Post(reg, {}, "/register");
    if (r.status == 201) ++created;
    if (r.status == 429) {
      ++limited;
      EXPECT_EQ(r.headers.Get("Retry-After"), "60");
    }
  }
  EXPECT_EQ(created, 20);
  EXPECT_EQ(limited, 40);
  // The same budget covers the token and authorization routes; the MCP endpoint keeps its own.
  EXPECT_EQ(Call(port_, "GET", "/authorize?client_id=x").status, 429);
  EXPECT_EQ(Post("grant_type=x", {}, "/token").status, 429);
  EXPECT_EQ(Post(R"({"jsonrpc":"2.0","id":1,"method":"ping"})").status, 200);
  EXPECT_EQ(Stop(), 0);
  EXPECT_EQ(Query("SELECT COUNT(*) FROM guard_clients WHERE client_name = 'flood'"), std::to_string(created));

  Start(up.URL(), slow);
  std::string token = Token();
  http::Headers auth = Bearer(token);
  int requests = 0, refused = 0;
  for (int i = 0; i < 40; ++i) {
    auto r = Post(R"({"message":"let me in"})", auth, "/zaza/access-request");
    if (r.status == 202) ++requests;
    if (r.status == 429) ++refused;
  }
  EXPECT_EQ(requests, 20);
  EXPECT_EQ(refused, 20);
  EXPECT_EQ(Post("{}", auth, "/zaza/capabilities").status, 429);
  EXPECT_EQ(Stop(), 0);
  EXPECT_EQ(Query("SELECT COUNT(*) FROM guard_access_requests"), std::to_string(requests));

  // Stale rows go at the next sweep (one runs at start): a day-old registration that holds no
  // code or refresh token, and access requests older than 30 days.
  Query(
      "UPDATE guard_clients SET created_at = datetime('now', '-25 hours') WHERE client_name = 'flood';"
      "INSERT INTO guard_clients (client_id, client_name, redirect_uris, created_at) VALUES "
      "('recent', 'kept', '[]', datetime('now', '-23 hours')), ('used', 'kept', '[]', datetime('now', '-3 days'));"
      "INSERT INTO guard_refresh_tokens (token_hash, client_id, expires_at) VALUES ('h', 'used', "
      "'2999-01-01T00:00:00Z');"
      "UPDATE guard_access_requests SET created_at = datetime('now', '-31 days') WHERE rowid IN (SELECT rowid FROM "
      "guard_access_requests LIMIT 5);");
  Start(up.URL());
  std::string left;
  for (int i = 0; i < 100; ++i) {
    left = Query("SELECT COUNT(*) FROM guard_clients WHERE client_name = 'flood'");
    if (left == "0") break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(left, "0");
  EXPECT_EQ(Query("SELECT group_concat(client_id) FROM (SELECT client_id FROM guard_clients WHERE client_name = "
                  "'kept' ORDER BY client_id)"),
            "recent,used");
  EXPECT_EQ(Query("SELECT COUNT(*) FROM guard_access_requests"), std::to_string(requests - 5));
  EXPECT_EQ(Stop(), 0);
}

// A capability request names at most 1,000 of the upstream's tools in at most 64 KiB.
TEST_F(GuardZAZA, OversizedCapabilityRequestsAreRefused) {
  Recorder up;
  ServeTools(up);
  Start(up.URL());
  http::Headers auth = Bearer(Token());
  auto ask = [&](const json::object& tools) {
    return Post(base::json::Marshal(json::object{{"tools", tools}}), auth, "/zaza/capabilities");
  };
  auto ok = ask(json::object{{"echo", "enabled"}});
  EXPECT_EQ(ok.status, 200) << ok.body;
  auto unknown = ask(json::object{{"echo", "enabled"}, {"nope", "enabled"}});
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(Parse(unknown.body).at("error_description"), "unknown tool: nope");
  json::object many;
  for (int i = 0; i < 1001; ++i) many["t" + std::to_string(i)] = "enabled";
  auto tooMany = ask(many);
  EXPECT_EQ(tooMany.status, 400);
  EXPECT_EQ(Parse(tooMany.body).at("error_description"), "too many tools");
  json::object big{{"echo", "enabled"}, {std::string(70000, 'x'), "enabled"}};
  auto tooBig = ask(big);
  EXPECT_EQ(tooBig.status, 413);
  EXPECT_EQ(Stop(), 0);
}

}  // namespace
}  // namespace corvd::testing
