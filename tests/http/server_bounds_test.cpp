// What a server holds as a whole: the headers still being read within the budget (past a few
// KiB each connection always has), connections and workers in total with places kept for the
// requests the owner names, a client address's caps under the key the owner gives it, and
// replies that wait for their clients held to a least pace and, together, to a budget.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "http/reply_hold.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "http/test_util.hpp"
#include "support/files.hpp"

using namespace corvd;
using namespace corvd::http;
using namespace std::chrono_literals;
using corvd::http::testing::RawConn;
using corvd::testing::Eventually;

namespace {

constexpr std::size_t kMiB = 1 << 20;

// Blocks handlers of /hold until Release; counts how many held at once.
struct Holds {
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  int now = 0, most = 0;
  void Hold() {
    std::unique_lock lk(mu);
    most = std::max(most, ++now);
    cv.wait_for(lk, 20s, [&] { return released; });
    --now;
  }
  void Release() {
    std::lock_guard lk(mu);
    released = true;
    cv.notify_all();
  }
};

struct BoundedServer {
  explicit BoundedServer(ServerOptions opts) {
    router.Get("/ok", [](ResponseWriter& w, Request&) { (void)w.Write("fine"); });
    router.Get("/hold", [this](ResponseWriter& w, Request&) {
      holds.Hold();
      (void)w.Write("held");
    });
    // A reply written in one piece, as a handler that read it whole writes it.
    router.Get("/huge", [this](ResponseWriter& w, Request& r) {
      std::string reply(hugeSize, 'h');
      if (!HoldReplyBytes(r.Context(), reply.size())) {
        w.WriteHeader(503);
        return;
      }
      // Whether the reply went out whole, or its client was cut off.
      ++(w.Write(reply) ? delivered : cutOff);
    });
    // Asks to hold two 16 MiB pieces for its reply: "1" for each it may hold, "0" else.
    router.Get("/two", [](ResponseWriter& w, Request& r) {
      auto first = HoldReplyBytes(r.Context(), 16 * kMiB);
      auto second = HoldReplyBytes(r.Context(), 16 * kMiB);
      (void)w.Write(std::string(first ? "1" : "0") + (second ? "1" : "0"));
    });
    server = std::make_unique<Server>(router.AsHandler(), std::move(opts));
    auto l = server->ListenTCP("127.0.0.1", 0);
    port = l ? l->port : 0;
  }
  ~BoundedServer() {
    holds.Release();
    (void)server->Shutdown(3s);
  }
  Router router;
  Holds holds;
  std::size_t hugeSize = 16 * kMiB;
  std::atomic<int> delivered{0}, cutOff{0};
  std::unique_ptr<Server> server;
  uint16_t port = 0;
};

std::string Get(const std::string& path, const std::string& extra = "") {
  return "GET " + path + " HTTP/1.1\r\nHost: x\r\n" + extra + "\r\n";
}

// A connection that asks for /huge and reads a little of the reply at the pace given (none:
// it reads nothing).
struct HugeReader {
  HugeReader(uint16_t port, std::size_t bytesPerStep, std::chrono::milliseconds step)
      : conn(port), perStep(bytesPerStep), every(step) {
    (void)conn.Send(Get("/huge"));
    if (perStep != 0) thread = std::thread([this] { Run(); });
  }
  ~HugeReader() {
    stop = true;
    if (thread.joinable()) thread.join();
  }
  void Run() {
    std::vector<char> buf(perStep);
    while (!stop) {
      ssize_t n = ::recv(conn.Fd(), buf.data(), buf.size(), MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return;
      if (n > 0) got += static_cast<std::size_t>(n);
      std::this_thread::sleep_for(every);
    }
  }
  RawConn conn;
  std::size_t perStep;
  std::chrono::milliseconds every;
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> got{0};
  std::thread thread;
};

// Connections whose header runs long and never ends: each has sent `size` bytes of it.
std::vector<std::unique_ptr<RawConn>> LongHeads(uint16_t port, int n, std::size_t size) {
  std::vector<std::unique_ptr<RawConn>> conns;
  const std::string head = "GET /ok HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(size, 'p');
  for (int i = 0; i < n; ++i) {
    conns.push_back(std::make_unique<RawConn>(port));
    ::fcntl(conns.back()->Fd(), F_SETFL, O_NONBLOCK);
    (void)::send(conns.back()->Fd(), head.data(), head.size(), MSG_NOSIGNAL);
  }
  return conns;
}

// Headers that stall past a few KiB spend the budget (the long requests' share): an ordinary
// request is still read and answered at once, while one whose header is longer than its
// allowance waits for room, and is answered once the stalled ones have gone.
TEST(ServerBounds, UnfinishedHeadersHoldNoMoreThanTheBudget) {
  ServerOptions opts{.readTimeout = 10s, .headerTimeout = 8s};
  opts.bodyOffWorkersBudget = 1 * kMiB;
  BoundedServer s(opts);
  auto stalled = LongHeads(s.port, 100, 60 << 10);
  std::this_thread::sleep_for(500ms);

  RawConn ordinary(s.port);
  ASSERT_TRUE(ordinary.Send(Get("/ok", "Authorization: Bearer " + std::string(1500, 't') + "\r\n")));
  EXPECT_NE(ordinary.ReadUntil("fine", 3s).find("fine"), std::string::npos);

  RawConn longer(s.port);
  ASSERT_TRUE(longer.Send(Get("/ok", "X-Long: " + std::string(20 << 10, 'l') + "\r\n")));
  EXPECT_EQ(longer.ReadUntil("fine", 1500ms).find("fine"), std::string::npos) << "read past the budget";
  stalled.clear();
  EXPECT_NE(longer.ReadUntil("fine", 5s).find("fine"), std::string::npos);
}

// With a total of 6 connections and 2 of them kept: 4 open ones fill the rest, a request in a
// kept place is served only when the owner admits it, and past the 6 none is.
TEST(ServerBounds, KeptConnectionsServeOnlyWhatTheOwnerAdmits) {
  ServerOptions opts{.capReplyTime = 1s};
  opts.maxConns = 6;
  opts.reservedConns = 2;
  opts.reserveAdmits = [](const Request& r) { return r.headers.Get("X-Admit") == "yes"; };
  BoundedServer s(opts);
  std::vector<std::unique_ptr<RawConn>> idle;
  for (int i = 0; i < 4; ++i) idle.push_back(std::make_unique<RawConn>(s.port));
  std::this_thread::sleep_for(300ms);

  RawConn refused(s.port);
  ASSERT_TRUE(refused.Send(Get("/ok")));
  std::string got = refused.ReadAll(3s);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 503")) << got;
  EXPECT_TRUE(refused.ClosedByPeer());

  RawConn admitted(s.port);
  ASSERT_TRUE(admitted.Send(Get("/ok", "X-Admit: yes\r\n")));
  EXPECT_NE(admitted.ReadUntil("fine", 3s).find("fine"), std::string::npos);
  admitted.Clear();
  // Each request on a kept place is asked about, the second one too.
  ASSERT_TRUE(admitted.Send(Get("/ok", "X-Admit: yes\r\n")));
  EXPECT_NE(admitted.ReadUntil("fine", 3s).find("fine"), std::string::npos);

  // A kept place held without a request is let go after capReplyTime.
  RawConn silent(s.port);
  silent.ReadAll(3s);
  EXPECT_TRUE(silent.ClosedByPeer());

  RawConn second(s.port);
  ASSERT_TRUE(second.Send(Get("/ok", "X-Admit: yes\r\n")));
  EXPECT_NE(second.ReadUntil("fine", 3s).find("fine"), std::string::npos);
  // Six open: the seventh is over the total, admitted or not.
  RawConn over(s.port);
  ASSERT_TRUE(over.Send(Get("/ok", "X-Admit: yes\r\n")));
  got = over.ReadAll(3s);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 503")) << got;
}

// With 3 workers in all, 6 requests that hold their handlers are served 3 at a time, and all of
// them in the end.
TEST(ServerBounds, WorkersAreBoundedInTotal) {
  ServerOptions opts;
  opts.maxWorkers = 3;
  BoundedServer s(opts);
  std::vector<std::unique_ptr<RawConn>> conns;
  for (int i = 0; i < 6; ++i) {
    conns.push_back(std::make_unique<RawConn>(s.port));
    ASSERT_TRUE(conns.back()->Send(Get("/hold")));
  }
  std::this_thread::sleep_for(700ms);
  s.holds.Release();
  for (auto& c : conns) EXPECT_NE(c->ReadUntil("held", 5s).find("held"), std::string::npos);
  EXPECT_EQ(s.holds.most, 3);
}

// The owner's key counts several addresses as one client (the guard: an IPv6 /64).
TEST(ServerBounds, AddressesUnderOneKeyShareTheirCap) {
  ServerOptions opts{.capReplyTime = 500ms};
  opts.maxConnsPerIP = 2;
  opts.capKey = [](const std::string& ip) { return ip.starts_with("127.0.8.") ? std::string("one") : ip; };
  BoundedServer s(opts);
  RawConn a(s.port, "127.0.8.1"), b(s.port, "127.0.8.2");
  std::this_thread::sleep_for(200ms);
  RawConn c(s.port, "127.0.8.3");
  ASSERT_TRUE(c.Send(Get("/ok")));
  EXPECT_TRUE(c.ReadAll(3s).starts_with("HTTP/1.1 429"));
  RawConn other(s.port, "127.0.9.1");
  ASSERT_TRUE(other.Send(Get("/ok")));
  EXPECT_NE(other.ReadUntil("fine", 3s).find("fine"), std::string::npos);
}

// A client that takes its reply slower than the least pace is cut off once the grace has passed;
// one that keeps up has it all.
TEST(ServerBounds, AReaderSlowerThanThePaceIsCutOff) {
  ServerOptions opts;
  opts.minReplyBytesPerSecond = 256 << 10;
  opts.replyGrace = 1s;
  BoundedServer s(opts);
  struct Case {
    std::string name;
    std::size_t perStep;
    std::chrono::milliseconds every;
    bool cut;
  };
  const std::vector<Case> cases = {
      {"takes nothing", 0, 100ms, true},
      {"takes a little now and then", 4 << 10, 400ms, true},
      {"keeps up", 1 << 20, 1ms, false},
  };
  for (const auto& c : cases) {
    const int cutBefore = s.cutOff, deliveredBefore = s.delivered;
    HugeReader r(s.port, c.perStep, c.every);
    ASSERT_TRUE(Eventually([&] { return s.cutOff + s.delivered > cutBefore + deliveredBefore; }, 10s)) << c.name;
    EXPECT_EQ(s.cutOff - cutBefore, c.cut ? 1 : 0) << c.name;
    if (!c.cut) {
      EXPECT_TRUE(Eventually([&] { return r.got >= s.hugeSize; }, 5s)) << c.name;
    }
  }
}

// Replies that wait for clients that do not read hold no more than the budget together: those
// that have waited longest are cut off for a newcomer's room, a client that reads steadily keeps
// its reply.
TEST(ServerBounds, WaitingRepliesHoldNoMoreThanTheBudget) {
  ServerOptions opts;
  opts.replyBudget = 40 * kMiB;
  BoundedServer s(opts);
  std::vector<std::unique_ptr<HugeReader>> idle;
  for (int i = 0; i < 4; ++i) {
    idle.push_back(std::make_unique<HugeReader>(s.port, 0, 100ms));
    std::this_thread::sleep_for(200ms);
  }
  HugeReader steady(s.port, 256 << 10, 20ms);
  EXPECT_TRUE(Eventually([&] { return steady.got >= s.hugeSize; }, 10s)) << steady.got.load();
  // Three 16 MiB replies cut off for the next's room; the last idle one and the steady one fit.
  EXPECT_EQ(s.cutOff, 3);
  EXPECT_EQ(s.delivered, 1);
}

// What a handler holds for its reply counts too: past the budget, with no waiting reply to cut
// off, the handler is refused (after a few seconds' wait for room at most).
TEST(ServerBounds, AHandlerFindsNoRoomPastTheBudget) {
  ServerOptions opts;
  opts.replyBudget = 24 * kMiB;
  BoundedServer s(opts);
  RawConn c(s.port);
  ASSERT_TRUE(c.Send(Get("/two")));
  EXPECT_NE(c.ReadUntil("\r\n\r\n10", 10s).find("\r\n\r\n10"), std::string::npos);
  c.Clear();
  // Once that request has ended it holds nothing.
  ASSERT_TRUE(c.Send(Get("/two")));
  EXPECT_NE(c.ReadUntil("\r\n\r\n10", 10s).find("\r\n\r\n10"), std::string::npos);
}

}  // namespace
