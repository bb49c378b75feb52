// Chunked request bodies: the input is what follows the header of a chunked POST (chunk-size
// lines, extensions, data, the last chunk and trailers), sent on one client connection to a
// real server whose route reads the body with a limit.
#include <cstddef>
#include <cstdint>
#include <string>

#include "server_exchange.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static auto* server = new corvd::fuzz::ServerUnderTest;
  std::string request = "POST /body HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  request.append(reinterpret_cast<const char*>(data), size);
  server->Exchange(request);
  return 0;
}
