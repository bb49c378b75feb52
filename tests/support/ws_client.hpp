#pragma once
// A blocking WebSocket client for tests, compiled once in corvd_test_support so that no test
// includes Beast. Each client owns its socket; use it from one thread at a time.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace corvd::testing {

struct WsDialOptions {
  std::string path = "/";
  std::string host;      // the Host header; "127.0.0.1" when empty
  std::string origin;    // the Origin header, left out when empty
  std::string protocol;  // the Sec-WebSocket-Protocol header, left out when empty
};

struct WsMessage {
  std::string data;
  bool text = true;
};

class WsClient {
 public:
  // Connects to 127.0.0.1:port and does the opening handshake. status is the handshake's HTTP
  // status (101 when accepted); error says why it failed and is empty on success.
  struct Dialed {
    std::unique_ptr<WsClient> client;  // null when the connection or the handshake failed
    int status = 0;
    std::string error;
  };
  static Dialed Dial(uint16_t port, const WsDialOptions& options);

  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  bool WriteText(std::string_view data);
  bool WriteBinary(std::string_view data);
  // Splits what is written into frames of at most bytes (0: one frame per message).
  void FragmentWrites(std::size_t bytes);
  bool Ping(std::string_view payload);
  // Whether a pong has arrived (seen while reading).
  bool PongSeen() const;

  // The next message; nothing when the connection ended (see ClosedByPeer, CloseCode, Error).
  std::optional<WsMessage> Read();
  // True when the last failed Read met the peer's close frame, not a broken connection.
  bool ClosedByPeer() const;
  // The code of the peer's close frame; 0 when there was none or it carried no code.
  int CloseCode() const;
  std::string CloseReason() const;
  // The last failure's message, empty when there was none.
  std::string Error() const;

  // Sends a close frame with the code and waits for the peer's answer.
  bool Close(int code = 1000);
  // Ends the connection under a reader blocked in Read on another thread: a shutdown of the
  // socket, which is safe across threads where a close handshake on the stream is not.
  void Abort();

 private:
  struct Impl;
  explicit WsClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvd::testing
