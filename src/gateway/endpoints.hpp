#pragma once
// The Origin guard of the MCP routes.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "http/request.hpp"

namespace corvd::gateway {

// Requests without an Origin header, or from a local origin, go on; any other answers 403
// "forbidden: cross-origin MCP requests not allowed".
http::Middleware originGuard();
// "http://" or "https://" followed by exactly "localhost" or "127.0.0.1", with or without a port.
bool isLocalOrigin(std::string_view origin);

// Host and port of "host:port" or "[v6]:port"; nullopt when the text does not split (no port,
// too many colons, stray brackets).
std::optional<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport);

}  // namespace corvd::gateway
