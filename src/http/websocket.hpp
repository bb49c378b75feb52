#pragma once
// A server-side WebSocket connection (RFC 6455), obtained from Request::AcceptWebSocket.
// One thread may block in Read while others Write: writes are serialised by a lock, and
// pings from the peer are answered inside Read.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace corvd::http {

namespace detail {
class Conn;  // NOLINT(bugprone-forward-declaration-namespace): defined in http/conn.hpp, kept out of this header
}

enum class MessageType { Text, Binary };

struct WebSocketMessage {
  MessageType type = MessageType::Text;
  std::string data;
};

struct WebSocketOptions {
  std::size_t maxMessageBytes = 16 << 20;  // a bigger message closes the connection with 1009
  // When not empty, the first of these that the client offers is chosen as the subprotocol.
  std::vector<std::string> subprotocols;
};

class WebSocket {
 public:
  struct Impl;
  explicit WebSocket(std::unique_ptr<Impl> impl);
  ~WebSocket();
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;

  // Blocks until a whole data message arrives. Fails when the peer closes (kind Unavailable,
  // "websocket: close 1000 (normal)"), on a protocol fault, or after Close.
  base::Result<WebSocketMessage> Read();
  base::Status WriteText(std::string_view data);
  base::Status WriteBinary(std::string_view data);
  base::Status Ping(std::string_view payload = {});
  // Sends a close frame (once), waits up to a second for the peer's, then ends the connection.
  // Unblocks a Read on another thread.
  base::Status Close(uint16_t code = 1000, std::string_view reason = {});

  // The close code the peer sent, once it did.
  std::optional<uint16_t> PeerCloseCode() const;
  // The subprotocol agreed at the handshake ("" when none).
  const std::string& Subprotocol() const;

 private:
  std::unique_ptr<Impl> impl_;
};

// True for the error Read returns once the peer has closed the connection.
bool IsWebSocketClosed(const base::Error& err);

}  // namespace corvd::http
