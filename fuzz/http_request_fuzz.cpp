// The HTTP request reader: request line, headers, bodies and chunked framing, as one client
// connection to a real server.
#include <cstddef>
#include <cstdint>

#include "server_exchange.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static auto* server = new corvd::fuzz::ServerUnderTest;
  server->Exchange(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
