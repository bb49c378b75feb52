// Client-side WebSocket over Beast's synchronous stream. Only one thread uses a connection at a
// time; cancellation shuts the socket down from the cancelling thread, which unblocks a read.
#include "http/websocket_client.hpp"

#include <sys/socket.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

namespace corvd::http {

namespace beast = boost::beast;
namespace net = boost::asio;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

struct WebSocketClient::Impl {
  // Declared before ws because ws is built on it and must be destroyed first.
  net::io_context io;
  websocket::stream<tcp::socket> ws{io};
};

WebSocketClient::WebSocketClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WebSocketClient::~WebSocketClient() = default;

namespace {

// Shuts the socket down when ctx ends, so that a blocking call on it returns.
base::DoneRegistration BreakOnDone(const base::Context& ctx, tcp::socket& sock) {
  const int fd = sock.native_handle();
  // The callback holds the plain descriptor number, so it does not touch the socket object from
  // the cancelling thread. The socket must stay open while the registration is alive.
  return ctx.OnDone([fd] { ::shutdown(fd, SHUT_RDWR); });
}

}  // namespace

base::Result<std::unique_ptr<WebSocketClient>> WebSocketClient::Dial(const base::Context& ctx, const std::string& url,
                                                                     const WebSocketDialOptions& opts) {
  constexpr std::string_view kScheme = "ws://";
  if (!url.starts_with(kScheme)) return base::Fail("websocket: bad url " + url);
  const std::string_view rest = std::string_view(url).substr(kScheme.size());
  const auto slash = rest.find('/');
  const std::string_view authority = rest.substr(0, slash);
  const std::string target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  const auto colon = authority.rfind(':');
  const std::string host(authority.substr(0, colon));
  const std::string port = colon == std::string_view::npos ? "80" : std::string(authority.substr(colon + 1));
  if (host.empty()) return base::Fail("websocket: bad url " + url);

  auto impl = std::make_unique<Impl>();
  auto [dialCtx, cancel] = base::WithTimeout(ctx, opts.handshakeTimeout);
  beast::error_code ec;
  tcp::resolver resolver(impl->io);
  auto endpoints = resolver.resolve(host, port, ec);
  if (ec) return base::Fail("websocket: resolve: " + ec.message());
  auto& sock = impl->ws.next_layer();
  // Each address gets its own socket; the watch is set once the socket exists.
  for (const auto& ep : endpoints) {
    // A failed connect leaves the socket open, so it is closed before being opened with the next
    // address's protocol. ec is overwritten on each pass, so after the loop it holds the last
    // address's failure.
    sock.close(ec);
    sock.open(ep.endpoint().protocol(), ec);
    if (ec) continue;
    auto watch = BreakOnDone(dialCtx, sock);
    sock.connect(ep.endpoint(), ec);
    if (!ec) break;
  }
  // Tested before ec, because a shutdown by the watch shows up as an ordinary connect error.
  if (dialCtx.Done()) return base::FailKind(base::ErrorKind::DeadlineExceeded, "websocket: dial: timed out");
  // The is_open test covers an empty address list, where ec is still clear.
  if (ec || !sock.is_open()) return base::Fail("websocket: dial: " + ec.message());
  impl->ws.read_message_max(opts.maxMessageBytes);
  // Only the handshake's own headers: no User-Agent, no Origin.
  impl->ws.set_option(websocket::stream_base::decorator(
      [](websocket::request_type& req) { req.erase(beast::http::field::user_agent); }));
  {
    // The watch from the connect loop ended with its iteration, so the handshake needs its own.
    auto watch = BreakOnDone(dialCtx, sock);
    websocket::response_type res;
    impl->ws.handshake(res, host + ":" + port, target, ec);
    if (dialCtx.Done()) return base::FailKind(base::ErrorKind::DeadlineExceeded, "websocket: handshake: timed out");
    if (ec) return base::Fail("websocket: handshake: " + ec.message());
  }
  return std::make_unique<WebSocketClient>(std::move(impl));
}

base::Result<WebSocketMessage> WebSocketClient::Read(const base::Context& ctx) {
  auto watch = BreakOnDone(ctx, impl_->ws.next_layer());
  beast::flat_buffer buf;
  beast::error_code ec;
  impl_->ws.read(buf, ec);
  // Tested first, so a read broken off by the watch is reported as Canceled; a message that
  // arrived just as ctx ended is dropped as well.
  if (ctx.Done()) return base::FailKind(base::ErrorKind::Canceled, "websocket: read: canceled");
  if (ec == websocket::error::closed) {
    // Same prefix and kind as the server side's closed errors, so IsWebSocketClosed accepts this
    // one but not the read error below.
    return base::FailKind(base::ErrorKind::Unavailable, "websocket: close {}", impl_->ws.reason().code);
  }
  if (ec) return base::FailKind(base::ErrorKind::Unavailable, "websocket: read: {}", ec.message());
  return WebSocketMessage{impl_->ws.got_text() ? MessageType::Text : MessageType::Binary,
                          beast::buffers_to_string(buf.data())};
}

base::Status WebSocketClient::WriteText(std::string_view data) {
  beast::error_code ec;
  // Sets the message type for the write that follows, which sends data as one whole message and
  // blocks until it is done.
  impl_->ws.text(true);
  impl_->ws.write(net::buffer(data.data(), data.size()), ec);
  if (ec) return base::Fail("websocket: write: " + ec.message());
  return base::Ok();
}

}  // namespace corvd::http
