// The WebSocket frame reader: the input follows a valid opening handshake on a real server.
#include <cstddef>
#include <cstdint>

#include "server_exchange.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static auto* server = new corvd::fuzz::ServerUnderTest;
  std::string in =
      "GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
  in.append(reinterpret_cast<const char*>(data), size);
  server->Exchange(in);
  return 0;
}
