// The event-stream parsers (the plain one and the resumable stream's), fed the input in two
// chunks split where its first byte says, so lines cut across chunks are covered.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "http/sse.hpp"
#include "mcp/event_cursor.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::size_t cut = text.empty() ? 0 : data[0] % (text.size() + 1);
  corvd::http::SSEParser plain;
  (void)plain.Feed(text.substr(0, cut));
  (void)plain.Feed(text.substr(cut));
  corvd::mcp::EventCursor cursor;
  corvd::mcp::EventCursorParser resumable(cursor);
  auto take = [](const corvd::mcp::StreamEvent& e) { return e.data.size() < (1u << 20); };
  (void)resumable.Feed(text.substr(0, cut), take);
  (void)resumable.Feed(text.substr(cut), take);
  return 0;
}
