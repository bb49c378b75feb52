// The Origin guard of the MCP routes and the host:port split it reads origins with.
#include "gateway/endpoints.hpp"

#include "http/reply.hpp"

namespace corvd::gateway {

// Splits at the last colon and strips the brackets of an IPv6 host: "[::1]:80" gives "::1" and
// "80". Text without a colon gives nullopt, and so does a bare "::1", whose host part would still
// contain one. The port is not checked to be a number and may be empty.
std::optional<std::pair<std::string, std::string>> SplitHostPort(std::string_view hp) {
  auto colon = hp.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host;
  if (!hp.empty() && hp.front() == '[') {
    auto end = hp.find(']');
    // The closing bracket must stand right before the last colon, which rejects "[::1]" without a
    // port.
    if (end == std::string_view::npos || end + 1 != colon) return std::nullopt;
    host = hp.substr(1, end - 1);
  } else {
    host = hp.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return std::nullopt;
  }
  if (host.find_first_of("[]") != std::string_view::npos) return std::nullopt;
  std::string_view port = hp.substr(colon + 1);
  if (port.find_first_of("[]") != std::string_view::npos) return std::nullopt;
  return std::make_pair(std::string(host), std::string(port));
}

bool isLocalOrigin(std::string_view origin) {
  std::string_view rest;
  if (origin.starts_with("http://")) {
    rest = origin.substr(7);
  } else if (origin.starts_with("https://")) {
    rest = origin.substr(8);
  } else {
    return false;
  }
  // Without a port the split fails and the whole remainder is the host. The comparison is exact,
  // so "localhost.example" does not pass as localhost.
  std::string host(rest);
  if (auto split = SplitHostPort(rest)) host = split->first;
  return host == "localhost" || host == "127.0.0.1";
}

http::Middleware originGuard() {
  return [](http::Handler next) -> http::Handler {
    return [next = std::move(next)](http::ResponseWriter& w, http::Request& req) {
      auto origin = req.headers.Get("Origin");
      // A request without an Origin header goes through, as clients that are not browsers commonly
      // send none.
      if (!origin.empty() && !isLocalOrigin(origin)) {
        http::WriteError(w, 403, "forbidden: cross-origin MCP requests not allowed");
        return;
      }
      next(w, req);
    };
  };
}

}  // namespace corvd::gateway
