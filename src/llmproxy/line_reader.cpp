/*
 * Hands a body's lines one by one to a callback, as views into that body without the newline or
 * one carriage return before it, until the callback returns false, which still counts as success.
 */
#include <functional>

#include "llmproxy/tool_use.hpp"

namespace corvd::llmproxy {

namespace {
constexpr std::size_t kMaxLine = std::size_t{64} * 1024;
}

base::Status ForEachLine(std::string_view body, const std::function<bool(std::string_view)>& onLine) {
  while (!body.empty()) {
    const auto nl = body.find('\n');
    const bool last = nl == std::string_view::npos;
    const std::size_t used = last ? body.size() : nl + 1;
    // The newline counts towards the limit: 65535 bytes and a newline pass, one byte more fails.
    if (used > kMaxLine) return std::unexpected(base::Error("bufio.Scanner: token too long"));
    std::string_view line = body.substr(0, last ? body.size() : nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    body.remove_prefix(used);
    if (!onLine(line)) break;
  }
  return base::Ok();
}

}  // namespace corvd::llmproxy
