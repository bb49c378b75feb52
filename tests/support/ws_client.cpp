/*
 * Drives a synchronous Beast WebSocket stream over plain TCP behind a pointer to Impl. Dial builds
 * the Impl, connects, sets the header decorator and the control callback, and only after a good
 * handshake wraps it in a WsClient. The calls after that block, and they report failure by their
 * return value while the message stays in the shared error field. A later success does not clear
 * that field, so look at the return value first.
 */
#include "support/ws_client.hpp"

#include <sys/socket.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

namespace corvd::testing {

namespace beast = boost::beast;
namespace net = boost::asio;
namespace websocket = beast::websocket;

struct WsClient::Impl {
  net::io_context io;
  // Built from io, so it must stay declared after it: members are destroyed in reverse order, and
  // the stream has to go before its context.
  websocket::stream<net::ip::tcp::socket> ws{io};
  bool ponged = false;
  bool closedByPeer = false;
  std::string error;
};

WsClient::WsClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WsClient::~WsClient() = default;

WsClient::Dialed WsClient::Dial(uint16_t port, const WsDialOptions& options) {
  Dialed out;
  auto impl = std::make_unique<Impl>();
  beast::error_code ec;
  impl->ws.next_layer().connect({net::ip::make_address("127.0.0.1"), port}, ec);
  if (ec) {
    out.error = "connect: " + ec.message();
    return out;
  }
  // Set before the handshake, because the decorator edits the upgrade request as it is made. It
  // holds its own copy of options.
  impl->ws.set_option(websocket::stream_base::decorator([options](websocket::request_type& req) {
    if (!options.origin.empty()) req.set(beast::http::field::origin, options.origin);
    if (!options.protocol.empty()) req.set(beast::http::field::sec_websocket_protocol, options.protocol);
  }));
  // The raw pointer stays good when impl moves into the WsClient, since the move hands over the
  // pointer and leaves the Impl where it is on the heap.
  impl->ws.control_callback([raw = impl.get()](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::pong) raw->ponged = true;
  });
  websocket::response_type res;
  impl->ws.handshake(res, options.host.empty() ? "127.0.0.1" : options.host, options.path, ec);
  // Taken before the error check: a server that declines the upgrade makes the handshake fail, and
  // the caller wants its HTTP status as well as the error.
  out.status = res.result_int();
  if (ec) {
    out.error = "handshake: " + ec.message();
    return out;
  }
  out.client.reset(new WsClient(std::move(impl)));
  return out;
}

namespace {
bool Write(auto& impl, std::string_view data, bool text) {
  beast::error_code ec;
  // The stream keeps this setting between messages, so each write sets it anew; otherwise text
  // after binary would go out as binary.
  impl.ws.text(text);
  impl.ws.write(net::buffer(data.data(), data.size()), ec);
  if (ec) impl.error = ec.message();
  return !ec;
}
}  // namespace

bool WsClient::WriteText(std::string_view data) {
  return Write(*impl_, data, true);
}
bool WsClient::WriteBinary(std::string_view data) {
  return Write(*impl_, data, false);
}

void WsClient::FragmentWrites(std::size_t bytes) {
  impl_->ws.auto_fragment(bytes != 0);
  // The write buffer's size is what bounds a frame when automatic fragmentation is on. Zero leaves
  // the size alone and only turns splitting off.
  if (bytes != 0) impl_->ws.write_buffer_bytes(bytes);
}

bool WsClient::Ping(std::string_view payload) {
  beast::error_code ec;
  impl_->ws.ping(websocket::ping_data(payload.data(), payload.size()), ec);
  if (ec) impl_->error = ec.message();
  return !ec;
}

bool WsClient::PongSeen() const {
  return impl_->ponged;
}

std::optional<WsMessage> WsClient::Read() {
  beast::flat_buffer buf;
  beast::error_code ec;
  impl_->ws.read(buf, ec);
  if (ec) {
    // Assigned on every failure, so a broken connection after an earlier close puts it back to
    // false.
    impl_->closedByPeer = ec == websocket::error::closed;
    impl_->error = ec.message();
    return std::nullopt;
  }
  return WsMessage{beast::buffers_to_string(buf.data()), impl_->ws.got_text()};
}

bool WsClient::ClosedByPeer() const {
  return impl_->closedByPeer;
}
int WsClient::CloseCode() const {
  return impl_->ws.reason().code;
}
std::string WsClient::CloseReason() const {
  return std::string(impl_->ws.reason().reason.c_str());
}
std::string WsClient::Error() const {
  return impl_->error;
}

void WsClient::Abort() {
  ::shutdown(impl_->ws.next_layer().native_handle(), SHUT_RDWR);
}

bool WsClient::Close(int code) {
  beast::error_code ec;
  impl_->ws.close(websocket::close_reason(static_cast<std::uint16_t>(code)), ec);
  if (ec) impl_->error = ec.message();
  return !ec;
}

}  // namespace corvd::testing
