// Requests and clients an attacker would use: each ends its own connection at most, never the
// server, and neither slow clients nor held-open streams keep ordinary requests waiting.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <thread>

#include "http/reply.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "http/sse.hpp"
#include "http/test_util.hpp"
#include "support/hostile_requests.hpp"

using namespace corvd;
using namespace corvd::http;
using namespace std::chrono_literals;
using corvd::http::testing::RawConn;

namespace {

struct HostileServer {
  explicit HostileServer(ServerOptions opts = {}) : server(Routes().AsHandler(), std::move(opts)) {
    auto info = server.ListenTCP("127.0.0.1", 0);
    EXPECT_TRUE(info.has_value());
    if (info) port = info->port;
  }
  static Router& Routes() {
    static Router* r = [] {
      auto* r = new Router;
      r->Get("/ok", [](ResponseWriter& w, Request&) { (void)w.Write("fine"); });
      r->Post("/body", [](ResponseWriter& w, Request& req) {
        if (auto st = req.LoadBody(); !st) {
          w.WriteHeader(IsBodyTooLarge(st.error()) ? 413 : 400);
          (void)w.Write(st.error().Message());
          return;
        }
        (void)w.Write(std::to_string(req.Body().size()));
      });
      r->Get("/ws", [](ResponseWriter& w, Request& req) {
        auto ws = req.AcceptWebSocket(w);
        if (!ws) return;
        while ((*ws)->Read()) {
        }
      });
      // An event stream that stays open until the client goes.
      r->Get("/events", [](ResponseWriter& w, Request& req) {
        auto slot = req.BeginStream(w, req.QueryValue("caller"), 0);
        if (!slot) return;
        SSEWriter sse(w);
        if (!sse.Start()) return;
        (void)sse.Comment("open");
        req.Context().Wait();
      });
      return r;
    }();
    return *r;
  }
  Server server;
  uint16_t port = 0;
};

const std::string kOrdinary = "GET /ok HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";

// Whether this process may hold both ends of n connections, its limit raised where it can be.
bool MayHoldBothEnds(rlim_t n) {
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  if (rl.rlim_cur < 4096) {
    rl.rlim_cur = std::min<rlim_t>(rl.rlim_max, 4096);
    ::setrlimit(RLIMIT_NOFILE, &rl);
  }
  return rl.rlim_cur >= 2 * n + 200;
}

}  // namespace

TEST(Hostile, EveryRequestOfTheTableIsAnsweredAndTheServerGoesOn) {
  for (std::size_t bodyOffWorkers : {std::size_t{0}, std::size_t{1} << 20}) {
    HostileServer s(ServerOptions{.bodyOffWorkers = bodyOffWorkers});
    corvd::testing::CheckHostileRequests(s.port, corvd::testing::HostileRequests("/ok", "/body", "/ws"), kOrdinary,
                                         200);
  }
}

// With a header limit above what the parser can store in one field, an oversized field is still
// an answer, not an exception that ends the process.
TEST(Hostile, AFieldThePaserCannotStoreIsAnsweredUnderALargeHeaderLimit) {
  HostileServer s(ServerOptions{.maxHeaderBytes = 1 << 20});
  for (auto big : {std::string("X-Big: ") + std::string(70 << 10, 'a'), std::string(70 << 10, 'N') + ": v"}) {
    bool closed = false;
    std::string got = corvd::testing::SendRaw(s.port, "GET /ok HTTP/1.1\r\nHost: x\r\n" + big + "\r\n\r\n", closed);
    EXPECT_EQ(corvd::testing::FirstStatus(got), 431) << got.substr(0, 100);
    got = corvd::testing::SendRaw(s.port, kOrdinary, closed);
    EXPECT_EQ(corvd::testing::FirstStatus(got), 200);
  }
}

TEST(Hostile, AHeaderThatDoesNotArriveInTimeClosesTheConnection) {
  // readTimeout alone would keep the connection for an hour.
  HostileServer s(ServerOptions{.readTimeout = 3600s, .headerTimeout = 200ms});
  RawConn c(s.port);
  ASSERT_TRUE(c.Send("GET /ok HTTP/1.1\r\nHost: x\r\n"));
  c.ReadAll(30s);
  EXPECT_TRUE(c.ClosedByPeer());
  // A kept-alive connection's next request is held to the same rule.
  RawConn k(s.port);
  ASSERT_TRUE(k.Send("GET /ok HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_NE(k.ReadUntil("fine", 10s).find("fine"), std::string::npos);
  ASSERT_TRUE(k.Send("GET /ok HTTP/1.1\r\n"));
  k.ReadAll(30s);
  EXPECT_TRUE(k.ClosedByPeer());
}

TEST(Hostile, ABodySlowerThanTheLeastPaceClosesTheConnection) {
  HostileServer s(ServerOptions{.readTimeout = 3600s, .bodyGrace = 200ms});
  RawConn c(s.port);
  ASSERT_TRUE(c.Send("POST /body HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\nabc"));
  std::string got = c.ReadAll(30s);
  EXPECT_TRUE(c.ClosedByPeer()) << got;
  // A body that keeps its pace is read.
  bool closed = false;
  got = corvd::testing::SendRaw(
      s.port,
      "POST /body HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\nConnection: close\r\n\r\n" + std::string(5000, 'b'),
      closed);
  EXPECT_NE(got.find("\r\n\r\n5000"), std::string::npos) << got;
}

TEST(Hostile, SilentConnectionsHoldNoWorkerAndOrdinaryRequestsGoOn) {
  if (!MayHoldBothEnds(1100)) GTEST_SKIP() << "too few file descriptors for both ends of 1,100 connections";
  // Without their own bound the silent connections would keep their workers for an hour.
  HostileServer s(ServerOptions{.readTimeout = 3600s, .headerTimeout = 3600s});
  // More silent connections than a listener has workers.
  std::vector<std::unique_ptr<RawConn>> silent;
  for (int i = 0; i < 1100; ++i) {
    silent.push_back(std::make_unique<RawConn>(s.port));
    if (i % 2) silent.back()->Send("GET /ok HTTP/1.1\r\n");  // half of them started a header
  }
  bool closed = false;
  std::string got = corvd::testing::SendRaw(s.port, kOrdinary, closed, 20s);
  EXPECT_EQ(corvd::testing::FirstStatus(got), 200) << got;
}

// Bodies read off the workers: more connections than a listener has workers, each stalling its
// body (its header whole, one byte of the body, or asking to go on and then sending nothing),
// leave an ordinary request served, and each is still served once its body comes.
TEST(Hostile, StalledBodiesHoldNoWorkerWhenReadOffTheWorkers) {
  if (!MayHoldBothEnds(1100)) GTEST_SKIP() << "too few file descriptors for both ends of 1,100 connections";
  // Without reading them off the workers, the stalled bodies would keep their workers for an hour.
  HostileServer s(ServerOptions{.readTimeout = 3600s, .bodyGrace = 3600s, .bodyOffWorkers = 1 << 20});
  const std::string head = "POST /body HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n";
  std::vector<std::unique_ptr<RawConn>> stalled;
  for (int i = 0; i < 1100; ++i) {
    stalled.push_back(std::make_unique<RawConn>(s.port));
    stalled.back()->Send(i % 2 ? head + "\r\nb" : head + "Expect: 100-continue\r\n\r\n");
  }
  bool closed = false;
  std::string got = corvd::testing::SendRaw(s.port, kOrdinary, closed, 20s);
  EXPECT_EQ(corvd::testing::FirstStatus(got), 200) << got;
  for (int i : {0, 1}) {
    stalled[i]->Send(std::string(i % 2 ? 999 : 1000, 'b'));
    EXPECT_NE(stalled[i]->ReadUntil("\r\n\r\n1000", 20s).find("\r\n\r\n1000"), std::string::npos) << i;
  }
}

// A connection counts against its peer's address until a request on it lets its place go (it
// speaks for another client), and takes it back only while the address has room.
TEST(Hostile, AConnectionsPlaceAmongItsAddresssIsLetGoAndTakenBack) {
  Router r;
  r.Get("/place", [](ResponseWriter& w, Request& req) {
    if (req.headers.Has("X-Leave")) {
      req.LeavePeerPlace();
    } else if (!req.HoldPeerPlace()) {
      w.WriteHeader(429);
      return;
    }
    (void)w.Write("in");
  });
  Server server(r.AsHandler(), ServerOptions{.maxConnsPerIP = 2});
  auto info = server.ListenTCP("127.0.0.1", 0);
  ASSERT_TRUE(info);
  auto ask = [&](RawConn& c, const std::string& extra) {
    c.Clear();
    c.Send("GET /place HTTP/1.1\r\nHost: x\r\n" + extra + "\r\n");
    return corvd::testing::FirstStatus(c.ReadUntil("\r\n\r\n", 10s));
  };
  RawConn a(info->port), b(info->port);
  EXPECT_EQ(ask(a, "X-Leave: 1\r\n"), 200);
  EXPECT_EQ(ask(b, ""), 200);
  // a left its place: a third connection finds one; a fourth is told there is none, and closed.
  RawConn c(info->port);
  EXPECT_EQ(ask(c, ""), 200);
  RawConn d(info->port);
  d.Send("GET /place HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string refused = d.ReadAll(10s);
  EXPECT_EQ(corvd::testing::FirstStatus(refused), 429) << refused;
  EXPECT_TRUE(d.ClosedByPeer());
  // a asks for its place back while b and c hold both; once c is gone it has it.
  EXPECT_EQ(ask(a, ""), 429);
  c.Close();
  int status = 429;
  for (int i = 0; i < 100 && status == 429; ++i) {
    std::this_thread::sleep_for(20ms);
    status = ask(a, "");
  }
  EXPECT_EQ(status, 200);
}

TEST(Hostile, QuietKeptAliveConnectionsLeaveTheirWorkersWhenWorkersAreScarce) {
  if (!MayHoldBothEnds(1100)) GTEST_SKIP() << "too few file descriptors for both ends of 1,100 connections";
  // Without leaving, the quiet connections would keep their workers for an hour.
  HostileServer s(ServerOptions{.idleTimeout = 3600s});
  std::vector<std::unique_ptr<RawConn>> quiet;
  for (int i = 0; i < 1100; ++i) {
    quiet.push_back(std::make_unique<RawConn>(s.port));
    quiet.back()->Send("GET /ok HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  for (auto& q : quiet) EXPECT_NE(q->ReadUntil("fine", 20s).find("fine"), std::string::npos);
  bool closed = false;
  std::string got = corvd::testing::SendRaw(s.port, kOrdinary, closed, 20s);
  EXPECT_EQ(corvd::testing::FirstStatus(got), 200) << got;
  // A connection that waited in the head reader is served again.
  quiet.front()->Clear();
  quiet.front()->Send("GET /ok HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(quiet.front()->ReadUntil("fine", 20s).find("fine"), std::string::npos);
}

TEST(Hostile, ConnectionsPerClientAddressAreCapped) {
  HostileServer s(ServerOptions{.maxConnsPerIP = 3});
  std::vector<std::unique_ptr<RawConn>> held;
  for (int i = 0; i < 3; ++i) held.push_back(std::make_unique<RawConn>(s.port));
  // Wait until the server has admitted them (they are counted at accept).
  for (int i = 0; i < 500 && s.server.OpenConnections() < 3; ++i) std::this_thread::sleep_for(10ms);
  RawConn extra(s.port);
  ASSERT_TRUE(extra.Ok());
  extra.Send(kOrdinary);
  std::string got = extra.ReadAll(10s);
  EXPECT_TRUE(extra.ClosedByPeer());
  EXPECT_TRUE(got.starts_with("HTTP/1.1 429 Too Many Requests\r\n")) << got;
  EXPECT_NE(got.find("\r\nRetry-After: 10\r\n"), std::string::npos) << got;
  EXPECT_TRUE(got.ends_with("\r\n\r\ntoo many open connections\n")) << got;
  // One that sends nothing is told as well, once the short wait for its header is over.
  RawConn silent(s.port);
  std::string quiet = silent.ReadAll(10s);
  EXPECT_EQ(corvd::testing::FirstStatus(quiet), 429) << quiet;
  held.clear();
  for (int i = 0; i < 500 && s.server.OpenConnections() > 0; ++i) std::this_thread::sleep_for(10ms);
  bool closed = false;
  EXPECT_EQ(corvd::testing::FirstStatus(corvd::testing::SendRaw(s.port, kOrdinary, closed)), 200);
}

// An address with an allowance past its cap (a trusted proxy's) has its further connections
// taken, pending their requests: one that asks for no place of the address is served, one that
// asks finds none. Silent connections use the allowance up; then, as for an address without one,
// a further connection is told 429.
TEST(Hostile, AnAllowancePastTheCapWaitsForTheRequestToAskForAPlace) {
  Router r;
  r.Get("/place", [](ResponseWriter& w, Request& req) {
    if (req.headers.Has("X-Leave")) {
      req.LeavePeerPlace();
    } else if (!req.HoldPeerPlace()) {
      w.WriteHeader(403);
      return;
    }
    (void)w.Write("in");
  });
  ServerOptions opts{.maxConnsPerIP = 2};
  opts.connAllowance = [](const std::string& ip) { return ip == "127.0.8.1" ? std::size_t{3} : std::size_t{0}; };
  Server server(r.AsHandler(), opts);
  auto info = server.ListenTCP("127.0.0.1", 0);
  ASSERT_TRUE(info);
  auto waitOpen = [&](std::size_t n) {
    for (int i = 0; i < 500 && server.OpenConnections() != n; ++i) std::this_thread::sleep_for(10ms);
    return server.OpenConnections();
  };
  std::vector<std::unique_ptr<RawConn>> held;
  auto ask = [&](const char* from, const std::string& extra) {
    RawConn c(info->port, from);
    c.Send("GET /place HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + extra + "\r\n");
    return corvd::testing::FirstStatus(c.ReadUntil("\r\n\r\n", 10s));
  };
  // Each address's two places, held by silent connections, and three more of the proxy's on its
  // allowance. Several workers accept, so each is admitted before the next connects: the first two
  // of an address hold its places.
  for (const char* from : {"127.0.8.1", "127.0.8.1", "127.0.8.2", "127.0.8.2", "127.0.8.1", "127.0.8.1", "127.0.8.1"}) {
    held.push_back(std::make_unique<RawConn>(info->port, from));
    ASSERT_EQ(waitOpen(held.size()), held.size());
  }
  EXPECT_EQ(ask("127.0.8.1", "X-Leave: 1\r\n"), 429);
  EXPECT_EQ(ask("127.0.8.2", "X-Leave: 1\r\n"), 429);
  // The allowance free again: a request that asks for no place is served, one that asks is not.
  held.resize(4);
  ASSERT_EQ(waitOpen(4), 4u);
  EXPECT_EQ(ask("127.0.8.1", "X-Leave: 1\r\n"), 200);
  EXPECT_EQ(ask("127.0.8.1", ""), 403);
  EXPECT_EQ(ask("127.0.8.2", "X-Leave: 1\r\n"), 429);
  // A place of the address free: it is taken.
  held.erase(held.begin());
  ASSERT_EQ(waitOpen(3), 3u);
  EXPECT_EQ(ask("127.0.8.1", ""), 200);
}

TEST(Hostile, StreamsAreCappedPerCallerAndPerListener) {
  HostileServer s(ServerOptions{.maxStreamsPerCaller = 2, .maxStreams = 3});
  auto open = [&](std::string_view caller) {
    auto c = std::make_unique<RawConn>(s.port);
    c->Send("GET /events?caller=" + std::string(caller) + " HTTP/1.1\r\nHost: x\r\n\r\n");
    return c;
  };
  std::vector<std::unique_ptr<RawConn>> streams;
  streams.push_back(open("a"));
  streams.push_back(open("a"));
  for (auto& c : streams) EXPECT_NE(c->ReadUntil(": open", 10s).find("200 OK"), std::string::npos);
  auto third = open("a");
  EXPECT_NE(third->ReadUntil("\r\n\r\n", 10s).find("429"), std::string::npos);
  streams.push_back(open("b"));
  EXPECT_NE(streams.back()->ReadUntil(": open", 10s).find("200 OK"), std::string::npos);
  auto full = open("c");
  std::string got = full->ReadUntil("\r\n\r\n", 10s);
  EXPECT_NE(got.find("503"), std::string::npos) << got;
  EXPECT_NE(got.find("Retry-After:"), std::string::npos) << got;
  // A place is given back when its stream ends.
  streams.front()->Close();
  std::string again;
  for (int i = 0; i < 100 && again.find("200 OK") == std::string::npos; ++i) {
    auto c = open("c");
    again = c->ReadUntil("\r\n\r\n", 10s);
    if (again.find("200 OK") != std::string::npos)
      streams.push_back(std::move(c));
    else
      std::this_thread::sleep_for(20ms);
  }
  EXPECT_NE(again.find("200 OK"), std::string::npos) << again;
}

// Peers the identify hook names (sessions that all come through one socket) are each a caller
// with a share of a listener's streams, so one of them cannot take the places of the others;
// each refusal says why. A local peer it does not name is held only to the listener's cap.
TEST(Hostile, EachIdentifiedPeerHoldsOnlyItsShareOfTheStreams) {
  ServerOptions o{.maxStreamsPerCaller = 2, .maxStreams = 4};
  o.identify = [](const PeerInfo& p) { return p.remoteIP.starts_with("127.0.9.") ? p.remoteIP : std::string(); };
  HostileServer s(std::move(o));
  const std::string ws =
      "GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
  std::vector<std::unique_ptr<RawConn>> held;
  // The answer's head (and a refusal's body); the connection is held when it was taken.
  auto open = [&](const char* from, const std::string& request) {
    auto c = std::make_unique<RawConn>(s.port, from);
    c->Send(request);
    std::string got = c->ReadUntil("\r\n\r\n", 10s);
    if (got.starts_with("HTTP/1.1 101") || got.find("200 OK") != std::string::npos)
      held.push_back(std::move(c));
    else
      got = c->ReadAll(500ms);
    return got;
  };
  const std::string events = "GET /events HTTP/1.1\r\nHost: x\r\n\r\n";
  EXPECT_NE(open("127.0.9.1", events).find("200 OK"), std::string::npos);
  EXPECT_TRUE(open("127.0.9.1", ws).starts_with("HTTP/1.1 101"));
  std::string refused = open("127.0.9.1", ws);
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 429")) << refused;
  EXPECT_NE(refused.find("it holds its share, 2 of the listener's 4 places"), std::string::npos) << refused;
  // Another session's WebSocket is served meanwhile, and so is a local peer without a name,
  // whatever it holds.
  EXPECT_TRUE(open("127.0.9.2", ws).starts_with("HTTP/1.1 101"));
  EXPECT_NE(open("127.0.0.1", events).find("200 OK"), std::string::npos);
  // Every place taken: a third session is told that it holds none of them.
  refused = open("127.0.9.3", ws);
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 503")) << refused;
  EXPECT_NE(refused.find("all 4 places of this listener are taken, 0 of them by this caller, whose share is 2"),
            std::string::npos)
      << refused;
}

TEST(Hostile, WebSocketsCountAsStreams) {
  HostileServer s(ServerOptions{.maxStreams = 1});
  const std::string up =
      "GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
  RawConn first(s.port);
  first.Send(up);
  EXPECT_NE(first.ReadUntil("\r\n\r\n", 10s).find("101"), std::string::npos);
  RawConn second(s.port);
  second.Send(up);
  EXPECT_NE(second.ReadUntil("\r\n\r\n", 10s).find("503"), std::string::npos);
}
