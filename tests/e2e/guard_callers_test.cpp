// One caller's clients within the session the guard keeps for it, and clients behind a proxy in
// front of the guard, in plain mode: nobody receives, cancels or ends another's call, and one
// client's held connections or approval streams leave the others served.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/json.hpp"
#include "guard_forwarder.hpp"
#include "guard_four_callers.hpp"
#include "guard_session_upstream.hpp"
#include "identity/cgp_keys.hpp"
#include "support/hostile_requests.hpp"
#include "team/zaza_identity.hpp"

namespace corvd::testing {
namespace {

namespace json = boost::json;

// One person's two clients (here at two addresses) share the session the guard keeps for that
// person: each request goes up under an id of the guard's own, so the two never receive,
// cancel or answer each other's calls, whatever ids they chose.
TEST_F(GuardZAZA, OnePersonsClientsInTheSessionKeptForThemNeverMeet) {
  SessionUpstream s;
  Start(s.up.URL(), kUnlimited);
  const std::string token = PersonToken(home_, "http://localhost:" + std::to_string(port_), s.up.URL(), "alice");
  auto client = [&](const std::string& address) {
    http::Headers h = Bearer(token);
    h.Set("X-Forwarded-For", address);
    return h;
  };
  const http::Headers laptop = client("10.0.0.1"), phone = client("10.0.0.2");
  Reply victim;
  std::thread victimCall([&] { victim = Post(ToolCall("echo", R"({"hold":true,"who":"laptop"})", 7), laptop); });
  ASSERT_TRUE(s.WaitHeld(1));
  EXPECT_EQ(s.Opened(), 1);

  // The other client, with the same id, gets its own answer, read back or relayed.
  auto thief = Post(ToolCall("echo", R"({"who":"phone"})", 7), phone);
  EXPECT_EQ(thief.status, 200) << thief.body;
  EXPECT_EQ(Parse(thief.body).at("id"), 7) << thief.body;
  EXPECT_EQ(TextOf(thief), R"({"who":"phone"})");
  auto relayed = Post(R"({"jsonrpc":"2.0","id":7,"method":"ping"})", phone);
  EXPECT_EQ(relayed.status, 200) << relayed.body;
  EXPECT_EQ(Parse(relayed.body).at("id"), 7) << relayed.body;
  EXPECT_EQ(TextOf(relayed), "ping");
  // Each went up under an id of the guard's own, within the one session.
  const std::string victimUp = s.HeldIDs().at(0);
  EXPECT_NE(victimUp, "7");
  for (const auto& seen : s.up.Requests()) {
    auto v = Parse(seen.body);
    if (v.is_object() && v.as_object().contains("id") && v.at("id").is_number())
      ADD_FAILURE() << "a caller's id went up: " << seen.body;
  }
  EXPECT_EQ(s.Opened(), 1);

  // A cancel naming the other client's id goes nowhere.
  EXPECT_EQ(Post(CancelOf("7"), phone).status, 202);
  EXPECT_TRUE(s.Cancelled().empty());

  // Ten requests the upstream refuses (400): each answer goes to its own caller, and the session
  // stays.
  for (int i = 0; i < 10; ++i) {
    auto refused = Post(R"({"jsonrpc":"2.0","id":1,"method":"refuse"})", phone);
    EXPECT_EQ(refused.status, 400) << refused.body;
  }
  EXPECT_EQ(s.Opened(), 1);

  // The caller's own cancel reaches the upstream, under the id its call went up with.
  EXPECT_EQ(Post(CancelOf("7"), laptop).status, 202);
  EXPECT_EQ(s.Cancelled(), std::vector<std::string>{victimUp});

  s.Release();
  victimCall.join();
  EXPECT_EQ(victim.status, 200) << victim.body;
  EXPECT_EQ(Parse(victim.body).at("id"), 7) << victim.body;
  EXPECT_EQ(TextOf(victim), R"({"hold":true,"who":"laptop"})");
  EXPECT_EQ(s.Opened(), 1);
  EXPECT_EQ(Stop(), 0);
}

// Only the upstream's word that a kept session is gone replaces it; the calls in flight within
// it then fail in their callers' own terms, and the request that found out goes on in the new
// one.
TEST_F(GuardZAZA, ASessionThatReallyEndedIsReplacedOnce) {
  SessionUpstream s;
  Start(s.up.URL(), kUnlimited);
  const std::string token = Token();
  Reply read, relayed;
  std::thread a([&] { read = Post(ToolCall("echo", R"({"hold":1})", 7), Bearer(token)); });
  std::thread b([&] { relayed = Post(R"({"jsonrpc":"2.0","id":"b-9","method":"slow"})", Bearer(token)); });
  ASSERT_TRUE(s.WaitHeld(2));
  s.Forget();
  auto next = Post(R"({"jsonrpc":"2.0","id":3,"method":"ping"})", Bearer(token));
  EXPECT_EQ(next.status, 200) << next.body;
  EXPECT_EQ(Parse(next.body).at("id"), 3) << next.body;
  a.join();
  b.join();
  EXPECT_EQ(read.status, 502) << read.body;
  EXPECT_NE(read.body.find("upstream session ended"), std::string::npos) << read.body;
  ExpectError(relayed, 502, -32001, "upstream session ended", false);
  EXPECT_EQ(Parse(relayed.body).at("id"), "b-9") << relayed.body;
  EXPECT_EQ(s.Opened(), 2);
  // The new session serves on, without another.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(Post(ToolCall("echo", R"({"n":1})", i), Bearer(token)).status, 200);
  EXPECT_EQ(s.Opened(), 2);
  EXPECT_EQ(Stop(), 0);
}

// Behind a proxy every client arrives from the proxy's address: the cap counts the client the
// proxy names, not the proxy.
TEST_F(GuardZAZA, OneForwardedClientsConnectionsLeaveTheOthersServed) {
  SessionUpstream s;
  Start(s.up.URL(), kUnlimited);
  Forwarder fwd(port_, true);
  const std::string slow = R"({"jsonrpc":"2.0","id":1,"method":"slow"})";
  const std::string ping = R"({"jsonrpc":"2.0","id":2,"method":"ping"})";
  const std::string bearer = "Authorization: Bearer " + Token() + "\r\n";
  Fds held;
  for (int i = 0; i < 64; ++i) held.fds.push_back(SendVia(fwd, "127.0.0.2", "POST", "/", bearer, slow));
  // All within the one session the guard keeps for their caller.
  ASSERT_TRUE(s.WaitHeld(64)) << s.HeldIDs().size();
  EXPECT_EQ(s.Opened(), 1);
  Fds more;
  more.fds.push_back(SendVia(fwd, "127.0.0.2", "POST", "/", "", ping));
  EXPECT_EQ(StatusOn(more.fds.back()), 429);
  // Another client behind the same proxy is served, on the MCP endpoint and the sign-in routes.
  more.fds.push_back(SendVia(fwd, "127.0.0.3", "POST", "/", "", ping));
  EXPECT_EQ(StatusOn(more.fds.back()), 200);
  more.fds.push_back(SendVia(fwd, "127.0.0.3", "GET", "/.well-known/oauth-authorization-server", ""));
  EXPECT_EQ(StatusOn(more.fds.back()), 200);
  s.Release();
  for (int fd : held.fds) EXPECT_EQ(StatusOn(fd), 200);
  EXPECT_EQ(Stop(), 0);
}

// A forwarder that names no client (as ssh -L or socat) is one loopback peer: its connections
// are capped as that address's, however many clients are behind it, and a local client of its
// own address is served.
TEST_F(GuardZAZA, AForwarderThatNamesNoClientIsCappedAsItsOwnAddress) {
  SessionUpstream s;
  Start(s.up.URL(), kUnlimited);
  Forwarder fwd(port_);
  const std::string slow = R"({"jsonrpc":"2.0","id":1,"method":"slow"})";
  const std::string ping = R"({"jsonrpc":"2.0","id":2,"method":"ping"})";
  const std::string bearer = "Authorization: Bearer " + Token() + "\r\n";
  Fds held;
  for (int i = 0; i < 72; ++i)
    held.fds.push_back(SendVia(fwd, "127.0.3." + std::to_string(i + 1), "POST", "/", bearer, slow));
  ASSERT_TRUE(s.WaitHeld(64)) << s.HeldIDs().size();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(s.HeldIDs().size(), 64u);
  Fds other;
  int direct = ConnectFrom("127.0.0.9", port_);
  other.fds.push_back(direct);
  const std::string req = "POST / HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\nContent-Length: " +
                          std::to_string(ping.size()) + "\r\n\r\n" + ping;
  ASSERT_EQ(::send(direct, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  EXPECT_EQ(StatusOn(direct), 200);
  s.Release();
  int answered = 0;
  for (int fd : held.fds) answered += StatusOn(fd) == 200;
  EXPECT_EQ(answered, 64);
  EXPECT_EQ(Stop(), 0);
}

int OpenStream(const Forwarder& fwd, const std::string& from, const std::string& token) {
  return OpenApprovalStream(fwd, from, token, std::string(Claims(token).at("jti").as_string()));
}

TEST_F(GuardZAZA, OneForwardedClientsApprovalStreamsLeaveTheOthersServed) {
  Recorder up;
  ServeTools(up);
  Start(up.URL(), kUnlimited);
  Forwarder fwd(port_, true);
  Fds streams;
  int open = 0, refused = 0;
  for (int t = 0; t < 8; ++t) {
    const std::string token = Token();
    for (int i = 0; i < 8; ++i) {
      streams.fds.push_back(OpenStream(fwd, "127.0.0.2", token));
      int status = StatusOn(streams.fds.back());
      open += status == 200;
      refused += status == 429;
    }
  }
  EXPECT_EQ(open, 16);
  EXPECT_EQ(refused, 48);
  streams.fds.push_back(OpenStream(fwd, "127.0.0.3", Token()));
  EXPECT_EQ(StatusOn(streams.fds.back()), 200);
  EXPECT_EQ(Stop(), 0);
}

// Anonymous tokens share a part of the stream places: 65 of them with 8 streams each, every
// token from an address of its own, leave a signed-in caller its stream.
TEST_F(GuardZAZA, AnonymousStreamsLeaveASignedInCallerItsStream) {
  TempDir keysDir("gate");
  auto gate = identity::NewCGPKeyStore(keysDir / "gate.pem");
  ASSERT_TRUE(gate);
  Recorder up;
  ServeTools(up);
  Start(up.URL(), kUnlimited);
  const std::string fp = (*gate)->Fingerprint();
  http::Headers withGate{{"X-ZAZA-Identity", *team::buildIdentityJWT(**gate, "guard")}};
  (void)Post(kZAZAInit, withGate);
  auto decide =
      Post(R"({"fingerprint":")" + fp + R"(","decision":"trust","claimed_identity":"corvd-gate/)" + fp + "\"}", {},
           "/api/guard/tofu/decide");
  ASSERT_EQ(decide.status, 200) << decide.body;
  withGate.Set("X-ZAZA-Identity", *team::buildIdentityJWT(**gate, "guard"));
  const std::string signedIn = Token(withGate);
  ASSERT_EQ(Claims(signedIn).at("zaza_accountability_tier"), 1) << base::json::Marshal(Claims(signedIn));

  Forwarder fwd(port_, true);
  Fds streams;
  int open = 0, full = 0;
  for (int t = 0; t < 65; ++t) {
    const std::string token = Token();
    const std::string from = "127.0.1." + std::to_string(t + 1);
    for (int i = 0; i < 8; ++i) {
      streams.fds.push_back(OpenStream(fwd, from, token));
      int status = StatusOn(streams.fds.back());
      open += status == 200;
      full += status == 503;
    }
  }
  EXPECT_EQ(open, 256);
  EXPECT_EQ(full, 65 * 8 - 256);
  streams.fds.push_back(OpenStream(fwd, "127.0.2.1", signedIn));
  EXPECT_EQ(StatusOn(streams.fds.back()), 200);
  EXPECT_EQ(Stop(), 0);
}

// Every route answers only under the guard's own names, and only pages of its own origin (or
// one it was told of) may call it: another program's page on another localhost port may not.
TEST_F(GuardZAZA, EveryRouteChecksHostAndOrigin) {
  Recorder up;
  ServeTools(up);
  Start(up.URL(), Merge(kUnlimited, {"--allowed-origin", "https://app.example.net"}));
  const std::string own = "127.0.0.1:" + std::to_string(port_);
  const std::string token = Token();
  struct Route {
    std::string method, path, body;
  };
  const std::vector<Route> routes = {
      {"POST", "/", R"({"jsonrpc":"2.0","id":1,"method":"ping"})"},
      {"POST", "/register", R"({"client_name":"c","redirect_uris":["http://127.0.0.1:1/cb"]})"},
      {"GET", "/.well-known/oauth-authorization-server", ""},
      {"GET", "/authorize?client_id=x", ""},
      {"POST", "/zaza/capabilities", R"({"tools":{"echo":"enabled"}})"},
      {"GET", "/zaza/receipts?session_id=x", ""},
  };
  struct Case {
    std::string host, origin;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {own, "", true},
      {own, "http://localhost:" + std::to_string(port_), true},
      {own, "https://app.example.net", true},
      {own, "http://localhost:" + std::to_string(port_ + 1), false},
      {own, "http://127.0.0.1:3000", false},
      {own, "https://evil.example.com", false},
      {"evil.example.com:" + std::to_string(port_), "", false},
  };
  for (const auto& r : routes) {
    for (const auto& c : cases) {
      http::Headers h{{"Host", c.host}, {"Authorization", "Bearer " + token}};
      if (!r.body.empty()) h.Set("Content-Type", "application/json");
      if (!c.origin.empty()) h.Set("Origin", c.origin);
      auto got = corvd::testing::Call(port_, r.method, r.path, h, r.body);
      if (c.allowed) {
        EXPECT_NE(got.status, 403) << r.path << " " << c.host << " " << c.origin << " " << got.body;
      } else {
        EXPECT_EQ(got.status, 403) << r.path << " " << c.host << " " << c.origin << " " << got.body;
        EXPECT_NE(got.body.find("Corvendal Guard"), std::string::npos) << got.body;
      }
    }
  }
  EXPECT_EQ(Stop(), 0);
}

}  // namespace
}  // namespace corvd::testing
