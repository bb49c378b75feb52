// The JSON-RPC message decoder, and the id recovery of a text it refuses.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "mcp/jsonrpc.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto m = corvd::mcp::DecodeMessage(text, {.maxBytes = 1 << 20, .maxDepth = 64});
  if (!m) (void)corvd::mcp::RecoverRequestId(text);
  return 0;
}
