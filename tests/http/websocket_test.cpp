/*
 * Tests the server side of WebSocket connections, through a real client for messages and closes
 * and through raw sockets for the handshake text. EchoServer upgrades /ws and answers each message
 * until the client leaves or sends "bye". When its Read fails, the handler stores the error and
 * the peer's close code under mu and wakes WaitEnded, which a test calls before it looks at them.
 */
#include "http/websocket.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "http/reply.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "http/test_util.hpp"
#include "support/ws_client.hpp"

using namespace corvd;
using namespace corvd::http;
using namespace std::chrono_literals;
using corvd::testing::WsClient;

namespace {

struct EchoServer {
  EchoServer() : server(MakeRouter()) {
    auto info = server.ListenTCP("127.0.0.1", 0);
    port = info ? info->port : 0;
  }
  Handler MakeRouter() {
    router.Get("/ws", [this](ResponseWriter& w, Request& req) {
      WebSocketOptions opts;
      // 1,048,576 bytes; the oversized test sends exactly one byte more.
      opts.maxMessageBytes = 1 << 20;
      opts.subprotocols = {"corvd.v1"};
      auto ws = req.AcceptWebSocket(w, opts);
      if (!ws) return;
      for (;;) {
        auto msg = (*ws)->Read();
        if (!msg) {
          // All three results are set under one lock, so a test woken by ended sees the error and
          // the code that belong to it.
          std::lock_guard lk(mu);
          lastError = msg.error().Message();
          // There may be no code, as when the connection breaks without a close frame; peerCode
          // then stays 0.
          if (auto code = (*ws)->PeerCloseCode()) peerCode = *code;
          ended = true;
          cv.notify_all();
          return;
        }
        // This way out does not set ended, so WaitEnded suits connections that the client ends.
        if (msg->data == "bye") {
          (void)(*ws)->Close(1000, "done");
          return;
        }
        // Binary comes back unchanged and text gets a prefix, so the answer shows which type the
        // handler saw.
        if (msg->type == MessageType::Binary)
          (void)(*ws)->WriteBinary(msg->data);
        else
          (void)(*ws)->WriteText("echo: " + msg->data);
      }
    });
    return router.AsHandler();
  }
  // Waits until the handler has seen the end of the connection.
  bool WaitEnded() {
    std::unique_lock lk(mu);
    // The predicate is checked before waiting, so a handler that finished earlier is not missed.
    // False means that 2 seconds passed without an end.
    return cv.wait_for(lk, 2s, [&] { return ended; });
  }
  // Declared before the server, which stops (and waits for its handlers) first.
  std::mutex mu;
  std::condition_variable cv;
  bool ended = false;
  std::string lastError;
  int peerCode = 0;
  Router router;
  Server server;
  uint16_t port = 0;
};

// A failed dial is recorded without ending the test and gives a null pointer, so callers assert on
// the result before using it.
std::unique_ptr<WsClient> Dial(uint16_t port, std::string protocol = {}) {
  auto d = WsClient::Dial(port, {.path = "/ws", .protocol = std::move(protocol)});
  EXPECT_TRUE(d.client) << d.error;
  return std::move(d.client);
}

}  // namespace

TEST(WebSocket, EchoWithBeastClient) {
  EchoServer s;
  ASSERT_NE(s.port, 0);
  auto ws = Dial(s.port);
  ASSERT_TRUE(ws);

  ASSERT_TRUE(ws->WriteText("hello"));
  auto m = ws->Read();
  ASSERT_TRUE(m) << ws->Error();
  EXPECT_EQ(m->data, "echo: hello");

  // A large message arrives in several frames on the wire and whole at the handler.
  std::string big(300000, 'z');
  ws->FragmentWrites(4096);
  // Well below the server's message limit, so the size alone gives no reason for a close.
  ASSERT_TRUE(ws->WriteBinary(big));
  m = ws->Read();
  ASSERT_TRUE(m) << ws->Error();
  EXPECT_FALSE(m->text);
  EXPECT_EQ(m->data, big);

  // A ping is answered inside the server's Read.
  ASSERT_TRUE(ws->Ping("p"));
  // The server meets the ping while it reads on for this message. Its pong therefore goes out
  // before the echo, and the client has seen it once the echo is read.
  ASSERT_TRUE(ws->WriteText("after ping"));
  m = ws->Read();
  ASSERT_TRUE(m) << ws->Error();
  EXPECT_TRUE(ws->PongSeen());
  EXPECT_EQ(m->data, "echo: after ping");

  EXPECT_TRUE(ws->Close(1000)) << ws->Error();
  // The handler ends on a thread of its own after the close, so its results are read after this
  // wait.
  ASSERT_TRUE(s.WaitEnded());
  std::lock_guard lk(s.mu);
  EXPECT_EQ(s.peerCode, 1000);
  EXPECT_EQ(s.lastError, "websocket: close 1000 (normal)");
}

TEST(WebSocket, ServerCloseReachesTheClient) {
  EchoServer s;
  // The server does not know "other"; an unknown name ahead of a known one must not spoil the
  // handshake.
  auto ws = Dial(s.port, "other, corvd.v1");
  ASSERT_TRUE(ws);
  ASSERT_TRUE(ws->WriteText("bye"));
  // The server answers "bye" with a close instead of an echo, so there is no message to read.
  EXPECT_FALSE(ws->Read());
  EXPECT_TRUE(ws->ClosedByPeer()) << ws->Error();
  EXPECT_EQ(ws->CloseCode(), 1000);
  EXPECT_EQ(ws->CloseReason(), "done");
}

TEST(WebSocket, OversizedMessageClosesWith1009) {
  EchoServer s;
  auto ws = Dial(s.port);
  ASSERT_TRUE(ws);
  ASSERT_TRUE(ws->WriteBinary(std::string((1 << 20) + 1, 'a')));
  EXPECT_FALSE(ws->Read());
  EXPECT_TRUE(ws->ClosedByPeer()) << ws->Error();
  EXPECT_EQ(ws->CloseCode(), 1009);
}

TEST(WebSocket, PlainRequestToUpgradeRouteIsRefused) {
  EchoServer s;
  corvd::http::testing::RawConn conn(s.port);
  conn.Send("GET /ws HTTP/1.1\r\nHost: x\r\n\r\n");
  // Without the upgrade headers the request is plain HTTP, and the handler returns when
  // AcceptWebSocket fails. The 400 is the answer the client gets.
  EXPECT_NE(conn.ReadUntil("\r\n\r\n").find("HTTP/1.1 400 "), std::string::npos);
  corvd::http::testing::RawConn wrongVersion(s.port);
  wrongVersion.Send(
      "GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 8\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
  std::string got = wrongVersion.ReadUntil("\r\n\r\n");
  EXPECT_NE(got.find("HTTP/1.1 426 "), std::string::npos);
  // The refusal has to name the version the server speaks, so that a client can try again with it.
  EXPECT_NE(got.find("Sec-WebSocket-Version: 13"), std::string::npos);
}

TEST(WebSocket, HandshakeAnswersTheKnownAcceptValue) {
  EchoServer s;
  corvd::http::testing::RawConn conn(s.port);
  // The sample handshake of RFC 6455 section 1.3.
  conn.Send(
      "GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Protocol: corvd.v1\r\n\r\n");
  std::string got = conn.ReadUntil("\r\n\r\n");
  EXPECT_NE(got.find("HTTP/1.1 101 Switching Protocols\r\n"), std::string::npos);
  // The value depends on the key alone, so this key must give exactly this text. A change in how
  // it is computed shows here.
  EXPECT_NE(got.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"), std::string::npos);
  EXPECT_NE(got.find("Sec-WebSocket-Protocol: corvd.v1\r\n"), std::string::npos);
}
