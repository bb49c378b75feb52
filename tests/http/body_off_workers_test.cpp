// Bodies read off the workers: whether the bytes at hand make a request a worker can serve, and
// the server serving requests whose bodies come in every way a client may send them.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <thread>

#include "http/request_probe.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "http/test_util.hpp"

using namespace corvd;
using namespace corvd::http;
using namespace std::chrono_literals;
using corvd::http::testing::RawConn;

namespace {

TEST(RequestProbe, ReadyOnceHeaderAndBodyAreIn) {
  const std::string post = "POST /b HTTP/1.1\r\nHost: x\r\n";
  struct Case {
    std::string name, bytes;
    bool ready;
    bool wantsContinue = false;
    bool atLastByte = true;  // fed a byte at a time, ready only with the last one
  };
  const std::vector<Case> cases = {
      {"no body", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", true},
      {"header in part", "GET / HTTP/1.1\r\nHost: x\r\n", false},
      {"whole body", post + "Content-Length: 5\r\n\r\nhello", true},
      {"body in part", post + "Content-Length: 5\r\n\r\nhel", false},
      {"body reaching the bound", post + "Transfer-Encoding: chunked\r\n\r\n20\r\n" + std::string(16, 'b'), true},
      {"declared past the bound", post + "Content-Length: 100\r\n\r\n", true},
      {"whole chunked body", post + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", true},
      {"chunked body in part", post + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n", false},
      {"asks to go on", post + "Expect: 100-continue\r\nContent-Length: 5\r\n\r\n", false, true},
      {"asks to go on, body in", post + "Expect: 100-continue\r\nContent-Length: 5\r\n\r\nhello", true},
      {"no request", std::string("\x16\x03\x01\x00", 4), true, false, false},
      {"bad field", "GET / HTTP/1.1\r\nBad Field\r\n\r\n", true, false, false},
      {"bad chunk size", post + "Transfer-Encoding: chunked\r\n\r\nzz\r\n", true, false, false},
      {"chunk size line past its bound", post + "Transfer-Encoding: chunked\r\n\r\n5;e=" + std::string(5000, 'x'), true,
       false, false},
  };
  for (const auto& c : cases) {
    detail::RequestProbe probe(64 << 10, 16);
    EXPECT_EQ(probe.Ready(c.bytes), c.ready) << c.name;
    EXPECT_EQ(probe.WantsContinue(), c.wantsContinue) << c.name;
    // Fed a byte more at a time, it comes to the same answer, and only at the last byte.
    detail::RequestProbe bytewise(64 << 10, 16);
    bool early = false;
    for (std::size_t n = 1; n < c.bytes.size(); ++n) early = early || bytewise.Ready(c.bytes.substr(0, n));
    if (c.ready && c.atLastByte) {
      EXPECT_FALSE(early) << c.name;
    }
    EXPECT_EQ(bytewise.Ready(c.bytes), c.ready) << c.name;
  }
}

struct EchoServer {
  explicit EchoServer(ServerOptions opts) : server(Routes().AsHandler(), std::move(opts)) {
    auto info = server.ListenTCP("127.0.0.1", 0);
    EXPECT_TRUE(info.has_value());
    if (info) port = info->port;
  }
  static Router& Routes() {
    static Router* r = [] {
      auto* r = new Router;
      r->Post("/echo", [](ResponseWriter& w, Request& req) {
        if (!req.LoadBody()) {
          w.WriteHeader(400);
          return;
        }
        (void)w.Write("[" + req.Body() + "]");
      });
      return r;
    }();
    return *r;
  }
  Server server;
  uint16_t port = 0;
};

std::string Post(const std::string& body, const std::string& extra = "") {
  return "POST /echo HTTP/1.1\r\nHost: x\r\n" + extra + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         body;
}

// Every way a client may send its body ends in the same answer, the body whole, with or without
// bodies read off the workers; a body past the bound is read on by the worker.
// A short body after its head, as a client that writes them apart sends it, is answered.
void ExpectShortBodyAfterItsHeadAnswered(uint16_t port) {
  RawConn shortOne(port);
  ASSERT_TRUE(shortOne.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\n"));
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(shortOne.Send("hello"));
  EXPECT_NE(shortOne.ReadUntil("[hello]", 3s).find("[hello]"), std::string::npos);
}

TEST(BodyOffWorkers, BodiesArriveWhole) {
  const std::string big(100 << 10, 'z');
  struct Case {
    std::string name;
    std::vector<std::string> pieces;  // sent with a pause between them
    std::vector<std::string> answers;
    bool waitContinue = false;  // the first piece asks to go on: the rest waits for the go-ahead
  };
  const std::vector<Case> cases = {
      {"at once", {Post("hello")}, {"[hello]"}},
      {"header, then body", {"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\n", "hello"}, {"[hello]"}},
      {"body in bytes", {"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\n", "a", "b", "c"}, {"[abc]"}},
      {"chunked in pieces",
       {"POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n", "2\r\nde\r\n", "0\r\n\r\n"},
       {"[abcde]"}},
      {"asks to go on",
       {"POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n", "hello"},
       {"[hello]"},
       true},
      {"second request's body in pieces",
       {Post("one") + "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nt", "wo"},
       {"[one]", "[two]"}},
      {"past the bound",
       {"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n" +
            big.substr(0, 70 << 10),
        big.substr(70 << 10)},
       {"[" + big + "]"}},
  };
  for (std::size_t bound : {std::size_t{0}, std::size_t{64 << 10}}) {
    EchoServer s(ServerOptions{.bodyOffWorkers = bound});
    for (const auto& c : cases) {
      RawConn conn(s.port);
      ASSERT_TRUE(conn.Ok());
      for (std::size_t i = 0; i < c.pieces.size(); ++i) {
        if (i > 0) std::this_thread::sleep_for(50ms);
        if (i == 1 && c.waitContinue) {
          EXPECT_NE(conn.ReadUntil("100 Continue\r\n\r\n", 10s).find("HTTP/1.1 100 Continue"), std::string::npos)
              << c.name;
        }
        ASSERT_TRUE(conn.Send(c.pieces[i]));
      }
      std::string got = conn.ReadUntil(c.answers.back(), 10s);
      std::size_t at = 0;
      for (const auto& a : c.answers) {
        at = got.find(a, at);
        EXPECT_NE(at, std::string::npos) << c.name << " " << bound << ": " << got.substr(0, 300);
      }
      // The go-ahead comes once, whoever gives it.
      std::size_t continues = 0;
      for (auto p = got.find("100 Continue"); p != std::string::npos; p = got.find("100 Continue", p + 1)) ++continues;
      EXPECT_EQ(continues, c.waitContinue ? 1u : 0u) << c.name << " " << bound;
    }
  }
}

// Connections that stall long bodies spend the budget: a request whose body is short still has
// its body read (the budget's last eighth is left to such bodies), and a long one that waits for
// room keeps its read time from its first byte, not its header's, so it is served once the
// stalled ones are gone, after its header deadline has passed.
TEST(BodyOffWorkers, StalledLongBodiesLeaveShortOnesServedAndWaitingOnesTheirReadTime) {
  ServerOptions opts{.readTimeout = 6s, .headerTimeout = 1s, .bodyOffWorkers = (1 << 20) + 1};
  opts.bodyOffWorkersBudget = 2 << 20;
  EchoServer s(opts);
  const std::string stalled = "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(1 << 20) +
                              "\r\n\r\n" + std::string((1 << 20) - 1000, 's');
  std::vector<std::unique_ptr<RawConn>> stallers;
  for (int i = 0; i < 4; ++i) {
    stallers.push_back(std::make_unique<RawConn>(s.port));
    ASSERT_TRUE(stallers.back()->Ok());
    // Sent as far as the socket takes it: what the server does not read waits in the kernel.
    ::fcntl(stallers.back()->Fd(), F_SETFL, O_NONBLOCK);
    (void)::send(stallers.back()->Fd(), stalled.data(), stalled.size(), MSG_NOSIGNAL);
  }
  std::this_thread::sleep_for(300ms);
  ExpectShortBodyAfterItsHeadAnswered(s.port);
  // A long body waits for room, past its header deadline.
  const std::string body(100 << 10, 'l');
  RawConn longOne(s.port);
  ASSERT_TRUE(
      longOne.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n"));
  std::this_thread::sleep_for(50ms);
  std::thread sender([&] { EXPECT_TRUE(longOne.Send(body)); });
  std::this_thread::sleep_for(2s);
  stallers.clear();
  sender.join();
  std::string got = longOne.ReadUntil("]", 5s);
  EXPECT_NE(got.find("[" + body + "]"), std::string::npos) << got.substr(0, 200);
}

// Once long bodies hold their share of the budget, a crowd of new connections that send a head
// and the start of a long body each takes a little of the rest, not the eighth short bodies keep:
// a short request is served at once rather than when the stalled ones' read time is over.
TEST(BodyOffWorkers, NewLongRequestsLeaveShortOnesTheirEighth) {
  ServerOptions opts{.readTimeout = 8s, .headerTimeout = 4s, .bodyOffWorkers = (1 << 20) + 1};
  opts.bodyOffWorkersBudget = 2 << 20;
  EchoServer s(opts);
  auto stall = [&](std::size_t sent) {
    auto c = std::make_unique<RawConn>(s.port);
    EXPECT_TRUE(c->Ok());
    const std::string bytes = "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(1 << 20) +
                              "\r\n\r\n" + std::string(sent, 's');
    ::fcntl(c->Fd(), F_SETFL, O_NONBLOCK);
    (void)::send(c->Fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    return c;
  };
  std::vector<std::unique_ptr<RawConn>> stallers;
  for (int i = 0; i < 2; ++i) stallers.push_back(stall((1 << 20) - 1000));
  std::this_thread::sleep_for(300ms);
  for (int i = 0; i < 200; ++i) stallers.push_back(stall(32 << 10));
  std::this_thread::sleep_for(500ms);
  ExpectShortBodyAfterItsHeadAnswered(s.port);
}

}  // namespace
