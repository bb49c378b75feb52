#pragma once
// A client-side WebSocket connection (RFC 6455) for programs that follow the daemon's live
// feeds. Plain ws:// over TCP only; the handshake sends no Origin header, which the daemon
// admits as a local, non-browser caller.
#include <chrono>
#include <memory>
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"
#include "http/websocket.hpp"

namespace corvd::http {

struct WebSocketDialOptions {
  // Covers the TCP connection and the opening handshake.
  std::chrono::milliseconds handshakeTimeout{3000};
  std::size_t maxMessageBytes = 16 << 20;
};

class WebSocketClient {
 public:
  struct Impl;
  explicit WebSocketClient(std::unique_ptr<Impl> impl);
  ~WebSocketClient();
  WebSocketClient(const WebSocketClient&) = delete;
  WebSocketClient& operator=(const WebSocketClient&) = delete;

  // Dials a "ws://host:port/path" URL.
  static base::Result<std::unique_ptr<WebSocketClient>> Dial(const base::Context& ctx, const std::string& url,
                                                             const WebSocketDialOptions& opts = {});

  // Blocks until a whole data message arrives; pings are answered inside. Ending ctx breaks the
  // connection and fails the read; so do the peer's close and any transport fault.
  base::Result<WebSocketMessage> Read(const base::Context& ctx);
  base::Status WriteText(std::string_view data);

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvd::http
