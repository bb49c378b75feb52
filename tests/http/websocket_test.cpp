#include "http/websocket.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "http/reply.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "http/test_util.hpp"

using namespace corvd;
using namespace corvd::http;
using namespace std::chrono_literals;
namespace beast = boost::beast;
namespace net = boost::asio;

namespace {

struct EchoServer {
  EchoServer() : server(MakeRouter()) {
    auto info = server.ListenTCP("127.0.0.1", 0);
    port = info ? info->port : 0;
  }
  Handler MakeRouter() {
    router.Get("/ws", [this](ResponseWriter& w, Request& req) {
      WebSocketOptions opts;
      opts.maxMessageBytes = 1 << 20;
      opts.subprotocols = {"corvd.v1"};
      auto ws = req.AcceptWebSocket(w, opts);
      if (!ws) return;
      for (;;) {
        auto msg = (*ws)->Read();
        if (!msg) {
          std::lock_guard lk(mu);
          lastError = msg.error().Message();
          if (auto code = (*ws)->PeerCloseCode()) peerCode = *code;
          ended = true;
          cv.notify_all();
          return;
        }
        if (msg->data == "bye") {
          (void)(*ws)->Close(1000, "done");
          return;
        }
        if (msg->type == MessageType::Binary) (void)(*ws)->WriteBinary(msg->data);
        else (void)(*ws)->WriteText("echo: " + msg->data);
      }
    });
    return router.AsHandler();
  }
  // Waits until the handler has seen the end of the connection.
  bool WaitEnded() {
    std::unique_lock lk(mu);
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

using Client = beast::websocket::stream<net::ip::tcp::socket>;

std::unique_ptr<Client> Dial(net::io_context& io, uint16_t port, std::string protocol = {}) {
  auto ws = std::make_unique<Client>(io);
  ws->next_layer().connect({net::ip::make_address("127.0.0.1"), port});
  if (!protocol.empty())
    ws->set_option(beast::websocket::stream_base::decorator([protocol](beast::websocket::request_type& req) {
      req.set(beast::http::field::sec_websocket_protocol, protocol);
    }));
  beast::websocket::response_type res;
  ws->handshake(res, "127.0.0.1", "/ws");
  return ws;
}

}  // namespace

TEST(WebSocket, EchoWithBeastClient) {
  EchoServer s;
  ASSERT_NE(s.port, 0);
  net::io_context io;
  auto ws = Dial(io, s.port);
  beast::flat_buffer buf;

  ws->text(true);
  ws->write(net::buffer(std::string("hello")));
  ws->read(buf);
  EXPECT_EQ(beast::buffers_to_string(buf.data()), "echo: hello");
  buf.consume(buf.size());

  // A large message arrives in several frames on the wire and whole at the handler.
  std::string big(300000, 'z');
  ws->binary(true);
  ws->auto_fragment(true);
  ws->write_buffer_bytes(4096);
  ws->write(net::buffer(big));
  ws->read(buf);
  EXPECT_FALSE(ws->got_text());
  EXPECT_EQ(beast::buffers_to_string(buf.data()), big);
  buf.consume(buf.size());

  // A ping is answered inside the server's Read.
  bool ponged = false;
  ws->control_callback([&](beast::websocket::frame_type kind, beast::string_view) {
    if (kind == beast::websocket::frame_type::pong) ponged = true;
  });
  ws->ping("p");
  ws->text(true);
  ws->write(net::buffer(std::string("after ping")));
  ws->read(buf);
  EXPECT_TRUE(ponged);
  EXPECT_EQ(beast::buffers_to_string(buf.data()), "echo: after ping");

  ws->close(beast::websocket::close_code::normal);
  ASSERT_TRUE(s.WaitEnded());
  std::lock_guard lk(s.mu);
  EXPECT_EQ(s.peerCode, 1000);
  EXPECT_EQ(s.lastError, "websocket: close 1000 (normal)");
}

TEST(WebSocket, ServerCloseReachesTheClient) {
  EchoServer s;
  net::io_context io;
  auto ws = Dial(io, s.port, "other, corvd.v1");
  ws->write(net::buffer(std::string("bye")));
  beast::flat_buffer buf;
  beast::error_code ec;
  ws->read(buf, ec);
  EXPECT_EQ(ec, beast::websocket::error::closed);
  EXPECT_EQ(ws->reason().code, 1000);
  EXPECT_EQ(std::string(ws->reason().reason.c_str()), "done");
}

TEST(WebSocket, OversizedMessageClosesWith1009) {
  EchoServer s;
  net::io_context io;
  auto ws = Dial(io, s.port);
  ws->binary(true);
  ws->write(net::buffer(std::string((1 << 20) + 1, 'a')));
  beast::flat_buffer buf;
  beast::error_code ec;
  ws->read(buf, ec);
  EXPECT_EQ(ec, beast::websocket::error::closed);
  EXPECT_EQ(ws->reason().code, 1009);
}

TEST(WebSocket, PlainRequestToUpgradeRouteIsRefused) {
  EchoServer s;
  corvd::http::testing::RawConn conn(s.port);
  conn.Send("GET /ws HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(conn.ReadUntil("\r\n\r\n").find("HTTP/1.1 400 "), std::string::npos);
  corvd::http::testing::RawConn wrongVersion(s.port);
  wrongVersion.Send(
      "GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 8\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
  std::string got = wrongVersion.ReadUntil("\r\n\r\n");
  EXPECT_NE(got.find("HTTP/1.1 426 "), std::string::npos);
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
  EXPECT_NE(got.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"), std::string::npos);
  EXPECT_NE(got.find("Sec-WebSocket-Protocol: corvd.v1\r\n"), std::string::npos);
}
