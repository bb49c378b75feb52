/*
 * Runs the HTTP client against a real server on a loopback port, so that each test sees what went
 * over the wire and not a mock's idea of it. A test builds a fixture, which registers the routes
 * and starts listening, then makes one or more clients with the options under test and sends
 * requests to the fixture's URLs. Some handlers echo what arrived, and others wait, redirect or
 * send more than a client may take. Failures come back as error values, whose kind or message most
 * failure tests check.
 */
#include "http/client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "http/router.hpp"
#include "http/server.hpp"

using namespace corvd;
using namespace corvd::http;
using namespace std::chrono_literals;

namespace {

// Member order matters: the server's initializer calls MakeRouter, which fills the router and
// captures this for the flood counter, so both must be declared before the server. Destruction
// runs in reverse, so the server goes before the router and counter its handlers use.
struct Fixture {
  Fixture() : server(MakeRouter()) {
    auto info = server.ListenTCP("127.0.0.1", 0);
    port = info ? info->port : 0;
  }
  Handler MakeRouter() {
    router.Get("/slow", [](ResponseWriter& w, Request& req) {
      // The wait is twice the 60s that the tests allow, so a request that returns within their
      // bound was ended by the client and not by this handler answering.
      req.Context().WaitFor(120s);
      (void)w.Write("late");
    });
    router.Get("/big", [](ResponseWriter& w, Request&) { (void)w.Write(std::string(2000, 'b')); });
    router.Get("/redirect", [](ResponseWriter& w, Request&) {
      w.Header().Set("Location", "/target");
      w.WriteHeader(302);
    });
    router.Get("/target", [](ResponseWriter& w, Request&) { (void)w.Write("landed"); });
    router.Get("/addr", [](ResponseWriter& w, Request& req) { (void)w.Write(req.RemoteAddr()); });
    router.Get("/via", [](ResponseWriter& w, Request& req) {
      std::string all;
      for (auto v : req.headers.Values("Via")) all += std::string(v) + ";";
      (void)w.Write(all);
    });
    // 64 MiB in pieces, counting what has gone out.
    router.Get("/flood", [this](ResponseWriter& w, Request&) {
      // 1024 pieces of 64 KiB make the 64 MiB that the stream test expects to count at its end.
      const std::string piece(64 << 10, 'f');
      for (int i = 0; i < 1024; ++i) {
        if (!w.Write(piece) || !w.Flush()) return;
        // Counted only after the write and the flush succeed, so a sender that is held back stops
        // the count as well.
        flooded += piece.size();
      }
    });
    router.Handle("", "/echo", [](ResponseWriter& w, Request& req) {
      w.Header().Set("X-Method", req.method);
      w.Header().Set("X-Custom", std::string(req.headers.Get("X-Custom")));
      // Echoed so that a content type added by the client on its own would show up in the answer.
      w.Header().Set("X-Type", std::string(req.headers.Get("Content-Type")));
      (void)w.Write(req.Body());
    });
    return router.AsHandler();
  }
  std::string URL(std::string_view p) const { return "http://127.0.0.1:" + std::to_string(port) + std::string(p); }
  Router router;
  std::atomic<std::size_t> flooded{0};
  Server server;
  uint16_t port = 0;
};

}  // namespace

TEST(Client, MethodsHeadersAndBodies) {
  Fixture f;
  Client c;
  for (std::string method : {"POST", "PUT", "PATCH", "DELETE", "GET"}) {
    ClientRequest req{.method = method, .url = f.URL("/echo"), .headers = {{"X-Custom", "v1"}}};
    // DELETE and GET keep an empty body, so the comparison below also checks that nothing was sent
    // for them.
    if (method != "DELETE" && method != "GET") req.body = "{\"m\":\"" + method + "\"}";
    auto resp = c.Do(base::Context::Background(), req);
    ASSERT_TRUE(resp.has_value()) << resp.error().Message();
    EXPECT_EQ(resp->headers.Get("X-Method"), method);
    EXPECT_EQ(resp->headers.Get("X-Custom"), "v1");
    EXPECT_EQ(resp->headers.Get("X-Type"), "") << "no content type we were not asked for";
    EXPECT_EQ(resp->body, req.body);
  }
}

// One client shared by many request threads (as the guard shares its upstream client): every
// transfer gets its own answer, and a thread's requests one after another keep reusing a
// connection. A connection cache shared by concurrent transfers corrupted the heap here.
TEST(Client, OneClientFromManyThreadsAtOnce) {
  Fixture f;
  Client c;
  constexpr int kThreads = 32, kEach = 150;
  std::atomic<int> wrong{0};
  {
    // The inner scope joins the threads at its end, so the count of wrong answers is read only
    // once all 4800 requests are over.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          // Thread, index and length differ between requests: thread 3's request 2 sends "t3-2xx".
          // An answer given to the wrong transfer therefore cannot compare equal.
          std::string body =
              "t" + std::to_string(t) + "-" + std::to_string(i) + std::string(static_cast<std::size_t>(i), 'x');
          auto resp = c.Do(base::Context::Background(), {.method = "POST", .url = f.URL("/echo"), .body = body});
          if (!resp || resp->body != body) ++wrong;
        }
      });
  }
  EXPECT_EQ(wrong.load(), 0);
  // Holds the peer addresses as the server saw them; ten requests in a row must leave a single
  // entry.
  std::set<std::string> peers;
  for (int i = 0; i < 10; ++i) {
    auto resp = c.Do(base::Context::Background(), {.method = "GET", .url = f.URL("/addr")});
    ASSERT_TRUE(resp) << resp.error().Message();
    peers.insert(resp->body);
  }
  EXPECT_EQ(peers.size(), 1u);  // one connection, reused
}

TEST(Client, TimeoutIsDeadlineExceeded) {
  Fixture f;
  Client c(ClientOptions{.timeout = 200ms});
  auto t0 = std::chrono::steady_clock::now();
  auto resp = c.Do(base::Context::Background(), {.url = f.URL("/slow")});
  ASSERT_FALSE(resp.has_value());
  EXPECT_TRUE(resp.error().Is(base::ErrorKind::DeadlineExceeded)) << resp.error().Message();
  // A loose bound, so a busy machine does not fail the test, yet well under the handler's 120s.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 60s);
}

TEST(Client, StalledTransferFails) {
  Fixture f;
  // Only the stall limit is set here; the handler writes nothing while it waits, so that limit has
  // to end the transfer.
  Client c(ClientOptions{.stallTimeout = 1s});
  auto t0 = std::chrono::steady_clock::now();
  auto resp = c.Do(base::Context::Background(), {.url = f.URL("/slow")});
  ASSERT_FALSE(resp.has_value()) << "nothing arrived for longer than the stall time-out";
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 60s);
}

TEST(Client, ContextCancelAbortsInFlightRequest) {
  Fixture f;
  Client c;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread canceller([cancel] {
    std::this_thread::sleep_for(150ms);
    cancel();
  });
  auto t0 = std::chrono::steady_clock::now();
  auto resp = c.Do(ctx, {.url = f.URL("/slow")});
  // Joined before the first ASSERT, which returns from the test on failure: destroying a thread
  // that is still joinable would terminate the process.
  canceller.join();
  ASSERT_FALSE(resp.has_value());
  EXPECT_TRUE(resp.error().Is(base::ErrorKind::Canceled));
  EXPECT_EQ(resp.error().Message(), "Get \"" + f.URL("/slow") + "\": context canceled");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 60s);

  // The same abort through a context's deadline must be reported as a deadline, not as a
  // cancellation.
  auto [dctx, dcancel] = base::WithTimeout(base::Context::Background(), 100ms);
  auto late = c.Do(dctx, {.url = f.URL("/slow")});
  ASSERT_FALSE(late.has_value());
  EXPECT_TRUE(late.error().Is(base::ErrorKind::DeadlineExceeded));
}

TEST(Client, BodyLimitAndRedirects) {
  Fixture f;
  // Half of the 2000 bytes that /big sends, so the body must be refused.
  Client small(ClientOptions{.maxBodyBytes = 1000});
  auto big = small.Do(base::Context::Background(), {.url = f.URL("/big")});
  ASSERT_FALSE(big.has_value());
  EXPECT_NE(big.error().Message().find("response body too large"), std::string::npos);

  // Without the option, the redirect itself is the answer, with its Location left for the caller
  // to read.
  Client plain;
  auto noFollow = plain.Do(base::Context::Background(), {.url = f.URL("/redirect")});
  ASSERT_TRUE(noFollow.has_value());
  EXPECT_EQ(noFollow->status, 302);
  EXPECT_EQ(noFollow->headers.Get("Location"), "/target");

  Client follow(ClientOptions{.followRedirects = true});
  auto followed = follow.Do(base::Context::Background(), {.url = f.URL("/redirect")});
  ASSERT_TRUE(followed.has_value()) << followed.error().Message();
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(followed->body, "landed");
}

TEST(Client, ConnectionRefusedIsAnError) {
  Fixture f;
  uint16_t port = f.port;
  // Shutting down the server leaves a port that was just in use with no listener, so the
  // connection attempt is refused.
  ASSERT_TRUE(f.server.Shutdown(1s).has_value());
  Client c;
  auto resp = c.Do(base::Context::Background(), {.url = "http://127.0.0.1:" + std::to_string(port) + "/x"});
  ASSERT_FALSE(resp.has_value());
  EXPECT_TRUE(resp.error().Is(base::ErrorKind::Unavailable)) << resp.error().Message();
}

// A stream whose reader stops taking pieces stops its transfer: the sender waits (as for a slow
// network) rather than the client buffering the body; the reader then has all of it.
TEST(Client, AStreamNotReadHoldsItsSender) {
  Fixture f;
  Client c;
  ClientRequest req{.url = f.URL("/flood")};
  auto stream = c.Open(base::Context::Background(), req);
  ASSERT_TRUE(stream.has_value()) << stream.error().Message();
  std::size_t got = 0;
  auto first = (*stream)->Next();
  ASSERT_TRUE(first.has_value());
  got += first->size();
  // Gives the sender time to fill the buffers between the two sides; a client that kept reading on
  // its own would let the count run on past the bound below.
  std::this_thread::sleep_for(1s);
  // Sockets on both sides hold some MiB; the rest of the 64 waits at the sender.
  EXPECT_LT(f.flooded.load(), std::size_t{32} << 20);
  for (;;) {
    auto piece = (*stream)->Next();
    ASSERT_TRUE(piece.has_value()) << piece.error().Message();
    // An empty piece marks the end of the stream, while a failure arrives as an error and stops
    // the test.
    if (piece->empty()) break;
    got += piece->size();
  }
  // The total includes the piece taken before the pause, so this also shows that holding the
  // sender back lost nothing.
  EXPECT_EQ(got, std::size_t{64} << 20);
}

// The headers a client's options name go with every request, after the request's own.
TEST(Client, OptionHeadersFollowTheRequestsOwn) {
  Fixture f;
  Client c(ClientOptions{.headers = {{"Via", "1.1 guard"}}});
  auto plain = c.Do(base::Context::Background(), {.url = f.URL("/via")});
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->body, "1.1 guard;");
  auto relayed = c.Do(base::Context::Background(), {.url = f.URL("/via"), .headers = {{"Via", "1.1 first"}}});
  ASSERT_TRUE(relayed.has_value());
  EXPECT_EQ(relayed->body, "1.1 first;1.1 guard;");
}
