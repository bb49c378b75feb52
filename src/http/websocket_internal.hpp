#pragma once
// Building a server-side WebSocket over an upgraded connection (internal to the package).
#include <memory>
#include <string>

#include "http/conn.hpp"
#include "http/websocket.hpp"

namespace corvd::http::detail {

// The Sec-WebSocket-Accept value for a client's Sec-WebSocket-Key.
std::string WebSocketAcceptKey(std::string_view clientKey);

// conn has already answered 101; leftover holds bytes read past the handshake.
std::unique_ptr<WebSocket> NewServerWebSocket(std::shared_ptr<Conn> conn, std::string leftover, std::string subprotocol,
                                              const WebSocketOptions& opts);

}  // namespace corvd::http::detail
