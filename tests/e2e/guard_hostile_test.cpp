// `corvd guard` (plain mode) under hostile requests: each is answered or its connection closed,
// and the guard goes on; one token's approval streams and one address's connections are capped.
#include <gtest/gtest.h>

#include "guard_zaza_fixture.hpp"
#include "http/test_util.hpp"
#include "support/hostile_requests.hpp"
#include "support/processes.hpp"

namespace corvd::testing {
namespace {

using http::testing::RawConn;

// Every route of the guard answers only under its own names.
const std::string kOrdinary = "GET /.well-known/jwks.json HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";

TEST_F(GuardZAZA, HostileRequestsAreAnsweredAndTheGuardGoesOn) {
  Recorder up;
  ServeTools(up);
  Start(up.URL(), {"--rate", "100000/min", "--burst", "100000"});
  auto table = HostileRequests("/.well-known/jwks.json", "/", "", "localhost");
  // The MCP endpoint may refuse an anonymous caller before it reads the body at all.
  for (auto& h : table)
    if (h.name.starts_with("bad chunk") || h.name.starts_with("chunk ")) h.statuses.push_back(403);
  // A body past the MCP endpoint's 1 MiB is a JSON-RPC message cut short: a parse error (400).
  for (auto& h : table)
    if (h.name == "chunk data past the body limit") h.statuses.push_back(400);
  // Two names for one request, or a target naming another host, on every kind of route.
  for (const std::string path : {"/", "/register", "/zaza/capabilities", "/.well-known/jwks.json"}) {
    table.push_back({"two Host lines to " + path,
                     "GET " + path + " HTTP/1.1\r\nHost: localhost\r\nHost: evil.example.com\r\n\r\n",
                     {400}});
    table.push_back({"two equal Host lines to " + path,
                     "GET " + path + " HTTP/1.1\r\nHost: localhost\r\nHost: localhost\r\n\r\n",
                     {400}});
    table.push_back({"absolute-form target of another host to " + path,
                     "GET http://evil.example.com" + path + " HTTP/1.1\r\nHost: localhost\r\n\r\n",
                     {403}});
  }
  CheckHostileRequests(port_, table, kOrdinary, 200);
  EXPECT_EQ(Stop(), 0) << guard_->Stderr();
}

// One caller sending a chunk-size line without end: the guard refuses it after a few KiB, so
// its resident memory hardly grows.
TEST_F(GuardZAZA, AnEndlessChunkSizeLineDoesNotGrowTheGuard) {
  Recorder up;
  ServeTools(up);
  Start(up.URL(), {"--rate", "100000/min", "--burst", "100000"});
  const std::size_t before = ResidentBytes(guard_->Pid());
  ASSERT_GT(before, 0u);
  RawConn c(static_cast<uint16_t>(port_));
  ASSERT_TRUE(c.Ok());
  std::size_t sent =
      SendEndlessChunkSizeLine(c, "POST / HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer " + Token() +
                                      "\r\nContent-Type: application/json\r\n"
                                      "Transfer-Encoding: chunked\r\n\r\n");
  EXPECT_LT(sent, std::size_t{200} << 20);
  const std::size_t after = ResidentBytes(guard_->Pid());
  EXPECT_LT(after > before ? after - before : 0, std::size_t{32} << 20) << "before " << before << " after " << after;
  EXPECT_EQ(Stop(), 0) << guard_->Stderr();
}

TEST_F(GuardZAZA, ApprovalStreamsArePerTokenCapped) {
  Recorder up;
  ServeTools(up);
  Start(up.URL(), {"--rate", "100000/min", "--burst", "100000"});
  std::string token = Token();
  std::string session(Claims(token).at("jti").as_string());
  auto open = [&](const std::string& tok, const std::string& sess) {
    auto c = std::make_unique<RawConn>(port_);
    c->Send("GET /zaza/approvals/stream?session_id=" + sess + " HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer " +
            tok + "\r\n\r\n");
    return c;
  };
  std::vector<std::unique_ptr<RawConn>> streams;
  for (int i = 0; i < 8; ++i) streams.push_back(open(token, session));
  // An open stream answers 200 at once, and so does a refused one with its refusal.
  for (auto& s : streams) EXPECT_EQ(FirstStatus(s->ReadUntil("\r\n\r\n", 10s)), 200);
  auto ninth = open(token, session);
  EXPECT_EQ(FirstStatus(ninth->ReadUntil("\r\n\r\n", 10s)), 429);
  // Another token is not held to this one's streams.
  std::string other = Token();
  auto theirs = open(other, std::string(Claims(other).at("jti").as_string()));
  EXPECT_EQ(FirstStatus(theirs->ReadUntil("\r\n\r\n", 10s)), 200);
  // A stream that ends gives its place back.
  streams.front()->Close();
  int again = 429;
  for (int i = 0; i < 100 && again == 429; ++i) {
    std::this_thread::sleep_for(20ms);
    auto c = open(token, session);
    again = FirstStatus(c->ReadUntil("\r\n\r\n", 10s));
    if (again == 200) streams.push_back(std::move(c));
  }
  EXPECT_EQ(again, 200);
  streams.clear();
  EXPECT_EQ(Stop(), 0) << guard_->Stderr();
}

// A peer that is no trusted proxy is a client of its own: its connections are capped (one over
// the cap is answered 429 and closed), and the forwarding header it sends names nobody.
TEST_F(GuardZAZA, ConnectionsPerClientAddressAreCapped) {
  Recorder up;
  ServeTools(up);
  Start(up.URL(), {"--max-conns-per-ip", "4", "--trusted-proxy", "192.0.2.0/24"});
  // Hold the four places (Start's own probes may take a moment to leave theirs).
  std::vector<std::unique_ptr<RawConn>> held;
  for (int i = 0; i < 200 && held.size() < 4; ++i) {
    auto h = std::make_unique<RawConn>(port_);
    h->Send("GET /.well-known/jwks.json HTTP/1.1\r\nHost: localhost\r\n\r\n");
    if (FirstStatus(h->ReadUntil("\r\n\r\n", 10s)) == 200)
      held.push_back(std::move(h));
    else
      std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(held.size(), 4u);
  RawConn extra(port_);
  extra.Send("GET /.well-known/jwks.json HTTP/1.1\r\nHost: localhost\r\nX-Forwarded-For: 198.51.100.9\r\n\r\n");
  // Over the cap of its peer's address (the header names nobody), it is told so and closed.
  EXPECT_EQ(
      extra.ReadAll(10s),
      "HTTP/1.1 429 Too Many Requests\r\nContent-Type: application/json\r\nRetry-After: 10\r\n"
      "Content-Length: 107\r\nConnection: close\r\n\r\n"
      R"({"jsonrpc":"2.0","id":null,"error":{"code":-32007,"message":"Corvendal Guard: too many open connections"}})"
      "\n");
  EXPECT_TRUE(extra.ClosedByPeer());
  held.clear();
  bool closed = false;
  std::string got;
  for (int i = 0; i < 100 && FirstStatus(got) != 200; ++i) {
    std::this_thread::sleep_for(20ms);
    got = SendRaw(port_, kOrdinary, closed);
  }
  EXPECT_EQ(FirstStatus(got), 200) << got;
  EXPECT_EQ(Stop(), 0) << guard_->Stderr();
}

}  // namespace
}  // namespace corvd::testing
