// `corvd guard` (plain mode) under hostile requests: each is answered or its connection closed,
// and the guard goes on; one token's approval streams and one address's connections are capped.
#include <gtest/gtest.h>

#include "guard_zaza_fixture.hpp"
#include "http/test_util.hpp"
#include "support/hostile_requests.hpp"

namespace corvd::testing {
namespace {

using http::testing::RawConn;

const std::string kOrdinary = "GET /.well-known/jwks.json HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";

TEST_F(GuardZAZA, HostileRequestsAreAnsweredAndTheGuardGoesOn) {
  Recorder up;
  ServeTools(up);
  Start(up.URL(), {"--rate", "100000/min", "--burst", "100000"});
  auto table = HostileRequests("/.well-known/jwks.json", "/", "");
  // The MCP endpoint may refuse an anonymous caller before it reads the body at all.
  for (auto& h : table)
    if (h.name.starts_with("bad chunk") || h.name.starts_with("chunk size")) h.statuses.push_back(403);
  CheckHostileRequests(port_, table, kOrdinary, 200);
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
    c->Send("GET /zaza/approvals/stream?session_id=" + sess + " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + tok +
            "\r\n\r\n");
    return c;
  };
  std::vector<std::unique_ptr<RawConn>> streams;
  for (int i = 0; i < 8; ++i) streams.push_back(open(token, session));
  // An open stream says nothing until it has an event; a refused one answers at once.
  for (auto& s : streams) EXPECT_EQ(s->ReadUntil("\r\n\r\n", 300ms), "");
  auto ninth = open(token, session);
  EXPECT_EQ(FirstStatus(ninth->ReadUntil("\r\n\r\n", 10s)), 429);
  // Another token is not held to this one's streams.
  std::string other = Token();
  auto theirs = open(other, std::string(Claims(other).at("jti").as_string()));
  EXPECT_EQ(theirs->ReadUntil("\r\n\r\n", 300ms), "");
  // A stream that ends gives its place back.
  streams.front()->Close();
  std::string again = "429";
  for (int i = 0; i < 100 && again.find("429") != std::string::npos; ++i) {
    std::this_thread::sleep_for(20ms);
    auto c = open(token, session);
    again = c->ReadUntil("\r\n\r\n", 300ms);
    if (again.empty()) streams.push_back(std::move(c));
  }
  EXPECT_EQ(again, "");
  streams.clear();
  EXPECT_EQ(Stop(), 0) << guard_->Stderr();
}

TEST_F(GuardZAZA, ConnectionsPerClientAddressAreCapped) {
  Recorder up;
  ServeTools(up);
  Start(up.URL(), {"--max-conns-per-ip", "4"});
  // Hold the four places (Start's own probes may take a moment to leave theirs).
  std::vector<std::unique_ptr<RawConn>> held;
  for (int i = 0; i < 200 && held.size() < 4; ++i) {
    auto h = std::make_unique<RawConn>(port_);
    h->Send("GET /.well-known/jwks.json HTTP/1.1\r\nHost: x\r\n\r\n");
    if (FirstStatus(h->ReadUntil("\r\n\r\n", 10s)) == 200)
      held.push_back(std::move(h));
    else
      std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(held.size(), 4u);
  RawConn extra(port_);
  extra.Send(kOrdinary);
  EXPECT_EQ(extra.ReadAll(10s), "");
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
