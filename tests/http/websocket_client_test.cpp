/*
 * Runs the WebSocket client against a small server in the same process and against a peer that
 * never answers. The server greets each connection, then reads until it is told "bye" or the
 * connection ends, so a test that dials it must take the greeting before anything else. The tests
 * cover the ordinary exchange and close, a read ended through its context, and dials that have to
 * fail.
 */
#include "http/websocket_client.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include "http/router.hpp"
#include "http/server.hpp"

using namespace corvd;
using namespace corvd::http;
using namespace std::chrono_literals;

namespace {

// Greets each client, then closes when told "bye"; remembers the handshake's headers.
struct GreetingServer {
  GreetingServer() : server(MakeRouter()) {
    auto info = server.ListenTCP("127.0.0.1", 0);
    port = info ? info->port : 0;
  }
  Handler MakeRouter() {
    router.Get("/live", [this](ResponseWriter& w, Request& req) {
      {
        // Stored before the upgrade is answered, so a client whose Dial has returned finds both
        // values set. The inner scope lets go of the lock before the read loop, which may block
        // for long.
        std::lock_guard lk(mu);
        origin = std::string(req.headers.Get("Origin"));
        userAgent = std::string(req.headers.Get("User-Agent"));
      }
      auto ws = req.AcceptWebSocket(w, {});
      if (!ws) return;
      (void)(*ws)->WriteText(R"({"type":"hello"})");
      for (;;) {
        auto msg = (*ws)->Read();
        if (!msg) return;
        if (msg->data == "bye") {
          (void)(*ws)->Close(1000, "done");
          return;
        }
      }
    });
    return router.AsHandler();
  }
  std::string URL() const { return "ws://127.0.0.1:" + std::to_string(port) + "/live"; }
  std::mutex mu;
  // "unset" tells a handler that never ran from a header that was not sent, which leaves an empty
  // string.
  std::string origin = "unset", userAgent = "unset";
  // Declared before server because MakeRouter fills it while server is being constructed. Members
  // go in reverse order, so server is destroyed first, while the router, the strings and the mutex
  // its handlers use still exist.
  Router router;
  Server server;
  uint16_t port = 0;
};

}  // namespace

TEST(WebSocketClient, ReadsMessagesAndSeesTheClose) {
  GreetingServer s;
  auto c = WebSocketClient::Dial(base::Context::Background(), s.URL());
  ASSERT_TRUE(c) << c.error().Message();
  auto m = (*c)->Read(base::Context::Background());
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->type, MessageType::Text);
  EXPECT_EQ(m->data, R"({"type":"hello"})");
  {
    std::lock_guard lk(s.mu);
    // Empty rather than "unset": the handler ran and the client sent neither header.
    EXPECT_EQ(s.origin, "");
    EXPECT_EQ(s.userAgent, "");
  }
  ASSERT_TRUE((*c)->WriteText("bye"));
  // Even a normal close with code 1000 ends Read with an error, of kind Unavailable.
  auto end = (*c)->Read(base::Context::Background());
  ASSERT_FALSE(end);
  EXPECT_TRUE(end.error().Is(base::ErrorKind::Unavailable)) << end.error().Message();
}

TEST(WebSocketClient, EndingTheContextUnblocksARead) {
  GreetingServer s;
  auto c = WebSocketClient::Dial(base::Context::Background(), s.URL());
  ASSERT_TRUE(c) << c.error().Message();
  // Takes the greeting, so the next Read has nothing to receive and must block until the cancel.
  ASSERT_TRUE((*c)->Read(base::Context::Background()));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread later([cancel = cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  auto r = (*c)->Read(ctx);
  later.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::ErrorKind::Canceled)) << r.error().Message();
  // The cancel comes after 100 ms. The wide bound allows for a slow machine and still catches a
  // read that ends for some much later reason.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

TEST(WebSocketClient, DialFailures) {
  // A listener that never accepts: the handshake runs out of time.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The kernel completes connections into the backlog without an accept, so the client connects
  // and then waits for a handshake answer that does not come.
  ASSERT_EQ(::listen(fd, 8), 0);
  // The bind above left the port at 0; getsockname writes the one the kernel chose into a.
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string silent = "ws://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/live";
  const auto start = std::chrono::steady_clock::now();
  auto c = WebSocketClient::Dial(base::Context::Background(), silent, {.handshakeTimeout = 300ms});
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().Is(base::ErrorKind::DeadlineExceeded)) << c.error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  ::close(fd);

  EXPECT_FALSE(WebSocketClient::Dial(base::Context::Background(), "http://127.0.0.1:1/live"));
  // Nothing listens there any more.
  EXPECT_FALSE(WebSocketClient::Dial(base::Context::Background(), silent));
  // A route that does not upgrade.
  GreetingServer s;
  EXPECT_FALSE(
      WebSocketClient::Dial(base::Context::Background(), "ws://127.0.0.1:" + std::to_string(s.port) + "/nope"));
}
